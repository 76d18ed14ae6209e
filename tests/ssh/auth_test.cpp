// Password files, the options every ssh command shares, and the key probe's verdicts (with a
// stand-in for ssh).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "common_support/temp_dir.hpp"
#include "config/config.hpp"
#include "proc/child.hpp"
#include "ssh/auth.hpp"
#include "ssh/session.hpp"
#include "ssh/support/coro.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::HasSubstr;

namespace {

// Tests that write files, each in a folder of its own.
class TempDir : public ::testing::Test {
 protected:
  // The default mode 0600 avoids the group/others warning, while scripts need 0755 to be
  // executable. Calling it again with the same name replaces the content, which the table-driven
  // tests rely on.
  std::string file(const std::string& name, const std::string& content, unsigned mode = 0600) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is complete before
    // the path is used and no writer is left open when a script is executed.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  ::TempDir temp_;
  std::string dir = temp_.path();
};

using PasswordFile = TempDir;

// Only "\n" ends the line, and one "\r" directly before it is dropped: "a\r\rb\r\n" gives
// "a\r\rb", but "no newline\r" keeps its "\r" because no "\n" follows. Blanks and tabs belong to
// the password.
TEST_F(PasswordFile, FirstLineIsThePassword) {
  struct Case {
    const char* content;
    const char* password;
  } cases[] = {
      {"secret\n", "secret"},        {"secret\r\n", "secret"},
      {"one\ntwo\n", "one"},         {"no newline\r", "no newline\r"},
      {" blanks\tstay \n", " blanks\tstay "}, {"a\r\rb\r\n", "a\r\rb"},
  };
  for (const auto& c : cases) {
    Config config;
    config.password_file = file("pw", c.content);
    EXPECT_EQ(read_password_file(config), c.password) << c.content;
  }
  // With no file configured the result is an empty optional, not the error that an empty file
  // raises.
  EXPECT_EQ(read_password_file(Config{}), std::nullopt);
}

// A file counts as empty when its first line is empty, even if a later line holds text. The {} in
// each expected message takes the file's path.
TEST_F(PasswordFile, EmptyMissingAndInvalidFilesFail) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "password file {} is empty"},
      {"\nsecond line\n", "password file {} is empty"},
      {"\r\n", "password file {} is empty"},
      {"bad \xff\n", "read password file {}: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Config config;
    config.password_file = file("pw", c.content);
    try {
      read_password_file(config);
      ADD_FAILURE() << c.content;
    } catch (const Error& e) {
      // The format string comes from the table at run time, so fmt::runtime is needed to bypass
      // the compile-time check.
      EXPECT_EQ(e.full(), fmt::format(fmt::runtime(c.error), *config.password_file));
    }
  }
  Config missing;
  missing.password_file = dir + "/absent";
  try {
    read_password_file(missing);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), fmt::format("read password file {}/absent: No such file or directory", dir));
  }
}

// Loose permissions only cause a warning: the read must still succeed, since an exception would
// fail the test. The captured text is compared whole, so nothing else may reach standard error.
TEST_F(PasswordFile, WarnsWhenGroupOrOthersMayRead) {
  Config config;
  config.password_file = file("open", "pw\n", 0640);
  ::testing::internal::CaptureStderr();
  read_password_file(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("velmora: warning: {} is accessible by group/others; run chmod 600\n",
                        *config.password_file));
  config.password_file = file("closed", "pw\n", 0600);
  ::testing::internal::CaptureStderr();
  read_password_file(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TempDir, CommonOptionsAndAskpassEnvironment) {
  Config config;
  config.ssh_port = 2222;
  config.identity_file = "/k/id";
  config.ssh_args = {"-o", "A=b"};
  proc::Command plain;
  set_askpass_env(config, plain);
  // The order is part of the expectation: ssh keeps the first value it obtains for most options,
  // so one in ssh_args wins over the same option appended later.
  EXPECT_EQ(plain.args, (std::vector<std::string>{"-p", "2222", "-i", "/k/id", "-o", "A=b"}));
  EXPECT_TRUE(plain.env_set.empty());

  config.password_file = file("pw", "s3cret\n");
  proc::Command with_password;
  set_askpass_env(config, with_password);
  EXPECT_EQ(with_password.args, (std::vector<std::string>{"-p", "2222", "-i", "/k/id", "-o", "A=b",
                                                          "-o", "NumberOfPasswordPrompts=1"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The password travels in the environment and not in the arguments, and ssh gets this very
  // executable as its askpass program. The pairs are compared in order.
  EXPECT_EQ(with_password.env_set, (Env{{"SSH_ASKPASS", self_executable()},
                                        {"SSH_ASKPASS_REQUIRE", "force"},
                                        {"ASKPASS_MODE", "1"},
                                        {"ASKPASS_SECRET", "s3cret"}}));
  // env_set holds the password, so the printable form of the command must leave it out.
  EXPECT_THAT(with_password.display(), ::testing::Not(HasSubstr("s3cret")));
}

// Every ssh command of the run, with or without the master: its own options first, the
// profile's after them, the destination last, and the remote command after that.
TEST(SshCommands, OwnOptionsThenTheProfilesThenTheDestination) {
  Config config;
  config.ssh_bin = "/usr/bin/ssh";
  config.ssh_destination = "bob@h";
  config.ssh_port = 2222;
  config.ssh_args = {"-o", "A=b"};
  using Args = std::vector<std::string>;
  const Args profile{"-p", "2222", "-o", "A=b"};
  struct Case {
    const char* name;
    proc::Command cmd;
    Args own;
  } cases[] = {
      {"no master", ssh_command(config, {"-G"}), {"-G"}},
      {"through the master", mux_command(config, "/run/c", {"-T"}), {"-S", "/run/c", "-T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args want = c.own;
    want.insert(want.end(), profile.begin(), profile.end());
    want.push_back("bob@h");
    EXPECT_EQ(c.cmd.program, "/usr/bin/ssh");
    EXPECT_EQ(c.cmd.args, want);
  }
}

// A stand-in for ssh that prints `err` and exits with `code`.
using KeyProbe = TempDir;

// Exit status 0 means success. With 255 the text on standard error decides: a refused login or no
// remaining authentication method becomes password_required, and the refused connection is
// reported as a probe failure with its trailing newline removed.
TEST_F(KeyProbe, ClassifiesSshVerdicts) {
  struct Case {
    const char* err;
    int code;
    const char* error;  // empty: success
  } cases[] = {
      {"", 0, ""},
      {"bob@h: Permission denied (publickey,password).", 255,
       "SSH password required: key authentication failed and no password source is configured; "
       "pass --password-file or set password_file in the profile"},
      {"Received disconnect: no supported authentication methods available", 255,
       "SSH password required: key authentication failed and no password source is configured; "
       "pass --password-file or set password_file in the profile"},
      {"ssh: connect to host h port 22: Connection refused\n", 255,
       "SSH key authentication probe failed: ssh: connect to host h port 22: Connection refused"},
  };
  for (const auto& c : cases) {
    Config config;
    config.ssh_destination = "bob@h";
    // The script records its arguments on one line, overwriting those of the previous case. The
    // error text sits inside single quotes in the script, so table entries must not contain a
    // single quote.
    config.ssh_bin = file("ssh", fmt::format("#!/bin/sh\necho \"$*\" > {}/args\nprintf '%s' '{}' >&2\nexit {}\n",
                                             dir, c.err, c.code),
                          0755);
    try {
      velmora::testing::run_coro<int>([&]() -> asio::awaitable<int> {
        co_await probe_key_auth(config);
        co_return 0;
      });
      // Reached only when the probe did not throw, which is right only for the case whose error is
      // empty.
      EXPECT_STREQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error);
      EXPECT_EQ(e.is(ErrorKind::password_required), std::string(c.error).starts_with("SSH password"));
    }
    std::string args;
    std::getline(std::ifstream(dir + "/args"), args);
    EXPECT_EQ(args, "-o BatchMode=yes -o PreferredAuthentications=publickey -T bob@h true");
  }
}

TEST_F(TempDir, SshConfigQueryRefusesProxyJumpAndFallsBack) {
  auto query = [&](const std::string& output, std::optional<uint16_t> port) {
    Config config;
    config.ssh_destination = "bob@dest.example";
    config.ssh_port = port;
    // The output becomes printf's format string, where the two characters \n turn into a newline,
    // so it must not contain a stray % or a single quote.
    config.ssh_bin = file("ssh", "#!/bin/sh\nprintf '" + output + "'\n", 0755);
    return velmora::testing::run_coro<ServerAddresses>(
        [&]() -> asio::awaitable<ServerAddresses> { co_return co_await query_ssh_config(config); });
  };
  // No hostname line is printed, so the host comes from the destination after "bob@". "port x" is
  // not a number, so the configured 2200 stands.
  ServerAddresses a = query("user bob\\nport x\\n", 2200);
  EXPECT_EQ(a.host, "dest.example");
  EXPECT_EQ(a.port, 2200);
  // Values that ssh reports win over the configured ones: 2022 replaces 2200. A proxycommand of
  // "none" is accepted.
  ServerAddresses b = query("hostname real\\nport 2022\\nproxycommand none\\n", 2200);
  EXPECT_EQ(b.host, "real");
  EXPECT_EQ(b.port, 2022);
  EXPECT_EQ(query("", std::nullopt).port, 22);
  try {
    query("proxyjump jump.example\\n", std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "ProxyJump is not supported yet; use a direct SSH connection");
  }
}

}  // namespace
