// Built into every executable of tests labelled root: without root each of its tests fails at
// once with one clear reason, before it touches anything, so a root test never passes, skips
// silently or fails half-way on a machine where it cannot run.
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class NeedsRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_FAIL() << "the tests labelled root need root (network namespaces, TUN devices, a "
                      "real sshd): run them as root (sudo scripts/test)";
    }
  }
};

const auto* const kNeedsRoot = ::testing::AddGlobalTestEnvironment(new NeedsRoot);

}  // namespace
