// The ICMP handler: replies for the tunnel's own addresses at once, remote pings capped at 16,
// replies of a remote ping written with the reported TTL. The TUN queue is a real queue; the
// "ssh" of a remote ping is a stand-in program.
#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common_support/temp_dir.hpp"
#include "config/config.hpp"
#include "icmp/handler.hpp"

using namespace velmora;
using namespace velmora::icmp;

namespace {

std::vector<uint8_t> v4_echo(const char* src, const char* dst, uint16_t seq) {
  std::vector<uint8_t> p(28 + 4, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  p[20] = 8;
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  p[28] = 'p';
  p[29] = 'i';
  p[30] = 'n';
  p[31] = 'g';
  return p;
}

std::vector<uint8_t> v6_echo(const char* src, const char* dst) {
  std::vector<uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 58;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p[40] = 128;
  p[47] = 3;
  return p;
}

class IcmpHandlerTest : public ::testing::Test {
 protected:
  IcmpHandlerTest() {
    config.tun_addr = *IpNet::parse("10.231.7.1/24");
    config.tun_addr6 = *IpNet::parse("fd31:7::1/64");
    config.ssh_destination = "nobody@127.0.0.1";
    config.ssh_bin = "true";  // a "remote ping" that succeeds without output
    queue = std::make_shared<PacketQueue>(io.get_executor(), 256);
  }

  // The next packet of the TUN queue within `limit`, if any.
  std::optional<Packet> next_reply(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Packet p;
    while (std::chrono::steady_clock::now() < deadline) {
      if (queue->try_receive(p)) return p;
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  asio::io_context io;
  Config config;
  std::shared_ptr<PacketQueue> queue;
};

}  // namespace

TEST_F(IcmpHandlerTest, AnswersTheTunnelsOwnAddressesAtOnce) {
  config.ssh_bin = "/nonexistent/ssh";  // any remote ping would fail
  auto h = new_icmp_handler(config, "/nonexistent/control", io.get_executor());

  ASSERT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.1", "10.231.7.1", 7), queue));
  Packet r;
  ASSERT_TRUE(queue->try_receive(r));
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(r[8], 64);   // TTL
  EXPECT_EQ(r[20], 0);   // echo reply
  EXPECT_EQ(r[24], 0x12);
  EXPECT_EQ(r[27], 7);
  EXPECT_EQ(std::string(r.begin() + 28, r.end()), "ping");

  ASSERT_TRUE(handle_icmp_packet(h, v6_echo("fd31:7::2", "fd31:7::1"), queue));
  ASSERT_TRUE(queue->try_receive(r));
  ASSERT_EQ(r.size(), 48u);
  EXPECT_EQ(r[7], 64);    // hop limit
  EXPECT_EQ(r[40], 129);  // echo reply
  EXPECT_EQ(h.permits->available(), kPingPermits);  // no remote ping was started

  // Not echo requests: left for the stack.
  auto reply = v4_echo("10.231.7.1", "10.231.7.1", 1);
  reply[20] = 0;
  EXPECT_FALSE(handle_icmp_packet(h, reply, queue));
  EXPECT_FALSE(handle_icmp_packet(h, v4_echo("10.231.7.2", "127.0.0.1", 1), queue));
}

TEST_F(IcmpHandlerTest, LocalReplyIsDroppedWhenTheQueueIsFull) {
  auto small = std::make_shared<PacketQueue>(io.get_executor(), 1);
  auto h = new_icmp_handler(config, "/nonexistent/control", io.get_executor());
  EXPECT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.2", "10.231.7.1", 1), small));
  EXPECT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.2", "10.231.7.1", 2), small));  // never waits
  Packet r;
  ASSERT_TRUE(small->try_receive(r));
  EXPECT_EQ(r[27], 1);
  EXPECT_FALSE(small->try_receive(r));
}

TEST_F(IcmpHandlerTest, RemotePingsAreCappedAtSixteen) {
  auto h = new_icmp_handler(config, "/nonexistent/control", io.get_executor());
  // Sixteen pings in flight hold every permit.
  std::vector<PingPermit> held;
  for (int i = 0; i < kPingPermits; ++i) {
    ASSERT_TRUE(h.permits->try_acquire());
    held.emplace_back(h.permits);
  }
  EXPECT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.2", "10.231.99.9", 17), queue));
  EXPECT_FALSE(next_reply(std::chrono::milliseconds(500))) << "the 17th request must be dropped";
  EXPECT_EQ(h.permits->available(), 0);

  // One finishes: the next request runs and its success becomes a reply with TTL 64.
  held.pop_back();
  EXPECT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.2", "10.231.99.9", 18), queue));
  auto r = next_reply(std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[8], 64);
  EXPECT_EQ((*r)[27], 18);
  // Its permit came back when the task ended.
  EXPECT_EQ(h.permits->available(), 1);
}

TEST_F(IcmpHandlerTest, FailedRemotePingGivesNoReplyAndFreesItsPermit) {
  config.ssh_bin = "false";
  auto h = new_icmp_handler(config, "/nonexistent/control", io.get_executor());
  EXPECT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.2", "10.231.99.9", 1), queue));
  EXPECT_FALSE(next_reply(std::chrono::milliseconds(700)));
  EXPECT_EQ(h.permits->available(), kPingPermits);
}

// A remote ping starts a process: that happens on the runtime, never on the packet thread that
// hands the request over, so a burst of pings cannot stall the flows behind it.
TEST_F(IcmpHandlerTest, RemotePingsStartOnTheRuntimeNotThePacketThread) {
  const TempDir temp;
  const std::string dir = temp.path(), marker = dir + "/started";
  {
    std::ofstream(dir + "/ssh") << "#!/bin/sh\n: > " << marker << "\n";
  }
  std::filesystem::permissions(dir + "/ssh", std::filesystem::perms(0755));
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  config.ssh_bin = dir + "/ssh";
  asio::io_context runtime;
  auto h = new_icmp_handler(config, "/nonexistent/control", runtime.get_executor());

  EXPECT_TRUE(handle_icmp_packet(h, v4_echo("10.231.7.2", "10.231.99.9", 1), queue));
  io.run_for(std::chrono::milliseconds(300));  // the packet thread's own work
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the packet thread started the ping";

  for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i)
    runtime.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the runtime never started the ping";
  runtime.run_for(std::chrono::milliseconds(200));
}
