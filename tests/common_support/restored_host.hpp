// The fixture of tests around one bed that changes the host (a root tunnel, the daemon's
// session, an isolated run): SIGPIPE ignored, the bed started and the host's snapshot taken once
// it stands, the bed stopped however the test ends, and the check that the host is that snapshot
// again once the run has ended.
//
// `Bed` has `Options`, a constructor from them, start(), stop() and snapshot(), whose value
// compares with == and prints with a PrintTo of its own.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace velmora::testing {

template <class Bed>
class RestoredHostTest : public ::testing::Test {
 protected:
  using Snapshot = decltype(std::declval<const Bed&>().snapshot());

  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    if (bed) bed->stop();
  }

  void start(typename Bed::Options options = {}) {
    bed.emplace(std::move(options));
    bed->start();
    before = bed->snapshot();
  }

  // The host as `before`: at once, or, where the undo ends in another process (the daemon, the
  // last process of a user namespace), once it is within `settle`. `shown` gives a failure what
  // explains it (a daemon's log).
  void expect_host_as_before(std::chrono::milliseconds settle = {},
                             const std::function<std::string()>& shown = {}) {
    const auto until = std::chrono::steady_clock::now() + settle;
    Snapshot now = bed->snapshot();
    while (!(now == before) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = bed->snapshot();
    }
    EXPECT_EQ(now, before) << (shown ? shown() : std::string());
  }

  std::optional<Bed> bed;
  Snapshot before;
};

}  // namespace velmora::testing
