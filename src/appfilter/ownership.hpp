// Who owns the application filter's names (the nftables table velmora, the marks, routing tables
// and rule preferences 5356 and 5357) in a network namespace: the process that holds the run
// lock (state/lock.hpp) on "appfilter-net{inode}.lock" in root's state folder, where the inode
// is that of the namespace. The kernel drops the lock when the process dies, however it dies,
// so a crashed tunnel's leftovers are free to purge while a live tunnel's filter never is.
#pragma once

#include <optional>
#include <string>

#include "state/lock.hpp"

namespace velmora {

// The folder of the lock files ("/run/velmora"); tests point it elsewhere. Set it before any
// filter exists.
void set_filter_lock_dir(std::string dir);
std::string filter_lock_dir();

// The lock file of the calling thread's network namespace.
std::string filter_lock_path();

class FilterOwnership {
 public:
  // The names of the calling thread's network namespace, or none while another live process
  // holds them. Errors: "create {}", "open {}", "lock {}".
  static std::optional<FilterOwnership> try_acquire();
  // The same; a live holder is the error "the application filter of another velmora tunnel
  // (pid {}) is active in this network namespace; stop it first".
  static FilterOwnership acquire();

  FilterOwnership(FilterOwnership&&) noexcept = default;
  FilterOwnership& operator=(FilterOwnership&&) noexcept = default;
  FilterOwnership(const FilterOwnership&) = delete;
  FilterOwnership& operator=(const FilterOwnership&) = delete;

  // Gives the names up (the lock file goes); a second call does nothing.
  void release() noexcept;
  bool held() const { return lock_.held(); }

 private:
  explicit FilterOwnership(RunLock lock) : lock_(std::move(lock)) {}
  RunLock lock_;
};

}  // namespace velmora
