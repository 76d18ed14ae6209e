// The liveness lock: who holds it, and that only its holder is ever signalled.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "state/lock.hpp"

using namespace velmora;

namespace {

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/state.lock";
  }
  void TearDown() override {
    if (victim > 0) {
      ::kill(victim, SIGKILL);
      ::waitpid(victim, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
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

}  // namespace
