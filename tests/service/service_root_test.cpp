// Profile services for real, in the system stand-in: install (as root and through a real sudo),
// the refusals, list, update-all with a unit that fails, uninstall.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common_support/system_standin.hpp"

namespace fs = std::filesystem;
using velmora::testing::run_program;
using velmora::testing::StandInUser;
using velmora::testing::SystemStandIn;
using Calls = std::vector<std::string>;

namespace {

const std::string kBin = VELMORA_BIN;
const std::string kProfiles = "/usr/local/share/velmora-service-test";

// Uses lstat, so a symbolic link is judged as itself and not by its target. The mask keeps the
// setuid, setgid and sticky bits, so a stray one fails the comparison. A missing path gives 0,
// which matches none of the expected modes.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    standin_.emplace();
    fs::create_directories(kProfiles);
    ::chmod(kProfiles.c_str(), 0755);
  }
  // A profile file in the test's folder; returns its path.
  std::string profile(const std::string& name, const std::string& text = "host = \"alice@10.0.0.1\"\nmode = \"global\"\n") {
    std::string path = kProfiles + "/" + name + ".toml";
    SystemStandIn::write_file(path, text, 0644);
    return path;
  }
  // Runs the real binary as a separate process, with env as additions for the cases that depend on
  // who called.
  velmora::proc::Output velmora(std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
    return run_program(kBin, std::move(args), std::nullopt, std::move(env));
  }
  // Returns standard output on success and standard error on failure, so a caller can compare one
  // string and see the actual error when an install goes wrong.
  std::string install(const std::string& name, const std::string& user = "nobody") {
    auto out = velmora({"service", "install", "--profile-file", profile(name), "--user", user});
    return out.status.code == 0 ? out.out : out.err;
  }
  std::optional<SystemStandIn> standin_;
};

}  // namespace

TEST_F(Service, InstallAsRoot) {
  // With a umask of 0 nothing is masked from the modes the installer asks for, so the 0755 and
  // 0644 checked below must come from the installer itself. The child process inherits the value.
  // It is put back before the first ASSERT, which could leave the test early.
  mode_t old = ::umask(0);
  auto out = velmora({"service", "install", "--profile-file", profile("home"), "--user", "nobody"});
  ::umask(old);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "installed system service velmora-home.service for profile \"home\" (user nobody)\n");
  // The order matters: systemd has to reload its unit files before it can enable a new one.
  EXPECT_EQ(standin_->take_calls(), (Calls{"daemon-reload", "enable --now velmora-home.service"}));
  std::string golden =
      SystemStandIn::read(std::string(VELMORA_SOURCE_DIR) + "/tests/service/golden/velmora-home.service");
  // The golden unit names alice, and 14 is the length of "--run-as alice". Should the golden file
  // lose that text, find() gives npos and replace() throws.
  golden.replace(golden.find("--run-as alice"), 14, "--run-as nobody");
  EXPECT_EQ(SystemStandIn::read("/etc/systemd/system/velmora-home.service"), golden);
  EXPECT_EQ(SystemStandIn::read("/etc/velmora/profiles/home.toml"), SystemStandIn::read(kProfiles + "/home.toml"));
  EXPECT_EQ(mode_of("/etc/velmora"), 0755u);
  EXPECT_EQ(mode_of("/etc/velmora/profiles"), 0755u);
  EXPECT_EQ(mode_of("/etc/velmora/profiles/home.toml"), 0644u);
  EXPECT_EQ(mode_of("/etc/systemd/system/velmora-home.service"), 0644u);
  EXPECT_EQ(mode_of("/usr/local/libexec"), 0755u);
  EXPECT_EQ(mode_of("/usr/local/libexec/velmora"), 0755u);
  // EXPECT_TRUE on a comparison keeps two whole executables out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(SystemStandIn::read("/usr/local/libexec/velmora") == SystemStandIn::read(kBin));
}

TEST_F(Service, SystemdAcceptsTheUnits) {
  ASSERT_EQ(install("home"), "installed system service velmora-home.service for profile \"home\" (user nobody)\n");
  // The percent sign and the blank each become a hyphen in the unit name, hence the two hyphens in
  // 100--sure. The profile keeps its real name in the message.
  ASSERT_EQ(install("100% sure"),
            "installed system service velmora-100--sure.service for profile \"100% sure\" (user nobody)\n");
  for (const char* unit : {"velmora-home.service", "velmora-100--sure.service"}) {
    auto verify = run_program("systemd-analyze", {"verify", std::string("/etc/systemd/system/") + unit});
    EXPECT_EQ(verify.status.code, 0) << unit;
    // Empty output is demanded on top of exit status 0, so a mere warning about the unit fails the
    // test too.
    EXPECT_EQ(verify.out + verify.err, "") << unit;
  }
  // A single % starts a specifier in a unit file, so the name has to be written with %% to be read
  // back as "100% sure".
  EXPECT_NE(SystemStandIn::read("/etc/systemd/system/velmora-100--sure.service").find("\nDescription=velmora profile 100%% sure\n"),
            std::string::npos);
}

// Covers what install turns down, and then the nearby inputs it must still accept. The refusals
// run first, so the check for an untouched system is made before anything has been installed.
TEST_F(Service, Refusals) {
  struct Case {
    std::string what, file, text, user, error;
  } cases[] = {
      {"a newline in the name", "two\nlines", "", "nobody",
       "Error: profile name \"two\\nlines\" cannot be written into a systemd unit: it holds a control character\n"},
      {"the daemon's stem", "netd", "", "nobody",
       "Error: profile \"netd\" would be installed as velmora-netd.service, the unit of the daemon velmora-netd; "
       "rename the profile\n"},
      {"no mode: the built-in isolate", "iso", "host = \"a@b\"\n", "nobody",
       "Error: system service supports only mode = \"global\"; profile \"iso\" uses \"isolate\"\n"},
      {"mode local", "loc", "host = \"a@b\"\nmode = \"local\"\n", "nobody",
       "Error: system service supports only mode = \"global\"; profile \"loc\" uses \"local\"\n"},
      {"a blank host", "nohost", "host = \"  \"\nmode = \" Global \"\n", "nobody", "Error: profile \"nohost\" has no host\n"},
      {"an unknown user", "home", "", "ghost", "Error: unknown user \"ghost\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text stands for the default, valid profile, so such a row fails for its name or its
    // user and not for its content. The row with a blank host has the mode " Global " and gets
    // past the mode check, which shows that blanks and letter case are ignored there.
    std::string path = c.text.empty() ? profile(c.file) : profile(c.file, c.text);
    auto out = velmora({"service", "install", "--profile-file", path, "--user", c.user});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, c.error);
  }
  // Without --user the user who ran sudo is taken; without one there is nobody to take.
  auto no_user = velmora({"service", "install", "--profile-file", profile("home")},
                         {{"SUDO_USER", "root"}, {"SUDO_UID", "0"}, {"PKEXEC_UID", ""}});
  EXPECT_EQ(no_user.err, "Error: cannot determine the service user; run with sudo or pass --user NAME\n");
  auto missing = velmora({"service", "install", "--profile-file", "/nonexistent/x.toml", "--user", "nobody"});
  EXPECT_EQ(missing.err, "Error: profile file /nonexistent/x.toml does not exist\n");
  fs::create_directories("/usr/local/share/velmora-no-profiles");
  auto none = velmora({"service", "install", "--profiles-dir", "/usr/local/share/velmora-no-profiles", "--user", "nobody"});
  EXPECT_EQ(none.err, "Error: no profiles in /usr/local/share/velmora-no-profiles\n");
  EXPECT_EQ(standin_->take_calls(), Calls{}) << "nothing was installed";
  EXPECT_FALSE(fs::exists("/usr/local/libexec/velmora"));

  // By name from a profiles folder (a blank name means the default profile).
  profile("default");
  // Both rounds lead to the same unit, so the second one installs over the first and must report
  // the same success.
  for (std::vector<std::string> by : {std::vector<std::string>{"--profile", "default"}, {"--profile", "  "}}) {
    std::vector<std::string> args = {"service", "install", "--profiles-dir", kProfiles, "--user", "nobody"};
    args.insert(args.end(), by.begin(), by.end());
    EXPECT_EQ(velmora(args).out,
              "installed system service velmora-default.service for profile \"default\" (user nobody)\n");
  }

  // Two profiles whose names map to one unit.
  ASSERT_EQ(install("my work"), "installed system service velmora-my-work.service for profile \"my work\" (user nobody)\n");
  // The blank in "my work" turns into a hyphen, so both profiles would own
  // velmora-my-work.service. The one already installed keeps it.
  EXPECT_EQ(install("my-work"),
            "Error: profile \"my-work\" would replace velmora-my-work.service, which runs the profile \"my work\"; "
            "rename one of them or uninstall that service first\n");
  // The same profile again is an update of its own service.
  EXPECT_EQ(install("my work"), "installed system service velmora-my-work.service for profile \"my work\" (user nobody)\n");
}

TEST_F(Service, InstallByAnOrdinaryUserGoesThroughSudo) {
  StandInUser user(true);
  profile("home");
  // The root run gets the canonical path: through the link it still installs "home".
  const std::string link = kProfiles + "/link.toml";
  // The link target is relative and so resolves within the link's own folder. If the link's path
  // were used as it stands, the profile would be called "link".
  fs::create_symlink("home.toml", link);
  auto out = run_program(kBin, {"service", "install", "--profile-file", link}, user.credentials(), user.env());
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "installed system service velmora-home.service for profile \"home\" (user " + user.name() + ")\n");
  // No --user was passed, so the name in --run-as must be that of the user who started the
  // command, carried across sudo.
  EXPECT_NE(SystemStandIn::read("/etc/systemd/system/velmora-home.service")
                .find("--profile-file /etc/velmora/profiles/home.toml --run-as " + user.name() + "\n"),
            std::string::npos);
  EXPECT_EQ(standin_->take_calls(), (Calls{"daemon-reload", "enable --now velmora-home.service"}));
  // Refusals come before sudo is asked.
  auto netd = run_program(kBin, {"service", "install", "--profile-file", profile("netd")}, user.credentials(),
                          user.env());
  // The empty call list below relies on the take_calls() above having cleared the calls of the
  // first install.
  EXPECT_EQ(netd.status.code, 1);
  EXPECT_EQ(standin_->take_calls(), Calls{});
}

TEST_F(Service, ListShowsStatesAndNeverTheDaemon) {
  // Asked before any install, so that the message for an empty list is seen.
  auto empty = velmora({"service", "list"});
  EXPECT_EQ(empty.out, "no installed velmora services in /etc/systemd/system\n");
  ASSERT_EQ(install("work"), "installed system service velmora-work.service for profile \"work\" (user nobody)\n");
  ASSERT_EQ(install("home", "root"), "installed system service velmora-home.service for profile \"home\" (user root)\n");
  // The daemon's unit shares the velmora- prefix, so a listing by file name alone would include
  // it.
  SystemStandIn::write_file("/etc/systemd/system/velmora-netd.service", "ExecStart=/x netd serve\n", 0644);
  // This unit names neither a profile nor a user; it must still be listed, with a hyphen in both
  // columns.
  SystemStandIn::write_file("/etc/systemd/system/velmora-odd.service", "ExecStart=/x up\n", 0644);
  standin_->set_state("is-enabled", "velmora-home.service", "enabled");
  standin_->set_state("is-active", "velmora-home.service", "active");
  // A nonzero exit status with usable output must be shown as "disabled", not as "unknown". Its
  // active state is never set, and that one does come out as "unknown".
  standin_->set_state("is-enabled", "velmora-work.service", "disabled");  // with exit status 1
  auto out = velmora({"service", "list"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  // Rows are ordered by unit name: work was installed before home but is listed last.
  EXPECT_EQ(out.out,
            "unit                                 profile            user         enabled   active\n"
            "velmora-home.service                 home               root         enabled   active\n"
            "velmora-odd.service                  -                  -            unknown   unknown\n"
            "velmora-work.service                 work               nobody       disabled  unknown\n");
}

TEST_F(Service, UpdateAllGoesOnPastAFailingUnit) {
  ASSERT_EQ(install("home"), "installed system service velmora-home.service for profile \"home\" (user nobody)\n");
  ASSERT_EQ(install("work"), "installed system service velmora-work.service for profile \"work\" (user nobody)\n");
  ASSERT_EQ(install("zulu"), "installed system service velmora-zulu.service for profile \"zulu\" (user nobody)\n");
  // The first of two separate faults: work loses its stored profile, while zulu, below, keeps its
  // profile but names a user that does not exist. Only home stays fit for an update.
  fs::remove("/etc/velmora/profiles/work.toml");
  // zulu's user is gone.
  std::string zulu = SystemStandIn::read("/etc/systemd/system/velmora-zulu.service");
  // 15 is the length of "--run-as nobody".
  zulu.replace(zulu.find("--run-as nobody"), 15, "--run-as ghost");
  SystemStandIn::write_file("/etc/systemd/system/velmora-zulu.service", zulu, 0644);
  // An old executable to be replaced.
  SystemStandIn::write_file("/usr/local/libexec/velmora", "old", 0755);
  // Discards the calls made by the three installs, so that the later check sees those of
  // update-all alone.
  standin_->take_calls();

  auto out = velmora({"service", "update-all"});
  // One failing unit is enough for exit status 1, although home was updated; the failures are
  // gathered into one message at the end.
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "updated velmora-home.service\n");
  EXPECT_EQ(out.err,
            "Error: some services failed to update:\n"
            "velmora-work.service: profile file /etc/velmora/profiles/work.toml is missing\n"
            "velmora-zulu.service: unknown service user \"ghost\"\n");
  // The two failing units are not restarted. `try-restart` acts on a running unit and leaves a
  // stopped one stopped, so an update does not start a service that was off.
  EXPECT_EQ(standin_->take_calls(), (Calls{"daemon-reload", "try-restart velmora-home.service"}));
  // The shared executable is replaced even though two of the units failed.
  EXPECT_TRUE(SystemStandIn::read("/usr/local/libexec/velmora") == SystemStandIn::read(kBin));
}

TEST_F(Service, UninstallIsIdempotentAndLeavesTheDaemonAlone) {
  ASSERT_EQ(install("home"), "installed system service velmora-home.service for profile \"home\" (user nobody)\n");
  standin_->take_calls();
  // The second round finds neither unit nor profile and must still succeed, with the same message
  // and the same two systemctl calls. A removal that was cut short can therefore be repeated.
  for (int round = 0; round < 2; ++round) {
    auto out = velmora({"service", "uninstall", "home"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "removed system service velmora-home.service\n");
    // The unit is disabled and stopped first and systemd reloads last, so that the reload sees the
    // unit file gone.
    EXPECT_EQ(standin_->take_calls(), (Calls{"disable --now velmora-home.service", "daemon-reload"}));
    EXPECT_FALSE(fs::exists("/etc/systemd/system/velmora-home.service"));
    EXPECT_FALSE(fs::exists("/etc/velmora/profiles/home.toml"));
  }
  // The content only has to be recognisable: the refusal must rest on the name, and the file must
  // come through unchanged.
  SystemStandIn::write_file("/etc/systemd/system/velmora-netd.service", "daemon", 0644);
  auto netd = velmora({"service", "uninstall", "netd"});
  EXPECT_EQ(netd.status.code, 1);
  EXPECT_EQ(netd.err,
            "Error: velmora-netd.service is the unit of the daemon velmora-netd; remove it with 'velmora netd "
            "uninstall'\n");
  EXPECT_EQ(SystemStandIn::read("/etc/systemd/system/velmora-netd.service"), "daemon");
  EXPECT_EQ(standin_->take_calls(), Calls{});
}
