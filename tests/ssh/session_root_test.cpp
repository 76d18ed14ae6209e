// The ssh transport against a real OpenSSH server in namespaces of the test's own.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "ssh/check.hpp"
#include "ssh/helper.hpp"
#include "ssh/session.hpp"
#include "ssh/transport.hpp"
#include "ssh/udp_session.hpp"
#include "ssh/support/fake_helpers.hpp"
#include "ssh/support/testbed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::fake_helper;
using velmora::testing::SshTestBed;
using velmora::testing::TcpResponder;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// Runs the transport end to end: the test bed provides the server and the client namespace, a Perl
// script stands in for the helper, and a TcpResponder behind the server answers with this reply.
// Tests build a Config from the bed, run a coroutine through client(), ssh_check() or
// connect_error(), and compare the result and the captured log. The fixture then checks that no
// ssh child or control directory outlives the test. The IPv6 tests build their own bed, because
// its options differ per parameter.
const std::string kReply = "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nhi";

// Shared fixture whose bed is started and stopped around each test, so a test may change the
// server's files freely. The helper methods capture standard error for the caller, which is why
// they take a log argument.
class SshServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a pipe whose ssh process has ended must give an error code instead of killing the
    // test process.
    std::signal(SIGPIPE, SIG_IGN);  // as the program's entry does
    log::init_logging("info");
    // Standard input is never a terminal here, as under CI: the key probe runs.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  void SetUp() override { bed.start(); }
  void TearDown() override {
    // The leak checks come before bed.stop(), so that stopping the bed cannot hide what the
    // transport left behind.
    EXPECT_THAT(SshTestBed::live_ssh_children(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(fmt::format("/run/velmora/{}", ::getpid()))) << "control directory left";
    bed.stop();
  }

  // Runs `f` (a coroutine body) in the client namespace with standard error captured in `log`.
  template <class T>
  T client(std::function<asio::awaitable<T>()> f, std::string& log) {
    ::testing::internal::CaptureStderr();
    // The capture has to end on both paths: googletest allows one stderr capture at a time, so one
    // left open by an exception would abort the next call. The log is filled before the rethrow,
    // so callers can read it after a failure too.
    try {
      T r = bed.in_client<T>(std::move(f));
      log = ::testing::internal::GetCapturedStderr();
      return r;
    } catch (...) {
      log = ::testing::internal::GetCapturedStderr();
      throw;
    }
  }

  // ssh-check against the web server behind the server; standard output.
  std::string ssh_check(const Config& config, std::string& log) {
    std::ostringstream out;
    // This address is the web server's, in the target namespace, so a reply shows that traffic
    // passed through the tunnel.
    asio::ip::tcp::endpoint target(asio::ip::make_address_v4(SshTestBed::target_ip), 80);
    client<int>([&]() -> asio::awaitable<int> {
      co_await run_ssh_check(config, out, target);
      co_return 0;
    }, log);
    return out.str();
  }

  // The error connect_ssh ends with; `log` gets standard error.
  Error connect_error(const Config& config, std::string& log) {
    try {
      client<int>([&]() -> asio::awaitable<int> {
        SshSession s = co_await connect_ssh(config);
        co_return 0;
      }, log);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "connect_ssh succeeded";
    // ADD_FAILURE does not leave the function, so a value is still needed; its empty text will not
    // match an expected error.
    return Error("");
  }

  // Writes the script into the bed and makes it the helper to upload. Tests that use several
  // scripts pass different names.
  Config with_helper(Config config, const std::string& script, const std::string& name = "helper") {
    config.helper_bin = bed.write_script(name, script);
    return config;
  }

  // Local path of the file the server user sees as ~/rel; the default is where the helper goes
  // when helper_path is not set.
  std::string server_copy(const std::string& user, const std::string& rel = ".local/share/velmora/velmora") {
    return bed.home_of(user) + "/" + rel;
  }

  SshTestBed bed;
};

// Three checks on one server: the first uploads, the second finds the copy current, and the third
// must notice a changed copy and replace it.
TEST_F(SshServer, CheckUploadsOnceAndReachesTargetBehindServer) {
  TcpResponder web(bed.target_ns(), SshTestBed::target_ip, 80, kReply);
  Config config = with_helper(bed.key_config(), fake_helper());
  const std::string copy = server_copy(bed.key_user());

  std::string log;
  EXPECT_THAT(ssh_check(config, log),
              MatchesRegex("SOCKS5 127\\.0\\.0\\.1:[0-9]+\nprobe: HTTP/1\\.0 200 OK\n"));
  EXPECT_THAT(log, HasSubstr("uploading helper to ~/.local/share/velmora/velmora"));
  EXPECT_THAT(log, HasSubstr("helper uploaded"));
  EXPECT_EQ(sha256_file(copy), sha256_file(*config.helper_bin));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0700));

  EXPECT_THAT(ssh_check(config, log), HasSubstr("probe: HTTP/1.0 200 OK\n"));
  EXPECT_THAT(log, HasSubstr("helper is up to date: ~/.local/share/velmora/velmora"));
  EXPECT_THAT(log, Not(HasSubstr("uploading")));

  {  // one byte of the server's copy changes
    // Opening for both input and output keeps the content, so the file's length does not change.
    // The byte at offset 40 is the semicolon after "use warnings" in the fake helper, and the
    // block closes the file before the next check reads it.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('#');
  }
  EXPECT_THAT(ssh_check(config, log), HasSubstr("probe: HTTP/1.0 200 OK\n"));
  EXPECT_THAT(log, HasSubstr("uploading helper"));
  // Equal digests show that the altered copy was replaced, not merely reported.
  EXPECT_EQ(sha256_file(copy), sha256_file(*config.helper_bin));
}

TEST_F(SshServer, HelperPathWithBlanksAndShellCharactersStaysOnePath) {
  TcpResponder web(bed.target_ns(), SshTestBed::target_ip, 80, kReply);
  Config config = with_helper(bed.key_config(), fake_helper());
  const std::string marker = bed.dir() + "/injected";
  // If a shell on the server split or expanded this path, one of the touch commands would create
  // the marker. The slashes in the marker's own path also make the upload create nested
  // directories.
  config.helper_path = "~/odd dir/v;touch " + marker + ";$(touch " + marker + ")'x";
  std::string log;
  EXPECT_THAT(ssh_check(config, log), HasSubstr("probe: HTTP/1.0 200 OK\n"));
  // substr(2) drops the leading "~/", which server_copy replaces with the user's home directory.
  EXPECT_TRUE(fs::is_regular_file(server_copy(bed.key_user(), config.helper_path->substr(2))));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SshServer, SessionRecordsServerAndRemoteCommandsRun) {
  Config config = with_helper(bed.key_config(), fake_helper());
  std::string log;
  auto [server, uname, failure] =
      client<std::tuple<ServerAddresses, std::string, std::string>>([&]() -> asio::awaitable<std::tuple<ServerAddresses, std::string, std::string>> {
        SshSession s = co_await connect_ssh(config);
        EXPECT_EQ(s.control_path, fmt::format("/run/velmora/{}/control", ::getpid()));
        // In the tests' own /run/velmora (a mount of its own), never in the host's folder.
        struct stat control {}, run {};
        EXPECT_EQ(::lstat(s.control_path.c_str(), &control), 0);
        EXPECT_EQ(::stat("/run", &run), 0);
        EXPECT_NE(control.st_dev, run.st_dev) << "the control folder is in the host's /run/velmora";
        std::string out = co_await run_remote_command(config, s.control_path, "uname -m; echo $0");
        std::string err;
        try {
          co_await run_remote_command(config, s.control_path, "echo ' oops ' >&2; exit 3");
        } catch (const Error& e) {
          err = e.full();
        }
        EXPECT_EQ(check_ssh_children(s), std::nullopt);
        ServerAddresses server = s.server;
        co_await wait_ssh_children(std::move(s));
        co_return std::tuple{server, out, err};
      }, log);
  EXPECT_EQ(server.host, SshTestBed::server_ip);
  EXPECT_EQ(server.port, 22);
  EXPECT_EQ(server.ipv4_addrs, std::vector{*IpAddr::parse(SshTestBed::server_ip)});
  EXPECT_TRUE(server.ipv6_addrs.empty());
  EXPECT_EQ(uname, "x86_64\nsh\n");
  EXPECT_EQ(failure, "ssh remote command failed: oops");
  EXPECT_THAT(log, HasSubstr(fmt::format("ssh master is ready (/run/velmora/{}/control)", ::getpid())));
}

TEST_F(SshServer, SupervisionSeesHelperEnd) {
  Config config = with_helper(bed.key_config(), fake_helper());
  std::string log;
  std::string lost = client<std::string>([&]() -> asio::awaitable<std::string> {
    SshSession s = co_await connect_ssh(config);
    s.helper->kill();
    // Waiting for the end first makes the check below independent of how quickly the kill takes
    // effect.
    co_await s.helper->wait();
    std::optional<Error> e = check_ssh_children(s);
    co_return e ? e->full() : "";
  }, log);
  EXPECT_EQ(lost, "helper exited: signal: 9 (SIGKILL)");
}

// --- authentication ---

TEST_F(SshServer, PasswordFileLogsIn) {
  TcpResponder web(bed.target_ns(), SshTestBed::target_ip, 80, kReply);
  Config config = with_helper(bed.password_config(), fake_helper());
  config.identity_file.reset();
  config.password_file = bed.dir() + "/pw";
  // The second line shows that just the first line of the file is used as the password.
  std::ofstream(*config.password_file) << bed.password() << "\nnot this line\n";
  fs::permissions(*config.password_file, fs::perms(0600));
  std::string log;
  EXPECT_THAT(ssh_check(config, log), HasSubstr("probe: HTTP/1.0 200 OK\n"));
  EXPECT_THAT(log, Not(HasSubstr("warning")));

  // Group read permission does not block the login; it adds a warning to the log.
  fs::permissions(*config.password_file, fs::perms(0640));
  EXPECT_THAT(ssh_check(config, log), HasSubstr("probe: HTTP/1.0 200 OK\n"));
  const std::string warning = fmt::format(
      "velmora: warning: {} is accessible by group/others; run chmod 600\n", *config.password_file);
  size_t warnings = 0;
  // Counts the occurrences by restarting the search one character after each hit.
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
  EXPECT_GE(warnings, 5u) << "once per ssh command: " << log;
}

TEST_F(SshServer, WrongKeyFailsFast) {
  Config config = with_helper(bed.key_config(), fake_helper());
  // A fresh key that was not given to the server. The empty passphrase keeps ssh-keygen from
  // prompting.
  config.identity_file = bed.dir() + "/other_key";
  velmora::testing::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", *config.identity_file});
  auto started = std::chrono::steady_clock::now();
  std::string log;
  Error e = connect_error(config, log);
  EXPECT_TRUE(e.is(ErrorKind::password_required)) << e.full();
  // The error has to come from the refused key, well before a prompt or a timeout could end the
  // attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// --- helper start and handshake failures ---

TEST_F(SshServer, HelperStartFailures) {
  // Pairs a helper script with the error its first output must cause. The sleeps keep the helper
  // alive after its line, so the error comes from the text and not from an early exit; the "exits"
  // case covers that one.
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  } cases[] = {
      {"banner", "#!/bin/sh\necho 'Welcome!\tbe nice'\nsleep 30\n",
       "helper: unexpected first line \"Welcome!\\tbe nice\""},
      {"any", "#!/bin/sh\necho 'LISTEN 0.0.0.0:1080'\nsleep 30\n",
       "helper listens on a non-loopback address: 0.0.0.0:1080"},
      {"badaddr", "#!/bin/sh\necho 'LISTEN localhost:1080'\nsleep 30\n",
       "helper: bad listen address: invalid socket address syntax"},
      {"exits", "#!/bin/sh\nexit 3\n", "helper exited before LISTEN"},
      // What the server says first is bounded: an endless line is refused, not buffered.
      {"endless", "#!/bin/sh\nwhile :; do printf LISTENLISTENLISTEN; done\n",
       "helper: first line longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    Error e = connect_error(with_helper(bed.key_config(), c.script, c.name), log);
    EXPECT_EQ(e.full(), c.error);
    // Checked inside the loop as well as in TearDown, so a leftover is reported under the script
    // that caused it.
    EXPECT_THAT(SshTestBed::live_ssh_children(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(fmt::format("/run/velmora/{}", ::getpid())));
  }
}

TEST_F(SshServer, SilentHelperTimesOut) {
  std::string log;
  auto started = std::chrono::steady_clock::now();
  // The script outlives the upper bound below, so neither output nor an exit can end the wait; the
  // start timeout must.
  Error e = connect_error(with_helper(bed.key_config(), "#!/bin/sh\nsleep 60\n"), log);
  EXPECT_EQ(e.full(), "helper start timeout");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
}

// --- the forward ---

// ssh_bin that fails its first `fails` -L starts, counting them in `counter`.
std::string flaky_forward_ssh(const std::string& counter, int fails) {
  // The count lives in a file because each ssh start is a new shell. With fails = 2, starts 1 and
  // 2 print the bind error and exit with 255, and start 3 goes on to the real ssh. Cancel requests
  // are logged beside the counter and passed on; commands without -L go straight through. Doubled
  // braces are fmt's escape for the shell's own.
  return fmt::format(
      "#!/bin/sh\n"
      "case \" $* \" in *' -O cancel '*) echo cancel >> {0}.cancels; exec ssh \"$@\";; esac\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$a\" = -L ]; then\n"
      "    n=$(($(cat {0} 2>/dev/null || echo 0) + 1)); echo $n > {0}\n"
      "    [ $n -le {1} ] && {{ echo 'bind: Address already in use' >&2; exit 255; }}\n"
      "  fi\n"
      "done\n"
      "exec ssh \"$@\"\n",
      counter, fails);
}

TEST_F(SshServer, ForwardIsRetriedFiveTimes) {
  TcpResponder web(bed.target_ns(), SshTestBed::target_ip, 80, kReply);
  const std::string counter = bed.dir() + "/attempts";
  Config config = with_helper(bed.key_config(), fake_helper());
  config.ssh_bin = bed.write_script("ssh-twice-busy", flaky_forward_ssh(counter, 2));
  std::string log;
  EXPECT_THAT(ssh_check(config, log), HasSubstr("probe: HTTP/1.0 200 OK\n"));
  // Two failed starts and the one that worked.
  EXPECT_EQ(velmora::testing::run_ok({"cat", counter}), "3\n");
  // Each failed attempt's listener is cancelled in the master; the working one stays.
  EXPECT_EQ(velmora::testing::run_ok({"cat", counter + ".cancels"}), "cancel\ncancel\n");

  // Without this the count would go on from 3 and the final comparison with 5 would fail.
  fs::remove(counter);
  config.ssh_bin = bed.write_script("ssh-always-busy", flaky_forward_ssh(counter, 99));
  Error e = connect_error(config, log);
  EXPECT_EQ(e.full(), "could not start ssh -L forward: ssh -L exited: exit status: 255");
  // The forward is given up after the fifth start, and the error carries the last exit status.
  EXPECT_EQ(velmora::testing::run_ok({"cat", counter}), "5\n");
}

TEST_F(SshServer, ForwardNeedsSocksGreeting) {
  std::string log;
  // The fake helper answers 5, 255, the SOCKS5 reply for no acceptable method. The backslashes are
  // doubled because Perl, not C++, decodes the escapes.
  Error e = connect_error(with_helper(bed.key_config(), fake_helper("VELMORA/1\\n", "\\x05\\xff")), log);
  EXPECT_EQ(e.full(), "could not start ssh -L forward: unexpected SOCKS greeting [5, 255]");
}

// --- the UDP helper session ---

TEST_F(SshServer, UdpHandshake) {
  // hello is Perl string text that the fake helper prints in its udp mode; exits makes it quit
  // right after. The handshake is ten bytes long, so the login banner is reported by its first ten
  // bytes, "Last login", and the eight bytes of "VELMORA/" followed by an exit end as end of file.
  struct Case {
    const char* hello;
    bool exits;
    const char* error;  // empty: established
  } cases[] = {
      {"VELMORA/1\\nframes", false, ""},
      {"Last login: yesterday\\nVELMORA/1\\n", false,
       "UDP helper: bad handshake [76, 97, 115, 116, 32, 108, 111, 103, 105, 110]"},
      {"VELMORA/", true, "End of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    Config config =
        with_helper(bed.key_config(), fake_helper(c.hello, "\\x05\\x02", c.exits), "udp-helper");
    config.udp = true;
    std::string log;
    std::string result = client<std::string>([&]() -> asio::awaitable<std::string> {
      SshSession s = co_await connect_ssh(config);
      std::optional<UdpHelperProcess> udp;
      try {
        udp = co_await spawn_udp_helper(config, &s);
      } catch (const Error& e) {
        co_return e.full();
      }
      EXPECT_TRUE(udp.has_value());
      // Bytes right after the handshake stay for the gateway client, and the pipes work.
      char first[6];
      // "frames" was printed together with the handshake, so it would be missing here if the
      // handshake reader had taken more than its ten bytes.
      co_await asio::async_read(*udp->from_helper, asio::buffer(first), asio::use_awaitable);
      EXPECT_EQ(std::string(first, 6), "frames");
      // The temporary string lives until the co_await expression ends, so the buffer stays valid
      // for the whole write.
      co_await asio::async_write(*udp->to_helper, asio::buffer(std::string("echo")), asio::use_awaitable);
      char echo[4];
      co_await asio::async_read(*udp->from_helper, asio::buffer(echo), asio::use_awaitable);
      EXPECT_EQ(std::string(echo, 4), "echo");
      co_return "";
    }, log);
    EXPECT_EQ(result, c.error);
    if (!*c.error) {
      EXPECT_THAT(log, HasSubstr("UDP gateway is ready"));
    }
    // The session and the helper process were locals of the coroutine, so their children must be
    // gone once it has returned, on the error path too.
    EXPECT_THAT(SshTestBed::live_ssh_children(), ::testing::IsEmpty());
  }
}

TEST_F(SshServer, SilentUdpHelperTimesOut) {
  // With an empty hello the fake helper prints nothing and waits for input, so neither a wrong
  // byte nor end of file can end the handshake before its timeout.
  Config config = with_helper(bed.key_config(), fake_helper(""), "silent-udp");
  config.udp = true;
  std::string log;
  std::string result = client<std::string>([&]() -> asio::awaitable<std::string> {
    SshSession s = co_await connect_ssh(config);
    try {
      co_await spawn_udp_helper(config, &s);
    } catch (const Error& e) {
      co_return e.full();
    }
    co_return "";
  }, log);
  EXPECT_EQ(result, "UDP helper handshake timeout");
}

// --- IPv6 ---

class Ipv6Probe : public ::testing::TestWithParam<bool> {};

// Starts just the ssh master, without helper or forward, and leaves the IPv6 setting at its
// default. The parameter decides whether the server has global IPv6, and the probe must answer on
// or block accordingly.
TEST_P(Ipv6Probe, FollowsServerGlobalAddress) {
  log::init_logging("info");
  SshTestBed bed(SshTestBed::Options{.server_ipv6 = GetParam()});
  bed.start();
  Config config = bed.key_config();
  Ipv6Mode mode = bed.in_client<Ipv6Mode>([&]() -> asio::awaitable<Ipv6Mode> {
    SshSession s;
    // The session holds the control directory, so it outlasts the master start and the probe that
    // use the path inside it.
    s.control_dir = choose_control_dir();
    s.control_path = s.control_dir.path() + "/control";
    s.master = co_await start_master(config, s.control_path);
    co_return co_await probe_server_ipv6(config, &s);
  });
  EXPECT_EQ(mode, GetParam() ? Ipv6Mode::on : Ipv6Mode::block);
  EXPECT_THAT(SshTestBed::live_ssh_children(), ::testing::IsEmpty());
}

// Bool() runs the test with false and true, and the lambda gives the two runs readable names.
INSTANTIATE_TEST_SUITE_P(Server, Ipv6Probe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithGlobalIpv6" : "WithoutIpv6"; });

}  // namespace

namespace {

// The longest control path that check_control_path lets through is one ssh can really use
// (one byte more and ssh fails to bind its temporary socket name).
TEST_F(SshServer, ControlPathOfMaximalLengthWorks) {
  Config config = bed.key_config();
  std::string dir = bed.dir() + "/";
  // Pads the directory name so that the full path hits the limit exactly: with a limit of 100 and
  // a prefix of 30 characters including its slash, 62 letters plus the 8 of "/control" make 100.
  dir += std::string(max_control_path - dir.size() - std::string("/control").size(), 'd');
  fs::create_directory(dir);
  const std::string path = dir + "/control";
  ASSERT_EQ(path.size(), max_control_path);
  // This must accept the path without an error, since a throw would fail the test before ssh is
  // tried.
  check_control_path(path);
  std::string log;
  bool ok = client<bool>([&]() -> asio::awaitable<bool> {
    // The master is kept in a local so that it is still held while the remote command connects
    // through its control path.
    proc::Child master = co_await start_master(config, path);
    co_return co_await remote_command_succeeds(config, path, "true");
  }, log);
  EXPECT_TRUE(ok) << log;
}

}  // namespace
