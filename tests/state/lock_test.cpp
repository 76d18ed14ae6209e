// The liveness lock: who holds it, and that only its holder is ever signalled.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_support/lock_racer.hpp"
#include "common_support/temp_dir.hpp"
#include "state/lock.hpp"

using namespace velmora;

namespace {

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir + "/state.lock";
  }
  void TearDown() override {
    if (victim > 0) {
      ::kill(victim, SIGKILL);
      ::waitpid(victim, nullptr, 0);
    }
  }
  TempDir temp_;
  std::string dir = temp_.path(), path;
  pid_t victim = -1;
};

TEST_F(LockFile, TheHolderIsTheProcessThatTookIt) {
  EXPECT_EQ(lock_holder(path), std::nullopt);
  std::optional<RunLock> lock = RunLock::try_take(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock_holder(path), static_cast<uint32_t>(::getpid()));
  lock->release();
  EXPECT_EQ(lock_holder(path), std::nullopt);
}

// A lock file that a killed run left still names its pid. Anyone may read the file, and so take a
// shared lock on it: that names no holder, and the pid (which may belong to another process by
// now) is never signalled.
TEST_F(LockFile, ASharedLockOnAStaleFileIsNoHolder) {
  victim = ::fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    ::pause();
    ::_exit(0);
  }
  { std::ofstream(path) << victim << "\n"; }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);

  EXPECT_EQ(lock_holder(path), std::nullopt);
  EXPECT_EQ(signal_lock_holder(path, SIGTERM), SignalOutcome::not_held);
  int status = 0;
  EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the process named in the file was signalled";
  ::close(fd);
}

// Another process that keeps a lock on the file at `path` (shared or exclusive) until killed.
pid_t hold_lock(const std::string& path, short type) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) ::_exit(1);
    (void)::write(ready[1], "+", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) pid = -1;
  ::close(ready[0]);
  return pid;
}

// What a run finds at the lock's name when it starts, and whether it gets the lock. A file that
// carries no exclusive lock was left by a run that is gone, whoever reads it meanwhile.
TEST_F(LockFile, WhatIsAtTheNameDecidesWhetherTheLockIsTaken) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    // Makes it; returns a process to kill afterwards, or -1.
    std::function<pid_t(const std::string& dir, const std::string& path)> arrange;
    bool taken;
    Names left;  // the folder after the run let go (or was kept out)
  };
  auto stale = [](const std::string& path) { std::ofstream(path) << "4242\n"; };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) { return -1; }, true, {}},
      {"a file a killed run left, unlocked",
       [&](auto&, auto& p) { return stale(p), -1; }, true, {}},
      {"a file a reader holds a shared lock on",
       [&](auto&, auto& p) { return stale(p), hold_lock(p, F_RDLCK); }, true, {}},
      {"a symbolic link to another file",
       [](auto& d, auto& p) {
         std::ofstream(d + "/elsewhere") << "kept\n";
         std::filesystem::create_symlink(d + "/elsewhere", p);
         return -1;
       },
       true, {"elsewhere"}},
      {"a file a live run holds exclusively",
       [&](auto&, auto& p) { return stale(p), hold_lock(p, F_WRLCK); }, false, {"state.lock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const pid_t other = c.arrange(dir, path);
    std::optional<RunLock> lock = RunLock::try_take(path);
    EXPECT_EQ(lock.has_value(), c.taken);
    if (lock) {
      EXPECT_EQ(lock_holder(path), static_cast<uint32_t>(::getpid()));
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "other users' status cannot test it";
      lock->release();
    }
    Names left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, c.left) << "a temporary file or the lock file stayed";
    if (std::filesystem::exists(dir + "/elsewhere")) {
      std::ifstream in(dir + "/elsewhere");
      std::string kept;
      in >> kept;
      EXPECT_EQ(kept, "kept") << "the link's target was written";
    }
    if (other > 0) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
  }
}

// An ordinary user who watches the folder and takes a shared lock on every file that appears
// there never keeps a run from its lock, however often runs come and go.
TEST_F(LockFile, ARacerWithSharedLocksNeverKeepsARunOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the racer must be another user";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  velmora::testing::LockRacer racer(dir, 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<RunLock> lock = RunLock::try_take(path);
    ASSERT_TRUE(lock) << "run " << runs << " was kept out; holder " << lock_holder(path).value_or(0);
    lock->release();
    ++runs;
  }
  const auto tally = racer.finish();
  EXPECT_GT(tally.seen, 0u) << "the racer saw no file";
  std::cout << runs << " runs; the racer tried " << tally.seen << " files, locked " << tally.held << "\n";
}

}  // namespace
