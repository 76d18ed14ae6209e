// Isolate mode end to end, as an ordinary user against a real sshd: `up` with the built-in
// settings changes nothing on the host, `run` starts applications inside the tunnel namespace
// (through a temporary tunnel of its own or the shared one), and every way a run ends leaves no
// process, socket or state file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common_support/file_text.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"
#include "common_support/restored_host.hpp"
#include "up/support/isolate_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::IsolateBed;
using velmora::testing::IsolateSnapshot;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using velmora::testing::file_text;

namespace {

std::string url() { return fmt::format("http://{}:{}/", velmora::testing::kTargetIp, velmora::testing::kWebPort); }

class Isolate : public velmora::testing::RestoredHostTest<IsolateBed> {
 protected:
  void up_or_fail(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(bed->up(std::move(extra))) << bed->log_text();
  }
  // `velmora run --persist ARGS` in the running shared tunnel.
  proc::Output in_tunnel(std::vector<std::string> command) {
    std::vector<std::string> args{"run", "--persist", "--profile-file", bed->profile_path()};
    args.insert(args.end(), command.begin(), command.end());
    return bed->velmora(args);
  }
  // Nothing of the run is left once its processes are gone.
  void expect_restored() { expect_host_as_before(std::chrono::seconds(7)); }
};

TEST_F(Isolate, BuiltInProfileChangesNothingOnTheHostAndCarriesApplications) {
  start();
  struct stat passwd {};
  ::stat("/etc/passwd", &passwd);
  const ino_t passwd_inode = passwd.st_ino;
  up_or_fail();
  const std::string log = bed->log_text();
  EXPECT_THAT(log, HasSubstr("privilege mode: rootless network namespace"));
  EXPECT_THAT(log, HasSubstr("isolate holder: user/net namespace ready"));
  EXPECT_THAT(log, HasSubstr("TUN velmora0 is up in a rootless network namespace"));

  // While the tunnel runs the host is as it was: only the user's own state and processes exist.
  IsolateSnapshot during = bed->snapshot();
  EXPECT_EQ(during.host, before.host);
  EXPECT_EQ(during.nft, before.nft);

  // A target that only the server reaches.
  proc::Output curl = in_tunnel({"curl", "-sS", "--max-time", "20", url()});
  ASSERT_TRUE(curl.status.success()) << curl.err;
  EXPECT_EQ(velmora::testing::sha256_hex(curl.out), bed->tunnel().payload_sha256());
  EXPECT_THAT(curl.err, HasSubstr("in the rootless tunnel namespace"));

  // Names resolve through the private resolver: the server's DNS, asked through the tunnel.
  proc::Output name = in_tunnel({"getent", "hosts", velmora::testing::kDnsName});
  EXPECT_THAT(name.out, HasSubstr(velmora::testing::kDnsAnswer)) << name.err;
  proc::Output resolv = in_tunnel({"cat", "/etc/resolv.conf"});
  EXPECT_EQ(resolv.out, fmt::format("nameserver {}\noptions edns0\n", velmora::testing::kTargetIp));
  // The user is uid 0 inside, under its own name. (Another test's useradd replaces
  // /etc/passwd, which takes the namespace's bind mount over it away: then the name is root.)
  proc::Output id = in_tunnel({"sh", "-c", "id -u; id -un"});
  struct stat now {};
  ::stat("/etc/passwd", &now);
  if (now.st_ino == passwd_inode)
    EXPECT_EQ(id.out, "0\n" + bed->ssh().key_user() + "\n");
  else
    EXPECT_THAT(id.out, ::testing::StartsWith("0\n"));

  // The server has global IPv6, so IPv6 is on: both default routes lead into the tunnel.
  EXPECT_THAT(in_tunnel({"ip", "-4", "route"}).out, HasSubstr("default dev velmora0"));
  EXPECT_THAT(in_tunnel({"ip", "-6", "route"}).out, HasSubstr("default dev velmora0"));

  // Applications start with default signal dispositions and nothing blocked.
  EXPECT_EQ(in_tunnel({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}).out,
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // The application's exit status is run's.
  EXPECT_EQ(in_tunnel({"sh", "-c", "exit 7"}).status.code, 7);
  EXPECT_EQ(in_tunnel({"sh", "-c", "kill -TERM $$"}).status.code, 1);

  proc::Output down = bed->velmora({"down", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  auto st = bed->wait_up_exit(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->text() << "\n" << bed->log_text();
  expect_restored();
}

// What the state file of an isolate run holds, read back while it runs: the rootless flow, no
// DNS override of the host, the namespace's fixed filter and the holder that serves it.
TEST_F(Isolate, StateFileRecordsTheNamespaceAndNoHostDns) {
  start();
  up_or_fail();
  // Read as text: as root, the reader refuses a file that another user owns.
  const std::string text = file_text(bed->state_root() + "/state.json");
  State state = parse_state(text);
  ASSERT_TRUE(state.isolate) << text;
  State expected;
  expected.pid = static_cast<uint32_t>(bed->up_pid());
  expected.tun = "velmora0";
  expected.started = state.started;
  expected.filter = FilterState{"allow", {}};
  expected.isolate = IsolateState{bed->state_root() + "/isolate.sock", state.isolate->holder_pid, "velmora0"};
  expected.privilege = "isolate";
  expected.mode = "isolate";
  expected.profile = "isolate";
  expected.ready = true;
  EXPECT_EQ(state, expected) << text;
  EXPECT_THAT(text, HasSubstr("\"dns\": null"));
  EXPECT_THAT(text, HasSubstr("\"cgroups\": []"));
  EXPECT_THAT(bed->user_processes(), ::testing::Contains(static_cast<int>(state.isolate->holder_pid)))
      << "the holder is the user's live process";
  struct stat broker {};
  EXPECT_EQ(::stat(expected.isolate->socket.c_str(), &broker), 0);
  EXPECT_TRUE(S_ISSOCK(broker.st_mode));

  proc::Output status = bed->velmora({"status", "--profile-file", bed->profile_path()});
  EXPECT_THAT(status.out, HasSubstr(fmt::format("dns=off privilege=isolate profile=isolate ready=true")))
      << status.err;
  EXPECT_THAT(status.out, HasSubstr("apps=allow isolate (start apps with 'velmora run')"));

  proc::Output down = bed->velmora({"down", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  ASSERT_TRUE(bed->wait_up_exit(std::chrono::seconds(20)));
  expect_restored();
}

// Another user of the host made the old per-user folder name in the shared temporary folder
// first: the user's `ssh-check`, `up`, `status` and `down` work all the same, with a runtime
// folder and without one.
TEST_F(Isolate, AFolderAnotherUserMadeAtTheOldNameStopsNothing) {
  for (bool runtime_dir : {true, false}) {
    SCOPED_TRACE(runtime_dir ? "with XDG_RUNTIME_DIR" : "without XDG_RUNTIME_DIR");
    start({.extra_profile = "", .runtime_dir = runtime_dir});
    const std::string squatted = fmt::format("{}/velmora-{}", bed->tmp_dir(), bed->uid());
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);

    // Its probe's target is on the public Internet, which the server cannot reach here: it
    // gets as far as the probe through the helper's SOCKS5 listener.
    proc::Output check = bed->velmora({"ssh-check", "--profile-file", bed->profile_path()});
    EXPECT_THAT(check.out, HasSubstr("SOCKS5 127.0.0.1:")) << check.err;
    EXPECT_THAT(check.err, HasSubstr("CONNECT 1.1.1.1:80 failed with REP="));
    up_or_fail();
    proc::Output status = bed->velmora({"status", "--profile-file", bed->profile_path()});
    EXPECT_THAT(status.out, HasSubstr("running=true")) << status.err;
    proc::Output down = bed->velmora({"down", "--profile-file", bed->profile_path()});
    EXPECT_EQ(down.status.code, 0) << down.err;
    EXPECT_TRUE(bed->wait_up_exit(std::chrono::seconds(20)));
    EXPECT_TRUE(fs::is_empty(squatted)) << "the run used the other user's folder";
    bed->stop();
    bed.reset();
  }
}

TEST_F(Isolate, TemporaryTunnelEndsWithTheApplicationAndLeavesNothing) {
  start();
  proc::Output o = bed->velmora({"run", "--profile-file", bed->profile_path(), "sh", "-c",
                                 fmt::format("curl -sS --max-time 20 {} | sha256sum; exit 5", url())});
  EXPECT_EQ(o.status.code, 5) << o.err;
  EXPECT_THAT(o.out, HasSubstr(bed->tunnel().payload_sha256()));
  EXPECT_THAT(o.err, HasSubstr("velmora: starting temporary tunnel"));
  EXPECT_THAT(o.err, HasSubstr("in temporary tunnel"));
  expect_restored();
}

TEST_F(Isolate, BlockedOrOffIpv6HasNoRouteIntoTheTunnel) {
  for (const char* mode : {"block", "off"}) {
    start({.extra_profile = fmt::format("ipv6 = \"{}\"\n", mode)});
    proc::Output o = bed->velmora({"run", "--profile-file", bed->profile_path(), "ip", "-6", "route"});
    ASSERT_TRUE(o.status.success()) << o.err;
    EXPECT_THAT(o.out, Not(HasSubstr("default dev velmora0"))) << mode;
    if (std::string(mode) == "block")
      EXPECT_THAT(o.out, HasSubstr("unreachable default"));
    else
      EXPECT_THAT(o.out, Not(HasSubstr("default"))) << o.out;
    expect_restored();
    bed->stop();
  }
}

TEST_F(Isolate, CtrlCEndsTheApplicationAndItsTemporaryTunnel) {
  start();
  const std::string log = bed->file("run.log");
  proc::Child run = bed->start({"run", "--profile-file", bed->profile_path(), "sleep", "60"}, log);
  ASSERT_TRUE(velmora::testing::eventually(
      [&] { return file_text(log).find("in temporary tunnel") != std::string::npos; }, std::chrono::seconds(30)))
      << file_text(log);
  ::kill(-run.pid(), SIGINT);  // the terminal's foreground group: run alone, not its tunnel
  auto st = run.wait_blocking();
  EXPECT_EQ(st.code, 1) << st.text() << file_text(log);
  expect_restored();
}

}  // namespace

namespace {

using velmora::testing::eventually;

TEST_F(Isolate, PersistUsesTheSharedTunnelAndAppsShowsTheNamespace) {
  start();
  const std::string log1 = bed->file("run1.log"), log2 = bed->file("run2.log");
  auto first = bed->run_logged({"run", "--persist", "--profile-file", bed->profile_path(), "true"}, log1);
  ASSERT_TRUE(first && first->success()) << file_text(log1);
  EXPECT_THAT(file_text(log1), HasSubstr("velmora: no tunnel is running; starting it first"));
  // Read as text: as root, load_state_file refuses a file that another user owns.
  auto shared = std::optional<State>(parse_state(file_text(bed->state_root() + "/state.json")));
  ASSERT_TRUE(shared);
  EXPECT_FALSE(bed->user_processes(" up ").empty()) << "the shared tunnel keeps running";

  // The second run finds it; an application of it shows in `apps`.
  proc::Child sleeper = bed->start({"run", "--persist", "--profile-file", bed->profile_path(), "sleep", "30"}, log2);
  ASSERT_TRUE(eventually([&] { return !bed->user_processes("sleep 30").empty() &&
                                      bed->user_processes("sleep 30").size() >= 2; },
                         std::chrono::seconds(20)))
      << file_text(log2);
  EXPECT_THAT(file_text(log2), Not(HasSubstr("starting")));
  proc::Output apps = bed->velmora({"apps", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(apps.status.success()) << apps.err;
  EXPECT_THAT(apps.out, HasSubstr(fmt::format("running daemon (pid {})", shared->pid)));
  EXPECT_THAT(apps.out, HasSubstr("filter: allow (rootless network namespace)"));
  EXPECT_THAT(apps.out, HasSubstr(fmt::format("isolate: holder={} broker={}/isolate.sock",
                                              shared->isolate->holder_pid, bed->state_root())));
  EXPECT_THAT(apps.out, ::testing::ContainsRegex(fmt::format("sleep +[0-9]+ +{}  vpn", bed->uid())));
  EXPECT_THAT(apps.out, HasSubstr("showing applications inside the tunnel namespace"));
  // Ctrl-C reaches run's whole process group: the application ends, the shared tunnel (in a
  // session of its own) stays.
  ::kill(-sleeper.pid(), SIGINT);
  auto ended = sleeper.wait_blocking();
  EXPECT_EQ(ended.code, 1) << ended.text() << file_text(log2);
  EXPECT_TRUE(eventually([&] { return bed->user_processes("sleep 30").empty(); }, std::chrono::seconds(5)));
  auto still = std::optional<State>(parse_state(file_text(bed->state_root() + "/state.json")));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->pid, shared->pid);
  EXPECT_EQ(::kill(static_cast<pid_t>(shared->pid), 0), 0) << "the shared tunnel is gone";

  proc::Output down = bed->velmora({"down", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  expect_restored();
}

TEST_F(Isolate, AHolderThatDiesEndsTheTunnel) {
  start();
  up_or_fail();
  auto holders = bed->user_processes("isolate-holder");
  ASSERT_EQ(holders.size(), 1u);
  ::kill(holders[0], SIGKILL);
  auto st = bed->wait_up_exit(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->log_text(), HasSubstr("tunnel lost: isolate holder exited: signal: 9 (SIGKILL)"));
  expect_restored();
}

TEST_F(Isolate, AHolderWhoseTunnelIsGoneCleansUpAfterItself) {
  start();
  up_or_fail();
  auto holders = bed->user_processes("isolate-holder");
  ASSERT_EQ(holders.size(), 1u);
  ::kill(bed->up_pid(), SIGKILL);  // the control channel closes with it
  EXPECT_TRUE(eventually([&] { return bed->user_processes("isolate-holder").empty(); }, std::chrono::seconds(5)));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bed->state_root()))
    if (e.path().filename().string().rfind("isolate", 0) == 0) left.push_back(e.path().filename());
  EXPECT_THAT(left, IsEmpty());
  // The killed run's ssh children die with it too.
  EXPECT_TRUE(eventually([&] { return bed->tunnel().live_ssh_processes().empty(); }, std::chrono::seconds(5)));
  // Only the killed run's state file is left, for `down` to clear.
  proc::Output down = bed->velmora({"down", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  expect_restored();
}

TEST_F(Isolate, DownAllStopsTemporaryTunnels) {
  start();
  const std::string log = bed->file("run.log");
  proc::Child run = bed->start({"run", "--profile-file", bed->profile_path(), "sleep", "60"}, log);
  ASSERT_TRUE(eventually([&] { return file_text(log).find("in temporary tunnel") != std::string::npos; },
                         std::chrono::seconds(30)))
      << file_text(log);
  proc::Output down = bed->velmora({"down", "--all", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  EXPECT_THAT(down.out, HasSubstr("stopping temporary tunnel"));
  EXPECT_TRUE(eventually([&] { return run.try_wait().has_value(); }, std::chrono::seconds(10)));
  // The application outlives its tunnel (nothing stops it); its run failed.
  for (int pid : bed->user_processes("sleep 60")) ::kill(pid, SIGKILL);
  EXPECT_THAT(file_text(log), HasSubstr("the temporary tunnel broker is not accepting applications"));
  expect_restored();
}

// Answers every connection with the peer's address, from a thread inside a namespace.
class PeerEcho {
 public:
  PeerEcho(const std::string& ns, const char* address, uint16_t port) {
    fd_ = velmora::testing::in_netns(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("bind peer echo");
      return fd;
    });
    thread_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c < 0) return;
        char ip[64];
        ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        std::string reply = std::string("HTTP/1.0 200 OK\r\n\r\n") + ip + "\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~PeerEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(Isolate, FlowsAreClassifiedAndNeverReachTheHostsOwnAddresses) {
  start();
  auto& ssh = bed->ssh();
  // Seen from the server: a direct flow comes from the client, a tunnelled one from the server.
  PeerEcho server_side(ssh.server_ns(), velmora::testing::SshTestBed::server_ip, 9090);
  // The client namespace's own loopback and a link-local address: no flow may reach them.
  velmora::testing::run_ok({"ip", "netns", "exec", ssh.client_ns(), "ip", "addr", "add", "169.254.77.1/32", "dev", "lo"});
  PeerEcho loopback(ssh.client_ns(), "127.0.0.1", 9091);
  PeerEcho link_local(ssh.client_ns(), "169.254.77.1", 9092);
  before = bed->snapshot();

  auto run_curl = [&](std::vector<std::string> options, const std::string& target) {
    std::vector<std::string> args{"run", "--profile-file", bed->profile_path()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"curl", "-sS", "--max-time", "5", target});
    return bed->velmora(args);
  };
  const std::string server = fmt::format("http://{}:9090/", velmora::testing::SshTestBed::server_ip);
  EXPECT_EQ(run_curl({}, server).out, std::string(velmora::testing::SshTestBed::server_ip) + "\n");
  EXPECT_EQ(run_curl({"--exclude-routes", "10.231.0.1/32"}, server).out,
            std::string(velmora::testing::SshTestBed::client_ip) + "\n");
  EXPECT_FALSE(run_curl({}, "http://127.0.0.1:9091/").status.success());
  proc::Output ll = run_curl({"--exclude-routes", "169.254.0.0/16"}, "http://169.254.77.1:9092/");
  EXPECT_FALSE(ll.status.success()) << ll.out;
  EXPECT_THAT(ll.out, Not(HasSubstr("10.231")));
  expect_restored();
}

// The TUN device's own subnet (10.7.0.0/24 by default) is no destination of an isolate flow:
// not through the tunnel to a server that has such an address, nor directly to the host's own.
TEST_F(Isolate, FlowsNeverReachTheTunnelsOwnSubnet) {
  start();
  auto& ssh = bed->ssh();
  for (const auto& ns : {ssh.server_ns(), ssh.client_ns()})
    velmora::testing::run_ok({"ip", "netns", "exec", ns, "ip", "addr", "add", "10.7.0.9/32", "dev", "lo"});
  PeerEcho server_side(ssh.server_ns(), "10.7.0.9", 9093);
  PeerEcho host_side(ssh.client_ns(), "10.7.0.9", 9094);
  before = bed->snapshot();
  struct Case {
    std::vector<std::string> options;
    const char* target;
  } cases[] = {
      {{}, "http://10.7.0.9:9093/"},
      {{"--exclude-routes", "10.7.0.0/24"}, "http://10.7.0.9:9094/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> args{"run", "--profile-file", bed->profile_path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"curl", "-sS", "--max-time", "5", c.target});
    proc::Output o = bed->velmora(args);
    EXPECT_FALSE(o.status.success()) << o.err;
    EXPECT_EQ(o.out, "") << "the flow reached the listener";
  }
  expect_restored();
}

TEST_F(Isolate, DnsThroughTheTunnelWithoutUdpIsRefusedBeforeAnyHolder) {
  start({.extra_profile = "udp = false\ndns_mode = \"off\"\n"});
  EXPECT_FALSE(bed->up());
  auto st = bed->wait_up_exit(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  const std::string log = bed->log_text();
  EXPECT_THAT(log, HasSubstr("mode=isolate resolves DNS through the VPN, but udp=false; set udp=true or "
                             "configure a directly reachable dns_server in exclude_routes"));
  EXPECT_THAT(log, Not(HasSubstr("isolate holder")));
  expect_restored();
}

}  // namespace

namespace {

// A stand-in for the namespace holder of a temporary run that crashed: a process of the user
// that holds the holder's lock (its pid written into it) until a signal ends it.
class SeededHolder {
 public:
  SeededHolder(const std::string& lock_path, uint32_t uid, uint32_t gid) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Raw system calls only: the test process has threads.
      ::close(ready[0]);
      if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
        ::_exit(3);
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) ::_exit(4);
      char text[16];
      int n = 0;
      for (pid_t p = static_cast<pid_t>(::syscall(SYS_getpid)); p > 0; p /= 10) text[n++] = static_cast<char>('0' + p % 10);
      for (int i = 0; i < n / 2; ++i) std::swap(text[i], text[n - 1 - i]);
      if (::write(fd, text, static_cast<size_t>(n)) != n) ::_exit(5);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~SeededHolder() {
    if (!reaped_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  // The signal that ended it, 0 while it runs.
  int ended_by() {
    if (reaped_) return signal_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return 0;
    reaped_ = true;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return signal_;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false, reaped_ = false;
  int signal_ = 0;
};

// A second temporary run clears what crashed temporary runs left (their state file, broker
// socket and holder, which gets SIGTERM) and leaves every live temporary tunnel alone: its
// state stays and its holder is never signalled, so its application keeps running.
TEST_F(Isolate, ASecondTemporaryRunSweepsDeadTunnelsAndSparesLiveOnes) {
  start();
  const std::string log = bed->file("live.log");
  proc::Child live = bed->start({"run", "--profile-file", bed->profile_path(), "sleep", "60"}, log);
  ASSERT_TRUE(eventually([&] { return file_text(log).find("in temporary tunnel") != std::string::npos; },
                         std::chrono::seconds(30)))
      << file_text(log);
  const fs::path instances = fs::path(bed->state_root()) / "instances";
  std::vector<fs::path> live_files;
  for (const auto& e : fs::directory_iterator(instances))
    if (e.path().extension() == ".json") live_files.push_back(e.path());
  ASSERT_EQ(live_files.size(), 1u);
  const fs::path live_state = live_files.front();
  const std::string live_holder_lock = holder_lock_path_of_state_file(live_state.string());
  const auto live_holder = lock_holder(live_holder_lock);
  ASSERT_TRUE(live_holder && *live_holder != 0);

  // The crashed run: its record (a copy of the live one's), a broker socket file, no run lock
  // held, and a holder still holding its lock.
  const fs::path dead_state = instances / "4000001.json";
  const fs::path dead_broker = fs::path(bed->state_root()) / "isolate-4000001.sock";
  struct stat owner {};
  ASSERT_EQ(::stat(live_state.c_str(), &owner), 0);
  for (const auto& [path, text] : {std::pair{dead_state, file_text(live_state)}, std::pair{dead_broker, std::string()}}) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chown(path.c_str(), owner.st_uid, owner.st_gid), 0);
  }
  SeededHolder dead_holder(holder_lock_path_of_state_file(dead_state.string()), owner.st_uid, owner.st_gid);
  ASSERT_TRUE(dead_holder.ok());

  proc::Output second = bed->velmora({"run", "--profile-file", bed->profile_path(), "true"});
  EXPECT_TRUE(second.status.success()) << second.err;

  EXPECT_TRUE(eventually([&] { return dead_holder.ended_by() != 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(dead_holder.ended_by(), SIGTERM);
  EXPECT_FALSE(fs::exists(dead_state));
  EXPECT_FALSE(fs::exists(dead_broker));
  EXPECT_TRUE(fs::exists(live_state)) << "a live tunnel's state was swept";
  EXPECT_EQ(lock_holder(live_holder_lock), live_holder) << "a live tunnel's holder was stopped";
  EXPECT_FALSE(live.try_wait().has_value()) << file_text(log);
  EXPECT_THAT(file_text(log), Not(HasSubstr("not accepting applications")));

  ::kill(-live.pid(), SIGINT);
  auto st = live.wait_blocking();
  EXPECT_EQ(st.code, 1) << st.text() << file_text(log);
  // The seeded holder's lock file is the one thing a real holder would have removed itself.
  fs::remove(holder_lock_path_of_state_file(dead_state.string()));
  expect_restored();
}

}  // namespace
