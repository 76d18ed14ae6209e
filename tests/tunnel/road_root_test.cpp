// The main road as a new user meets it, as root against a real sshd in namespaces of the test's
// own: the built-in settings, a terminal's Ctrl-C, and a SOCKS5 road that only this run may use.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common_support/file_text.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::HostSnapshot;
using velmora::testing::TunnelBed;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using velmora::testing::file_text;

namespace {

// The fields of /proc/PID/stat after the command name: state, ppid, pgrp, session, tty, tpgid.
struct ProcStat {
  pid_t pgrp = -1, session = -1, tpgid = -1;
};
ProcStat proc_stat(pid_t pid) {
  std::string stat = file_text(fmt::format("/proc/{}/stat", pid));
  ProcStat s;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  s.pgrp = static_cast<pid_t>(pgrp);
  s.session = static_cast<pid_t>(session);
  s.tpgid = static_cast<pid_t>(tpgid);
  return s;
}

// What a SOCKS5 server at `port` on 127.0.0.1 of namespace `ns` answers to `hello`, up to
// `want` bytes, and whether it then closed the connection.
struct Answer {
  std::vector<uint8_t> bytes;
  bool closed = false;
};
Answer ask(const std::string& ns, uint16_t port, std::vector<uint8_t> hello, size_t want) {
  return velmora::testing::in_netns(ns, [&] {
    Answer a;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      (void)!::write(fd, hello.data(), hello.size());
      uint8_t buf[64];
      while (a.bytes.size() < want) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - a.bytes.size()));
        if (n <= 0) {
          a.closed = n == 0;
          break;
        }
        a.bytes.insert(a.bytes.end(), buf, buf + n);
      }
      if (!a.closed) {
        uint8_t more;
        a.closed = ::read(fd, &more, 1) == 0;
      }
    }
    ::close(fd);
    return a;
  });
}

std::vector<uint8_t> with_credential(std::string_view user, std::string_view password) {
  std::vector<uint8_t> b{0x05, 0x01, 0x02, 0x01, static_cast<uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

class Road : public velmora::testing::TunnelBedTest {};

// A profile with nothing but the server, the key, the ssh options and the mode: the built-in
// DNS settings take the server's own resolver (here the target's DNS server, which only the
// server reaches), and the host is exactly as before once the run ends.
TEST_F(Road, BuiltInSettingsGiveAWorkingTunnel) {
  velmora::testing::private_run_velmora();
  start({.payload_bytes = 4u << 20, .built_in = true});
  ASSERT_TRUE(bed->up()) << bed->log_text();
  auto dns = bed->client({"getent", "ahostsv4", velmora::testing::kDnsName});
  EXPECT_THAT(dns.out, HasSubstr(velmora::testing::kDnsAnswer)) << dns.err << bed->log_text();
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());

  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  EXPECT_THAT(bed->log_text(), HasSubstr("SIGTERM; shutting down"));
  expect_restored();
}

// Ctrl-C on the terminal that `up` runs on reaches the tunnel alone: the ssh master is in a
// process group of its own and the terminal is back with the tunnel once ssh has logged in
// (also after a password asked on that terminal), so the run ends in order and succeeds.
TEST_F(Road, CtrlCOnTheTerminalEndsTheRunInOrder) {
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "password typed on the terminal" : "key login");
    start({.payload_bytes = 1u << 20, .password_login = password});
    ASSERT_TRUE(bed->up_on_terminal()) << bed->log_text() << bed->terminal_text();
    if (password) EXPECT_THAT(bed->terminal_text(), HasSubstr("password:"));

    auto master = bed->master_pid();
    ASSERT_TRUE(master) << bed->log_text() << bed->terminal_text();
    const ProcStat m = proc_stat(*master);
    EXPECT_EQ(bed->terminal_foreground(), bed->pid()) << "the terminal stayed with ssh";
    EXPECT_NE(m.pgrp, bed->terminal_foreground()) << "Ctrl-C would reach the ssh master";
    EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());

    bed->type("\x03");
    auto st = bed->wait_exit();
    ASSERT_TRUE(st) << bed->log_text();
    EXPECT_EQ(st->code, 0) << bed->log_text();
    EXPECT_THAT(bed->log_text(), HasSubstr("SIGINT; shutting down"));
    EXPECT_THAT(bed->log_text(), Not(HasSubstr("tunnel lost")));
    expect_restored();
    bed->stop();
    bed.reset();
  }
}

// The helper's listener on the server's loopback and the local forward on ours are open to
// every local user of either host; only this run's credential gets through them.
TEST_F(Road, TheSocksRoadAdmitsOnlyThisRun) {
  start({.payload_bytes = 1u << 20});
  ASSERT_TRUE(bed->up()) << bed->log_text();
  std::smatch m;
  const std::string log = bed->log_text();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(forward 127\.0\.0\.1:(\d+) -> helper 127\.0\.0\.1:(\d+))")))
      << log;
  const auto forward = static_cast<uint16_t>(std::stoi(m[1]));
  const auto helper = static_cast<uint16_t>(std::stoi(m[2]));
  struct Case {
    const char* name;
    std::string ns;
    uint16_t port;
    std::vector<uint8_t> hello;
    std::vector<uint8_t> answer;
  } cases[] = {
      {"no authentication, through the forward", bed->ssh().client_ns(), forward,
       {0x05, 0x01, 0x00}, {0x05, 0xFF}},
      {"no authentication, on the server", bed->ssh().server_ns(), helper, {0x05, 0x01, 0x00},
       {0x05, 0xFF}},
      {"a guessed credential, on the server", bed->ssh().server_ns(), helper,
       with_credential("velmora", "00000000000000000000000000000000"), {0x05, 0x02, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ask(c.ns, c.port, c.hello, c.answer.size());
    EXPECT_EQ(a.bytes, c.answer);
    EXPECT_TRUE(a.closed);
  }
  // The credential is on no command line and in no log line.
  EXPECT_THAT(log, Not(HasSubstr("SOCKS5-AUTH")));
  const auto helpers = bed->server_helper_pids();
  EXPECT_THAT(helpers, Not(IsEmpty()));
  for (int pid : helpers) {
    std::string cmdline = file_text(fmt::format("/proc/{}/cmdline", pid));
    EXPECT_FALSE(std::regex_search(cmdline, std::regex("[0-9a-f]{32}"))) << cmdline;
  }
  // The run's own flows go on.
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
  expect_restored();
}

// IPv6 blocked on a client that has no IPv6 route to the server: the server's name also has an
// IPv6 address, which this host could not be talking to; the run skips its bypass route and
// comes up over IPv4.
TEST_F(Road, BlockedIpv6WithoutARouteToTheServersIpv6Address) {
  start({.payload_bytes = 1u << 20, .extra_profile = "ipv6 = \"block\"\n",
         .server_ipv6_in_hosts = "fd31:99::1"});
  ASSERT_THAT(bed->client({"ip", "-6", "route", "get", "fd31:99::1"}).status.success(), false)
      << "the client has a route to the address";
  ASSERT_TRUE(bed->up()) << bed->log_text();
  EXPECT_THAT(bed->log_text(),
              HasSubstr("no bypass route for fd31:99::1 with IPv6 blocked: ip route get fd31:99::1"));
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  bed->signal(SIGTERM);
  auto st = bed->wait_exit();
  ASSERT_TRUE(st) << bed->log_text();
  EXPECT_EQ(st->code, 0) << bed->log_text();
  expect_restored();
}

}  // namespace
