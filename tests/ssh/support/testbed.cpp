#include "ssh/support/testbed.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common_support/file_text.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exit status is left for the caller to inspect; run_ok() is the variant that checks it. An
// empty argv throws std::out_of_range from at(0).
proc::Output run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env) {
  proc::Command cmd{.program = argv.at(0)};
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env_set = std::move(env);
  return proc::run_output_blocking(cmd);
}

std::string run_ok(std::vector<std::string> argv) {
  // Joined before argv is moved into run(), since the error text below still needs it.
  std::string shown = fmt::format("{}", fmt::join(argv, " "));
  proc::Output o = run(std::move(argv));
  if (!o.status.success()) {
    throw std::runtime_error(fmt::format("{}: {}: {}", shown, o.status.text(), o.err));
  }
  return o.out;
}

// setns() changes the calling thread alone, and nothing here switches back. in_netns() therefore
// calls this on a short-lived thread, which leaves the caller's own namespace as it was.
void enter_netns(const std::string& ns) {
  std::string path = "/run/netns/" + ns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  // CLONE_NEWNET makes the kernel refuse a descriptor that is not a network namespace. The
  // descriptor can be closed straight after, as the thread itself now holds the namespace.
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns " + path);
}

socklen_t socket_address(const std::string& address, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (address.find(':') != std::string::npos) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(out);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1)
      throw std::runtime_error("bad address " + address);
    // The length of the family's own structure, not of sockaddr_storage, for the caller to hand to
    // bind() or connect().
    return sizeof sa;
  }
  auto& sa = reinterpret_cast<sockaddr_in&>(out);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("bad address " + address);
  return sizeof sa;
}

// --- TcpResponder ---

TcpResponder::TcpResponder(const std::string& ns, const std::string& address, uint16_t port,
                           std::string reply)
    : TcpResponder(ns, address, port, [reply = std::move(reply)](int c) {
        // Wait briefly for the request so the reply follows it, as a web server's would.
        pollfd r{c, POLLIN, 0};
        char buf[512];
        if (::poll(&r, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        return reply;
      }) {}

TcpResponder::TcpResponder(const std::string& ns, const std::string& address, uint16_t port,
                           Answer answer) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  fd_ = in_netns(ns, [&] {
    sockaddr_storage sa{};
    socklen_t len = socket_address(address, port, sa);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A deep queue, as web servers have: a burst of connections must not lose SYNs here.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4096) != 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("listen {}:{}", address, port));
    }
    return fd;
  });
  thread_ = std::thread([this, answer = std::move(answer)] {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const std::string reply = answer(c);
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  });
}

TcpResponder::~TcpResponder() {
  (void)!::write(stop_[1], "x", 1);
  // The thread polls fd_ and stop_[0] until it returns, so the descriptors are closed only after
  // the join.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

// --- SshTestBed ---

SshTestBed::SshTestBed() : SshTestBed(Options{}) {}

SshTestBed::SshTestBed(Options options) : options_(options) {
  // Also the start of every link name, which Linux limits to 15 characters. A pid has at most 7
  // digits, so "vmt" + "4194304" + one letter makes 11.
  prefix_ = fmt::format("vmt{}", ::getpid());
  key_user_ = fmt::format("vmk{}", ::getpid());
  password_user_ = fmt::format("vmp{}", ::getpid());
}

// Does nothing more when the bed was never started or is already stopped.
SshTestBed::~SshTestBed() { stop(); }

void SshTestBed::add_user(const std::string& name) {
  // useradd takes a lock on /etc/passwd; test processes running side by side may hold it.
  for (int i = 0;; ++i) {
    // -M keeps useradd from making the home folder; it is created below, inside the bed's own
    // folder, and so goes away with it.
    proc::Output o = run({"useradd", "-M", "-d", home_of(name), "-s", "/bin/sh", name});
    if (o.status.success()) break;
    if (o.status.code == 9) {  // exists: a leftover of a process with our pid
      remove_user(name);
      continue;
    }
    // With 100 ms between attempts this gives up after about 10 seconds.
    if (i > 100) throw std::runtime_error("useradd " + name + ": " + o.err);
    std::this_thread::sleep_for(100ms);
  }
  // Recorded only once the account exists, so stop() removes just the accounts this bed made.
  users_.push_back(name);
  fs::create_directories(home_of(name));
  // "name:" with nothing after the colon also sets the group, to the login group of that user.
  run_ok({"chown", name + ":", home_of(name)});
}

// Tries for about 10 seconds, for the same lock as in add_user(), then returns without reporting
// anything.
void SshTestBed::remove_user(const std::string& name) noexcept {
  for (int i = 0; i < 100; ++i) {
    proc::Output o = run({"userdel", "-f", name});
    if (o.status.success() || o.status.code == 6) return;  // 6: no such user
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

// A pid that has since been given to another process also counts as alive, in which case the
// leftover is kept.
bool pid_alive(const std::string& digits) {
  return !digits.empty() && fs::exists("/proc/" + digits);
}

// Namespaces and accounts of beds whose test process died without stopping them (killed by a
// time limit, say): their names carry that process's id.
void sweep_leftovers() {
  std::istringstream nets(run({"ip", "netns", "list"}).out);
  for (std::string line; std::getline(nets, line);) {
    // `ip netns list` may add an id after the name, as in "vmt1234s (id: 0)"; the cut at the first
    // space leaves "vmt1234s".
    std::string name = line.substr(0, line.find(' '));
    if (name.size() < 5 || !name.starts_with("vmt")) continue;
    // Drops the three-letter prefix and the final role letter: "vmt1234s" has 8 characters, so 4
    // are taken from position 3, giving "1234".
    std::string digits = name.substr(3, name.size() - 4);
    if (digits.find_first_not_of("0123456789") != std::string::npos || pid_alive(digits)) continue;
    // Deleting a namespace removes just its name while processes still run in it, so they are
    // killed first.
    std::istringstream pids(run({"ip", "netns", "pids", name}).out);
    for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
    run({"ip", "netns", "del", name});
  }
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    std::string name = line.substr(0, line.find(':'));
    if (name.size() < 4 || !(name.starts_with("vmk") || name.starts_with("vmp"))) continue;
    // Account names have no role letter at the end: "vmk1234" gives "1234".
    std::string digits = name.substr(3);
    if (digits.find_first_not_of("0123456789") != std::string::npos || pid_alive(digits)) continue;
    run({"userdel", "-f", name});
  }
}

}  // namespace

void SshTestBed::start() {
  // Makes a second start() begin from nothing; on a new bed it returns at once.
  stop();
  sweep_leftovers();
  // Set before anything is created, so that stop() also cleans up after a start() that threw
  // halfway.
  started_ = true;
  char tmpl[] = "/tmp/velmora-sshbed-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // mkdtemp() makes the folder 0700, which would keep the two accounts from reaching their homes
  // under it.
  fs::permissions(dir_, fs::perms(0755));
  fs::create_directories(dir_ + "/home");
  fs::permissions(dir_ + "/home", fs::perms(0755));
  fs::create_directories(dir_ + "/auth");

  // Namespaces and links.
  const std::string c = client_ns(), s = server_ns(), t = target_ns(), r = router_ns();
  std::vector<std::string> spaces = {c, s, t};
  if (options_.router) spaces.push_back(r);
  for (const auto& ns : spaces) {
    // May fail, and usually does, as there is nothing to delete. It matters for a namespace left
    // by an earlier process with our pid, which sweep_leftovers() skips because that pid is alive.
    run({"ip", "netns", "del", ns});
    run_ok({"ip", "netns", "add", ns});
  }
  const std::string vc = client_link(), vs = prefix_ + "b", vu = prefix_ + "d", vt = prefix_ + "e";
  const std::string rc = prefix_ + "f", rs = prefix_ + "g";  // the router's two links
  // Each namespace with a device in it that must be brought up further down; the branches below
  // add the client's and the router's.
  std::vector<std::pair<std::string, std::string>> links = {{s, vs}, {s, vu}, {t, vt}};
  if (options_.router) {
    // client --- router --- server
    run_ok({"ip", "link", "add", vc, "netns", c, "type", "veth", "peer", "name", rc, "netns", r});
    run_ok({"ip", "link", "add", rs, "netns", r, "type", "veth", "peer", "name", vs, "netns", s});
    run_ok({"ip", "-n", c, "addr", "add", "10.231.2.2/24", "dev", vc});
    run_ok({"ip", "-n", c, "addr", "add", "fd31:2::2/64", "dev", vc, "nodad"});
    run_ok({"ip", "-n", r, "addr", "add", "10.231.2.1/24", "dev", rc});
    run_ok({"ip", "-n", r, "addr", "add", "fd31:2::1/64", "dev", rc, "nodad"});
    run_ok({"ip", "-n", r, "addr", "add", "10.231.0.254/24", "dev", rs});
    run_ok({"ip", "-n", r, "addr", "add", "fd31::fe/64", "dev", rs, "nodad"});
    // Held on the loopback device, outside the subnets of both links, so the client gets to it
    // through its default route.
    run_ok({"ip", "-n", r, "addr", "add", std::string(router_own_ip) + "/32", "dev", "lo"});
    run_ok({"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    run_ok({"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
    links.insert(links.end(), {{c, vc}, {r, rc}, {r, rs}});
  } else {
    run_ok({"ip", "link", "add", vc, "netns", c, "type", "veth", "peer", "name", vs, "netns", s});
    run_ok({"ip", "-n", c, "addr", "add", "10.231.0.2/24", "dev", vc});
    run_ok({"ip", "-n", c, "addr", "add", "fd31::2/64", "dev", vc, "nodad"});
    links.emplace_back(c, vc);
  }
  run_ok({"ip", "link", "add", vu, "netns", s, "type", "veth", "peer", "name", vt, "netns", t});
  run_ok({"ip", "-n", s, "addr", "add", "10.231.0.1/24", "dev", vs});
  // Without IPv6 on the server, the client and router still keep their own fd31 addresses.
  if (options_.server_ipv6) {
    run_ok({"ip", "-n", s, "addr", "add", "fd31::1/64", "dev", vs, "nodad"});
    run_ok({"ip", "-n", s, "addr", "add", "fd31:1::1/64", "dev", vu, "nodad"});
    run_ok({"ip", "-n", t, "addr", "add", std::string(target_ip6) + "/64", "dev", vt, "nodad"});
  }
  run_ok({"ip", "-n", s, "addr", "add", "10.231.1.1/24", "dev", vu});
  run_ok({"ip", "-n", t, "addr", "add", "10.231.1.2/24", "dev", vt});
  for (const auto& [ns, dev] : links) {
    // No duplicate address detection: the link-local addresses are final at once, so that
    // snapshots of the address list do not change under a test.
    run_ok({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf." + dev + ".accept_dad=0"});
    // Has to follow the accept_dad setting, because bringing the link up is what creates its
    // link-local address.
    run_ok({"ip", "-n", ns, "link", "set", dev, "up"});
  }
  // The loopback device of a new namespace starts out down.
  for (const auto& ns : spaces) run_ok({"ip", "-n", ns, "link", "set", "lo", "up"});
  run_ok({"ip", "netns", "exec", s, "sysctl", "-qw", "net.ipv4.ip_forward=0"});
  // Routes come after the links are up, since the kernel rejects a gateway it has no live link to.
  run_ok({"ip", "-n", t, "route", "add", "default", "via", "10.231.1.1"});
  if (options_.server_ipv6) run_ok({"ip", "-n", t, "-6", "route", "add", "default", "via", "fd31:1::1"});
  if (options_.router) {
    run_ok({"ip", "-n", c, "route", "add", "default", "via", router_ip});
    run_ok({"ip", "-n", c, "-6", "route", "add", "default", "via", router_ip6});
    run_ok({"ip", "-n", s, "route", "add", "10.231.2.0/24", "via", "10.231.0.254"});
    if (options_.server_ipv6)
      run_ok({"ip", "-n", s, "-6", "route", "add", "fd31:2::/64", "via", "fd31::fe"});
  }

  // Keys.
  run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"});
  identity_ = dir_ + "/client_key";
  run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", identity_});
  std::string host_pub, client_pub;
  std::getline(std::ifstream(dir_ + "/host_key.pub"), host_pub);
  std::getline(std::ifstream(identity_ + ".pub"), client_pub);
  known_hosts_ = dir_ + "/known_hosts";
  // One entry per server address with the same key, as ssh looks the key up under the address it
  // was told to connect to.
  std::ofstream(known_hosts_) << "10.231.0.1 " << host_pub << "\nfd31::1 " << host_pub << "\n";

  // Accounts: one by key, one by password.
  add_user(key_user_);
  add_user(password_user_);
  // No password matches "*", yet the account is not locked. useradd leaves a "!" there, which sshd
  // takes as locked when PAM is off, and then it refuses the key as well.
  run_ok({"usermod", "-p", "*", key_user_});
  {
    proc::Command cmd{.program = "chpasswd", .in = proc::Stdio::pipe};
    asio::io_context io;
    proc::Child ch = proc::Child::spawn(io.get_executor(), cmd);
    // chpasswd reads name:password lines from its input, so the password passes through no shell
    // and no argument list.
    std::string line = password_user_ + ":" + password_ + "\n";
    int fd = ch.stdin_pipe()->native_handle();
    (void)!::write(fd, line.data(), line.size());
    // Gives chpasswd its end of input. Waiting before this would block forever, each side waiting
    // for the other.
    ch.take_stdin().reset();
    if (!ch.wait_blocking().success()) throw std::runtime_error("chpasswd failed");
  }
  // The file is named after the account, to match `auth/%u` in the sshd_config below.
  std::ofstream(dir_ + "/auth/" + key_user_) << client_pub << "\n";

  // sshd.
  fs::create_directories("/run/sshd");
  sshd_log_ = dir_ + "/sshd.log";
  // The two Match blocks tie each account to its single login method, whatever the general
  // settings permit. The temporary stream is closed at the end of this statement, so the file is
  // complete before sshd reads it.
  std::ofstream(dir_ + "/sshd_config") << fmt::format(
      "Port 22\n"
      "ListenAddress 10.231.0.1\n{}"
      "HostKey {}/host_key\n"
      "PidFile none\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "AuthorizedKeysFile {}/auth/%u\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PermitRootLogin no\n"
      "AllowUsers {} {}\n"
      "LogLevel VERBOSE\n"
      "Match User {}\n"
      "  AuthenticationMethods publickey\n"
      "Match User {}\n"
      "  AuthenticationMethods password\n",
      options_.server_ipv6 ? "ListenAddress [fd31::1]\n" : "", dir_, dir_, key_user_,
      password_user_, key_user_, password_user_);
  // -D keeps sshd in the foreground, and `ip netns exec` replaces itself with the command, so the
  // child held in sshd_ is the sshd listener itself.
  proc::Command sshd{.program = "ip",
                     .args = {"netns", "exec", s, "/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config",
                              "-E", sshd_log_}};
  sshd_ = proc::Child::spawn(io_.get_executor(), sshd);
  // Rereads the whole log every 50 ms, for about 10 seconds at most. A log that does not exist yet
  // reads as empty text.
  for (int i = 0;; ++i) {
    std::stringstream log;
    log << std::ifstream(sshd_log_).rdbuf();
    if (log.str().find("Server listening on 10.231.0.1") != std::string::npos) break;
    // Ends the wait early when sshd quits, for instance over a bad config, and puts its log in the
    // error.
    if (auto st = sshd_->try_wait()) {
      throw std::runtime_error("sshd exited: " + st->text() + ": " + log.str());
    }
    if (i > 200) throw std::runtime_error("sshd did not start: " + log.str());
    std::this_thread::sleep_for(50ms);
  }
}

void SshTestBed::stop() noexcept {
  if (!started_) return;
  // Cleared first, so a repeated call, such as the destructor's after an explicit stop(), returns
  // at once.
  started_ = false;
  try {
    if (sshd_) {
      sshd_->kill(SIGKILL);
      sshd_->wait_blocking();
      sshd_.reset();
    }
    // The router's namespace is tried even on a bed without one; `ip` then fails and prints no
    // pids. Killing by namespace also catches sshd's session processes, which outlive their
    // listener.
    for (const auto& ns : {client_ns(), server_ns(), target_ns(), router_ns()}) {
      proc::Output pids = run({"ip", "netns", "pids", ns});
      std::istringstream in(pids.out);
      for (int pid; in >> pid;) ::kill(pid, SIGKILL);
      run({"ip", "netns", "del", ns});
    }
    // Comes after the kills, so no process of these accounts is left in the namespaces.
    for (const auto& u : users_) remove_user(u);
    users_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code form does not throw over a file that cannot be removed.
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  } catch (...) {
  }
}

std::string SshTestBed::sshd_state_text() const {
  if (!sshd_) return "sshd: not started\n";
  const int pid = sshd_->pid();
  const std::string status = file_text(fmt::format("/proc/{}/status", pid));
  const auto state_at = status.find("State:");
  std::string text = fmt::format(
      "sshd listener {}: {}\n", pid,
      state_at == std::string::npos ? "gone"
                                    : status.substr(state_at, status.find('\n', state_at) - state_at));
  const std::string root = fmt::format("/proc/{}/root", pid);
  std::error_code ec;
  text += fmt::format("/run/sshd: {}\n", fs::is_directory(root + "/run/sshd", ec) ? "a folder" : "missing");
  const std::string passwd = file_text(root + "/etc/passwd");
  const bool account = passwd.starts_with("sshd:") || passwd.find("\nsshd:") != std::string::npos;
  text += fmt::format("account sshd: {}\n", account ? "present" : "missing");
  text += fmt::format("host key: {}\n", file_text(root + dir_ + "/host_key").empty() ? "missing" : "present");
  return text;
}

Config SshTestBed::config_for(const std::string& user) const {
  Config c;
  c.ssh_destination = user + "@" + server_ip;
  // An unknown host key makes ssh fail instead of asking, and no agent or default key is offered,
  // so the result does not depend on the machine's own ssh setup.
  c.ssh_args = {"-F", "/dev/null",
                "-o", "UserKnownHostsFile=" + known_hosts_,
                "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes",
                "-o", "IdentityAgent=none",
                "-o", "IdentitiesOnly=yes",
                "-o", "ConnectTimeout=10",
                "-o", "LogLevel=ERROR"};
  // Given for the password account too, where sshd does not accept it because of that account's
  // Match block.
  c.identity_file = identity_;
  c.udp = false;
  return c;
}

proc::Output SshTestBed::client_exec(std::vector<std::string> argv,
                                     std::vector<std::pair<std::string, std::string>> env) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", client_ns()});
  return run(std::move(argv), std::move(env));
}

proc::Output SshTestBed::server_exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", server_ns()});
  return run(std::move(argv));
}

// Needs a started bed: dir_ is empty before start() and after stop().
std::string SshTestBed::write_script(const std::string& name, const std::string& text) const {
  std::string path = dir_ + "/" + name;
  // The temporary stream closes here, which matters because Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
  return path;
}

namespace {

// State letter and parent pid from /proc/PID/stat.
std::pair<char, int> stat_of(int pid) {
  std::string st = file_text(fmt::format("/proc/{}/stat", pid));
  size_t close = st.rfind(')');
  if (close == std::string::npos || close + 4 > st.size()) return {'?', 0};
  std::istringstream rest(st.substr(close + 2));
  char state;
  int ppid;
  rest >> state >> ppid;
  return {state, ppid};
}

}  // namespace

std::vector<int> SshTestBed::server_processes(const std::string& text) const {
  std::vector<int> found;
  proc::Output pids = run({"ip", "netns", "pids", server_ns()});
  std::istringstream in(pids.out);
  for (int pid; in >> pid;) {
    std::string cmdline = file_text(fmt::format("/proc/{}/cmdline", pid));
    for (char& ch : cmdline) ch = ch == '\0' ? ' ' : ch;
    if (cmdline.find(text) != std::string::npos && stat_of(pid).first != 'Z') found.push_back(pid);
  }
  return found;
}

std::vector<int> SshTestBed::live_ssh_children() {
  std::vector<int> found;
  const int self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    auto [state, ppid] = stat_of(pid);
    if (ppid != self || state == 'Z') continue;
    if (file_text(fmt::format("/proc/{}/comm", pid)) == "ssh\n") found.push_back(pid);
  }
  return found;
}

}  // namespace velmora::testing
