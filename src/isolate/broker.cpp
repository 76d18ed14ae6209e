#include "isolate/broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fdpass.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "isolate/records.hpp"
#include "proc/child.hpp"

extern char** environ;

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::isolate";
// Limits each blocking read or write during the handshake, so a silent peer cannot hold the other
// side for ever.
constexpr int kTimeoutSeconds = 10;

// A value of 0 means no limit; run_via_broker uses that for reads once the application runs.
void set_timeouts(int fd, int read_seconds, int write_seconds) {
  timeval r{read_seconds, 0}, w{write_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

ucred peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these values, so the peer cannot choose them through what it sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) throw Error::os(errno);
  return cred;
}

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    // A bad sequence is skipped one byte at a time, so each of its bytes can yield its own mark: a
    // three-byte character cut after two bytes gives two U+FFFD, and the text after it is kept.
    size_t len = 1;
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xf0) len = 4;
    else if (c >= 0xe0) len = 3;
    else if (c >= 0xc0) len = 2;
    if (c < 0x80 || (i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len)))) {
      out.append(bytes.substr(i, c < 0x80 ? 1 : len));
      i += c < 0x80 ? 1 : len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return lossy(buf.data());
    // The buffer doubles while the path does not fit, until it exceeds 1 MiB. An empty result
    // makes the broker leave the working directory of the command unset.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// The process's environment; a variable that is not UTF-8 cannot travel in JSON and stays here.
std::vector<std::pair<std::string, std::string>> current_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // The first '=' splits the entry, so "A=b=c" gives the name A and the value "b=c". An entry
    // without '=' is dropped.
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Signals of the terminal, passed on to the application while `run` waits for it.
std::atomic<int> g_signal_pipe{-1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; it
// therefore just queues the number as one byte and leaves the forwarding to the waiting loop.
void forward_handler(int sig) {
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(sig);
    int saved = errno;
    (void)!::write(fd, &b, 1);
    // The interrupted code may be about to read errno, which the write could have changed.
    errno = saved;
  }
}

// Redirects the signals for as long as the object lives. The pipe is global, so two objects must
// not exist at the same time.
class SignalForwarding {
 public:
  SignalForwarding() {
    // Without a pipe no handler is installed and the signals keep their former effect; read_end()
    // then gives -1. Non-blocking mode keeps the handler from hanging on a full pipe and lets
    // take() stop when it is empty.
    if (::pipe2(pipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Published before the handlers are installed, so that the first signal already finds its
    // pipe.
    g_signal_pipe.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = forward_handler;
    // Blocking reads and writes resume after a signal; poll does not, hence the EINTR case in the
    // waiting loop.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    active_ = true;
  }
  ~SignalForwarding() {
    if (active_) {
      // The old handlers return first and the pipe closes last; otherwise a late signal could
      // write to a closed or reused descriptor.
      for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
      g_signal_pipe.store(-1);
    }
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  int read_end() const { return pipe_[0]; }
  // The signals that arrived since the last call.
  std::vector<int> take() {
    std::vector<int> out;
    unsigned char b[16];
    ssize_t n;
    while ((n = ::read(pipe_[0], b, sizeof b)) > 0)
      for (ssize_t i = 0; i < n; ++i) out.push_back(b[i]);
    return out;
  }

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<int, 2> pipe_{-1, -1};
  std::array<struct sigaction, 3> old_{};
  bool active_ = false;
};

// Waits until the connection has a line to read, passing signals on to the application (through
// a pidfd taken while the broker still waits for it, so a reused pid is never signalled).
void wait_readable_forwarding(int conn, uint32_t app_pid, SignalForwarding& signals) {
  // When there is no pid or no pidfd can be opened, signals are still drained from the pipe but go
  // nowhere.
  int pidfd = app_pid != 0 ? static_cast<int>(::syscall(SYS_pidfd_open, app_pid, 0)) : -1;
  bool pending = true;  // signals that came during the start
  for (;;) {
    if (pending) {
      pending = false;
      for (int sig : signals.take())
        if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    }
    pollfd p[2] = {{conn, POLLIN, 0}, {signals.read_end(), POLLIN, 0}};
    // Without a signal pipe only the connection is polled, and p[1].revents keeps its initial 0.
    int n = ::poll(p, signals.read_end() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > 0 && p[1].revents) {
      for (int sig : signals.take())
        if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    }
    // Any event ends the wait, a hangup or error included; the read that follows in run_via_broker
    // then reports what happened.
    if (p[0].revents) break;
  }
  if (pidfd >= 0) ::close(pidfd);
}

void check_server(int fd, const std::string& path, const BrokerServer& expected) {
  ucred cred{};
  try {
    cred = peer_credentials(fd);
  } catch (const Error& e) {
    throw Error(fmt::format("read isolate broker {} credentials", path), e);
  }
  // Both pid and uid must match. The check comes before the request is sent, so another process on
  // this path never receives the caller's environment or descriptors.
  if (static_cast<uint32_t>(cred.pid) != expected.pid || cred.uid != expected.uid) {
    throw Error(fmt::format("isolate broker {} is served by pid {} (uid {}), not by the tunnel's "
                            "holder {}",
                            path, cred.pid, cred.uid, expected.pid));
  }
}

UniqueFd connect_broker(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto fail = [&](int err) {
    throw Error(fmt::format("connect to isolate broker {}", path), Error::os(err));
  };
  if (!fd) fail(errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs a final zero byte: with the 108 bytes that Linux gives sun_path, the longest
  // path is 107. The zeroed struct supplies that byte.
  if (path.size() >= sizeof sa.sun_path) fail(ENAMETOOLONG);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail(errno);
  return fd;
}

// Adds the failed step as an outer message and keeps the cause inside; exceptions other than Error
// pass unchanged.
template <class F>
auto in_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw Error(std::string(context), e);
  }
}

// The connection is given up anyway, so a client that has already left is no error.
void send_refusal(int fd, std::string text) {
  try {
    send_run_reply(fd, RunReply{false, std::move(text), 0});
  } catch (...) {
  }
}

}  // namespace

int run_via_broker(const std::string& socket_path, const std::vector<std::string>& command,
                   const std::optional<BrokerServer>& expected) {
  if (command.empty()) throw Error("empty command");
  UniqueFd conn = connect_broker(socket_path);
  if (expected) check_server(conn.get(), socket_path, *expected);
  set_timeouts(conn.get(), kTimeoutSeconds, kTimeoutSeconds);

  RunRequest request{command, current_dir(), current_env()};
  // A broker that refuses us answers before it reads anything and closes, so our writes may
  // fail; its refusal is then waiting to be read.
  auto sending = [&](std::string_view context, const std::function<void()>& send) {
    try {
      send();
    } catch (const Error& e) {
      std::optional<RunReply> refusal;
      try {
        refusal = recv_run_reply(conn.get());
      } catch (...) {
      }
      if (refusal && !refusal->ok)
        throw Error(fmt::format("isolate broker: {}", reply_error_text(*refusal)));
      throw Error(std::string(context), e);
    }
  };
  sending("send run request", [&] { send_run_request(conn.get(), request); });
  sending("pass stdio to isolate broker", [&] {
    const int stdio[3] = {0, 1, 2};
    send_fds(conn.get(), stdio);
  });
  // Installed before the reply, so that a Ctrl-C during the start is not lost.
  SignalForwarding signals;
  RunReply reply = in_context("read isolate broker reply", [&] { return recv_run_reply(conn.get()); });
  if (!reply.ok)
    throw Error(fmt::format("isolate broker: {}", reply_error_text(reply)));
  set_timeouts(conn.get(), 0, kTimeoutSeconds);  // the application may run for hours
  wait_readable_forwarding(conn.get(), reply.pid, signals);
  RunDone done = in_context("read isolate broker exit status", [&] { return recv_run_done(conn.get()); });
  return done.code;
}

void serve_broker_connection(UniqueFd connection) {
  const int fd = connection.get();
  ucred cred = in_context("read broker peer credentials", [&] { return peer_credentials(fd); });
  // Decided before anything is read, so a foreign user gets a refusal without its request being
  // parsed.
  if (cred.uid != ::geteuid()) {
    send_refusal(fd, fmt::format("uid {} is not allowed", cred.uid));
    return;
  }
  set_timeouts(fd, kTimeoutSeconds, kTimeoutSeconds);
  RunRequest request = in_context("read run request", [&] { return recv_run_request(fd); });
  if (request.command.empty()) throw Error("empty command");
  // One more than needed, so that a message with too many is refused rather than cut.
  std::vector<UniqueFd> stdio = in_context("receive stdio fds", [&] { return recv_fds(fd, 4); });
  if (stdio.size() != 3) throw Error(fmt::format("expected three stdio fds, got {}", stdio.size()));

  proc::Command cmd;
  // The first word is the program and the rest are its arguments: {"ls", "-l", "/tmp"} runs ls
  // with "-l" and "/tmp".
  cmd.program = request.command.front();
  cmd.args.assign(request.command.begin() + 1, request.command.end());
  if (!request.cwd.empty()) cmd.cwd = request.cwd;
  // The password of the tunnel's ssh never reaches an application, whatever the request holds.
  auto secret = [](const std::string& name) { return name == "ASKPASS_SECRET" || name == "ASKPASS_MODE"; };
  for (auto& [name, value] : request.env)
    if (!secret(name)) cmd.env_set.emplace_back(name, value);
  cmd.env_remove = {"ASKPASS_SECRET", "ASKPASS_MODE"};
  // The position decides the role: the client sent its descriptors 0, 1 and 2 in this order.
  cmd.fds = {{stdio[0].get(), 0}, {stdio[1].get(), 1}, {stdio[2].get(), 2}};

  // Only lends its executor to the child; it is never run here, because the wait below blocks this
  // thread.
  asio::io_context io;
  std::optional<proc::Child> child;
  try {
    child.emplace(proc::Child::spawn(io.get_executor(), cmd));
  } catch (const Error& e) {
    // The client learns the last entry of the error chain together with the program's name, and no
    // RunDone follows a refusal.
    send_refusal(fd, fmt::format("{}: {}", cmd.program, e.chain().back()));
    return;
  }
  // Copies kept here would hold pipes open, and a reader of the application's output would not see
  // its end while the broker waits.
  stdio.clear();  // the application holds them now
  // Kept until the child has been waited for; throwing at once would skip the reaping.
  std::optional<Error> unsent;
  try {
    send_run_reply(fd, RunReply{true, std::nullopt, static_cast<uint32_t>(child->pid())});
  } catch (const Error& e) {
    unsent = Error("send run reply", e);
  }
  // Without its client the application runs on; it is still reaped when it ends.
  proc::ExitStatus status =
      in_context("wait for isolate application", [&] { return child->wait_blocking(); });
  if (unsent) throw std::move(*unsent);
  try {
    // An application killed by a signal is reported as 1, whatever the signal; otherwise its own
    // code is passed on, so an exit with 3 makes run_via_broker return 3.
    send_run_done(fd, RunDone{status.signal == 0 ? status.code : 1});
  } catch (...) {
  }
}

// The outermost step for one connection: no exception leaves it, so a failed run costs a debug
// line and does not reach the caller.
void run_broker_connection(UniqueFd connection) {
  try {
    serve_broker_connection(std::move(connection));
  } catch (...) {
    log::debug(kTarget, "isolate broker run: {:#}", current_error());
  }
}

}  // namespace velmora
