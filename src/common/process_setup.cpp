/*
 * Makes two process-wide settings, the descriptor limit and the handling of SIGPIPE, through
 * independent calls that report no failure.
 */
#include "common/process_setup.hpp"

#include <signal.h>
#include <sys/resource.h>

namespace velmora {

void raise_nofile_limit() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

void ignore_sigpipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace velmora
