// The packet pumps around a stand-in TUN device: one end of a SOCK_SEQPACKET socket pair, which
// like a TUN descriptor delivers and takes one whole packet per read and write.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "icmp/echo.hpp"
#include "tunnel/pumps.hpp"
#include "tunnel/run_tunnel.hpp"
#include "tunnel/watch.hpp"
#include "tunnel/support/packets.hpp"
#include "netstack/stack.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using namespace velmora::testing;

namespace {

class PumpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    host_ = fds[1];
    // A packet that never comes then shows up as an empty receive after five seconds, not as a
    // hang.
    timeval tv{5, 0};
    ::setsockopt(host_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tun_fd_ = fds[0];

    config_.tun_addr = *IpNet::parse("10.231.8.1/24");
    config_.tun_addr6 = *IpNet::parse("fd31:8::1/64");
    config_.mtu = 1500;
  }
  // The pool is stopped and joined first, because its coroutines use the runner, stream and queue
  // held by this fixture. host_ is -1 when a test has closed it already.
  void TearDown() override {
    pool_.stop();
    pool_.join();
    if (host_ >= 0) ::close(host_);
  }

  // Starts the stack, its output to the device and the TUN pumps; the stack's UDP socket
  // stays with the test.
  void start(bool with_icmp_handler, std::optional<RoutePlan> plan = std::nullopt) {
    auto ex = pool_.get_executor();
    auto stack = netstack::build(tunnel_stack_settings(config_, false));
    udp_.emplace(std::move(*stack.udp));
    watch_ = std::make_shared<DataPathWatch>(ex);
    runner_keepalive_ = std::move(stack.runner);
    asio::co_spawn(ex, runner_keepalive_->run(), asio::detached);
    auto [sink, stream] = TunDevice(tun_fd_, "fake0", 1500).split(ex);
    queue_ = std::make_shared<PacketQueue>(ex, kTunQueueCapacity);
    // As a run does: the stack writes its own packets to the device, the queue carries the
    // ICMP handler's replies.
    stream_ = std::move(stack.stream);
    attach_stack_output(*stream_, sink, watch_, ex);
    asio::co_spawn(ex, write_tun_packets(std::move(sink), queue_, watch_), asio::detached);
    std::optional<icmp::IcmpHandler> handler;
    if (with_icmp_handler) handler = icmp::new_icmp_handler(config_, "/nonexistent/control", ex);
    asio::co_spawn(ex,
                   read_tun_packets(std::move(handler), std::move(plan), std::move(stream),
                                    std::move(stack.sink), queue_, watch_),
                   asio::detached);
  }

  void host_send(const std::vector<uint8_t>& p) {
    ASSERT_EQ(::send(host_, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  // One call takes one whole packet; the buffer exceeds the largest IPv4 packet of 65,535 bytes,
  // so none is cut short. Timeout, error and a closed peer all return an empty vector.
  std::vector<uint8_t> host_receive() {
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(host_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  // Separate threads from the test's own, so the test may block on a future or on host_receive()
  // while the coroutines go on.
  asio::thread_pool pool_{2};
  int host_ = -1;
  int tun_fd_ = -1;
  Config config_;
  std::optional<netstack::UdpSocket> udp_;
  std::optional<netstack::Runner> runner_keepalive_;
  std::shared_ptr<DataPathWatch> watch_;
  std::shared_ptr<PacketQueue> queue_;
  std::optional<netstack::PacketStream> stream_;
};

}  // namespace

// The reply keeps the request's 31 bytes, turns type 8 into 0 and is addressed to the sender.
TEST_F(PumpsTest, EchoToTheTunnelAddressIsAnsweredWithoutTheStack) {
  start(true);
  host_send(echo_request("10.231.8.2", "10.231.8.1"));
  auto r = host_receive();
  ASSERT_EQ(r.size(), 31u);
  EXPECT_EQ(r[20], 0);  // echo reply
  EXPECT_EQ(std::string(r.begin() + 28, r.end()), "abc");
  char dst[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &r[16], dst, sizeof dst);
  EXPECT_STREQ(dst, "10.231.8.2");
}

TEST_F(PumpsTest, DatagramsReachTheStackAndRepliesReachTheDevice) {
  start(true);
  host_send(udp_datagram("10.231.8.2", 40000, "10.231.99.7", 53, "query"));
  // Waiting through a future bounds the receive: a datagram that never reaches the stack fails the
  // test after five seconds.
  auto got = asio::co_spawn(pool_, udp_->receive(), asio::use_future);
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto d = got.get();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "query");
  EXPECT_EQ(d->destination.address().to_string(), "10.231.99.7");

  std::string answer = "answer";
  ASSERT_EQ(udp_->send(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                       d->destination, d->source),
            netstack::UdpSend::sent);
  auto r = host_receive();
  ASSERT_EQ(r.size(), 28u + answer.size());
  EXPECT_EQ(std::string(r.begin() + 28, r.end()), answer);
}

TEST_F(PumpsTest, WithoutAnIcmpHandlerEchoRequestsGoToTheStackUnanswered) {
  start(false);
  host_send(echo_request("10.231.8.2", "10.231.8.1"));
  // Silence is the expected result here, so the wait is cut from five seconds to 300 ms.
  timeval tv{0, 300000};
  ::setsockopt(host_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_TRUE(host_receive().empty());
}

// With a route plan (an isolate run) only an echo request the plan sends through the tunnel
// reaches the ICMP handler, which answers this one itself; any other is dropped, the stack
// included.
struct EchoWay {
  const char* what;
  RoutePlan plan;
  bool answered;
};
void PrintTo(const EchoWay& w, std::ostream* os) { *os << w.what; }

class PumpsEchoTest : public PumpsTest, public ::testing::WithParamInterface<EchoWay> {};

RoutePlan echo_plan(std::vector<const char*> exclude, const char* own_net = nullptr) {
  RoutePlan plan;
  plan.default_route = true;
  for (const char* net : exclude) plan.exclude_routes.push_back(*IpNet::parse(net));
  if (own_net) plan.own_net = *IpNet::parse(own_net);
  return plan;
}

TEST_P(PumpsEchoTest, OnlyTunnelledEchoRequestsReachTheHandler) {
  start(true, GetParam().plan);
  host_send(echo_request("10.231.8.2", "10.231.8.1"));
  timeval tv{0, 300000};
  ::setsockopt(host_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(!host_receive().empty(), GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PumpsEchoTest,
    ::testing::Values(EchoWay{"tunnelled", echo_plan({}), true},
                      EchoWay{"excluded", echo_plan({"10.231.8.0/24"}), false},
                      EchoWay{"special", echo_plan({}, "10.231.8.0/24"), false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PumpsTest, OversizedPacketIsDroppedAndTheWriterGoesOn) {
  // A send buffer smaller than the first packet makes its write fail with EMSGSIZE, as a TUN
  // device does for a packet above its limits.
  int small = 4096;
  // Linux doubles the requested size, and the resulting 8,192 bytes are still far below the 60,000
  // of the first packet.
  ASSERT_EQ(::setsockopt(tun_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  start(false);
  auto sent = asio::co_spawn(
      pool_,
      [q = queue_]() -> asio::awaitable<bool> {
        // True means only that the queue took the packet; the failing write comes later, in the
        // writer. That the writer survived it is shown by the second packet arriving, 20 + 8 + 5 =
        // 33 bytes long.
        bool a = co_await q->send(Packet(60000, 0x45));
        bool b = co_await q->send(udp_datagram("10.231.8.1", 53, "10.231.8.2", 40000, "after"));
        co_return a && b;
      },
      asio::use_future);
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  auto r = host_receive();
  ASSERT_EQ(r.size(), 33u);
  EXPECT_EQ(std::string(r.begin() + 28, r.end()), "after");
}

TEST_F(PumpsTest, ClosedDeviceIsReportedAsALostDataPath) {
  start(false);
  ::close(host_);
  // Keeps TearDown from closing the same number again, which might by then belong to another
  // descriptor.
  host_ = -1;
  auto lost = asio::co_spawn(pool_, watch_->wait(), asio::use_future);
  ASSERT_EQ(lost.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(lost.get(), "TUN device closed");
}

// A burst of new connections as large as the device's queue is taken whole by the run's stack,
// fed as the TUN reader feeds it (batches, the output written after each): every SYN answered,
// every connection waiting for the acceptor, none dropped.
TEST(TunnelStack, TakesADeviceQueueFullOfNewConnections) {
  Config config;
  config.mtu = 1500;
  netstack::Core core(tunnel_stack_settings(config, false));
  auto now = netstack::Clock::now();
  auto port = [](unsigned i) { return static_cast<uint16_t>(10000 + i); };
  std::vector<uint32_t> isn;
  auto feed = [&](const std::function<std::vector<uint8_t>(unsigned)>& packet) {
    for (unsigned i = 0; i < kTunQueueLength; i += kTunInputBatch) {
      for (unsigned k = i; k < std::min<unsigned>(i + kTunInputBatch, kTunQueueLength); ++k) {
        auto p = packet(k);
        core.on_packet(p.data(), p.size(), now);
      }
      core.end_batch(now);
      while (auto p = core.pop_output(now)) {
        ASSERT_EQ((*p)[33], 0x12) << "SYN-ACK";
        isn.push_back((uint32_t{(*p)[24]} << 24) | (uint32_t{(*p)[25]} << 16) |
                      (uint32_t{(*p)[26]} << 8) | (*p)[27]);
      }
    }
  };
  feed([&](unsigned i) { return tcp_segment("10.231.8.1", port(i), "10.231.9.9", 443); });
  ASSERT_EQ(isn.size(), kTunQueueLength);
  auto acks = isn;
  feed([&](unsigned i) { return tcp_segment("10.231.8.1", port(i), "10.231.9.9", 443, acks[i] + 1); });
  EXPECT_EQ(isn.size(), kTunQueueLength) << "nothing answered the ACKs";
  size_t accepted = 0;
  while (core.accept()) ++accepted;
  EXPECT_EQ(accepted, kTunQueueLength);
  auto counters = core.counters();
  for (auto d : {netstack::Drop::syn_queue_full, netstack::Drop::accept_queue_full})
    EXPECT_EQ(counters.drop(d), 0u) << netstack::drop_name(d);
}
