// The remote command lines, run through a POSIX shell here as the server would run them.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common_support/temp_dir.hpp"
#include "config/config.hpp"
#include "ssh/helper.hpp"
#include "ssh/support/testbed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::run;

namespace {

// Checks how remote paths are quoted, then runs the upload, hash and start command lines under
// /bin/sh with HOME set to a temporary folder. A small script plays the helper and echoes its
// arguments, which proves that the uploaded file ran and how it was called. Upload has to come
// first, because hashing and starting use the file it installs.
TEST(RemotePath, QuotesAllButLeadingTilde) {
  struct Case {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"~/.local/share/velmora/velmora", "~/'.local/share/velmora/velmora'"},
      {"/opt/velmora", "'/opt/velmora'"},
      {"~/my dir/v", "~/'my dir/v'"},
      {"it's", "'it'\\''s'"},
      {"~bob/x", "'~bob/x'"},
      {"~", "~"},
  };
  // Only a leading "~/" stays outside the quotes, so that the shell expands it; "~bob/x" is quoted
  // whole and stays literal. A single quote closes the quoting, is escaped, and reopens it.
  for (const auto& c : cases) EXPECT_EQ(shell_quote_path(c.path), c.quoted) << c.path;
  EXPECT_EQ(remote_helper_path(Config{}), "~/.local/share/velmora/velmora");
}

// A home folder where the shell runs the command lines.
class ServerShell : public ::testing::Test {
 protected:
  void SetUp() override {
    source = home + "/source";
    std::ofstream(source) << "#!/bin/sh\necho \"ran $*\"\n";
  }

  proc::Output sh(const std::string& line, bool feed_source = false) {
    proc::Command cmd{.program = "/bin/sh", .args = {"-c", line}, .env_set = {{"HOME", home}}};
    cmd.cwd = home;
    if (feed_source) {
      // The exec line redirects the shell's own standard input, from which the upload command then
      // takes the file's content.
      cmd.args = {"-c", "exec < " + source + "\n" + line};
    }
    return proc::run_output_blocking(cmd);
  }

  TempDir temp_;
  std::string home = temp_.path(), source;
};

TEST_F(ServerShell, UploadHashAndStartKeepOddPathsWhole) {
  // If part of a path were run as a command, touch would create this file, because sh uses home as
  // the working folder.
  const std::string marker = home + "/injected";
  const char* paths[] = {
      "~/.local/share/velmora/velmora",
      "~/dir with blanks/vel mora",
      "~/x;touch injected;'$(touch injected)'`touch injected`/v",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::string expected = home + "/" + std::string(path).substr(2);
    proc::Output up = sh(upload_command(path, std::string(path) + ".new.77"), true);
    ASSERT_TRUE(up.status.success()) << up.err;
    ASSERT_TRUE(fs::is_regular_file(expected));
    // The second name given to the upload must not remain once the file is in place.
    EXPECT_FALSE(fs::exists(expected + ".new.77"));
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms(0700));

    proc::Output hash = sh(hash_command(path));
    // A SHA-256 digest is 64 hexadecimal digits; whatever follows it in the output is not
    // compared.
    EXPECT_EQ(hash.out.substr(0, 64), sha256_file(expected));

    proc::Output start = sh(socks_helper_command(path));
    EXPECT_EQ(start.out, "ran helper socks --listen 127.0.0.1:0\n") << start.err;
    proc::Output udp = sh(udp_helper_command(path));
    EXPECT_EQ(udp.out, "ran helper udp\n");
  }
  EXPECT_FALSE(fs::exists(marker));
}

// An absent file shows as empty output, not as a failing status.
TEST_F(ServerShell, HashOfMissingFileIsEmptyAndSucceeds) {
  proc::Output hash = sh(hash_command("~/nothing/here"));
  EXPECT_TRUE(hash.status.success());
  EXPECT_EQ(hash.out, "");
}

}  // namespace
