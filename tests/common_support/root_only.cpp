// Built into every executable of tests labelled root: without root each of its tests fails at
// once with one clear reason, before it touches anything, so a root test never passes, skips
// silently or fails half-way on a machine where it cannot run.
//
// The executable also runs in a private mount namespace of its own with a fresh tmpfs at
// /run/velmora (its tests may give themselves a fresher one): whatever a root run puts there
// stays the tests' own, however the executable ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common_support/private_run_velmora.hpp"

namespace {

// Before main: the process is still single-threaded, as unshare(CLONE_NEWNS) requires.
const std::string g_mount_problem =
    ::geteuid() == 0 ? velmora::testing::enter_private_run_velmora() : std::string();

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
