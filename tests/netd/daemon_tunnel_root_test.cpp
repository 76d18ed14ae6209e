// An ordinary user's tunnel through the daemon as the user's other commands see it: the state
// file that the run writes, the header of the `apps` report before and while it runs, and
// `velmora run` launching applications into it (or refusing to) through the real binary. The
// user's service manager is a stand-in `systemd-run` that records its words and runs the
// command after "--"; in mode local it first places it in its scope of the bed's cgroup2
// mount, where the tunnel's filter takes it in before the application starts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common_support/file_text.hpp"
#include "common_support/systemd_run_standin.hpp"
#include "netd/support/netd_bed.hpp"
#include "ssh/support/testbed.hpp"
#include "state/state.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::NetdBed;
using velmora::testing::SystemdRunStandIn;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velmora::testing::file_text;

namespace {

// The file's text, "" when it cannot be read.
class DaemonTunnelSeen : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    bed.emplace(NetdBed::Options{.mode = GetParam(), .cgroup2 = GetParam() == "local"});
    bed->start();
    systemd_run.emplace(bed->user_home(), bed->user_uid(),
                        GetParam() == "local" ? std::optional<std::string>("/sys/fs/cgroup") : std::nullopt);
  }
  void TearDown() override {
    if (started_up > 0) ::kill(started_up, SIGKILL);
    systemd_run.reset();  // its scopes go before the bed removes the slice above them
    if (bed) bed->stop();
  }
  proc::Output velmora(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", systemd_run->path(), VELMORA_BIN});
    return bed->exec(std::move(args), true);
  }
  proc::Output run(std::vector<std::string> options, std::vector<std::string> command) {
    std::vector<std::string> args{"run", "--profile-file", bed->profile_path()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), command.begin(), command.end());
    return velmora(std::move(args));
  }

  std::optional<NetdBed> bed;
  std::optional<SystemdRunStandIn> systemd_run;
  pid_t started_up = -1;  // a tunnel that `run` started in the background
};

// A process has ended once it is gone or a zombie.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

TEST_P(DaemonTunnelSeen, StateFileAppsHeaderAndRun) {
  const std::string mode = GetParam();
  const bool local = mode == "local";

  // No tunnel yet: the report names the profile it would use.
  proc::Output idle = velmora({"apps", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(idle.status.success()) << idle.err;
  EXPECT_THAT(idle.out, StartsWith("config: profile velmora\n"));

  ASSERT_TRUE(bed->up()) << bed->up_log() << "\n--- daemon:\n" << bed->daemon_log();
  const uint32_t pid = static_cast<uint32_t>(bed->up_pid());

  // The state file: the daemon's flow, its mode and profile, the daemon's DNS and the filter.
  // Read as text: as root, the reader refuses a file that another user owns.
  const std::string text = file_text(bed->state_root() + "/state.json");
  State state = parse_state(text);
  State expected;
  expected.pid = pid;
  expected.tun = "velmora0";
  expected.started = state.started;
  expected.dns = DnsState{"velmora0", "helper", std::nullopt, velmora::testing::kTargetIp, std::nullopt};
  if (local) expected.filter = FilterState{"allow", {bed->velmora_slice()}};
  expected.privilege = "helper";
  expected.mode = mode;
  expected.profile = "velmora";
  expected.ready = true;
  EXPECT_EQ(state, expected) << text;
  EXPECT_THAT(text, HasSubstr("\"isolate\": null"));
  EXPECT_THAT(text, HasSubstr(local ? "\"cgroups\": [" : "\"filter\": null"));

  // The report while it runs: the running tunnel's filter, not the profile's (which the user
  // has meanwhile switched to the other mode).
  const std::string profile = file_text(bed->profile_path());
  const std::string other = local ? "global" : "local";
  std::ofstream(bed->profile_path(), std::ios::trunc)
      << profile.substr(0, profile.find("mode = ")) << "mode = \"" << other << "\"\n";
  proc::Output apps = velmora({"apps", "--profile-file", bed->profile_path()});
  std::ofstream(bed->profile_path(), std::ios::trunc) << profile;
  EXPECT_TRUE(apps.status.success()) << apps.err;
  EXPECT_THAT(apps.out, StartsWith(fmt::format("config: running daemon (pid {})\n", pid)));
  EXPECT_THAT(apps.out, HasSubstr(local ? "filter: allow (1 cgroup(s), 1 active, 0 waiting)"
                                        : "filter: off (use mode=local or mode=isolate)"));

  // `run` uses the running tunnel: the application goes into the velmora slice, its exit status
  // is run's, and no second tunnel is started.
  proc::Output launched = run({}, {"sh", "-c", "exit 7"});
  EXPECT_EQ(launched.status.code, 7) << launched.err;
  EXPECT_THAT(launched.err, ContainsRegex(fmt::format("velmora: launching sh in /?{}/velmora-sh-[0-9]+\\.scope "
                                                      "\\(tunnel pid {}\\)",
                                                      bed->velmora_slice(), pid)));
  EXPECT_THAT(launched.err, Not(HasSubstr("starting")));
  auto calls = systemd_run->take_calls();
  ASSERT_EQ(calls.size(), 1u) << launched.err;
  // In mode local the application starts behind the gate, which waits until the filter covers
  // its scope.
  EXPECT_THAT(calls[0], ContainsRegex("^--user --scope --quiet --slice=velmora.slice --unit=velmora-sh-[0-9]+ "
                                      "--description=velmora: sh -c exit 7 -- "));
  const std::string gate = local ? fmt::format("env VELMORA_APP_GATE=3 {} ", VELMORA_BIN) : "";
  EXPECT_THAT(calls[0], EndsWith(" -- " + gate + "sh -c exit 7"));

  // The same mode given is no conflict; the other mode, or --persist, is refused before
  // anything starts.
  proc::Output same = run({"--mode", mode}, {"true"});
  EXPECT_EQ(same.status.code, 0) << same.err;
  EXPECT_EQ(systemd_run->take_calls().size(), 1u);
  proc::Output conflict = run({"--mode", other}, {"true"});
  EXPECT_NE(conflict.status.code, 0);
  EXPECT_THAT(conflict.err, HasSubstr(fmt::format("a tunnel is already running in mode={}; stop it with 'velmora "
                                                  "down' or omit --mode to use the running tunnel",
                                                  mode)));
  proc::Output persist = run({"--persist"}, {"true"});
  EXPECT_NE(persist.status.code, 0);
  EXPECT_THAT(persist.err, HasSubstr("--persist is only supported in isolate mode"));
  EXPECT_TRUE(systemd_run->take_calls().empty()) << "a refused run starts no application";

  bed->signal_up(SIGTERM);
  auto st = bed->wait_up();
  ASSERT_TRUE(st) << bed->up_log();
  EXPECT_EQ(st->code, 0) << bed->up_log();
  EXPECT_FALSE(fs::exists(bed->state_root() + "/state.json")) << "the run removes its state file";
}

// No tunnel runs: `run` starts the shared tunnel through the daemon, waits until it is ready,
// launches the application, and leaves the tunnel running after it.
TEST_P(DaemonTunnelSeen, RunStartsTheSharedTunnelFirstAndLeavesItRunning) {
  // The started tunnel keeps run's standard error: it goes to a file, so that run's own end is
  // seen.
  const std::string log = bed->user_home() + "/run.log";
  std::ofstream(log).close();
  ASSERT_EQ(::chown(log.c_str(), bed->user_uid(), static_cast<gid_t>(-1)), 0);
  // The application looks whether the tunnel was ready when it started.
  const std::string path = bed->state_root() + "/state.json";
  const std::string app = "grep -q '\"ready\": true' " + path + " && exit 3; exit 9";
  proc::Output launched = bed->exec({"env", systemd_run->path(), "sh", "-c", "exec \"$0\" \"$@\" 2>>" + log,
                                     VELMORA_BIN, "run", "--profile-file", bed->profile_path(), "sh", "-c", app},
                                    true);
  const std::string err = file_text(log);
  EXPECT_EQ(launched.status.code, 3) << err << bed->daemon_log();
  const std::string starting = "velmora: no tunnel is running; starting it first\n";
  const std::string tunnel = fmt::format("velmora: starting tunnel with '{} up'\n", VELMORA_BIN);
  EXPECT_THAT(err, HasSubstr(starting));
  EXPECT_THAT(err, HasSubstr(tunnel));
  EXPECT_EQ(err.find(starting), err.rfind(starting)) << "printed once";
  EXPECT_EQ(err.find(tunnel), err.rfind(tunnel)) << "started once";
  EXPECT_EQ(systemd_run->take_calls().size(), 1u);

  ASSERT_TRUE(fs::exists(path)) << err;
  State state = parse_state(file_text(path));
  started_up = static_cast<pid_t>(state.pid);
  EXPECT_TRUE(state.ready);
  EXPECT_EQ(state.mode, GetParam());
  EXPECT_THAT(err, HasSubstr(fmt::format("(tunnel pid {})", state.pid)));
  EXPECT_FALSE(ended(started_up)) << "the shared tunnel outlives the application";

  // It is an ordinary shared tunnel: the next `run` uses it, `down` stops it.
  proc::Output again = run({}, {"true"});
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("starting")));
  proc::Output down = velmora({"down", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  EXPECT_TRUE(velmora::testing::eventually([&] { return ended(started_up); }, std::chrono::seconds(10)));
  if (ended(started_up)) started_up = -1;  // nothing left to kill (its pid may be another's soon)
  EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Modes, DaemonTunnelSeen, ::testing::Values("global", "local"),
                         [](const auto& info) { return info.param; });

}  // namespace
