// The automatic install that an ordinary user's `up` starts: through a real sudo from an
// executable only root can change, refused with the command to run by hand from one that the
// user could change. The user's `up` runs in an empty network namespace, so it reaches nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common_support/system_standin.hpp"

namespace fs = std::filesystem;
using velmora::testing::run_program;
using velmora::testing::StandInUser;
using velmora::testing::SystemStandIn;
using Calls = std::vector<std::string>;

namespace {

class AutomaticInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    standin_.emplace();
    user_.emplace(true);
  }
  // `velmora up` of the built-in profile in mode global, as the user, without a network.
  velmora::proc::Output up_as_user(const std::string& bin) {
    // The user's own runtime folder (inside the stand-in).
    const std::string xdg = "/usr/local/share/velmora-xdg-" + user_->name();
    fs::create_directories(xdg);
    ::chown(xdg.c_str(), user_->uid(), user_->credentials().gid);
    ::chmod(xdg.c_str(), 0700);
    auto env = user_->env();
    env.emplace_back("XDG_RUNTIME_DIR", xdg);
    return run_program("unshare", {"--net", "--", "setpriv", "--reuid=" + std::to_string(user_->uid()),
                                   "--regid=" + std::to_string(user_->credentials().gid), "--clear-groups",
                                   bin, "up", "--host", "nobody@10.231.255.1", "--mode", "global"},
                       std::nullopt, env);
  }
  std::optional<SystemStandIn> standin_;
  std::optional<StandInUser> user_;
};

}  // namespace

TEST_F(AutomaticInstall, GoesThroughSudoOnce) {
  auto out = up_as_user(VELMORA_BIN);
  EXPECT_NE(out.err.find("installing the privileged helper (sudo is required once)"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("velmora-netd installed for " + user_->name() + " (uid " + std::to_string(user_->uid()) +
                         ") at /usr/local/libexec/velmora-netd"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(standin_->take_calls(), (Calls{"daemon-reload", "enable velmora-netd.socket", "stop velmora-netd.service",
                                           "restart velmora-netd.socket"}));
  EXPECT_EQ(SystemStandIn::read("/etc/velmora/netd.uid"), std::to_string(user_->uid()) + "\n");

  // Installed and current: the next `up` asks nobody.
  auto again = up_as_user(VELMORA_BIN);
  EXPECT_EQ(again.err.find("installing the privileged helper"), std::string::npos) << again.err;
  EXPECT_EQ(standin_->take_calls(), Calls{});
}

TEST_F(AutomaticInstall, RefusesAnExecutableTheUserCouldChange) {
  const std::string dir = "/usr/local/share/velmora-users-copy";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string bin = dir + "/velmora";
  fs::copy_file(VELMORA_BIN, bin);
  ::chmod(bin.c_str(), 0755);
  ::chown(bin.c_str(), user_->uid(), user_->credentials().gid);
  auto out = up_as_user(bin);
  EXPECT_NE(out.status.code, 0);
  EXPECT_NE(out.err.find("velmora-netd is not installed automatically from " + bin + ": " + bin +
                         " belongs to uid " + std::to_string(user_->uid()) + "; check it and run 'sudo " + bin +
                         " netd install' manually"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(standin_->take_calls(), Calls{}) << "nothing ran as root";
  EXPECT_FALSE(fs::exists("/usr/local/libexec/velmora-netd"));
}
