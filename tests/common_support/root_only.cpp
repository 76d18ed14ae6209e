// Built into every executable of tests labelled root: without root each of its tests fails at
// once with one clear reason, before it touches anything, so a root test never passes, skips
// silently or fails half-way on a machine where it cannot run.
//
// The executable also runs in a private mount namespace of its own with a fresh tmpfs at
// /run/velmora: whatever a root run puts there (ssh control folders, the filter's locks, state
// records) stays the tests' own and goes with the namespace, however the executable ends.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::string g_mount_problem;

// Before main: the process is still single-threaded, as unshare(CLONE_NEWNS) requires.
// Empty when the namespace is ours, else what failed.
std::string private_run_velmora() {
  if (::geteuid() != 0) return {};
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

// Before main: the process is still single-threaded, as unshare(CLONE_NEWNS) requires.
struct PrivateRunVelmora {
  PrivateRunVelmora() { g_mount_problem = private_run_velmora(); }
} g_private_run_velmora;

class NeedsRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_FAIL() << "the tests labelled root need root (network namespaces, TUN devices, a "
                      "real sshd): run them as root (sudo scripts/test)";
    }
    if (!g_mount_problem.empty()) GTEST_FAIL() << g_mount_problem;
  }
};

const auto* const kNeedsRoot = ::testing::AddGlobalTestEnvironment(new NeedsRoot);

}  // namespace
