#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/process_setup.hpp"
#include "proc/child.hpp"

using namespace velmora;
using proc::Command;
using proc::Stdio;

namespace {

// `f` must return an awaitable. `ctx.run()` blocks until the coroutine has finished, so `get()`
// never waits and rethrows whatever the coroutine threw. `f` lives until the return, which keeps a
// lambda's captures valid while its coroutine is suspended.
template <class F>
auto run_async(F f) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, f(), asio::use_future);
  ctx.run();
  return fut.get();
}

// True when the process no longer exists (a zombie that someone else must reap counts as gone).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name in parentheses may itself hold spaces or parentheses, so the state letter is
  // found from the last one. In "42 (sleep) Z 1" that is index 9, and the state stands at index
  // 11.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A set drops order and repeats, so callers can test for a line or erase one without caring where
// it was printed.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// One mebibyte is more than a Linux pipe holds by default (64 KiB), so the writers block until
// someone reads. The semicolon makes the shell finish standard error before it starts on standard
// output.
const Command big_output{
    .program = "sh",
    // Standard error first: a reader that drains standard output before standard error hangs.
    .args = {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"},
};

}  // namespace

TEST(RunOutput, CapturesLargeOutputOnBothStreamsAtOnce) {
  auto check = [](const proc::Output& o) {
    EXPECT_TRUE(o.status.success()) << o.status.text();
    ASSERT_EQ(o.out.size(), 1048576u);
    ASSERT_EQ(o.err.size(), 1048576u);
    // With the size already known, finding no other letter proves that the two streams were not
    // mixed.
    EXPECT_EQ(o.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(o.err.find_first_not_of('e'), std::string::npos);
  };
  check(run_async([]() { return proc::run_output(big_output); }));
  check(proc::run_output_blocking(big_output));
}

// The input goes in while the output comes out (a program that echoes what it reads fills its
// output pipe long before it has read 1 MiB), a program that stops reading early is no error,
// and an empty input is an input closed at once.
TEST(RunInput, FeedsTheInputWhileItCollectsTheOutput) {
  ignore_sigpipe();  // as the program's entry does
  const std::string mib(1048576, 'i');
  struct Case {
    const char* name;
    Command cmd;
    std::string input;
    std::string want_out;
  } cases[] = {
      {"echoes all it reads", {.program = "cat"}, mib, mib},
      {"echoes it on the error stream too", {.program = "sh", .args = {"-c", "tee /dev/stderr"}},
       mib, mib},
      {"stops reading early", {.program = "head", .args = {"-c", "10"}}, mib, mib.substr(0, 10)},
      {"gets no input", {.program = "cat"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proc::Output o = proc::run_input_blocking(c.cmd, c.input);
    EXPECT_TRUE(o.status.success()) << o.status.text() << " " << o.err.substr(0, 200);
    EXPECT_EQ(o.out.size(), c.want_out.size());
    EXPECT_TRUE(o.out == c.want_out);
  }
}

// The stream that runs over the limit is the one named, also when it is the second stream and
// the other one, still open and quiet, is cancelled because of it.
TEST(RunOutput, TheStreamOverTheLimitIsTheErrorReported) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"head -c 2000 /dev/zero; exec sleep 5 2>/dev/null",
       "standard output of sh -c ... is longer than 1000 bytes"},
      {"head -c 2000 /dev/zero >&2; exec sleep 5 >/dev/null",
       "standard error of sh -c ... is longer than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Command cmd{.program = "sh", .args = {"-c", c.script}};
    std::string want = c.want;
    want.replace(want.find("sh -c ..."), 9, cmd.display());
    try {
      run_async([&]() { return proc::run_output(cmd, 1000); });
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), want);
    }
  }
}

TEST(ExitStatus, TextsForExitSignalAndCoreDump) {
  // These are raw wait statuses as Linux encodes them: the exit code sits in bits 8 to 15, the
  // signal in the low seven bits, and 0x80 marks a core dump. So 255 << 8 is exit code 255, and 11
  // | 0x80 is SIGSEGV with a core.
  struct Case {
    int wait_status;
    bool success;
    const char* text;
  } cases[] = {
      {0, true, "exit status: 0"},
      {1 << 8, false, "exit status: 1"},
      {255 << 8, false, "exit status: 255"},
      {SIGKILL, false, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, false, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) {
    auto s = proc::ExitStatus::from_wait_status(c.wait_status);
    EXPECT_EQ(s.success(), c.success) << c.text;
    EXPECT_EQ(s.text(), c.text);
  }
  // The same words for real processes.
  EXPECT_EQ(proc::run_output_blocking({.program = "sh", .args = {"-c", "exit 3"}}).status.text(), "exit status: 3");
  // `$$` is the shell's own process id, so the shell itself dies by the signal instead of
  // reporting a child's death as an exit code.
  EXPECT_EQ(proc::run_output_blocking({.program = "sh", .args = {"-c", "kill -9 $$"}}).status.text(),
            "signal: 9 (SIGKILL)");
}

TEST(Spawn, FailuresNameTheCommandAndTheSystemError) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "not-executable";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // spawn. It is created without execute permission, which is what makes running it fail with
  // EACCES.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    Command cmd;
    std::string full;
    int err;
  } cases[] = {
      {{.program = "/nonexistent/prog", .args = {"a", "b"}}, "run /nonexistent/prog a b: No such file or directory", ENOENT},
      {{.program = "velmora-no-such-program"}, "run velmora-no-such-program: No such file or directory", ENOENT},
      {{.program = plain.string()}, "run " + plain.string() + ": Permission denied", EACCES},
      {{.program = "pwd", .cwd = "/nonexistent"},
       "run pwd: change directory to /nonexistent: No such file or directory", ENOENT},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    try {
      proc::Child::spawn(ctx.get_executor(), c.cmd);
      ADD_FAILURE() << "spawned " << c.cmd.display();
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.full);
      EXPECT_EQ(e.os_error(), c.err) << c.full;
    }
    // The blocking call must throw as well, not return an output with a failed status.
    EXPECT_THROW(proc::run_output_blocking(c.cmd), Error);
  }
  std::filesystem::remove_all(dir);
}

TEST(Spawn, EnvironmentSetRemoveAndClear) {
  ::setenv("VELMORA_TEST_KEEP", "kept", 1);
  ::setenv("VELMORA_TEST_DROP", "dropped", 1);
  auto env = lines_of(proc::run_output_blocking({.program = "env",
                                                 .env_set = {{"VELMORA_TEST_NEW", "a=b"}, {"VELMORA_TEST_KEEP", "over"}},
                                                 .env_remove = {"VELMORA_TEST_DROP"}})
                          .out);
  EXPECT_TRUE(env.count("VELMORA_TEST_NEW=a=b"));
  EXPECT_TRUE(env.count("VELMORA_TEST_KEEP=over"));
  // An environment block can hold the same name twice, so finding the new value does not prove
  // that the inherited one is gone.
  EXPECT_FALSE(env.count("VELMORA_TEST_KEEP=kept"));
  EXPECT_FALSE(env.count("VELMORA_TEST_DROP=dropped"));
  EXPECT_TRUE(env.count("PATH=" + std::string(getenv("PATH"))));

  // An empty environment; the program is still found through our PATH.
  auto cleared = proc::run_output_blocking({.program = "env", .env_set = {{"ONLY", "1"}}, .env_clear = true});
  EXPECT_EQ(cleared.out, "ONLY=1\n");
  ::unsetenv("VELMORA_TEST_KEEP");
  ::unsetenv("VELMORA_TEST_DROP");
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
  // Blocked and ignored signals survive both fork and exec, so a child would inherit this state
  // unless it is reset before the program starts.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_handler = std::signal(SIGUSR2, SIG_IGN);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);

  auto sig = proc::run_output_blocking({.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  // Signal n is bit n-1 of these masks. On x86, an inherited SIGUSR1 block (signal 10) would show
  // as 200, and ignored SIGUSR2 and SIGPIPE (12 and 13) as 1800.
  EXPECT_EQ(sig.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  std::signal(SIGUSR2, old_handler);
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // A descriptor handed over under a chosen number; none of our other pipes leak into the child.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // `ls` is started by the shell, so it lists the descriptors that the shell received and passed
  // on.
  auto o = proc::run_output_blocking({.program = "sh", .args = {"-c", "echo passed >&5; ls /proc/self/fd"}, .fds = {{p[1], 5}}});
  ::close(p[1]);
  char buf[16] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "passed\n");
  ::close(p[0]);

  // A descriptor given as the child's standard output takes the place of `out`.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  asio::io_context ctx;
  auto echo = proc::Child::spawn(ctx.get_executor(), {.program = "echo", .args = {"mapped"}, .out = Stdio::pipe, .fds = {{p[1], 1}}});
  EXPECT_EQ(echo.stdout_pipe(), nullptr);
  EXPECT_TRUE(echo.wait_blocking().success());
  ::close(p[1]);
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "mapped\n");
  ::close(p[0]);
  auto fds = lines_of(o.out);
  for (const char* fd : {"0", "1", "2", "5"}) fds.erase(fd);
  // Descriptors that whoever started this test left inheritable are not ours to judge.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.erase(std::to_string(fd));
  }
  // ls has one directory descriptor of its own open while it lists.
  EXPECT_LE(fds.size(), 1u) << o.out;
}

TEST(Child, PipesWaitKillAndRelease) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Standard input through a pipe; closing it ends the child's input.
    auto cat = proc::Child::spawn(ex, {.program = "cat", .in = Stdio::pipe, .out = Stdio::pipe});
    EXPECT_EQ(cat.stderr_pipe(), nullptr);
    co_await asio::async_write(*cat.stdin_pipe(), asio::buffer(std::string_view("hello")), asio::use_awaitable);
    // Without this close, cat would keep waiting for input and the `wait()` below would not
    // finish.
    cat.stdin_pipe()->close();
    std::string out(5, '\0');
    co_await asio::async_read(*cat.stdout_pipe(), asio::buffer(out), asio::use_awaitable);
    EXPECT_EQ(out, "hello");
    EXPECT_TRUE((co_await cat.wait()).success());

    // A running child: not exited yet, then ended by a signal; later signals are no-ops.
    auto sleeper = proc::Child::spawn(ex, {.program = "sleep", .args = {"1000"}});
    EXPECT_FALSE(sleeper.try_wait());
    sleeper.kill(SIGTERM);
    auto st = co_await sleeper.wait();
    EXPECT_EQ(st.text(), "signal: 15 (SIGTERM)");
    sleeper.kill();
    // The status stays available after the child is reaped, and the second `kill()` has not
    // changed it.
    EXPECT_EQ(sleeper.try_wait()->signal, SIGTERM);
    EXPECT_EQ(sleeper.wait_blocking().signal, SIGTERM);
    EXPECT_TRUE(process_gone(sleeper.pid()));
  });

  // Releasing a running child kills and reaps it, also after a move.
  asio::io_context ctx;
  pid_t pid;
  {
    auto child = proc::Child::spawn(ctx.get_executor(), {.program = "sleep", .args = {"1000"}});
    // `child` is still destroyed at the end of the block, after `moved`. The context is never run,
    // so the release must work without an event loop.
    proc::Child moved = std::move(child);
    pid = moved.pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_gone(pid));
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(RunOutput, ConcurrentChildrenOnAThreadPoolKeepTheirOwnPipes) {
  // A pipe end leaking into a sibling started at the same moment would hold that pipe open and
  // its reader would never see the end of the output.
  asio::thread_pool pool(4);
  std::vector<std::future<proc::Output>> runs;
  for (int i = 0; i < 32; ++i) {
    // The first argument after the `-c` script becomes `$0`, so child 7 prints "out 7" and
    // mixed-up pipes show in the text. The short sleep makes the children overlap.
    runs.push_back(asio::co_spawn(
        pool, proc::run_output({.program = "sh", .args = {"-c", "echo out $0; echo err $0 >&2; sleep 0.1", std::to_string(i)}}),
        asio::use_future));
  }
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    auto o = runs[i].get();
    EXPECT_TRUE(o.status.success());
    EXPECT_EQ(o.out, fmt::format("out {}\n", i));
    EXPECT_EQ(o.err, fmt::format("err {}\n", i));
  }
  pool.join();
}
