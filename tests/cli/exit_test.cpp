// Exit statuses and streams of the built executable once a command runs (what the parser
// itself ends with is checked with the parser's table in cli_test.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli/support/run_binary.hpp"
#include "common_support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(ExitStatus, VersionIsOneLine) {
  test::RunResult r = test::run_velmora({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "velmora " VELMORA_VERSION "\n");
}

TEST(ExitStatus, FailuresGiveTheErrorBlockAndStatusOne) {
  // A command that fails after parsing writes only the "Error: " block, on standard error.
  test::RunResult r = test::run_velmora({"apply-apps", "--lang", "en"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: pass exactly one of --include LIST or --exclude LIST\n");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Commands that need a profile fail before anything else when none can be loaded: the common
// "Error: " block and status 1, never 3 and never a log line.
TEST(ExitStatus, ProfileSelectionFailuresComeFirst) {
  const TempDir temp;
  const std::string dir = temp.path();
  const std::vector<std::vector<std::string>> lines = {
      {"up", "--profiles-dir", dir},          {"ssh-check", "--profiles-dir", dir},
      {"status", "--profiles-dir", dir},      {"down", "--profiles-dir", dir},
      {"apps", "--profiles-dir", dir},        {"up", "--profile-file", dir + "/missing.toml"},
      {"up", "--profile", "work", "--profiles-dir", dir, "--log", "off"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args.front() + " " + args.back());
    test::RunResult r = test::run_velmora(args, {{"HOME", dir}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(" ERROR "), std::string::npos) << r.err;
  }
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// status, and the user check of apps, with a profile whose state folder is a fresh folder.
TEST(ExitStatus, StatusAndAppsWithAProfile) {
  const TempDir temp;
  const std::string dir = temp.path();
  ASSERT_EQ(mkdir((dir + "/state").c_str(), 0700), 0);
  {
    FILE* f = fopen((dir + "/default.toml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "host = \"server.invalid\"\nstate_dir = \"%s/state\"\n", dir.c_str());
    fclose(f);
  }
  test::RunResult status = test::run_velmora({"status", "--profiles-dir", dir}, {{"HOME", dir}});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "velmora is not running\n");

  test::RunResult apps = test::run_velmora(
      {"apps", "--profiles-dir", dir, "--user", "no-such-user-velmora-test"}, {{"HOME", dir}});
  EXPECT_EQ(apps.status, 1);
  EXPECT_EQ(apps.out, "");
  EXPECT_EQ(apps.err, "Error: unknown user no-such-user-velmora-test\n");

  unlink((dir + "/default.toml").c_str());
  rmdir((dir + "/state").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Isolate needs no privileges: also as root it is the rootless flow. (The server is a closed
// loopback port, so no tunnel can come up whichever flow runs.)
TEST(ExitStatus, UpAnnouncesThePrivilegeMode) {
  const TempDir temp;
  const std::string dir = temp.path();
  test::RunResult r = test::run_velmora(
      {"up", "--host", "127.0.0.1:1", "--mode", "isolate", "--log", "info"},
      {{"HOME", dir}, {"NO_COLOR", "1"}, {"XDG_RUNTIME_DIR", dir}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(" INFO velmora: privilege mode: rootless network namespace\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace velmora
