// Two tasks run to their end together: the failure told is the one that came first in time,
// whichever position its task has, in the form without results and in the one with results.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "common/error.hpp"
#include "common/run_both.hpp"

using namespace velmora;

namespace {

// One task: it waits `after` milliseconds, then fails with its name or gives its value. A task
// deaf to cancellation waits its time out even when the other one has failed.
struct Step {
  int after;
  bool fails;
  bool deaf = false;
};

asio::awaitable<int> run_step(Step s, std::string name, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(s.after));
  if (s.deaf)
    co_await timer.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  else
    co_await timer.async_wait(asio::use_awaitable);
  if (s.fails) throw Error(name);
  co_return value;
}

asio::awaitable<void> run_void_step(Step s, std::string name) {
  co_await run_step(s, std::move(name), 0);
}

// What the awaitable gives on a loop of its own: its failure's message, or "ok".
template <class T>
std::string outcome(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  try {
    done.get();
    return "ok";
  } catch (...) {
    return current_error().message();
  }
}

}  // namespace

TEST(RunBoth, TheFailureThatCameFirstIsTold) {
  constexpr int kLong = 10000;  // longer than any case: a task that only ends when stopped
  struct Case {
    const char* what;
    Step a, b;
    const char* told;
  } cases[] = {
      {"both end well", {0, false}, {1, false}, "ok"},
      {"the second fails, the first is stopped", {kLong, false}, {0, true}, "b"},
      {"the first fails, the second is stopped", {0, true}, {kLong, false}, "a"},
      {"both fail, the second earlier", {50, true, true}, {0, true}, "b"},
      {"both fail, the first earlier", {0, true}, {50, true, true}, "a"},
      {"the first ended well before the second failed", {0, false}, {20, true}, "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run_both(run_void_step(c.a, "a"), run_void_step(c.b, "b"))), c.told)
        << c.what;
    EXPECT_EQ(outcome(run_both(run_step(c.a, "a", 1), run_step(c.b, "b", 2))), c.told)
        << c.what << " (with results)";
  }
}

TEST(RunBoth, ResultsComeBackInTheirPositions) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io, run_both(run_step({30, false}, "a", 1), run_step({0, false}, "b", 2)), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), std::make_pair(1, 2));
}
