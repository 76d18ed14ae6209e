#include "udpgw/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "helper/support/test_io.hpp"
#include "helper/udp_helper.hpp"
#include "udpgw_proto/frame.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::udp;

udp::endpoint ep(const char* ip, uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); }

// One whole frame from a blocking descriptor, or nothing at the end or after `limit`.
std::optional<UdpFrame> read_frame(int fd, std::chrono::milliseconds limit = 3000ms) {
  Bytes len = recv_upto(fd, 2, limit);
  if (len.size() < 2) return std::nullopt;
  Bytes body = recv_upto(fd, static_cast<size_t>(len[0] << 8 | len[1]), limit);
  return decode_udp_frame(body);
}

// The client against a scripted helper: the test reads the client's frames from one pipe and
// writes the helper's frames into the other.
class UdpgwClientTest : public ::testing::Test {
 protected:
  void start(UdpgwOptions options = {}) {
    Pipe to = make_pipe(), from = make_pipe();
    helper_in = std::move(to.read);
    helper_out = std::move(from.write);
    client.emplace(loop.ex(), asio::posix::stream_descriptor(loop.io, to.write.release()),
                   asio::posix::stream_descriptor(loop.io, from.read.release()), options);
  }
  void send(udp::endpoint src, udp::endpoint dst, std::string_view text) {
    Bytes b(text.begin(), text.end());
    loop.run(client->send(src, dst, b));
  }
  void helper_sends(uint8_t flags, uint16_t id, udp::endpoint from, std::string_view text) {
    send_all(helper_out, encode_udp_frame(flags, id, from, Bytes(text.begin(), text.end())));
  }
  std::optional<UdpgwReply> receive(std::chrono::milliseconds limit = 3000ms) {
    return loop.run(client->receive(), limit);
  }

  FakeClock clock;  // read by the client's tasks: outlives the loop
  Loop loop{2};
  Fd helper_in, helper_out;
  std::optional<UdpgwClient> client;
  const udp::endpoint app_a = ep("10.231.0.2", 40000), app_b = ep("10.231.0.2", 40001);
  const udp::endpoint dns = ep("10.231.1.1", 53);
};

TEST_F(UdpgwClientTest, IdsPerPairAndRepliesByTheirId) {
  start();
  send(app_a, dns, "q1");
  send(app_b, dns, "q2");  // differs only in the source port
  send(app_a, dns, "q3");
  uint16_t want[] = {1, 2, 1};
  for (uint16_t id : want) {
    auto f = read_frame(helper_in);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags, FLAG_DATA);
    EXPECT_EQ(f->id, id);
    EXPECT_EQ(f->address, dns);
  }
  EXPECT_EQ(client->flow_count(), 2u);

  helper_sends(FLAG_DATA, 9, dns, "never handed out");  // dropped
  helper_sends(FLAG_CLOSE, 2, dns, "");                    // skipped
  helper_sends(FLAG_DATA, 2, ep("10.231.9.9", 5353), "from elsewhere");
  auto r = receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->local, app_b);
  EXPECT_EQ(r->remote, ep("10.231.9.9", 5353));
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "from elsewhere");

  // The helper's output ends: replies stop, sending still works while its input is open.
  helper_out.reset();
  EXPECT_FALSE(receive());
  EXPECT_FALSE(receive());
  send(app_a, dns, "still");
  EXPECT_TRUE(read_frame(helper_in));

  // The helper's input breaks: the writer ends and sending fails.
  helper_in.reset();
  std::string error;
  for (int i = 0; i < 50 && error.empty(); ++i) {
    try {
      send(app_a, dns, "x");
    } catch (const Error& e) {
      error = e.message();
    }
  }
  EXPECT_EQ(error, "UDP gateway is gone");
}

TEST_F(UdpgwClientTest, IdlePairsAreClosedAndIdsCountOn) {
  start({.idle_timeout = 150ms});
  send(app_a, dns, "q");
  EXPECT_EQ(read_frame(helper_in)->id, 1);
  // A reply keeps the pair alive as much as a datagram does.
  std::this_thread::sleep_for(100ms);
  helper_sends(FLAG_DATA, 1, dns, "r");
  EXPECT_TRUE(receive());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->flow_count(), 1u);

  auto closed = read_frame(helper_in, 2000ms);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_close());
  EXPECT_EQ(closed->id, 1);
  EXPECT_EQ(client->flow_count(), 0u);
  send(app_a, dns, "again");
  EXPECT_EQ(read_frame(helper_in)->id, 2);
}

// A quiet pair keeps its id, and with it its socket and source port on the server, for five
// minutes; only then does a close frame go out.
TEST_F(UdpgwClientTest, AQuietPairKeepsItsIdForFiveMinutes) {
  start({.sweep_every = 10ms, .now = clock.source()});
  send(app_a, dns, "q");
  EXPECT_EQ(read_frame(helper_in)->id, 1);
  clock.advance(299s);
  EXPECT_FALSE(read_frame(helper_in, 200ms)) << "closed before five minutes";
  EXPECT_EQ(client->flow_count(), 1u);
  send(app_a, dns, "still the same pair");
  EXPECT_EQ(read_frame(helper_in)->id, 1);

  clock.advance(301s);
  auto closed = read_frame(helper_in, 2000ms);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_close());
  EXPECT_EQ(closed->id, 1);
  EXPECT_EQ(client->flow_count(), 0u);
}

TEST_F(UdpgwClientTest, EveryIdInUseClosesTheLeastRecentlyUsedPair) {
  start();
  std::thread drain([this] {
    for (int i = 0; i < 65535; ++i)
      if (!read_frame(helper_in)) return;
  });
  loop.run([&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i < 65535; ++i)
      co_await client->send(ep("10.231.0.2", static_cast<uint16_t>(1 + i)), dns, {});
  }(), 20000ms);
  drain.join();
  EXPECT_EQ(client->flow_count(), 65535u);
  send(ep("10.231.0.2", 1), dns, "");  // pair of id 1 is now the most recent; id 2 is oldest
  EXPECT_EQ(read_frame(helper_in)->id, 1);

  send(ep("10.231.0.3", 1), dns, "newcomer");
  auto close = read_frame(helper_in);
  auto data = read_frame(helper_in);
  ASSERT_TRUE(close);
  ASSERT_TRUE(data);
  EXPECT_TRUE(close->is_close());
  EXPECT_EQ(close->id, 2);
  EXPECT_EQ(data->id, 2);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "newcomer");
  EXPECT_EQ(client->flow_count(), 65535u);
}

// The id counter runs past 65,535 while few ids are held (the rest were closed as idle): it
// wraps to 1, never to 0 (an id the protocol never uses), and skips the ids still held.
TEST_F(UdpgwClientTest, TheIdCounterWrapsToOneAndSkipsHeldIds) {
  start({.idle_timeout = 10s, .sweep_every = 10ms, .now = clock.source()});
  auto next_id = [&](bool close) -> uint16_t {
    auto f = read_frame(helper_in);
    if (!f) return 0;
    EXPECT_EQ(f->is_close(), close);
    return f->id;
  };
  std::thread drain([&] {
    for (uint32_t want = 1; want <= 65535; ++want) {
      uint16_t id = next_id(false);
      ASSERT_EQ(id, want);
    }
  });
  loop.run([&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i < 65535; ++i)
      co_await client->send(ep("10.231.0.2", static_cast<uint16_t>(1 + i)), dns, {});
  }(), 20000ms);
  drain.join();
  // The pair of id 1 stays active; every other pair goes idle and is closed.
  clock.advance(5s);
  send(ep("10.231.0.2", 1), dns, "");
  EXPECT_EQ(next_id(false), 1);
  clock.advance(6s);
  for (uint32_t want = 2; want <= 65535; ++want) {
    uint16_t id = next_id(true);
    ASSERT_EQ(id, want);
  }
  EXPECT_EQ(client->flow_count(), 1u);

  send(ep("10.231.0.3", 1), dns, "after the wrap");
  EXPECT_EQ(next_id(false), 2);
  send(ep("10.231.0.3", 2), dns, "");
  EXPECT_EQ(next_id(false), 3);
}

TEST_F(UdpgwClientTest, OversizedDatagramIsRefusedAlone) {
  start();
  Bytes big(65526);
  try {
    loop.run(client->send(app_a, dns, big));
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "UDP frame is too large (65536 bytes)");
  }
  send(app_a, dns, "fine");
  EXPECT_EQ(read_frame(helper_in)->id, 1);
}

// The real helper and the client over a pair of pipes, with UDP echo servers on 127.0.0.1.
class UdpGatewayTest : public ::testing::Test {
 protected:
  void start(std::chrono::steady_clock::duration helper_idle = kUdpgwHelperIdle,
             UdpgwOptions client_options = {}) {
    Pipe to = make_pipe(), from = make_pipe();
    UdpHelperOptions o;
    o.stdin_fd = to.read;
    o.stdout_fd = from.write;
    o.idle_timeout = helper_idle;
    o.sweep_every = helper_sweep;
    o.now = helper_now;
    asio::co_spawn(loop.io, run_udp_helper(o), [this](std::exception_ptr e) {
      std::string text;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const Error& err) {
          text = err.full();
        } catch (const std::exception& err) {
          text = err.what();
        }
      }
      helper_done.set_value(e ? text : "ok");
    });
    asio::posix::stream_descriptor from_helper(loop.io, from.read.release());
    loop.run(read_udpgw_handshake(from_helper, 2000ms));
    // The helper holds its own copies now.
    to.read.reset();
    from.write.reset();
    client.emplace(loop.ex(), asio::posix::stream_descriptor(loop.io, to.write.release()),
                   std::move(from_helper), client_options);
  }
  std::string helper_result(std::chrono::milliseconds limit = 3000ms) {
    auto f = helper_done.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return "still running";
    return f.get();
  }
  std::string echo(udp::endpoint src, udp::endpoint dst, std::string_view text) {
    loop.run(client->send(src, dst, Bytes(text.begin(), text.end())));
    auto r = loop.run(client->receive());
    if (!r) return "<no reply>";
    EXPECT_EQ(r->local, src);
    EXPECT_EQ(r->remote, dst);
    return std::string(r->payload.begin(), r->payload.end());
  }

  FakeClock clock;  // read by both ends' tasks: outlives the loop
  std::function<std::chrono::steady_clock::time_point()> helper_now;
  std::chrono::steady_clock::duration helper_sweep{0};
  std::promise<std::string> helper_done;  // set by the helper's last task: outlives the loop
  Loop loop{2};
  std::optional<UdpgwClient> client;
  UdpEcho echo_a, echo_b;
  const udp::endpoint app = ep("10.231.0.2", 40000), app2 = ep("10.231.0.2", 40001);
};

TEST_F(UdpGatewayTest, DatagramsBothWaysAndEndOfInputExitsCleanly) {
  start();
  EXPECT_EQ(echo(app, echo_a.endpoint, "hello"), "hello");
  EXPECT_EQ(echo(app2, echo_a.endpoint, "second flow"), "second flow");
  EXPECT_EQ(echo(app, echo_a.endpoint, std::string(60000, 'z')), std::string(60000, 'z'));
  auto ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_NE(ports[0], ports[1]);  // a socket per id
  EXPECT_EQ(ports[0], ports[2]);
  client.reset();  // closes the helper's input between frames
  EXPECT_EQ(helper_result(), "ok");
}


TEST_F(UdpGatewayTest, IdleFlowIsClosedOnBothEnds) {
  start(120000ms, {.idle_timeout = 150ms});
  EXPECT_EQ(echo(app, echo_a.endpoint, "first"), "first");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(client->flow_count(), 0u);
  EXPECT_EQ(echo(app, echo_a.endpoint, "after idle"), "after idle");
  auto ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);  // the helper closed the first socket on the close frame
}

// Both ends with their built-in limits: a session that is quiet for minutes keeps its source
// port on the server, and once the client lets the pair go both ends start afresh.
TEST_F(UdpGatewayTest, AQuietSessionKeepsItsServerSidePort) {
  helper_now = clock.source();
  helper_sweep = 10ms;
  start(kUdpgwHelperIdle, {.sweep_every = 10ms, .now = clock.source()});
  EXPECT_EQ(echo(app, echo_a.endpoint, "first"), "first");
  clock.advance(4min);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(echo(app, echo_a.endpoint, "after a quiet while"), "after a quiet while");
  auto ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the server side forgot the flow";

  clock.advance(kUdpgwClientIdle + 1s);
  for (int i = 0; i < 200 && client->flow_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client->flow_count(), 0u);
  EXPECT_EQ(echo(app, echo_a.endpoint, "afresh"), "afresh");
  ports = echo_a.sources();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_NE(ports[1], ports[2]);  // the close frame reached the helper
}

TEST(UdpgwHandshake, ExactlyTenBytes) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"handshake and a frame behind it", std::string("VELMORA/1\n\x00\x03\x04\x00\x01", 15), false, ""},
      {"login banner", "Welcome to the server\n", false,
       "UDP helper: bad handshake [87, 101, 108, 99, 111, 109, 101, 32, 116, 111]"},
      {"helper missing", "sh: 1: not found", true,
       "UDP helper: bad handshake [115, 104, 58, 32, 49, 58, 32, 110, 111, 116]"},
      {"output ends early", "VELM", true, "unexpected end of stream"},
      {"silence", "", false, "UDP helper handshake timeout"},
  };
  Loop loop(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p = make_pipe();
    send_all(p.write, c.sent);
    if (c.close_after) p.write.reset();
    asio::posix::stream_descriptor d(loop.io, p.read.release());
    std::string error;
    try {
      loop.run(read_udpgw_handshake(d, 200ms));
    } catch (const Error& e) {
      error = e.full();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      // Nothing after the handshake was consumed.
      Bytes rest(5);
      EXPECT_EQ(::read(d.native_handle(), rest.data(), rest.size()), 5);
    }
  }
}

}  // namespace
}  // namespace velmora
