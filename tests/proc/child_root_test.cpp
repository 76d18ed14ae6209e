#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "proc/child.hpp"

using namespace velmora;

TEST(Credentials, ChildRunsAsTheDroppedUserWithoutGroups) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  auto o = proc::run_output_blocking({.program = "id", .drop = proc::Credentials{65534, 65534}});
  ASSERT_TRUE(o.status.success()) << o.err;
  EXPECT_EQ(o.out, "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n");

  // The same from worker threads while other threads run: the drop must touch the child alone
  // (neither hang on the parent's threads nor change their credentials).
  asio::thread_pool pool(4);
  std::vector<std::future<proc::Output>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(asio::co_spawn(pool, proc::run_output({.program = "id", .args = {"-u"}, .drop = proc::Credentials{65534, 65534}}),
                                  asio::use_future));
  }
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(r.get().out, "65534\n");
  }
  pool.join();
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
}

TEST(Credentials, FailedDropNeverRunsTheProgram) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  auto marker = std::filesystem::temp_directory_path() / ("velmora-drop-" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  // A process that has given up root cannot take uid 0 back: the drop must fail in the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    try {
      proc::run_output_blocking({.program = "touch", .args = {marker.string()}, .drop = proc::Credentials{0, 0}});
      _exit(11);
    } catch (const Error& e) {
      bool ok = e.full() == "run touch " + marker.string() + ": drop privileges to uid 0 gid 0: Operation not permitted";
      _exit(ok ? 0 : 12);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setup, 11: spawned, 12: wrong message";
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}
