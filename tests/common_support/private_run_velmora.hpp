// Moves the calling process, which must be single-threaded, into a private mount namespace with
// a fresh tmpfs at /run/velmora: the built-in state root, ssh control folders and filter locks of
// a root run then stay the test's own and go with the namespace, however the test ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora::testing {

// Empty when done, else what failed.
inline std::string enter_private_run_velmora() {
  auto fail = [](const char* what) {
    return std::string("a private /run/velmora: ") + what + ": " + std::strerror(errno);
  };
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  // Our mounts stay ours; the host's still reach us (network namespaces other tests add).
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return fail("make / a slave");
  // The folder that velmora as root makes on any host; what goes into it stays ours.
  if (::mkdir("/run/velmora", 0755) != 0 && errno != EEXIST) return fail("mkdir");
  if (::mount("tmpfs", "/run/velmora", "tmpfs", 0, "mode=0755") != 0) return fail("mount tmpfs");
  return {};
}

// The same from a test (a SetUp, before any bed starts): a fresher /run/velmora than the one the
// executable entered before main; throws what failed.
inline void private_run_velmora() {
  const std::string problem = enter_private_run_velmora();
  if (!problem.empty()) throw std::runtime_error(problem);
}

}  // namespace velmora::testing
