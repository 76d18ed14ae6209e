/*
 * Pins the dispatcher's decisions as plain calls: the status passed on from an application, the
 * flow chosen for `up`, and the status of a failed `up`. The last two tests go through the `run`
 * helper instead and compare the text of the Error that comes out of the command.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "cli/dispatch.hpp"

namespace velmora {
namespace {

TEST(Dispatch, RunStatusNeverTurnsAFailureIntoSuccess) {
  // A process status keeps only its low 8 bits: -1 reads as 255, but 256, 512 and -256 would read
  // as 0, so they must become 1.
  const std::pair<int, int> cases[] = {{0, 0},   {7, 7},   {255, 255}, {256, 1},
                                       {257, 1}, {-1, 255}, {512, 1},  {-256, 1}};
  for (auto [app, process] : cases) EXPECT_EQ(run_exit_status(app), process) << app;
}

TEST(Dispatch, UpFlowChoice) {
  // Isolate never needs privileges, also when velmora runs as root.
  EXPECT_EQ(choose_up_flow(RoutingMode::isolate, 0), UpFlow::isolate);
  EXPECT_EQ(choose_up_flow(RoutingMode::isolate, 1000), UpFlow::isolate);
  EXPECT_EQ(choose_up_flow(RoutingMode::global, 0), UpFlow::root);
  EXPECT_EQ(choose_up_flow(RoutingMode::local, 0), UpFlow::root);
  EXPECT_EQ(choose_up_flow(RoutingMode::global, 1000), UpFlow::netd);
  EXPECT_EQ(choose_up_flow(RoutingMode::local, 1000), UpFlow::netd);
  EXPECT_EQ(privilege_mode_text(UpFlow::isolate), "rootless network namespace");
  EXPECT_EQ(privilege_mode_text(UpFlow::netd), "velmora-netd helper");
}

TEST(Dispatch, UpFailureStatus) {
  Error password("ssh needs a password and none is configured", ErrorKind::password_required);
  EXPECT_EQ(report_up_failure(password), 3);
  // The kind has to be found through the wrapping context, or this would give 1.
  EXPECT_EQ(report_up_failure(Error("connect to server", password)), 3);
  EXPECT_EQ(report_up_failure(Error("create TUN velmora0", Error("Operation not permitted"))), 1);
}

// `io.run()` must precede `done.get()`: this thread executes the coroutine, so the future would
// never become ready otherwise. `get` rethrows the coroutine's exception.
int run(Command command) {
  asio::io_context io;
  auto done = asio::co_spawn(io, run_command(std::move(command)), asio::use_future);
  io.run();
  return done.get();
}

TEST(Dispatch, ApplyAppsNeedsExactlyOneList) {
  try {
    run(ApplyAppsArgs{});
    FAIL() << "ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "pass exactly one of --include LIST or --exclude LIST");
  }
}

TEST(Dispatch, RunAsOfAnUnknownUserFailsBeforeAnythingElse) {
  UpArgs args;
  args.run_as = "no-such-user-velmora-test";
  try {
    run(UpCommand{args});
    FAIL() << "ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "unknown user no-such-user-velmora-test");
  }
}

}  // namespace
}  // namespace velmora
