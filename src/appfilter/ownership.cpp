/*
 * Lets one process at a time own the filter names of a network namespace, through a run lock on a
 * file named after that namespace. try_acquire prepares the folder and takes the lock; acquire
 * turns a refusal into an error naming the holder.
 */
#include "appfilter/ownership.hpp"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "config/state_root.hpp"

namespace velmora {

namespace {

std::mutex g_dir_mu;
std::string g_dir = kRootStateRoot;

}  // namespace

void set_filter_lock_dir(std::string dir) {
  std::lock_guard lk(g_dir_mu);
  g_dir = std::move(dir);
}

std::string filter_lock_dir() {
  std::lock_guard lk(g_dir_mu);
  return g_dir;
}

std::string filter_lock_path() {
  struct stat st {};
  std::string name = "appfilter.lock";
  // Network namespaces belong to threads, so the calling thread decides the file. If the lookup
  // fails, the plain name without an inode is used.
  if (::stat("/proc/thread-self/ns/net", &st) == 0)
    name = fmt::format("appfilter-net{}.lock", static_cast<unsigned long long>(st.st_ino));
  return join_path(filter_lock_dir(), name);
}

std::optional<FilterOwnership> FilterOwnership::try_acquire() {
  ensure_private_dir(filter_lock_dir());
  std::optional<RunLock> lock = RunLock::try_take(filter_lock_path());
  if (!lock) return std::nullopt;
  return FilterOwnership(std::move(*lock));
}

FilterOwnership FilterOwnership::acquire() {
  if (auto owned = try_acquire()) return std::move(*owned);
  // Read after the refusal, so the holder may be unknown by now; none or 0 prints "?".
  auto holder = lock_holder(filter_lock_path());
  throw Error(fmt::format(
      "the application filter of another velmora tunnel (pid {}) is active in this network "
      "namespace; stop it first",
      holder && *holder != 0 ? std::to_string(*holder) : std::string("?")));
}

void FilterOwnership::release() noexcept { lock_.release(); }

}  // namespace velmora
