/*
 * Forks children that idle until a signal ends them, or that exec another program, and lets the
 * parent watch and reap them. The object keeps the child's pid from the fork until running() finds
 * the child gone and resets it to -1; the destructor then has nothing to kill, so it cannot hit a
 * reused pid. Children ask the kernel for SIGKILL on their parent's death, so an aborted test
 * leaves none idling.
 */
#include "instance/support/processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "state/lock.hpp"

namespace velmora::testing {

TestProcess::TestProcess(Kind kind) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGTERM, kind == ignores_term ? SIG_IGN : SIG_DFL);
    for (;;) ::pause();
  }
  // Let the child install its disposition before anyone signals it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TestProcess TestProcess::holding(const std::string& lock_path, Kind kind) {
  TestProcess p{Unstarted{}};
  p.pid_ = ::fork();
  if (p.pid_ < 0) throw std::runtime_error("fork");
  if (p.pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGTERM, kind == ignores_term ? SIG_IGN : SIG_DFL);
    static std::optional<RunLock> lock;
    try {
      lock = RunLock::try_take(lock_path);
    } catch (...) {
    }
    // Without the lock the child exits at once, and the parent learns of it from the poll below
    // running out.
    if (!lock) ::_exit(3);
    for (;;) ::pause();
  }
  // Waits up to 200 × 10 ms = 2 s for the lock to name the child, so a caller never gets a process
  // that does not hold it yet. On the throw, p's destructor kills and reaps the child.
  for (int i = 0; i < 200 && lock_holder(lock_path) != static_cast<uint32_t>(p.pid_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (lock_holder(lock_path) != static_cast<uint32_t>(p.pid_))
    throw std::runtime_error("the test process did not take the lock " + lock_path);
  return p;
}

TestProcess TestProcess::exec(const char* program, const char* arg) {
  TestProcess p{Unstarted{}};
  p.pid_ = ::fork();
  if (p.pid_ < 0) throw std::runtime_error("fork");
  if (p.pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl(program, program, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return p;
}

bool TestProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A child that exited by itself leaves signal_ at 0.
  if (r == pid_ && WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  pid_ = -1;
  return false;
}

TestProcess::~TestProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace velmora::testing
