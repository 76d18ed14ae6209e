#include "isolate/holder_stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "isolate/files.hpp"
#include "state/state.hpp"

namespace velmora {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(100);

// True once nobody holds the lock, after at most `checks` checks.
bool wait_lock_free(const std::string& lock, int checks) {
  for (int i = 0; i < checks && is_lock_held(lock); ++i) std::this_thread::sleep_for(kCheckInterval);
  return !is_lock_held(lock);
}

}  // namespace

void remove_holder_leftovers(const std::string& state_dir,
                             const std::optional<std::string>& instance) noexcept {
  ::unlink(broker_socket_path(state_dir, instance).c_str());
  remove_holder_files(state_dir, holder_file_prefix(instance));
  // Removed under the lock itself, so a holder that takes it meanwhile keeps its file.
  try {
    const std::string lock = holder_lock_path_of_state_file(build_state_path(state_dir, instance));
    if (std::optional<RunLock> free = RunLock::try_take(lock)) free->release();
  } catch (...) {
  }
}

SignalOutcome stop_holder(const std::string& state_dir, const std::optional<std::string>& instance,
                          HolderStop how) {
  const std::string lock = holder_lock_path_of_state_file(build_state_path(state_dir, instance));
  const SignalOutcome sent = signal_lock_holder(lock, SIGTERM);
  if (sent == SignalOutcome::denied) return sent;
  if (sent == SignalOutcome::sent && !wait_lock_free(lock, how.checks) && how.kill) {
    (void)signal_lock_holder(lock, SIGKILL);
    (void)wait_lock_free(lock, how.checks);
  }
  remove_holder_leftovers(state_dir, instance);
  return sent;
}

}  // namespace velmora
