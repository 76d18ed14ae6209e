// Child processes started from argument vectors, never through a shell.
//
// A `Child` owns the process it started: releasing a child that still runs kills it with SIGKILL
// and reaps it. Waiting uses the process's pidfd, so no SIGCHLD handler is involved and a pid is
// never signalled after it has been reaped. The child starts with every signal disposition at
// its default and an empty signal mask, and with no descriptor of ours but the ones it is given.
//
//   proc::Command cmd{.program = "ip", .args = {"-j", "route", "show"}};
//   proc::Output o = co_await proc::run_output(cmd);
//   if (!o.status.success()) throw Error(fmt::format("run {}: {}", cmd.display(), o.status.text()));
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/unique_fd.hpp"

namespace velmora::proc {

enum class Stdio { null, inherit, pipe };

// The identity the child drops to before it runs the program.
struct Credentials {
  uint32_t uid;
  uint32_t gid;
};

struct Command {
  std::string program{};            // a path, or a name looked up in the child's PATH
  std::vector<std::string> args{};  // arguments after the program name
  Stdio in = Stdio::null, out = Stdio::null, err = Stdio::inherit;
  std::vector<std::pair<std::string, std::string>> env_set{};  // set over the inherited environment
  std::vector<std::string> env_remove{};
  bool env_clear = false;  // start from an empty environment (then env_set)
  // Drop to these credentials (setgroups(0), setgid, setuid). The child never runs the program
  // when any step fails; spawn then fails.
  std::optional<Credentials> drop{};
  std::optional<std::string> cwd{};
  // Descriptors of ours that the child gets under the given numbers: {our fd, child's fd}. A
  // child's fd 0, 1 or 2 named here takes the place of `in`, `out` or `err`. Our descriptor is
  // left open and stays ours.
  std::vector<std::pair<int, int>> fds{};
  // Start the child in a process group of its own, so that the terminal's SIGINT does not reach
  // it while we shut down in order.
  bool new_process_group = false;
  // The child gets SIGKILL when the thread that started it ends, which for the threads of our
  // runtime means when this process dies, however it dies: a child that must not outlive us
  // (an ssh child of a tunnel that was killed with SIGKILL). Set after the credentials change,
  // which would clear it.
  bool die_with_parent = false;
  // Start the child in a session of its own (no controlling terminal): for a process that must
  // outlive the terminal it was started from.
  bool new_session = false;
  // With `new_session`: the terminal on the child's standard input becomes the new session's
  // controlling terminal (as a login or a terminal emulator starts its shell).
  bool controlling_terminal = false;
  // With `new_process_group`: the child's group also becomes the foreground group of the
  // terminal on its standard input, so that it may prompt there (a password) while the
  // terminal's Ctrl-C still reaches only it. Give the terminal back with `reclaim_terminal`.
  bool take_terminal = false;

  // The program and its arguments joined by single blanks (for "run {}").
  std::string display() const;
};

struct ExitStatus {
  int code = -1;    // the exit code when the process exited, else -1
  int signal = 0;   // the signal that ended it, else 0
  bool core_dumped = false;

  // From a status word of wait(2)/waitpid(2).
  static ExitStatus from_wait_status(int status);

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
};

// Opens `path` with `flags` (close-on-exec is added) in a short-lived child that has taken on
// `who` (supplementary groups dropped, gid and uid set) and hands the descriptor back, so that
// the file is opened with that user's rights and never with ours. Failure: the system error of
// the child's open (Error::os), or "open as uid {}" over the error of making the child.
UniqueFd open_as(const std::string& path, int flags, const Credentials& who);

class Child {
 public:
  // Starts the command. Failure: Error "run {display}" caused by the operating-system error
  // (a program that cannot be found or executed, a working directory or credentials that cannot
  // be applied in the child).
  static Child spawn(const asio::any_io_executor& ex, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // SIGKILL and reap when still running

  pid_t pid() const;

  // nullptr unless that stream is Stdio::pipe. Closing or resetting a pipe ends it early (for
  // standard input: the child reads end of file).
  asio::posix::stream_descriptor* stdin_pipe();
  asio::posix::stream_descriptor* stdout_pipe();
  asio::posix::stream_descriptor* stderr_pipe();
  // Hands a pipe over to the caller (the Child then holds none).
  std::unique_ptr<asio::posix::stream_descriptor> take_stdin();
  std::unique_ptr<asio::posix::stream_descriptor> take_stdout();
  std::unique_ptr<asio::posix::stream_descriptor> take_stderr();

  // The exit status once the process has exited (reaping it), else nothing. Never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits until the process has exited without blocking a thread.
  asio::awaitable<ExitStatus> wait();
  // Blocks the calling thread until the process has exited (for plain threads).
  ExitStatus wait_blocking();
  // Sends `sig` unless the process has been reaped already. Errors are ignored.
  void kill(int sig = SIGKILL) noexcept;
  // Lets the process run on unowned: it is neither killed nor waited for by us any more (when
  // it ends before this process, it stays a zombie until this process ends).
  void release() noexcept;

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether our standard input is a terminal whose foreground group is our own process group (a
// child may then be given the terminal with `take_terminal`).
bool terminal_in_foreground() noexcept;
// When the terminal on our standard input has `group` as its foreground group, makes our own
// group the foreground again. Never fails; does nothing in every other case.
void reclaim_terminal(pid_t group) noexcept;

struct Output {
  ExitStatus status{};
  std::string out{};
  std::string err{};
};

// Runs the command with standard input from the null device and standard output and standard
// error captured concurrently (`cmd.in`, `cmd.out` and `cmd.err` are ignored). Failure to start:
// as Child::spawn. A non-zero exit is not an error here; look at `status`. The command is taken
// by value: the coroutine starts later than the call and must not refer to the caller's object.
// With a limit, an output (either stream) longer than `limit` bytes kills the child and fails:
// "standard output of {display} is longer than {limit} bytes".
asio::awaitable<Output> run_output(Command cmd, std::size_t limit = 0);
// The same for plain threads, without an asynchronous runtime.
Output run_output_blocking(const Command& cmd);
// The same with `input` written to the program's standard input, which is then closed. A
// program that stops reading early is no error here (its status says what happened); another
// failed write is Error "write input of {display}".
Output run_input_blocking(const Command& cmd, std::string_view input);

}  // namespace velmora::proc
