// Test processes that stand in for running tunnels, and a runner for the asynchronous commands.
#pragma once

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace velmora::testing {

// A forked copy of the test program that waits until it is killed: the same executable as the
// code under test, so it counts as a velmora process. Killed and reaped on release.
class TestProcess {
 public:
  enum Kind { dies_on_term, ignores_term };
  explicit TestProcess(Kind kind = dies_on_term);
  // A running tunnel as others see it: holds the lock on `lock_path` (its folder must exist)
  // until it ends.
  static TestProcess holding(const std::string& lock_path, Kind kind = dies_on_term);
  // Any other program (not velmora), e.g. {"/bin/sleep", "60"}.
  static TestProcess exec(const char* program, const char* arg);
  TestProcess(TestProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~TestProcess();

  pid_t pid() const { return pid_; }
  // Reaps it when it has ended; true while it runs.
  bool running();
  // The signal that ended it (after running() returned false), 0 for none.
  int term_signal() const { return signal_; }

 private:
  struct Unstarted {};
  explicit TestProcess(Unstarted) {}
  pid_t pid_ = -1;
  int signal_ = 0;
};

// Runs the coroutine to its end on a private runtime and rethrows its failure.
template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context ctx;
  std::exception_ptr err;
  std::optional<T> value;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) value = std::move(v);
  });
  ctx.run();
  if (err) std::rethrow_exception(err);
  return std::move(*value);
}

inline void run_sync(asio::awaitable<void> aw) {
  asio::io_context ctx;
  std::exception_ptr err;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) { err = e; });
  ctx.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace velmora::testing
