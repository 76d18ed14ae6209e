// Whether a tunnel runs: its process holds an exclusive lock on a file beside its state file
// ("state.lock", or "instances/{name}.lock") from its first change of the host to its last
// undo. A tunnel is alive exactly while that lock is held, whatever the clocks say and whatever
// process has since been given the pid that its record names.
//
//   std::optional<RunLock> lock = RunLock::try_take(build_lock_path(root, instance));
//   if (!lock) ... another process runs this instance ...
//   ... change the host, run, undo ...
//   lock->release();                       // after the last undo (or when the guard goes)
//
// Other processes test the lock without taking it (`lock_holder`) and signal only the process
// that holds it (`signal_lock_holder`). The lock is an open-file-description lock on a
// close-on-exec descriptor, so a child never keeps it after the holder has died, and the holder
// writes its pid into the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"

namespace velmora {

struct StateLocation;

// "state.lock" in the state root, or "instances/{name}.lock" for a named instance.
std::string build_lock_path(const std::string& root, const std::optional<std::string>& instance);
std::string build_lock_path(const StateLocation& loc);
// The lock beside a state file: its ".json" replaced by ".lock" (instances/t1.json ->
// instances/t1.lock, state.json -> state.lock).
std::string lock_path_of_state_file(const std::string& state_file);
// The lock that the namespace holder of an isolate run holds while it lives: beside the state
// file, ".json" replaced by ".holder.lock".
std::string holder_lock_path_of_state_file(const std::string& state_file);

class RunLock {
 public:
  RunLock() = default;
  RunLock(RunLock&& o) noexcept;
  RunLock& operator=(RunLock&& o) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { release(); }

  // Takes the lock on `path` without waiting and writes our pid into the file; none when another
  // process holds it. The folder must exist. Error "lock {path}" over the system error.
  static std::optional<RunLock> try_take(const std::string& path);

  bool held() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }
  // The pid that a run which is gone left in the file this lock took over (0 when none): the
  // only trace of a run killed before it wrote its record.
  uint32_t left_pid() const { return left_pid_; }
  // Removes the file and lets the lock go; a released lock does nothing.
  void release() noexcept;

 private:
  UniqueFd fd_;
  std::string path_;
  uint32_t left_pid_ = 0;
};

// The pid of the process that holds the lock on `path` now; none when no process does (also
// when the file is missing or cannot be opened). 0 when the holder has not written its pid yet.
std::optional<uint32_t> lock_holder(const std::string& path);
inline bool is_lock_held(const std::string& path) { return lock_holder(path).has_value(); }

enum class SignalOutcome {
  sent,      // the holder got the signal
  not_held,  // no process holds the lock (the tunnel is gone)
  denied,    // the holder may not be signalled by us (EPERM), or it is this very process
};
// Sends `sig` to the process that holds the lock on `path`, and only while it holds it: the pid
// is pinned (pidfd) before the lock is checked again, so a process that took over the pid in
// between is never signalled.
SignalOutcome signal_lock_holder(const std::string& path, int sig);

}  // namespace velmora
