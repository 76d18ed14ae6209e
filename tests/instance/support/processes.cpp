#include "instance/support/processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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
