// `velmora up` as root against a real sshd in namespaces of the test's own: traffic of every kind
// through the tunnel, and a host exactly as before after every way the run can end.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::HostSnapshot;
using velmora::testing::TunnelBed;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace velmora::testing {
void PrintTo(const HostSnapshot& s, std::ostream* os) {
  *os << "\nroutes4:\n" << s.routes4 << "routes6:\n" << s.routes6 << "rules4:\n" << s.rules4
      << "rules6:\n" << s.rules6 << "addresses:\n" << s.addresses << "links:\n" << s.links
      << "resolv.conf:\n" << s.resolv_conf << "state files:\n" << s.state_files;
}
}  // namespace velmora::testing

namespace {

class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void start(TunnelBed::Options options = {}) {
    bed.emplace(std::move(options));
    bed->start();
    before = bed->snapshot();
  }
  void TearDown() override {
    if (bed) bed->stop();
  }

  // After the run has ended: the host as before, nothing of the run left behind.
  void expect_restored() {
    EXPECT_EQ(bed->snapshot(), before);
    EXPECT_THAT(bed->live_ssh_processes(), IsEmpty());
    EXPECT_FALSE(fs::exists(fmt::format("/run/velmora/{}", bed->pid()))) << "control directory left";
  }

  void up_or_fail() { ASSERT_TRUE(bed->up()) << bed->log_text(); }

  std::optional<TunnelBed> bed;
  HostSnapshot before;
};

TEST_F(Tunnel, GlobalModeCarriesTcpUdpDnsAndPing) {
  start();
  up_or_fail();
  EXPECT_NE(bed->snapshot().routes4, before.routes4) << "no routes through the tunnel";

  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->download_sha256(/*half_close=*/true), bed->payload_sha256())
      << "a request whose end arrives with it";
  EXPECT_EQ(bed->udp_echo("datagram through the gateway"), "datagram through the gateway");
  auto dns = bed->client({"getent", "ahostsv4", velmora::testing::kDnsName});
  EXPECT_THAT(dns.out, HasSubstr(velmora::testing::kDnsAnswer)) << dns.err;
  auto ping = bed->client({"ping", "-n", "-c", "1", "-W", "5", velmora::testing::kTargetIp});
  EXPECT_TRUE(ping.status.success()) << ping.out << ping.err;
  auto own = bed->client({"ping", "-n", "-c", "1", "-W", "2", "10.231.7.1"});
  EXPECT_THAT(own.out, HasSubstr("ttl=64"));

  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  EXPECT_THAT(bed->log_text(), HasSubstr("SIGTERM; shutting down"));
  expect_restored();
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

TEST_F(Tunnel, SecondUpOfTheSameInstanceIsRefused) {
  start({.payload_bytes = 1u << 20});
  up_or_fail();
  std::string log;
  auto second = bed->second_up(log);
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(log, HasSubstr("already running"));
  // The first tunnel still carries traffic.
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->udp_echo("still here"), "still here");
  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  expect_restored();
}

}  // namespace
