// `velmora up` as root against a real sshd in namespaces of the test's own: traffic of every kind
// through the tunnel, and a host exactly as before after every way the run can end.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::HostSnapshot;
using velmora::testing::kTargetIp;
using velmora::testing::kTargetIp6;
using velmora::testing::SshTestBed;
using velmora::testing::TcpResponder;
using velmora::testing::TunnelBed;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

class Tunnel : public velmora::testing::TunnelBedTest {
 protected:
  // A run that does not come up shows the server's side and the client's too: an ssh
  // connection reset before the server's banner reads differently in each (a drop past
  // MaxStartups, a listener gone, a child that died on a missing /run/sshd or account, a TUN
  // device with a route to the server).
  void up_or_fail() { ASSERT_TRUE(bed->up()) << bed->not_up_report(); }
};

// What a user does with a tunnel, start to end: traffic of every kind and both families, then
// `status` and `down` of the real executable against the live tunnel.
TEST_F(Tunnel, CarriesEveryKindOfTrafficAndAnswersStatusAndDown) {
  start();
  up_or_fail();
  EXPECT_NE(bed->snapshot().routes4, before.routes4) << "no routes through the tunnel";
  EXPECT_NE(bed->snapshot().routes6, before.routes6) << "no IPv6 routes through the tunnel";

  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->download_sha256(/*half_close=*/true), bed->payload_sha256())
      << "a request whose end arrives with it";
  EXPECT_EQ(bed->download_sha256(false, kTargetIp6), bed->payload_sha256()) << "TCP over IPv6";
  EXPECT_EQ(bed->upload_sha256(), bed->payload_sha256()) << "the payload up, to the sink";
  EXPECT_EQ(bed->udp_echo("datagram through the gateway"), "datagram through the gateway");
  EXPECT_EQ(bed->udp_echo("IPv6 datagram", kTargetIp6), "IPv6 datagram");
  auto dns = bed->client({"getent", "ahostsv4", velmora::testing::kDnsName});
  EXPECT_THAT(dns.out, HasSubstr(velmora::testing::kDnsAnswer)) << dns.err;
  // The echo reply carries the TTL of the target's own reply to the server's ping; an address
  // that no host holds gets no reply at all.
  auto ping = bed->client({"ping", "-n", "-c", "1", "-W", "5", kTargetIp});
  EXPECT_TRUE(ping.status.success()) << ping.out << ping.err;
  EXPECT_THAT(ping.out, HasSubstr(fmt::format("ttl={}", velmora::testing::kTargetTtl)));
  auto nobody = bed->client({"ping", "-n", "-c", "1", "-W", "5", velmora::testing::kNoHostIp});
  EXPECT_FALSE(nobody.status.success()) << nobody.out;

  auto status = bed->velmora({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_THAT(status.out,
              MatchesRegex(fmt::format("pid={} tun=velmora0 started=[0-9]+ running=true mode=global "
                                       "dns=resolv.conf privilege=root profile=tunnel ready=true\n",
                                       bed->pid())));
  auto down = bed->velmora({"down"});
  EXPECT_EQ(down.status.code, 0) << down.err;
  EXPECT_EQ(down.out, fmt::format("stopping pid {} (tun velmora0, privilege root)\n", bed->pid()));
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  EXPECT_THAT(bed->log_text(), HasSubstr("SIGTERM; shutting down"));
  expect_restored();
  for (const char* command : {"status", "down"}) {
    auto after = bed->velmora({command});
    EXPECT_EQ(after.status.code, 0) << command << ": " << after.err;
    EXPECT_EQ(after.out, "velmora is not running\n") << command;
  }
}

TEST_F(Tunnel, JumboMtuCarriesLargeDatagramsIntact) {
  start({.mtu = 9000, .payload_bytes = 1u << 20});
  up_or_fail();
  std::string big(8000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(bed->udp_echo(big), big);
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  expect_restored();
}

// A terminal's Ctrl-C reaches the whole process group, ssh children included; the run still
// shuts down in order and succeeds. SIGHUP ends it the same way.
TEST_F(Tunnel, SignalsEndTheRunInOrder) {
  struct Case {
    int sig;
    bool to_group;
    const char* event;
  } cases[] = {{SIGINT, true, "SIGINT; shutting down"}, {SIGHUP, false, "SIGHUP; shutting down"}};
  start({.payload_bytes = 1u << 20});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    up_or_fail();
    EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
    bed->signal(c.sig, c.to_group);
    auto st = bed->wait_exit();
    ASSERT_TRUE(st) << bed->log_text();
    EXPECT_EQ(st->code, 0) << bed->log_text();
    EXPECT_THAT(bed->log_text(), HasSubstr(c.event));
    EXPECT_THAT(bed->log_text(), ::testing::Not(HasSubstr("tunnel lost")));
    expect_restored();
  }
}

TEST_F(Tunnel, LostTransportEndsTheRunAndRestoresTheHost) {
  start({.payload_bytes = 1u << 20});

  up_or_fail();
  auto master = bed->master_pid();
  ASSERT_TRUE(master);
  ::kill(*master, SIGKILL);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->log_text(), HasSubstr("tunnel lost: master exited: signal: 9 (SIGKILL)"));
  expect_restored();

  up_or_fail();
  auto helpers = bed->server_helper_pids();
  ASSERT_THAT(helpers, ::testing::Not(IsEmpty()));
  for (int pid : helpers) ::kill(pid, SIGKILL);
  st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->log_text(), HasSubstr("tunnel lost: helper exited"));
  expect_restored();
}

TEST_F(Tunnel, FailedSetUpUndoesWhatItDid) {
  start({.payload_bytes = 1024});
  // The TUN name is taken: everything before the device (bypass routes, ssh, the UDP helper)
  // already exists when the run fails.
  ASSERT_TRUE(bed->client({"ip", "link", "add", "velmora0", "type", "veth", "peer", "name", "vmpeer0"})
                  .status.success());
  before = bed->snapshot();
  EXPECT_FALSE(bed->up());
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->log_text(), HasSubstr("create TUN velmora0"));
  expect_restored();
}

// The TUN network (10.231.7.1/24 in the bed's profile) against the host's own addresses, as
// the daemon judges it too: one that would take a host address is refused before the host
// changes; one inside a wider host network comes up.
TEST_F(Tunnel, TheTunNetworkTakesNoHostAddress) {
  struct Case {
    std::vector<std::string> address;  // `ip addr add` arguments on the client's loopback
    const char* refusal;               // nullptr: the tunnel comes up
  } cases[] = {
      {{"10.231.7.5/24"}, "TUN address 10.231.7.1/24 overlaps the host address 10.231.7.5/24"},
      {{"10.231.7.1/32"}, "TUN address 10.231.7.1/24 overlaps the host address 10.231.7.1/32"},
      // The wider network's own route stays out of the way of the bed's addresses.
      {{"10.231.200.1/16", "noprefixroute"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.front());
    start({.payload_bytes = 1024});
    std::vector<std::string> add{"ip", "addr", "add"};
    add.insert(add.end(), c.address.begin(), c.address.end());
    add.insert(add.end(), {"dev", "lo"});
    ASSERT_TRUE(bed->client(add).status.success());
    before = bed->snapshot();
    if (c.refusal) {
      EXPECT_FALSE(bed->up());
      auto st = bed->wait_exit();
      ASSERT_TRUE(st) << bed->log_text();
      EXPECT_EQ(st->code, 1);
      EXPECT_THAT(bed->log_text(), HasSubstr(c.refusal));
    } else {
      up_or_fail();
      EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
      bed->signal(SIGTERM);
      auto st = bed->wait_exit();
      ASSERT_TRUE(st) << bed->log_text();
      EXPECT_EQ(st->code, 0) << bed->log_text();
    }
    expect_restored();
    bed->stop();
    bed.reset();
  }
}

TEST_F(Tunnel, SignalDuringSetUpUndoesWhatItDidAndFails) {
  start({.payload_bytes = 1024});
  // The signal lands right after the flow has begun, while ssh is being set up.
  std::thread signaller([this] {
    for (int i = 0; i < 400; ++i) {
      if (bed->log_text().find("privilege mode: root") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bed->signal(SIGTERM);
  });
  EXPECT_FALSE(bed->up());
  signaller.join();
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_NE(st->code, 0) << bed->log_text();
  EXPECT_THAT(bed->log_text(), HasSubstr("interrupted by SIGTERM"));
  expect_restored();
}

// What fails around a live tunnel leaves it carrying traffic: a second `up` of the same
// instance, a target that refuses, one whose host is missing and one that never answers.
TEST_F(Tunnel, LivesOnThroughRefusalsAndUnreachableTargets) {
  start({.payload_bytes = 1u << 20});
  up_or_fail();
  std::string log;
  auto second = bed->second_up(log);
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(log, HasSubstr("already running"));

  // The application's connection ends with a reset once the server's connect has failed: at
  // once for a refused port, as a direct connect would fail; after the server's neighbour
  // look-up for a missing host; after the helper's connect bound for a silent one.
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::string address;
    uint16_t port;
    milliseconds at_least, below;
  } cases[] = {
      {"refused", kTargetIp, velmora::testing::kClosedPort, seconds(0), milliseconds(500)},
      {"no host", velmora::testing::kNoHostIp, velmora::testing::kWebPort, seconds(0), seconds(9)},
      {"silent", velmora::testing::kSilentIp, velmora::testing::kWebPort, seconds(9), seconds(15)},
  };
  // All at once: the silent one takes the helper's whole connect bound.
  std::vector<std::future<TunnelBed::TcpOutcome>> outcomes;
  for (const auto& c : cases)
    outcomes.push_back(std::async(std::launch::async, [&] {
      return bed->tcp_attempt(c.address, c.port, std::chrono::seconds(30));
    }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto got = outcomes[i].get();
    EXPECT_EQ(got.end, "reset") << got.took.count() << " ms";
    EXPECT_EQ(got.data, "");
    EXPECT_GE(got.took, cases[i].at_least);
    EXPECT_LT(got.took, cases[i].below);
  }

  // The first tunnel still carries traffic.
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->udp_echo("still here"), "still here");
  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  expect_restored();
}

// A server that is not on the client's own link: the route that keeps the ssh connection out
// of the tunnel, and the one of an excluded network, must lead through the client's gateway.
TEST_F(Tunnel, BypassRoutesLeadThroughTheGateway) {
  start({.payload_bytes = 1u << 20,
         .extra_profile = "exclude_routes = [\"10.231.3.0/24\"]\n",
         .router = true});
  TcpResponder direct(bed->ssh().router_ns(), SshTestBed::router_own_ip, velmora::testing::kWebPort,
                      "HTTP/1.0 200 OK\r\n\r\ndirect");
  up_or_fail();
  const std::string link = bed->ssh().client_link();
  EXPECT_THAT(bed->client({"ip", "-4", "route", "show", "10.231.0.1/32"}).out,
              HasSubstr(fmt::format("via {} dev {}", SshTestBed::router_ip, link)));
  EXPECT_THAT(bed->client({"ip", "-4", "route", "show", "10.231.3.0/24"}).out,
              HasSubstr(fmt::format("via {} dev {}", SshTestBed::router_ip, link)))
      << bed->log_text();

  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->download_sha256(false, kTargetIp6), bed->payload_sha256());
  EXPECT_EQ(bed->udp_echo("through the router"), "through the router");
  // Only the router holds this address; the server has no route to it.
  auto excluded = bed->tcp_attempt(SshTestBed::router_own_ip, velmora::testing::kWebPort,
                                   std::chrono::seconds(10));
  EXPECT_EQ(excluded.end, "closed");
  EXPECT_THAT(excluded.data, ::testing::EndsWith("direct"));

  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  expect_restored();
}

}  // namespace
