/*
 * Starts real `id` and `env` processes through run_as_user and reads what they print, so the
 * identity is confirmed by the child and not just by the prepared command.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/user.hpp"
#include "proc/child.hpp"

// The prepared child really runs as the user: its uid, its only group and its environment.
TEST(RunAsUser, ChildRunsWithTheUsersIdentity) {
  // Switching to another uid and dropping groups takes root privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const velmora::UserAccount nobody{"velmora-test", "/nonexistent-home", 65534, 65534};
  auto run = [&](std::vector<std::string> args) {
    velmora::proc::Command cmd{.program = args.front()};
    // The first element is the program itself, so `args` must not be empty.
    cmd.args.assign(args.begin() + 1, args.end());
    velmora::run_as_user(cmd, nobody, true);
    auto o = velmora::proc::run_output_blocking(cmd);
    EXPECT_TRUE(o.status.success()) << cmd.display() << ": " << o.status.text() << o.err;
    return o.out;
  };
  EXPECT_EQ(run({"id", "-u"}), "65534\n");
  EXPECT_EQ(run({"id", "-G"}), "65534\n");  // supplementary groups dropped
  std::string env = run({"env"});
  // The newlines on both sides tie the match to a whole line.
  EXPECT_NE(env.find("\nHOME=/nonexistent-home\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nUSER=velmora-test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nLOGNAME=velmora-test\n"), std::string::npos) << env;
}
