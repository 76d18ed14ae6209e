#include "tunnel/support/tunnel_bed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "common_support/file_text.hpp"
#include "common_support/toml_text.hpp"

namespace fs = std::filesystem;

namespace velmora::testing {

namespace {

std::string trim_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(0, s.find('\n'));
}

// The bound holds for each blocking call, not for a whole exchange; 0 would mean no bound. On
// Linux the send timeout limits connect() too.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

ManyEcho::ManyEcho(const std::string& ns) {
  listener_ = in_netns(ns, [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa{};
    socklen_t len = socket_address(kTargetIp, kManyEchoPort, sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4096) != 0)
      throw std::runtime_error("many-echo listen");
    return fd;
  });
  thread_ = std::thread([this] { serve(); });
}

ManyEcho::~ManyEcho() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void ManyEcho::serve() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener_}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
  std::vector<int> open;
  epoll_event events[256];
  char buf[4096];
  while (!stop_) {
    int n = ::epoll_wait(ep, events, 256, 50);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener_) {
        int c;
        while ((c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
          ++accepted_;
          open.push_back(c);
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        (void)!::write(fd, buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }
  for (int fd : open) ::close(fd);
  ::close(ep);
}

UdpEcho::UdpEcho(const std::string& ns, const std::string& address, uint16_t port,
                 size_t reply_size) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  fd_ = in_netns(ns, [&] {
    sockaddr_storage sa{};
    socklen_t len = socket_address(address, port, sa);
    int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("bind {}:{}", address, port));
    }
    return fd;
  });
  thread_ = std::thread([this, reply_size] {
    std::vector<char> buf(65536);
    const std::vector<char> reply(reply_size, 'r');
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0 && !reply.empty())
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      else if (n >= 0)
        ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// The byte in the pipe wakes the thread from a poll that has no timeout. The descriptors are
// closed only after the join, because the thread uses them until it returns.
UdpEcho::~UdpEcho() {
  (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

TunnelBed::TunnelBed() : TunnelBed(Options{}) {}
// ssh_ reads options_ after the move has filled it, so options_ must stay declared before ssh_ in
// the class.
TunnelBed::TunnelBed(Options options)
    : options_(std::move(options)), ssh_(SshTestBed::Options{.router = options_.router}) {}
TunnelBed::~TunnelBed() { stop(); }

void TunnelBed::start() {
  if (options_.built_in) {
    // Before sshd starts: its sessions see this file as the server's /etc/resolv.conf.
    server_resolv_dir_ = "/etc/netns/" + ssh_.server_ns();
    fs::create_directories(server_resolv_dir_);
    std::ofstream(server_resolv_dir_ + "/resolv.conf") << "nameserver " << kTargetIp << "\n";
  }
  ssh_.start();
  const std::string dir = ssh_.dir();

  // The payload: reproducible, incompressible enough.
  std::mt19937_64 rng(42);
  payload_.resize(options_.payload_bytes);
  for (auto& c : payload_) c = static_cast<char>(rng());
  payload_sha256_ = sha256_hex(payload_);
  web_ = std::make_unique<TcpResponder>(
      ssh_.target_ns(), kTargetIp, kWebPort,
      fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", payload_.size()) + payload_);
  echo_ = std::make_unique<UdpEcho>(ssh_.target_ns(), kTargetIp, kEchoPort);
  sink_ = std::make_unique<TcpResponder>(ssh_.target_ns(), kTargetIp, kSinkPort, [](int c) {
    set_timeout(c, 20);
    std::string got;
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = ::read(c, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
    return n < 0 ? std::string("read failed") : sha256_hex(got);
  });
  web6_ = std::make_unique<TcpResponder>(
      ssh_.target_ns(), kTargetIp6, kWebPort,
      fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", payload_.size()) + payload_);
  echo6_ = std::make_unique<UdpEcho>(ssh_.target_ns(), kTargetIp6, kEchoPort);
  run_ok({"ip", "netns", "exec", ssh_.target_ns(), "sysctl", "-qw",
          fmt::format("net.ipv4.ip_default_ttl={}", kTargetTtl)});
  run_ok({"ip", "netns", "exec", ssh_.target_ns(), "sysctl", "-qw",
          fmt::format("net.ipv6.conf.all.hop_limit={}", kTargetTtl)});
  // The swallowing gateway: a neighbour entry for an address no host on the link answers to.
  const std::string link = ssh_.server_target_link();
  run_ok({"ip", "-n", ssh_.server_ns(), "neigh", "replace", "10.231.1.9", "lladdr",
          "02:00:00:00:31:09", "dev", link, "nud", "permanent"});
  run_ok({"ip", "-n", ssh_.server_ns(), "route", "add", "10.231.9.0/24", "via", "10.231.1.9"});
  dnsmasq_.emplace(proc::Child::spawn(
      io_.get_executor(),
      proc::Command{.program = "ip",
                    .args = {"netns", "exec", ssh_.target_ns(), "dnsmasq", "--keep-in-foreground",
                             "--no-resolv", "--no-hosts", "--bind-interfaces",
                             std::string("--listen-address=") + kTargetIp,
                             fmt::format("--address=/{}/{}", kDnsName, kDnsAnswer), "--pid-file=",
                             "--user=root"},
                    .err = proc::Stdio::null}));

  // The client namespace's own resolver file, so that nothing touches the host's.
  resolv_dir_ = "/etc/netns/" + ssh_.client_ns();
  fs::create_directories(resolv_dir_);
  std::ofstream(resolv_dir_ + "/resolv.conf") << "nameserver 10.231.0.1\n";
  if (!options_.server_ipv6_in_hosts.empty()) {
    std::ofstream(resolv_dir_ + "/hosts") << "127.0.0.1 localhost\n"
                                          << SshTestBed::server_ip << " srv.velmora.test\n"
                                          << options_.server_ipv6_in_hosts << " srv.velmora.test\n";
  }

  state_dir_ = dir + "/state";
  log_ = dir + "/up.log";
  profile_ = dir + "/tunnel.toml";
  Config c = options_.password_login ? ssh_.password_config() : ssh_.key_config();
  if (!options_.server_ipv6_in_hosts.empty()) {
    c.ssh_destination = c.ssh_destination.substr(0, c.ssh_destination.find('@')) + "@srv.velmora.test";
    c.ssh_args.insert(c.ssh_args.end(), {"-o", fmt::format("HostKeyAlias={}", SshTestBed::server_ip)});
  }
  std::string args;
  for (const auto& a : c.ssh_args) args += (args.empty() ? "" : ", ") + toml_text(a);
  if (options_.built_in) {
    state_dir_ = "/run/velmora";
    std::ofstream(profile_) << fmt::format(
        "host = {}\nidentity_file = {}\nssh_args = [{}]\nmode = \"global\"\n",
        toml_text(c.ssh_destination), toml_text(*c.identity_file), args);
    return;
  }
  std::ofstream(profile_) << fmt::format(
      "host = {}\n"
      "identity_file = {}\n"
      "ssh_args = [{}]\n"
      "mode = \"{}\"\n"
      "tun_name = \"velmora0\"\n"
      "tun_addr = \"10.231.7.1/24\"\n"
      "tun_addr6 = \"fd31:7::1/64\"\n"
      "mtu = {}\n"
      "dns_mode = \"override\"\n"
      "dns_server = {}\n"
      "udp = true\n"
      "state_dir = {}\n"
      "log = \"debug\"\n{}",
      toml_text(c.ssh_destination), toml_text(*c.identity_file), args, options_.mode, options_.mtu,
      toml_text(kTargetIp),
      toml_text(state_dir_), options_.extra_profile);
}

void TunnelBed::stop() noexcept {
  if (up_) {
    up_->kill(SIGKILL);
    up_.reset();
  }
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
  for (int pid : live_ssh_processes()) ::kill(pid, SIGKILL);
  dnsmasq_.reset();
  echo_.reset();
  web_.reset();
  sink_.reset();
  echo6_.reset();
  web6_.reset();
  std::error_code ignored;
  if (!resolv_dir_.empty()) fs::remove_all(resolv_dir_, ignored);
  ssh_.stop();
  if (!server_resolv_dir_.empty()) fs::remove_all(server_resolv_dir_, ignored);
}

std::string TunnelBed::log_text() const { return file_text(log_); }
std::string TunnelBed::sshd_log_text() const { return file_text(ssh_.sshd_log()); }

std::string TunnelBed::not_up_report() const {
  std::string text = log_text() + "sshd log:\n" + sshd_log_text() + ssh_.sshd_state_text();
  for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "-o", "link", "show"},
                                        {"ip", "route", "show", "table", "all"}})
    text += "client: " + fmt::format("{}", fmt::join(argv, " ")) + ":\n" + ssh_.client_exec(argv).out;
  // A TUN descriptor names its device in fdinfo ("iff:").
  std::error_code ec;
  for (const auto& proc_entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc_entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc_entry.path() / "fdinfo", fd_ec)) {
      const std::string info = file_text(fd.path());
      const auto iff = info.find("iff:");
      if (iff == std::string::npos) continue;
      text += fmt::format("pid {} ({}) holds TUN {}\n", pid, trim_newline(file_text("/proc/" + pid + "/comm")),
                          trim_newline(info.substr(iff)));
    }
  }
  return text;
}

bool wait_until_up(proc::Child& up, const std::string& log, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_text(log).find("tunnel is up") != std::string::npos) return true;
    if (up.try_wait()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PrintTo(const HostSnapshot& s, std::ostream* os) {
  *os << "\nroutes4:\n" << s.routes4 << "routes6:\n" << s.routes6 << "rules4:\n" << s.rules4
      << "rules6:\n" << s.rules6 << "addresses:\n" << s.addresses << "links:\n" << s.links
      << "resolv.conf:\n" << s.resolv_conf << "state files:\n" << s.state_files;
}

HostSnapshot TunnelBed::snapshot() const {
  auto out = [&](std::vector<std::string> argv) {
    return const_cast<SshTestBed&>(ssh_).client_exec(std::move(argv)).out;
  };
  // Duplicate address detection changes addresses and routes for a second or two.
  for (int i = 0; i < 100 && !out({"ip", "-6", "addr", "show", "tentative"}).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HostSnapshot s;
  s.routes4 = out({"ip", "-4", "route", "show", "table", "all"});
  s.routes6 = out({"ip", "-6", "route", "show", "table", "all"});
  s.rules4 = out({"ip", "-4", "rule", "show"});
  s.rules6 = out({"ip", "-6", "rule", "show"});
  s.addresses = out({"ip", "-o", "addr", "show"});
  s.links = out({"ip", "-o", "link", "show"});
  s.resolv_conf = file_text(resolv_dir_ + "/resolv.conf");
  std::error_code ec;
  if (fs::exists(state_dir_, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(state_dir_, ec)) {
      // The resolver backup stays by design (it is the copy of the original); all else must go.
      if (e.is_regular_file() && e.path().filename() != "resolv.conf.bak")
        s.state_files += e.path().string() + "\n";
    }
  }
  return s;
}

bool TunnelBed::up(std::chrono::seconds limit) {
  std::ofstream(log_, std::ios::trunc).close();
  int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::vector<std::string> enter = {"netns", "exec", ssh_.client_ns()};
  if (options_.keep_mounts) enter = {"--net=/run/netns/" + ssh_.client_ns(), "--"};
  std::vector<std::string> args = enter;
  for (const char* a : {VELMORA_BIN, "up", "--profile-file"}) args.emplace_back(a);
  args.push_back(profile_);
  proc::Command cmd{.program = options_.keep_mounts ? "nsenter" : "ip",
                    .args = args,
                    .in = proc::Stdio::null,
                    .out = proc::Stdio::null,
                    .err = proc::Stdio::inherit,
                    .env_set = {{"NO_COLOR", "1"}},
                    .fds = {{fd, 2}},
                    .new_process_group = true};
  if (options_.nofile_soft) {
    cmd.args.insert(cmd.args.begin(), {fmt::format("--nofile={}:", options_.nofile_soft), "--",
                                       cmd.program});
    cmd.program = "prlimit";
  }
  up_.emplace(proc::Child::spawn(io_.get_executor(), cmd));
  ::close(fd);
  return wait_until_up(*up_, log_, limit);
}

bool TunnelBed::up_on_terminal(std::chrono::seconds limit) {
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0)
    throw std::runtime_error("pseudo-terminal");
  // Non-blocking, so that terminal_text() can read whatever is there and return.
  int flags = ::fcntl(terminal_, F_GETFL);
  ::fcntl(terminal_, F_SETFL, flags | O_NONBLOCK);
  terminal_text_.clear();
  // The terminal's other side can be opened only after grantpt and unlockpt. O_NOCTTY keeps it
  // from becoming the test process's own controlling terminal.
  const int side = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (side < 0) throw std::runtime_error("open the terminal's side");

  std::ofstream(log_, std::ios::trunc).close();
  int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // ssh asks for a password on the controlling terminal, not on standard output, so the prompt
  // arrives on the pseudo-terminal although output is discarded.
  proc::Command cmd{.program = "ip",
                    .args = {"netns", "exec", ssh_.client_ns(), VELMORA_BIN, "up",
                             "--profile-file", profile_},
                    .out = proc::Stdio::null,
                    .err = proc::Stdio::inherit,
                    .env_set = {{"NO_COLOR", "1"}},
                    .fds = {{side, 0}, {fd, 2}},
                    .new_session = true,
                    .controlling_terminal = true};
  up_.emplace(proc::Child::spawn(io_.get_executor(), cmd));
  ::close(fd);
  ::close(side);
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_text().find("tunnel is up") != std::string::npos) return true;
    if (up_->try_wait()) return false;
    // terminal_text() returns all text since the start, so the prompt is found again at every
    // poll; the flag keeps the password from being typed twice.
    if (!answered && terminal_text().find("password:") != std::string::npos) {
      type(ssh_.password() + "\n");
      answered = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void TunnelBed::type(std::string_view keys) {
  if (terminal_ >= 0) (void)!::write(terminal_, keys.data(), keys.size());
}

// Drains what is waiting until a read gives nothing or fails, adds it to the earlier text and
// returns the whole.
std::string TunnelBed::terminal_text() {
  char buf[4096];
  ssize_t n;
  while (terminal_ >= 0 && (n = ::read(terminal_, buf, sizeof buf)) > 0)
    terminal_text_.append(buf, static_cast<size_t>(n));
  return terminal_text_;
}

pid_t TunnelBed::terminal_foreground() const {
  return terminal_ >= 0 ? ::tcgetpgrp(terminal_) : -1;
}

// The same profile means the same state folder as the live run. The log comes from this process's
// own standard error, so the first run's log file stays as it was.
proc::ExitStatus TunnelBed::second_up(std::string& log) {
  auto o = ssh_.client_exec({VELMORA_BIN, "up", "--profile-file", profile_}, {{"NO_COLOR", "1"}});
  log = o.err;
  return o.status;
}

// Still answers after the process has ended, since up_ is kept until the next start or stop();
// tests use it to look for that run's control folder.
pid_t TunnelBed::pid() const { return up_ ? up_->pid() : -1; }

void TunnelBed::signal(int sig, bool to_group) {
  if (up_) ::kill(to_group ? -up_->pid() : up_->pid(), sig);
}

// Empty both when the limit passes and when no run was started; the process is not killed.
std::optional<proc::ExitStatus> TunnelBed::wait_exit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (up_ && std::chrono::steady_clock::now() < deadline) {
    if (auto st = up_->try_wait()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::string TunnelBed::download_sha256(bool half_close, const std::string& address) {
  return in_netns(ssh_.client_ns(), [&] { return http_body_sha256(address, kWebPort, 20, half_close); });
}

std::string TunnelBed::upload_sha256() {
  return in_netns(ssh_.client_ns(), [&] {
    sockaddr_storage sa{};
    socklen_t len = socket_address(kTargetIp, kSinkPort, sa);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeout(fd, 20);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      size_t sent = 0;
      ssize_t n;
      while (sent < payload_.size() &&
             (n = ::send(fd, payload_.data() + sent, payload_.size() - sent, MSG_NOSIGNAL)) > 0)
        sent += static_cast<size_t>(n);
      ::shutdown(fd, SHUT_WR);
      char buf[128];
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.empty() ? std::string("no answer") : answer;
  });
}

std::string http_body_sha256(const std::string& address, uint16_t port, int timeout_seconds, bool half_close) {
  sockaddr_storage sa{};
  socklen_t len = socket_address(address, port, sa);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_timeout(fd, timeout_seconds);
  std::string body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    (void)!::write(fd, req, sizeof req - 1);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) body.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = body.find("\r\n\r\n");
  return end == std::string::npos ? std::string("no response") : sha256_hex(std::string_view(body).substr(end + 4));
}

std::string TunnelBed::udp_echo(const std::string& payload, const std::string& address) {
  return in_netns(ssh_.client_ns(), [&] {
    sockaddr_storage sa{};
    socklen_t len = socket_address(address, kEchoPort, sa);
    int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Applies to each of the three tries, so a missing answer takes about 9 s.
    set_timeout(fd, 3);
    std::string got;
    // The first datagram of a flow may meet the gateway still opening its socket: try thrice.
    for (int i = 0; i < 3 && got.empty(); ++i) {
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
      std::vector<char> buf(65536);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) got.assign(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  });
}

TunnelBed::TcpOutcome TunnelBed::tcp_attempt(const std::string& address, uint16_t port,
                                             std::chrono::seconds limit) {
  return in_netns(ssh_.client_ns(), [&] {
    // A connect cut off by the socket's timeout fails with EINPROGRESS, a read with EAGAIN, and
    // the kernel's own giving up is ETIMEDOUT; all three mean the same to a test.
    auto ending = [](int err) -> std::string {
      switch (err) {
        case ECONNREFUSED: return "refused";
        case ECONNRESET: return "reset";
        case EAGAIN:
        case EINPROGRESS:
        case ETIMEDOUT: return "timed out";
        default: return std::strerror(err);
      }
    };
    sockaddr_storage sa{};
    socklen_t len = socket_address(address, port, sa);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeout(fd, static_cast<int>(limit.count()));
    TcpOutcome out;
    auto started = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      out.end = ending(errno);
    } else {
      const char req[] = "GET / HTTP/1.0\r\n\r\n";
      (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          out.data.append(buf.data(), static_cast<size_t>(n));
          continue;
        }
        // A read of 0 is the peer's orderly end. Data that arrived before a reset or timeout stays
        // in the outcome.
        out.end = n == 0 ? "closed" : ending(errno);
        break;
      }
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ::close(fd);
    return out;
  });
}

proc::Output TunnelBed::velmora(std::vector<std::string> args) {
  args.insert(args.begin(), VELMORA_BIN);
  args.insert(args.end(), {"--profile-file", profile_});
  return ssh_.client_exec(std::move(args), {{"NO_COLOR", "1"}});
}

std::vector<int> TunnelBed::live_ssh_processes() const {
  std::vector<int> found;
  const std::string needle =
      (options_.password_login ? ssh_.password_user() : ssh_.key_user()) + "@" +
      (options_.server_ipv6_in_hosts.empty() ? SshTestBed::server_ip : "srv.velmora.test");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (file_text("/proc/" + name + "/comm") != "ssh\n") continue;
    std::string stat = file_text("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::string cmdline = file_text("/proc/" + name + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::optional<int> TunnelBed::master_pid() const {
  for (int pid : live_ssh_processes()) {
    std::string cmdline = file_text(fmt::format("/proc/{}/cmdline", pid));
    if (cmdline.rfind(std::string("ssh\0-M\0", 7), 0) == 0 ||
        cmdline.find(std::string("\0-M\0", 4)) != std::string::npos)
      return pid;
  }
  return std::nullopt;
}

void TunnelBedTest::expect_restored(std::vector<pid_t> runs) {
  expect_host_as_before();
  EXPECT_THAT(bed->live_ssh_processes(), ::testing::IsEmpty()) << "ssh processes left";
  if (runs.empty()) runs.push_back(bed->pid());
  for (pid_t run : runs)
    EXPECT_FALSE(fs::exists(fmt::format("/run/velmora/{}", run))) << "control folder of " << run << " left";
}

}  // namespace velmora::testing
