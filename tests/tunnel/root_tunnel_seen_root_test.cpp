// A tunnel of root (`sudo velmora up` with a new user's profile) as the host's other commands
// see it: the state file it writes under /run/velmora, the header of the `apps` report, and an
// ordinary user's `velmora run`, which finds root's tunnel there and launches into it (or
// refuses to). The user's service manager is a stand-in `systemd-run`.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common_support/systemd_run_standin.hpp"
#include "state/state.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::SystemdRunStandIn;
using velmora::testing::TunnelBed;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

class RootTunnelSeen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    velmora::testing::private_run_velmora();
    TunnelBed::Options options;
    options.payload_bytes = 1u << 20;
    options.built_in = true;
    bed.emplace(std::move(options));
    bed->start();
    // The user's own runtime folder and a profile of its own (run finds root's tunnel anyway).
    const std::string user = bed->ssh().key_user();
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    home = bed->ssh().home_of(user);
    xdg = bed->ssh().dir() + "/xdg-run";
    fs::create_directories(xdg);
    ASSERT_EQ(::chown(xdg.c_str(), uid, gid), 0);
    ::chmod(xdg.c_str(), 0700);
    user_profile = home + "/mine.toml";
    std::ofstream(user_profile) << "host = \"nobody@10.231.255.1\"\nmode = \"global\"\n";
    systemd_run.emplace(home, uid);
  }
  void TearDown() override {
    if (bed) bed->stop();
  }
  // `velmora ARGS` as the user in the client namespace, with the stand-in first in PATH.
  proc::Output as_user(std::vector<std::string> args) {
    std::vector<std::string> argv{"setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(gid),
                                  "--clear-groups", "--", "env", "-i", systemd_run->path(), "HOME=" + home,
                                  "USER=" + bed->ssh().key_user(), "XDG_RUNTIME_DIR=" + xdg, "NO_COLOR=1",
                                  VELMORA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed->client(std::move(argv));
  }

  std::optional<TunnelBed> bed;
  std::optional<SystemdRunStandIn> systemd_run;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home, xdg, user_profile;
};

TEST_F(RootTunnelSeen, StateFileAppsHeaderAndAUsersRun) {
  const std::string profile_name = fs::path(bed->profile_path()).stem();
  proc::Output idle = bed->velmora({"apps"});
  EXPECT_TRUE(idle.status.success()) << idle.err;
  EXPECT_THAT(idle.out, StartsWith("config: profile " + profile_name + "\n"));

  ASSERT_TRUE(bed->up()) << bed->log_text();
  const uint32_t pid = static_cast<uint32_t>(bed->pid());

  // The state file: the root flow, its mode and profile, the rewritten resolver and its backup.
  const std::string text = try_read_file("/run/velmora/state.json").value_or("");
  State state = parse_state(text);
  ASSERT_TRUE(state.dns) << text;
  State expected;
  expected.pid = pid;
  expected.tun = state.tun;
  expected.started = state.started;
  expected.dns = DnsState{state.tun, "resolv.conf", state.dns->backup, velmora::testing::kTargetIp,
                          "/etc/resolv.conf"};
  expected.privilege = "root";
  expected.mode = "global";
  expected.profile = profile_name;
  expected.ready = true;
  EXPECT_EQ(state, expected) << text;
  ASSERT_TRUE(state.dns->backup);
  EXPECT_THAT(*state.dns->backup, StartsWith("/run/velmora/"));
  EXPECT_EQ(fs::path(*state.dns->backup).filename(), "resolv.conf.bak");
  EXPECT_TRUE(fs::is_regular_file(*state.dns->backup));
  EXPECT_THAT(text, HasSubstr("\"filter\": null"));
  EXPECT_THAT(text, HasSubstr("\"isolate\": null"));

  // The report names the running tunnel, for root and for the user.
  proc::Output apps = bed->velmora({"apps"});
  EXPECT_THAT(apps.out, StartsWith(fmt::format("config: running daemon (pid {})\n", pid))) << apps.err;
  proc::Output users_apps = as_user({"apps", "--profile-file", user_profile});
  EXPECT_THAT(users_apps.out, StartsWith(fmt::format("config: running daemon (pid {})\n", pid))) << users_apps.err;

  // The user's run finds root's tunnel in /run/velmora and starts no tunnel of its own.
  proc::Output launched = as_user({"run", "--profile-file", user_profile, "sh", "-c", "exit 7"});
  EXPECT_EQ(launched.status.code, 7) << launched.err;
  EXPECT_THAT(launched.err, ContainsRegex(fmt::format("velmora: launching sh in /?user.slice/user-{0}.slice/"
                                                      "user@{0}.service/velmora.slice/velmora-sh-[0-9]+\\.scope "
                                                      "\\(tunnel pid {1}\\)",
                                                      uid, pid)));
  EXPECT_THAT(launched.err, Not(HasSubstr("starting")));
  EXPECT_EQ(systemd_run->take_calls().size(), 1u);
  EXPECT_FALSE(fs::exists(xdg + "/velmora/state.json")) << "no tunnel of the user's";

  proc::Output conflict = as_user({"run", "--profile-file", user_profile, "--mode", "local", "true"});
  EXPECT_NE(conflict.status.code, 0);
  EXPECT_THAT(conflict.err, HasSubstr("a tunnel is already running in mode=global; stop it with 'velmora down' or "
                                      "omit --mode to use the running tunnel"));
  EXPECT_TRUE(systemd_run->take_calls().empty());

  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  EXPECT_FALSE(fs::exists("/run/velmora/state.json"));
}

}  // namespace
