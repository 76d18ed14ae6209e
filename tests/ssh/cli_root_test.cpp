// `velmora ssh-check` as users run it, and the real helper, against a real OpenSSH server.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "config/user.hpp"
#include "config/config.hpp"
#include "ssh/check.hpp"
#include "ssh/support/testbed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::SshTestBed;
using velmora::testing::TcpResponder;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

class SshCheckCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    log::init_logging("info");
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  void SetUp() override { bed.start(); }
  void TearDown() override {
    // The server's helper ends once its ssh session is gone.
    EXPECT_TRUE(velmora::testing::eventually(
        [&] { return bed.server_processes(" helper socks").empty(); }, std::chrono::seconds(10)));
    bed.stop();
  }

  // A profile file for `config`'s destination with the bed's options.
  std::string profile(const Config& config, const std::string& extra = "") {
    std::string args;
    for (const auto& a : config.ssh_args) args += (args.empty() ? "" : ", ") + fmt::format("\"{}\"", a);
    std::string text = fmt::format(
        "host = \"{}\"\nssh_args = [{}]\nhelper_bin = \"{}\"\nudp = false\ndns_mode = \"off\"\n{}",
        config.ssh_destination, args, VELMORA_BIN, extra);
    if (config.identity_file) text += fmt::format("identity_file = \"{}\"\n", *config.identity_file);
    std::string path = bed.dir() + "/profile.toml";
    std::ofstream(path) << text;
    return path;
  }

  SshTestBed bed;
};

// The real helper carries a TCP connection to a host only the server reaches.
TEST_F(SshCheckCommand, RealHelperReachesTargetBehindServer) {
  TcpResponder web(bed.target_ns(), SshTestBed::target_ip, 80, "HTTP/1.0 204 No Content\r\n\r\n");
  Config config = bed.key_config();
  config.helper_bin = VELMORA_BIN;
  std::ostringstream out;
  asio::ip::tcp::endpoint target(asio::ip::make_address_v4(SshTestBed::target_ip), 80);
  bed.in_client<int>([&]() -> asio::awaitable<int> {
    co_await run_ssh_check(config, out, target);
    co_return 0;
  });
  EXPECT_THAT(out.str(), MatchesRegex("SOCKS5 127\\.0\\.0\\.1:[0-9]+\nprobe: HTTP/1\\.0 204 No Content\n"));
}

// As root for another user, with a password file: ssh runs as that user and asks velmora's
// own askpass mode. The probe target of the command is on the public Internet, which the
// server's namespace has no route to, so the probe itself fails there (nothing is sent).
TEST_F(SshCheckCommand, RunsSshAsTargetUserWithPasswordFile) {
  Config config = bed.password_config();
  config.identity_file.reset();
  const std::string uids = bed.dir() + "/uids";
  std::ofstream(uids).flush();
  fs::permissions(uids, fs::perms(0666));
  const std::string ssh = bed.write_script("ssh", "#!/bin/sh\nid -u >> " + uids + "\nexec ssh \"$@\"\n");
  const std::string pw = bed.dir() + "/pw";
  std::ofstream(pw) << bed.password() << "\n";
  fs::permissions(pw, fs::perms(0600));
  // The user's own file: root opens it with the user's rights only.
  auto owner = find_user_by_name(bed.password_user());
  ASSERT_TRUE(owner);
  ASSERT_EQ(::chown(pw.c_str(), owner->uid, owner->gid), 0);

  proc::Output o = bed.client_exec({VELMORA_BIN, "ssh-check", "--profile-file",
                                    profile(config, fmt::format("ssh_bin = \"{}\"\n", ssh)),
                                    "--password-file", pw, "--run-as", bed.password_user()});
  EXPECT_THAT(o.out, MatchesRegex("SOCKS5 127\\.0\\.0\\.1:[0-9]+\n")) << o.err;
  EXPECT_THAT(o.err, HasSubstr("CONNECT 1.1.1.1:80 failed with REP="));
  EXPECT_EQ(o.status.code, 1);
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr(bed.password())));

  std::ifstream in(uids);
  auto account = find_user_by_name(bed.password_user());
  ASSERT_TRUE(account);
  const std::string uid = std::to_string(account->uid);
  int runs = 0;
  for (std::string line; std::getline(in, line); ++runs) EXPECT_EQ(line, uid);
  EXPECT_GE(runs, 5);
  EXPECT_TRUE(fs::is_regular_file(bed.home_of(bed.password_user()) + "/.local/share/velmora/velmora"));
}

// Failures that end ssh-check with status 1 and velmora's own texts on standard error: the
// password the server insists on is not configured; the server's host key is unknown (the
// question goes to velmora's askpass mode, which refuses it).
TEST_F(SshCheckCommand, FailuresExitWithOneAndExplainThemselves) {
  const std::string pw = bed.dir() + "/pw";
  std::ofstream(pw) << bed.password() << "\n";
  fs::permissions(pw, fs::perms(0600));
  std::ofstream(bed.dir() + "/empty_known_hosts").flush();
  Config unknown_host = bed.password_config();
  for (auto& arg : unknown_host.ssh_args) {
    if (arg.starts_with("UserKnownHostsFile=")) arg = "UserKnownHostsFile=" + bed.dir() + "/empty_known_hosts";
    if (arg == "StrictHostKeyChecking=yes") arg = "StrictHostKeyChecking=ask";
  }
  struct {
    const char* what;
    Config config;
    std::vector<std::string> more_args;
    std::vector<std::string> texts;
  } cases[] = {
      {"password required",
       bed.password_config(),
       {},
       {"Error: SSH password required: key authentication failed and no password source is "
        "configured; pass --password-file or set password_file in the profile\n"}},
      {"unknown host key",
       unknown_host,
       {"--password-file", pw},
       {"SSH asks for host key confirmation; run 'ssh' manually once or add "
        "'-o StrictHostKeyChecking=accept-new' to ssh_args in the profile",
        "ssh master exited before the control socket was ready: exit status: 255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {VELMORA_BIN, "ssh-check", "--profile-file", profile(c.config)};
    argv.insert(argv.end(), c.more_args.begin(), c.more_args.end());
    proc::Output o = bed.client_exec(argv);
    EXPECT_EQ(o.status.code, 1);
    EXPECT_EQ(o.out, "");
    for (const auto& text : c.texts) EXPECT_THAT(o.err, HasSubstr(text));
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr(bed.password())));
  }
}

}  // namespace
