// The filter with real traffic: `velmora up` as root against a real sshd in namespaces of the
// test's own, applications in real cgroups of a private cgroup2 mount, and packets counted on
// the client's outer link.
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appfilter/filter.hpp"
#include "appfilter/ownership.hpp"
#include "appfilter/support/cgroup_bed.hpp"
#include "common_support/lock_racer.hpp"
#include "common_support/systemd_run_standin.hpp"
#include "common_support/temp_dir.hpp"
#include "state/state.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::testing;
using ::testing::HasSubstr;

namespace {

class FilterTraffic : public TunnelBedTest {
 protected:
  void start(const std::string& mode, const std::string& extra) {
    if (!cgroup_mount_problem().empty()) GTEST_SKIP() << cgroup_mount_problem();
    base_ = test_prefix() + ".slice";
    app_ = base_ + "/app.scope";
    cgroups_.make(app_);
    TunnelBed::Options o;
    o.mode = mode;
    o.keep_mounts = true;
    o.payload_bytes = 1u << 20;
    o.extra_profile = extra;
    bed.emplace(o);
    bed->start();
    ns_ = bed->ssh().client_ns();
    // The client's own way out: towards the server, which does not forward. What the test's
    // applications send there for the target (web and echo ports) never arrives, and is
    // counted; the resolver's queries to the target's DNS server go direct in local mode.
    ns_run(ns_, {"ip", "route", "add", "default", "via", "10.231.0.1", "metric", "100"});
    ns_run(ns_, {"ip", "-6", "route", "add", "default", "via", "fd31::1", "metric", "100"});
    proc::Command nft{.program = "nsenter", .args = {"--net=/run/netns/" + ns_, "--", "nft", "-f", "-"}};
    auto o2 = proc::run_input_blocking(
        nft, fmt::format("table inet vmtcount {{\n chain post {{\n  type filter hook postrouting priority 0; "
                         "policy accept;\n  oifname \"{0}\" ip daddr {1} th dport {{ {2}, {3} }} counter\n"
                         "  oifname \"{0}\" ip6 daddr {4} th dport {{ {2}, {3} }} counter\n }}\n}}\n",
                         bed->ssh().client_link(), kTargetIp, kEchoPort, kWebPort, kTargetIp6));
    ASSERT_TRUE(o2.status.success()) << o2.err;
    before = bed->snapshot();
    in_netns(ns_, [&] { lock_path_ = filter_lock_path(); });
  }
  void TearDown() override {
    TunnelBedTest::TearDown();
    if (!lock_path_.empty()) fs::remove(lock_path_);
  }

  // Packets for the target's IPv4 (or IPv6) address that left through the outer link.
  uint64_t outer_packets(bool v6 = false) const {
    std::string t = ns_run(ns_, {"nft", "list", "table", "inet", "vmtcount"});
    std::smatch m;
    if (!std::regex_search(t, m, std::regex(std::string(v6 ? "ip6" : "ip") + " daddr [^\\n]* counter packets ([0-9]+)")))
      return ~0ull;
    return std::stoull(m[1]);
  }
  void reset_counter() const { ns_run(ns_, {"nft", "reset", "counters", "table", "inet", "vmtcount"}); }

  // A GET from the target's web server by a process in `cgroup` ("": the test's own).
  std::string fetch_from(const std::string& cgroup, int timeout = 20, const char* target = kTargetIp) {
    AppProcess app(ns_, cgroup, [timeout, target] { return http_body_sha256(target, kWebPort, timeout); });
    return app.result(std::chrono::seconds(timeout + 10)).value_or("timed out");
  }

  void up_or_fail() { ASSERT_TRUE(bed->up()) << bed->log_text(); }

  // Nothing of the filter left either: its table, its hold on the filter's names.
  void expect_restored() {
    TunnelBedTest::expect_restored();
    std::string err;
    ns_run(ns_, {"nft", "list", "table", "inet", "velmora"}, false, &err);
    EXPECT_THAT(err, HasSubstr("No such file or directory")) << "the filter's table is left";
    EXPECT_FALSE(fs::exists(lock_path_)) << "the filter's names are still held";
  }

  std::string down() {
    std::string err;
    ns_run(ns_, {VELMORA_BIN, "down", "--profile-file", bed->profile_path()}, false, &err);
    return err;
  }

  TestCgroups cgroups_;
  std::string ns_, base_, app_, lock_path_;
};

class LocalMode : public FilterTraffic, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalMode, OnlySelectedApplicationsUseTheTunnel) {
  start("local", fmt::format("ipv6 = \"{}\"\ninclude_apps = [\"{}\"]\n", GetParam(),
                             test_prefix() + ".slice/app.scope"));
  if (HasFatalFailure() || IsSkipped()) return;
  up_or_fail();
  EXPECT_THAT(bed->log_text(), HasSubstr("app filter allow: 1/2 cgroup(s) active, mark 0x5356, table 5356"));
  // The plan is in the filter's table: the main table's default route is still the host's.
  EXPECT_THAT(ns_run(ns_, {"ip", "route", "show", "default"}), ::testing::Not(HasSubstr("velmora0")));
  // With IPv6 blocked the selected applications' IPv6 is marked too, into the table's
  // blackhole: without the rule it would leave by the host's own IPv6 route.
  const bool v6 = std::string(GetParam()) != "off";
  EXPECT_EQ(ns_run(ns_, {"ip", "-6", "rule", "show"}).find("fwmark 0x5356") != std::string::npos, v6);

  reset_counter();
  EXPECT_EQ(fetch_from(app_), bed->payload_sha256());
  EXPECT_EQ(outer_packets(), 0u) << "a selected application's packets left outside the tunnel";
  EXPECT_EQ(fetch_from("", 2), "no response");
  EXPECT_GT(outer_packets(), 0u) << "another application's packets did not go direct";

  // A selected application's IPv6: through the tunnel when it is on, nowhere when it is
  // blocked; never by the host's own IPv6 route.
  if (std::string(GetParam()) != "off") {
    reset_counter();
    const bool on = std::string(GetParam()) == "on";
    EXPECT_EQ(fetch_from(app_, on ? 20 : 2, kTargetIp6), on ? bed->payload_sha256() : "no response");
    EXPECT_EQ(outer_packets(true), 0u) << "a selected application's IPv6 left outside the tunnel";
  }

  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  expect_restored();
}

INSTANTIATE_TEST_SUITE_P(Ipv6, LocalMode, ::testing::Values("on", "off", "block"));

class GlobalMode : public FilterTraffic, public ::testing::WithParamInterface<const char*> {};

TEST_P(GlobalMode, ExcludedApplicationsGoAround) {
  start("global", fmt::format("ipv6 = \"{}\"\nexclude_apps = [\"{}\"]\n", GetParam(),
                              test_prefix() + ".slice/app.scope"));
  if (HasFatalFailure() || IsSkipped()) return;
  up_or_fail();
  EXPECT_THAT(bed->log_text(), HasSubstr("app filter deny: 1/1 cgroup(s) active, mark 0x5357, table 5357"));

  reset_counter();
  EXPECT_EQ(fetch_from(""), bed->payload_sha256());
  EXPECT_EQ(outer_packets(), 0u) << "a tunnelled application's packets left outside the tunnel";
  EXPECT_EQ(fetch_from(app_, 2), "no response");
  EXPECT_GT(outer_packets(), 0u) << "an excluded application's packets did not go around";

  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  expect_restored();
}

INSTANTIATE_TEST_SUITE_P(Ipv6, GlobalMode, ::testing::Values("on", "off"));

// The outer link goes down for a few seconds in local mode: the kernel deletes the server's
// bypass routes of both tables with it, and both are put back when the link returns. The
// tunnel lives, the selected application's traffic flows after it through the tunnel, and the
// host ends as it was.
TEST_F(FilterTraffic, LocalModeKeepsTheServersRoutesOfBothTablesAcrossALinkFlap) {
  start("local", fmt::format("include_apps = [\"{}\"]\n", test_prefix() + ".slice/app.scope"));
  if (HasFatalFailure() || IsSkipped()) return;
  up_or_fail();
  const std::string link = bed->ssh().client_link();
  const std::string bypass = std::string(SshTestBed::server_ip) + "/32";
  auto route_in = [&](const std::string& table) {
    return ns_run(ns_, {"ip", "route", "show", "exact", bypass, "table", table});
  };
  const std::string filter_table = std::to_string(kAllowTable);
  ASSERT_THAT(route_in("main"), HasSubstr("dev " + link));
  ASSERT_THAT(route_in(filter_table), HasSubstr("dev " + link));
  EXPECT_EQ(fetch_from(app_), bed->payload_sha256());

  // The link's IPv6 address stays while it is down, as an IPv4 one does.
  ns_run(ns_, {"sysctl", "-qw", "net.ipv6.conf." + link + ".keep_addr_on_down=1"});
  ns_run(ns_, {"ip", "link", "set", link, "down"});
  EXPECT_EQ(route_in(filter_table), "");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ns_run(ns_, {"ip", "link", "set", link, "up"});
  // The host's default routes return as its network manager puts them back.
  ns_run(ns_, {"ip", "route", "replace", "default", "via", "10.231.0.1", "metric", "100"});
  ns_run(ns_, {"ip", "-6", "route", "replace", "default", "via", "fd31::1", "metric", "100"});
  for (const char* table : {"main", filter_table.c_str()}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(eventually([&] { return route_in(table).find("dev " + link) != std::string::npos; },
                           std::chrono::seconds(10)))
        << route_in(table);
  }
  reset_counter();
  EXPECT_EQ(fetch_from(app_), bed->payload_sha256());
  EXPECT_EQ(outer_packets(), 0u) << "a selected application's packets left outside the tunnel";
  EXPECT_FALSE(bed->wait_exit(std::chrono::seconds(0))) << bed->log_text();

  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  const std::string log = bed->log_text();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("tunnel lost")));
  // Every undo found its route.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("WARN velmora::routes: cleanup"))) << log;
  expect_restored();
}

// A lost master and a killed tunnel (then `down`) leave the host as it was, filter included.
TEST_F(FilterTraffic, LostMasterAndKillPlusDownRestoreTheHost) {
  start("local", fmt::format("include_apps = [\"{}\"]\n", test_prefix() + ".slice/app.scope"));
  if (HasFatalFailure() || IsSkipped()) return;

  up_or_fail();
  auto master = bed->master_pid();
  ASSERT_TRUE(master);
  ::kill(*master, SIGKILL);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->log_text(), HasSubstr("tunnel lost: "));
  expect_restored();

  up_or_fail();
  bed->signal(SIGKILL);
  ASSERT_TRUE(bed->wait_exit());
  down();
  expect_restored();
}

// apply-apps against the live tunnel: 100 reloads while a selected application sends without a
// pause, and not one of its datagrams leaves through the outer link; the owner's update lands in
// the state file; another user gets the refusal as the reply.
TEST_F(FilterTraffic, ApplyAppsReloadsWithoutALeak) {
  start("local", fmt::format("include_apps = [\"{}\"]\n", test_prefix() + ".slice/app.scope"));
  if (HasFatalFailure() || IsSkipped()) return;
  up_or_fail();
  const std::string sock = bed->state_dir() + "/control.sock";
  ASSERT_TRUE(fs::exists(sock)) << bed->log_text();
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, static_cast<fs::perms>(0666));
  const std::string other = base_ + "/other.scope";
  cgroups_.make(other);

  reset_counter();
  AppProcess sender(ns_, app_, [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, kTargetIp, &sa.sin_addr);
    for (;;) {
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::usleep(300);
    }
    return std::string();
  });
  for (int i = 0; i < 100; ++i) {
    std::string list = i % 2 == 0 ? app_ + "," + other : app_;
    std::string err;
    ns_run(ns_, {VELMORA_BIN, "apply-apps", "--socket", sock, "--include", list}, false, &err);
    ASSERT_THAT(err, ::testing::Not(HasSubstr("Error"))) << i << ": " << err;
  }
  sender.kill();
  EXPECT_EQ(outer_packets(), 0u) << "a selected application's datagrams left outside the tunnel during reloads"
                                 << ns_run(ns_, {"nft", "list", "table", "inet", "vmtcount"});

  auto state = load_state_file(bed->state_dir() + "/state.json");
  ASSERT_TRUE(state && state->filter);
  EXPECT_EQ(state->filter->cgroups.back(), app_);
  EXPECT_EQ(state->filter->cgroups.size(), 2u);
  EXPECT_TRUE(state->ready);

  std::string err;
  std::string out = ns_run(ns_, {"runuser", "-u", "nobody", "--", VELMORA_BIN, "apply-apps", "--socket", sock,
                                 "--include", other},
                           false, &err);
  EXPECT_THAT(err, HasSubstr("Error: uid 65534 is not allowed to control this velmora tunnel")) << out;
  EXPECT_EQ(load_state_file(bed->state_dir() + "/state.json")->filter, state->filter);

  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  EXPECT_FALSE(fs::exists(sock));
  expect_restored();
}

// `run` in a local tunnel whose slice does not exist yet: the application's first datagrams
// already take the tunnel (none leaves on the outer link). systemd-run's stand-in places the
// command in its scope of the slice, as the user's service manager would.
TEST_F(FilterTraffic, TheFirstPacketsOfARunApplicationTakeTheTunnel) {
  start("local", "");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string user = "user.slice/user-0.slice/user@0.service";
  cgroups_.make(user);  // the user's manager: its slices appear below it, and go with it
  ASSERT_FALSE(fs::exists("/sys/fs/cgroup/" + user + "/velmora.slice"));
  up_or_fail();
  const TempDir temp;
  const std::string bin = temp.path();
  SystemdRunStandIn systemd_run(bin, 0, "/sys/fs/cgroup");
  reset_counter();
  const std::string send = fmt::format("for i in 1 2 3 4 5 6 7 8; do echo x > /dev/udp/{}/{}; done",
                                       kTargetIp, kEchoPort);
  std::string err;
  const std::string out = ns_run(ns_, {"env", systemd_run.path(), VELMORA_BIN, "run", "--profile-file",
                                       bed->profile_path(), "--", "bash", "-c", send},
                                 false, &err);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Error"))) << err << out;
  EXPECT_THAT(err, HasSubstr("velmora: launching bash in " + user + "/velmora.slice/")) << err;
  EXPECT_EQ(outer_packets(), 0u) << "the application's first datagrams left outside the tunnel";
  // The stand-in's scope stood where the filter selects: the datagrams were the application's,
  // which started behind the gate.
  EXPECT_TRUE(fs::exists("/sys/fs/cgroup/" + user + "/velmora.slice"));
  const auto calls = systemd_run.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ::testing::EndsWith(
                            fmt::format(" -- env VELMORA_APP_GATE=3 {} bash -c {}", VELMORA_BIN, send)));

  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  cgroups_.remove(user);
  expect_restored();
}

// A second root tunnel in the same network namespace (its own state folder and device) finds
// the filter's names held: its start purges nothing and its filter is refused, and the first
// tunnel's filter keeps working.
TEST_F(FilterTraffic, SecondTunnelLeavesTheLiveFilterAlone) {
  start("local", fmt::format("include_apps = [\"{}\"]\n", test_prefix() + ".slice/app.scope"));
  if (HasFatalFailure() || IsSkipped()) return;
  up_or_fail();
  const std::string table = ns_run(ns_, {"nft", "list", "table", "inet", "velmora"});
  std::ifstream in(bed->profile_path());
  std::stringstream text;
  text << in.rdbuf();
  std::string second = std::regex_replace(text.str(), std::regex("state_dir = \"[^\"]*\""),
                                          "state_dir = \"" + bed->state_dir() + "2\"");
  second = std::regex_replace(second, std::regex("tun_name = \"[^\"]*\""), "tun_name = \"velmora9\"");
  second = std::regex_replace(second, std::regex("tun_addr = \"[^\"]*\""), "tun_addr = \"10.231.8.1/24\"");
  second = std::regex_replace(second, std::regex("tun_addr6 = \"[^\"]*\""), "tun_addr6 = \"fd31:8::1/64\"");
  const std::string path = bed->profile_path() + ".second.toml";
  std::ofstream(path) << second;
  std::string err;
  ns_run(ns_, {"env", "NO_COLOR=1", VELMORA_BIN, "up", "--profile-file", path}, false, &err);
  EXPECT_THAT(err, HasSubstr(fmt::format("the application filter of another velmora tunnel (pid {}) is active in "
                                         "this network namespace; stop it first",
                                         bed->pid())));
  EXPECT_EQ(ns_run(ns_, {"nft", "list", "table", "inet", "velmora"}), table);
  EXPECT_EQ(fetch_from(app_), bed->payload_sha256());

  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  expect_restored();
}

// An ordinary user who watches root's folders and takes a shared lock on every file that
// appears there, for 10 s, never makes root's run fail: neither its instance lock (in its state
// folder) nor the filter's lock (in /run/velmora, which `down` takes to recover and every
// filtered run holds) can be held that way. Runs come and go meanwhile, `down` between them.
TEST_F(FilterTraffic, ALockRacerNeverKeepsRootsRunsOut) {
  // The filter's lock folder of the test's own (the racer must not hold the host's files).
  private_run_velmora();
  struct Row {
    const char* what;
    std::function<std::string()> folder;
  };
  const std::vector<Row> rows = {
      {"the state folder", [this] { return bed->state_dir(); }},
      {"the filter's lock folder", [] { return std::string("/run/velmora"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start("global", fmt::format("exclude_apps = [\"{}\"]\n", test_prefix() + ".slice/app.scope"));
    if (HasFatalFailure() || IsSkipped()) return;
    // The racer may look into root's folders, as into /run.
    ASSERT_EQ(::chmod(bed->ssh().dir().c_str(), 0711), 0);
    fs::create_directories(bed->state_dir());
    ::chmod(bed->state_dir().c_str(), 0755);
    LockRacer racer(row.folder(), 10);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int runs = 0;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(bed->up()) << "run " << runs << ": " << bed->log_text();
      bed->signal(SIGTERM);
      auto st = bed->wait_exit();
      ASSERT_TRUE(st) << bed->log_text();
      EXPECT_EQ(st->code, 0) << bed->log_text();
      EXPECT_EQ(down(), "") << "run " << runs;
      ++runs;
    }
    const LockRacer::Tally tally = racer.finish();
    EXPECT_GT(tally.seen, 0u) << "the racer saw no file";
    EXPECT_GE(runs, 2);
    expect_restored();
    bed->stop();
    bed.reset();
    TearDown();
  }
}

}  // namespace
