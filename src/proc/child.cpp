#include "proc/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/run_both.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace velmora::proc {
namespace {

// System calls without a usable C++ declaration in this C library.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// What the child reports through the close-on-exec pipe when it cannot run the program.
enum class Stage : int { exec = 0, dup = 1, setgroups = 2, setgid = 3, setuid = 4, chdir = 5, setpgid = 6, setsid = 7 };
struct Report {
  int stage;
  int err;
};

struct FdMove {
  int src;     // descriptor in the parent (the child inherits it at the same number)
  int target;  // number the child gets it as
};

// Everything the child needs, prepared before the process is cloned: between clone and exec the
// child only makes async-signal-safe calls and never allocates.
struct Plan {
  std::vector<std::string> arg_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<FdMove> moves;
  int inherit_std[3] = {0, 0, 0};  // 1 where the child keeps our descriptor 0, 1, 2
  int min_free = 3;                // first descriptor above every target
  int report_fd = -1;
  std::optional<Credentials> drop;
  const char* cwd = nullptr;
  bool new_process_group = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  bool new_session = false;
  bool take_terminal = false;
  bool controlling_terminal = false;
};

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> build_env(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.env_clear) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto erase = [&](const std::string& name) {
    std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == name; });
  };
  for (const auto& name : cmd.env_remove) erase(name);
  for (const auto& [name, value] : cmd.env_set) {
    erase(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// The paths execvp would try: the program itself when it names a path, else each directory of
// the child's PATH (ours when the child gets none; an empty entry is the working directory).
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::optional<std::string> path;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  if (!path) {
    if (const char* p = std::getenv("PATH")) path = p;
  }
  if (!path) path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = path->find(':', start);
    std::string dir = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

[[noreturn]] void child_fail(const Plan& p, Stage stage, int err) noexcept {
  Report r{static_cast<int>(stage), err};
  ssize_t n;
  do {
    n = ::write(p.report_fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

[[noreturn]] void child_main(const Plan& p) noexcept {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // SIGKILL/SIGSTOP just fail
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // First lift every source above all targets, so that no source is overwritten by an earlier
  // dup2 and no source already sits at its target with close-on-exec set.
  int lifted[64];
  size_t count = p.moves.size() < 64 ? p.moves.size() : 64;
  for (size_t i = 0; i < count; ++i) {
    lifted[i] = ::fcntl(p.moves[i].src, F_DUPFD_CLOEXEC, p.min_free);
    if (lifted[i] < 0) child_fail(p, Stage::dup, errno);
  }
  for (size_t i = 0; i < count; ++i) {
    if (::dup2(lifted[i], p.moves[i].target) < 0) child_fail(p, Stage::dup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (p.inherit_std[i]) ::fcntl(i, F_SETFD, 0);
  }

  if (p.new_process_group && ::setpgid(0, 0) != 0) child_fail(p, Stage::setpgid, errno);
  if (p.new_process_group && p.take_terminal) {
    // Still in the background here: the change is allowed while SIGTTOU is blocked. A terminal
    // that cannot be taken leaves the child in the background, where it cannot prompt.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
    (void)::tcsetpgrp(STDIN_FILENO, ::getpid());
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (p.new_session && ::setsid() < 0) child_fail(p, Stage::setsid, errno);
  if (p.new_session && p.controlling_terminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0)
    child_fail(p, Stage::setsid, errno);

  // Raw system calls: glibc's wrappers would try to change the credentials of the parent's other
  // threads, which do not exist in this process.
  if (p.drop) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fail(p, Stage::setgroups, errno);
    if (::syscall(SYS_setgid, p.drop->gid) != 0) child_fail(p, Stage::setgid, errno);
    if (::syscall(SYS_setuid, p.drop->uid) != 0) child_fail(p, Stage::setuid, errno);
  }
  if (p.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request was made.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) child_fail(p, Stage::chdir, errno);

  int err = ENOENT;
  bool denied = false;
  for (const auto& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      child_fail(p, Stage::exec, err);
    }
  }
  child_fail(p, Stage::exec, denied ? EACCES : err);
}

struct CloneArgs {  // struct clone_args, version 0
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// Clones the process with a pidfd; the child runs child_main. Returns the pid (pidfd in *pidfd).
pid_t clone_child(const Plan& plan, int* pidfd) {
  CloneArgs args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) child_main(plan);
  if (pid > 0) return static_cast<pid_t>(pid);
  if (errno != ENOSYS) return -1;
  // Kernels without clone3: fork and open the pidfd afterwards (the child is ours and unreaped,
  // so its pid cannot have been reused yet).
  pid = ::fork();
  if (pid == 0) child_main(plan);
  if (pid < 0) return -1;
  *pidfd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (*pidfd < 0) {
    int e = errno;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    errno = e;
    return -1;
  }
  return static_cast<pid_t>(pid);
}

Error stage_error(const Command& cmd, const Report& r) {
  Error cause = Error::os(r.err);
  switch (static_cast<Stage>(r.stage)) {
    case Stage::exec:
      break;
    case Stage::dup:
      cause = Error("set up descriptors", cause);
      break;
    case Stage::setgroups:
    case Stage::setgid:
    case Stage::setuid:
      cause = Error(fmt::format("drop privileges to uid {} gid {}", cmd.drop->uid, cmd.drop->gid), cause);
      break;
    case Stage::chdir:
      cause = Error(fmt::format("change directory to {}", *cmd.cwd), cause);
      break;
    case Stage::setpgid:
      cause = Error("create process group", cause);
      break;
    case Stage::setsid:
      cause = Error("create session", cause);
      break;
  }
  return Error("run " + cmd.display(), cause);
}

std::optional<ExitStatus> reap_nohang(int pidfd, pid_t pid) {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw_os_error(fmt::format("wait for process {}", pid));
  if (si.si_pid == 0) return std::nullopt;
  ExitStatus s;
  switch (si.si_code) {
    case CLD_EXITED:
      s.code = si.si_status;
      break;
    case CLD_DUMPED:
      s.core_dumped = true;
      [[fallthrough]];
    default:
      s.signal = si.si_status;
      break;
  }
  return s;
}

// Waits up to `timeout_ms` (-1: for ever) for the pidfd to become readable.
bool poll_exit(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let waitid report the fault
  }
}

ExitStatus reap_blocking(int pidfd, pid_t pid) {
  for (;;) {
    if (auto s = reap_nohang(pidfd, pid)) return *s;
    poll_exit(pidfd, -1);
  }
}

// The descriptors of a started child, before they are handed to an asynchronous runtime.
struct Started {
  pid_t pid = -1;
  UniqueFd pidfd, in, out, err;
};

Started start(const Command& cmd) {
  Plan plan;
  plan.arg_store.push_back(cmd.program);
  plan.arg_store.insert(plan.arg_store.end(), cmd.args.begin(), cmd.args.end());
  for (auto& a : plan.arg_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.env_store = build_env(cmd);
  for (auto& e : plan.env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.candidates = exec_candidates(cmd.program, plan.env_store);
  plan.drop = cmd.drop;
  if (cmd.cwd) plan.cwd = cmd.cwd->c_str();
  plan.new_process_group = cmd.new_process_group;
  plan.die_with_parent = cmd.die_with_parent;
  plan.parent = ::getpid();
  plan.new_session = cmd.new_session;
  plan.take_terminal = cmd.take_terminal;
  plan.controlling_terminal = cmd.controlling_terminal;
  if (cmd.program.empty()) throw Error("run " + cmd.display(), Error::os(ENOENT));
  if (cmd.fds.size() > 61) throw Error("run " + cmd.display(), Error("too many descriptors to pass"));

  Started st;
  UniqueFd child_ends[3];
  UniqueFd null_fd;
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  bool mapped[3] = {false, false, false};
  for (const auto& [src, target] : cmd.fds) {
    if (target >= 0 && target < 3) mapped[target] = true;
  }
  UniqueFd* parent_ends[3] = {&st.in, &st.out, &st.err};
  for (int i = 0; i < 3; ++i) {
    if (mapped[i]) continue;
    switch (modes[i]) {
      case Stdio::inherit:
        plan.inherit_std[i] = 1;
        break;
      case Stdio::null:
        if (null_fd.get() < 0) {
          null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (null_fd.get() < 0) {
            int e = errno;
            throw Error("run " + cmd.display(), Error("open /dev/null", Error::os(e)));
          }
        }
        plan.moves.push_back({null_fd.get(), i});
        break;
      case Stdio::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          int e = errno;
          throw Error("run " + cmd.display(), Error("create pipe", Error::os(e)));
        }
        // Standard input: the child reads p[0]; output: the child writes p[1].
        *parent_ends[i] = UniqueFd(i == 0 ? p[1] : p[0]);
        child_ends[i] = UniqueFd(i == 0 ? p[0] : p[1]);
        plan.moves.push_back({child_ends[i].get(), i});
        break;
      }
    }
  }
  for (const auto& [src, target] : cmd.fds) plan.moves.push_back({src, target});
  for (const auto& m : plan.moves) plan.min_free = std::max(plan.min_free, m.target + 1);

  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) {
    int e = errno;
    throw Error("run " + cmd.display(), Error("create pipe", Error::os(e)));
  }
  UniqueFd report_r(rp[0]), report_w(rp[1]);
  plan.report_fd = report_w.get();

  // No signal handler of ours may run in the child before it has reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  pid_t pid = clone_child(plan, &pidfd);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw Error("run " + cmd.display(), Error::os(clone_errno));
  st.pid = pid;
  st.pidfd = UniqueFd(pidfd);

  report_w.reset();
  for (auto& c : child_ends) c.reset();
  null_fd.reset();

  Report r{};
  ssize_t n;
  do {
    n = ::read(report_r.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof r)) {
    reap_blocking(st.pidfd.get(), pid);
    throw stage_error(cmd, r);
  }
  log::trace("velmora::proc", "started {} as process {}", cmd.display(), pid);
  return st;
}

std::unique_ptr<asio::posix::stream_descriptor> wrap(const asio::any_io_executor& ex,
                                                     UniqueFd& fd) {
  if (fd.get() < 0) return nullptr;
  auto d = std::make_unique<asio::posix::stream_descriptor>(ex, fd.get());
  fd.release();
  return d;
}

// Reaps a child that could not be killed (it changed its credentials, for example) once it ends,
// without holding up the caller.
void reap_in_background(int pidfd, pid_t pid) {
  std::thread([pidfd, pid] {
    try {
      reap_blocking(pidfd, pid);
    } catch (...) {
    }
    ::close(pidfd);
  }).detach();
}

// Reads one output stream of a child to its end, at most `limit` bytes (0: no limit). `what`
// names the stream and its command in errors.
asio::awaitable<std::string> read_all(
    asio::posix::stream_descriptor& d,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the awaiting frame owns the pipe
    std::string what, std::size_t limit) {
  std::string data;
  std::vector<char> buf(65536);
  for (;;) {
    asio::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    data.append(buf.data(), n);
    if (limit != 0 && data.size() > limit) {
      throw Error(fmt::format("{} is longer than {} bytes", what, limit));
    }
    if (ec == asio::error::eof) break;
    if (ec) throw Error(fmt::format("read {}", what), Error(ec.message()));
  }
  co_return data;
}

asio::awaitable<void> read_into(std::string& into,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the awaiting frame owns the string
                                asio::awaitable<std::string> reading) {
  into = co_await std::move(reading);
}

}  // namespace

bool terminal_in_foreground() noexcept {
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void reclaim_terminal(pid_t group) noexcept {
  if (group <= 0 || ::isatty(STDIN_FILENO) != 1 || ::tcgetpgrp(STDIN_FILENO) != group) return;
  // We are in the background until this succeeds: SIGTTOU, blocked in this thread, would
  // otherwise stop the whole process.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string Command::display() const {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  std::string s = fmt::format("signal: {}", signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) s += fmt::format(" (SIG{})", abbrev);
  if (core_dumped) s += " (core dumped)";
  return s;
}

struct Child::Impl {
  asio::any_io_executor ex;
  pid_t pid = -1;
  std::optional<asio::posix::stream_descriptor> pidfd;
  std::unique_ptr<asio::posix::stream_descriptor> in, out, err;
  std::optional<ExitStatus> status;

  int pidfd_native() { return pidfd->native_handle(); }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child Child::spawn(const asio::any_io_executor& ex, const Command& cmd) {
  Started st = start(cmd);
  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = st.pid;
  try {
    impl->pidfd.emplace(ex, st.pidfd.get());
  } catch (...) {
    pidfd_send_signal(st.pidfd.get(), SIGKILL);
    reap_blocking(st.pidfd.get(), st.pid);
    throw current_error().context("run " + cmd.display());
  }
  st.pidfd.release();
  // From here on the Child's release kills and reaps the process on every way out.
  Child child(std::move(impl));
  with_context("run " + cmd.display(), [&] {
    child.impl_->in = wrap(ex, st.in);
    child.impl_->out = wrap(ex, st.out);
    child.impl_->err = wrap(ex, st.err);
  });
  return child;
}

Child::~Child() {
  if (!impl_) return;
  Impl& s = *impl_;
  s.in.reset();
  s.out.reset();
  s.err.reset();
  if (s.status) return;
  int fd = s.pidfd_native();
  try {
    if (reap_nohang(fd, s.pid)) return;
    bool killed = pidfd_send_signal(fd, SIGKILL) == 0;
    // A killed process ends at once; one that may not be signalled is left to a reaper thread.
    if (killed && poll_exit(fd, 2000) && reap_nohang(fd, s.pid)) return;
  } catch (...) {
    return;
  }
  log::debug("velmora::proc", "process {} did not end on SIGKILL; reaping it in the background", s.pid);
  s.pidfd->release();
  reap_in_background(fd, s.pid);
}

pid_t Child::pid() const { return impl_ ? impl_->pid : -1; }

void Child::release() noexcept { impl_.reset(); }

asio::posix::stream_descriptor* Child::stdin_pipe() { return impl_ ? impl_->in.get() : nullptr; }
asio::posix::stream_descriptor* Child::stdout_pipe() { return impl_ ? impl_->out.get() : nullptr; }
asio::posix::stream_descriptor* Child::stderr_pipe() { return impl_ ? impl_->err.get() : nullptr; }
std::unique_ptr<asio::posix::stream_descriptor> Child::take_stdin() { return impl_ ? std::move(impl_->in) : nullptr; }
std::unique_ptr<asio::posix::stream_descriptor> Child::take_stdout() { return impl_ ? std::move(impl_->out) : nullptr; }
std::unique_ptr<asio::posix::stream_descriptor> Child::take_stderr() { return impl_ ? std::move(impl_->err) : nullptr; }

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_) throw Error("wait for process", Error("no process"));
  if (!impl_->status) impl_->status = reap_nohang(impl_->pidfd_native(), impl_->pid);
  return impl_->status;
}

asio::awaitable<ExitStatus> Child::wait() {
  using namespace asio::experimental::awaitable_operators;
  Impl* s = impl_.get();
  if (!s) throw Error("wait for process", Error("no process"));
  asio::steady_timer timer(s->ex);
  for (;;) {
    if (auto st = try_wait()) co_return *st;
    // The pidfd turns readable once, when the process ends. Should that happen between the check
    // above and the wait below, the runtime would not report it again; the timer bounds that case.
    timer.expires_after(std::chrono::milliseconds(500));
    asio::error_code ec1, ec2;
    co_await (s->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec1)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  }
}

ExitStatus Child::wait_blocking() {
  if (!impl_) throw Error("wait for process", Error("no process"));
  if (!impl_->status) impl_->status = reap_blocking(impl_->pidfd_native(), impl_->pid);
  return *impl_->status;
}

void Child::kill(int sig) noexcept {
  // A pidfd names its process, never a later one with the same pid: once it has been reaped the
  // kernel answers ESRCH, so no status check (and no data race with a waiting task) is needed.
  if (!impl_) return;
  pidfd_send_signal(impl_->pidfd_native(), sig);
}

asio::awaitable<Output> run_output(Command c, std::size_t limit) {
  c.in = Stdio::null;
  c.out = Stdio::pipe;
  c.err = Stdio::pipe;
  auto ex = co_await asio::this_coro::executor;
  Child child = Child::spawn(ex, c);
  Output o;
  std::optional<Error> failure;
  try {
    // Both streams at once; when one fails the other is cancelled and the first failure counts.
    const std::string shown = c.display();
    co_await run_both(
        read_into(o.out, read_all(*child.stdout_pipe(), "standard output of " + shown, limit)),
        read_into(o.err, read_all(*child.stderr_pipe(), "standard error of " + shown, limit)));
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    child.kill();
    co_await child.wait();
    throw std::move(*failure);
  }
  o.status = co_await child.wait();
  co_return o;
}

namespace {

// Starts `c` (its output and error streams piped), writes `input` to its standard input when
// that is a pipe and then closes it, collects both streams until they end and reaps the child.
// On any failure the child is killed and reaped before the error goes on.
Output exchange_blocking(const Command& c, std::string_view input) {
  Started st = start(c);
  Output o;
  struct Stream {
    UniqueFd* fd;
    std::string* data;
  } streams[2] = {{&st.out, &o.out}, {&st.err, &o.err}};
  std::vector<char> buf(65536);
  size_t written = 0;
  if (input.empty()) {
    st.in.reset();
  } else {
    // A write never waits for more room than poll promised.
    ::fcntl(st.in.get(), F_SETFL, ::fcntl(st.in.get(), F_GETFL) | O_NONBLOCK);
  }
  try {
    while (st.in.get() >= 0 || st.out.get() >= 0 || st.err.get() >= 0) {
      pollfd p[3];  // a closed stream is -1, which poll skips
      p[0] = pollfd{st.in.get(), POLLOUT, 0};
      for (int i = 0; i < 2; ++i) p[i + 1] = pollfd{streams[i].fd->get(), POLLIN, 0};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        throw_os_error("read output of " + c.display());
      }
      if (p[0].fd >= 0 && p[0].revents != 0) {
        ssize_t n = ::write(p[0].fd, input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
          if (written == input.size()) st.in.reset();
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          int err = errno;
          // The program stopped reading: what it says and its status tell why.
          if (err != EPIPE) throw_os_error("write input of " + c.display(), err);
          st.in.reset();
        }
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i + 1].fd < 0 || p[i + 1].revents == 0) continue;
        ssize_t n = ::read(p[i + 1].fd, buf.data(), buf.size());
        if (n > 0) {
          streams[i].data->append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          streams[i].fd->reset();
        }
      }
    }
    o.status = reap_blocking(st.pidfd.get(), st.pid);
  } catch (...) {
    pidfd_send_signal(st.pidfd.get(), SIGKILL);
    try {
      reap_blocking(st.pidfd.get(), st.pid);
    } catch (...) {
    }
    throw;
  }
  return o;
}

}  // namespace

Output run_output_blocking(const Command& cmd) {
  Command c = cmd;
  c.in = Stdio::null;
  c.out = Stdio::pipe;
  c.err = Stdio::pipe;
  return exchange_blocking(c, {});
}

UniqueFd open_as(const std::string& path, int flags, const Credentials& who) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw_os_error(fmt::format("open as uid {}", who.uid));
  UniqueFd ours(sv[0]), theirs(sv[1]);
  const std::string name = path;  // the child touches no memory that it has to allocate
  // No signal handler of ours runs in the child before it ends.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Raw system calls only (the other threads of the parent do not exist here).
    int err = 0;
    int fd = -1;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, who.gid) != 0 ||
        ::syscall(SYS_setuid, who.uid) != 0) {
      err = errno;
    } else {
      fd = ::open(name.c_str(), flags | O_CLOEXEC);
      if (fd < 0) err = errno;
    }
    char data[sizeof(int)];
    std::memcpy(data, &err, sizeof err);
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (::sendmsg(theirs.get(), &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw Error(fmt::format("open as uid {}", who.uid), Error::os(fork_err));
  theirs.reset();

  int err = EIO;
  UniqueFd got;
  char data[sizeof(int)];
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof data)) {
    std::memcpy(&err, data, sizeof err);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        got.reset(fd);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got) return got;
  throw Error::os(err != 0 ? err : EIO);
}

Output run_input_blocking(const Command& cmd, std::string_view input) {
  Command c = cmd;
  c.in = Stdio::pipe;
  c.out = Stdio::pipe;
  c.err = Stdio::pipe;
  return exchange_blocking(c, input);
}

}  // namespace velmora::proc
