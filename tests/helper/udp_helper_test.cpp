#include "helper/udp_helper.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "helper/support/test_io.hpp"
#include "udpgw_proto/frame.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::udp;

// The helper in this process; the test writes its input frames and reads its output frames.
class UdpHelperTest : public ::testing::Test {
 protected:
  void start(std::chrono::steady_clock::duration idle = kUdpgwHelperIdle,
             std::function<std::chrono::steady_clock::time_point()> now = {},
             std::chrono::steady_clock::duration sweep_every = {}) {
    Pipe to = make_pipe(), from = make_pipe();
    UdpHelperOptions o;
    o.stdin_fd = to.read;
    o.stdout_fd = from.write;
    o.idle_timeout = idle;
    o.now = std::move(now);
    o.sweep_every = sweep_every;
    asio::co_spawn(loop.io, run_udp_helper(o), [this](std::exception_ptr e) {
      std::string text = "ok";
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const Error& err) {
          text = err.full();
        } catch (const std::exception& err) {
          text = err.what();
        }
      }
      done.set_value(text);
    });
    out = std::move(from.read);
    auto hs = recv_upto(out, 10);
    EXPECT_EQ(std::string(hs.begin(), hs.end()), "VELMORA/1\n");
    to.read.reset();
    from.write.reset();
    in = std::move(to.write);
  }
  void send(uint8_t flags, uint16_t id, std::optional<udp::endpoint> to, std::string_view text) {
    send_all(in, encode_udp_frame(flags, id, to, Bytes(text.begin(), text.end())));
  }
  std::optional<UdpFrame> reply(std::chrono::milliseconds limit = 3000ms) {
    Bytes len = recv_upto(out, 2, limit);
    if (len.size() < 2) return std::nullopt;
    return decode_udp_frame(recv_upto(out, static_cast<size_t>(len[0] << 8 | len[1]), limit));
  }
  std::string result(std::chrono::milliseconds limit = 3000ms) {
    auto f = done.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return "still running";
    return f.get();
  }

  FakeClock clock;  // read by the helper's tasks: outlives the loop
  // Declared before the loop, so that the loop's threads are joined before it goes: the
  // helper's completion handler sets it from one of them.
  std::promise<std::string> done;
  Loop loop{2};
  Fd in, out;
  UdpEcho echo_a, echo_b;
};

TEST_F(UdpHelperTest, OneSocketPerIdConnectedToItsFirstDestination) {
  start();
  send(FLAG_DATA, 7, echo_a.endpoint, "one");
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, FLAG_DATA);
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->address, echo_a.endpoint);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "one");

  // A later frame of the id names another address: it still goes to the first one.
  send(FLAG_DATA, 7, echo_b.endpoint, "two");
  r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, echo_a.endpoint);
  EXPECT_EQ(echo_b.received, 0);

  // Close, then the same id again: a new socket with a new local port.
  send(FLAG_CLOSE, 7, std::nullopt, "");
  send(FLAG_CLOSE, 999, std::nullopt, "");  // never used: nothing happens
  send(0x00, 7, std::nullopt, "");          // neither flag: ignored
  send(FLAG_DATA, 7, echo_a.endpoint, "three");
  ASSERT_TRUE(reply());
  auto ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);

  in.reset();
  EXPECT_EQ(result(), "ok");
}

TEST_F(UdpHelperTest, IdleIdsAreClosed) {
  start(150ms);
  send(FLAG_DATA, 1, echo_a.endpoint, "a");
  ASSERT_TRUE(reply());
  std::this_thread::sleep_for(500ms);
  send(FLAG_DATA, 1, echo_a.endpoint, "b");
  ASSERT_TRUE(reply());
  auto ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

// The helper keeps a quiet id's socket (and its source port) for longer than the client keeps
// the id: the client's close frame, not the helper's own limit, ends a quiet flow.
TEST_F(UdpHelperTest, AQuietIdOutlivesTheClientsLimit) {
  start(kUdpgwHelperIdle, clock.source(), 10ms);
  EXPECT_GE(kUdpgwClientIdle, std::chrono::seconds(300));
  send(FLAG_DATA, 1, echo_a.endpoint, "a");
  ASSERT_TRUE(reply());
  clock.advance(kUdpgwClientIdle + 30s);
  std::this_thread::sleep_for(200ms);
  send(FLAG_DATA, 1, echo_a.endpoint, "b");
  ASSERT_TRUE(reply());
  clock.advance(kUdpgwHelperIdle + 1s);
  std::this_thread::sleep_for(200ms);
  send(FLAG_DATA, 1, echo_a.endpoint, "c");
  ASSERT_TRUE(reply());
  auto ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]) << "closed within the client's limit";
  EXPECT_NE(ports[1], ports[2]) << "never closed";
}

TEST_F(UdpHelperTest, PortUnreachableEndsOnlyTheReplies) {
  start();
  udp::endpoint closed;
  {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    closed = bind_udp_loopback(s);
  }
  send(FLAG_DATA, 3, closed, "nobody");
  send(FLAG_DATA, 4, echo_a.endpoint, "somebody");
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4);
  send(FLAG_DATA, 3, closed, "still sent");  // the id stays open; no crash, no frame
  EXPECT_FALSE(reply(200ms));
}

TEST_F(UdpHelperTest, ReplyTooLargeForAFrameIsDroppedAlone) {
  // Over IPv6 a datagram may carry 65,527 bytes, more than a frame holds (65,513).
  start();
  Fd peer(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
  const udp::endpoint peer_at(asio::ip::address_v6::loopback(), ntohs(a.sin6_port));
  send(FLAG_DATA, 5, peer_at, "hi");
  sockaddr_in6 helper{};
  socklen_t hlen = sizeof helper;
  char first[16];
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ASSERT_EQ(::recvfrom(peer, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&helper), &hlen), 2);
  Bytes huge(65514, 'h');
  ASSERT_EQ(::sendto(peer, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr*>(&helper), hlen),
            static_cast<ssize_t>(huge.size()));
  ASSERT_EQ(::sendto(peer, "ok", 2, 0, reinterpret_cast<sockaddr*>(&helper), hlen), 2);
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 5);
  EXPECT_EQ(r->address, peer_at);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "ok");
}

TEST_F(UdpHelperTest, MalformedInputEndsTheGateway) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string result;
  };
  Bytes cut = encode_udp_frame(FLAG_DATA, 1, udp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
                               Bytes(10, 1));
  cut.pop_back();
  const std::vector<Case> cases = {
      {"domain address", {0x00, 0x0B, 0x02, 0x00, 0x01, 0x03, 1, 'x', 0, 0, 0, 53, 0},
       "unsupported UDP ATYP 3 (domain names are not used by the client)"},
      {"short frame", {0x00, 0x01, 0x02}, "short UDP frame"},
      {"end inside a frame", cut, "unexpected end of stream inside a UDP frame"},
      {"end after one length byte", {0x00}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    done = {};
    start();
    send_all(in, c.bytes);
    in.reset();
    EXPECT_EQ(result(), c.result);
    EXPECT_TRUE(drain_until_end(out, 2000ms)) << "the helper's output stays open";
  }
}

}  // namespace
}  // namespace velmora
