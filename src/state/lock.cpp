#include "state/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "state/state.hpp"

namespace velmora {

namespace {

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  fl.l_pid = 0;  // required by open-file-description locks
  return fl;
}

bool same_inode(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The pid written in the file, 0 when there is none (yet).
uint32_t read_pid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  uint64_t v = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    if (v > INT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

int pidfd_open(uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace

std::string build_lock_path(const std::string& root, const std::optional<std::string>& instance) {
  if (!instance) return join_path(root, "state.lock");
  return join_path(join_path(root, "instances"), *instance + ".lock");
}

std::string build_lock_path(const StateLocation& loc) { return build_lock_path(loc.root, loc.instance); }

namespace {
std::string without_json(const std::string& state_file) {
  constexpr std::string_view ext = ".json";
  std::string base = state_file;
  if (base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base;
}
}  // namespace

std::string lock_path_of_state_file(const std::string& state_file) {
  return without_json(state_file) + ".lock";
}

std::string holder_lock_path_of_state_file(const std::string& state_file) {
  return without_json(state_file) + ".holder.lock";
}

RunLock::RunLock(RunLock&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) {
  o.path_.clear();
}

RunLock& RunLock::operator=(RunLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

std::optional<RunLock> RunLock::try_take(const std::string& path) {
  // A holder removes the file as it lets go; a lock taken on a file that was removed in the
  // meantime is no lock at all, so the file is opened again until the lock sits on the file that
  // the path names.
  for (int attempt = 0; attempt < 20; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw_os_error(fmt::format("lock {}", path));
    // Readable by everyone: other users' `status` and `up` test root's lock.
    (void)::fchmod(fd.get(), 0644);
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES) return std::nullopt;
      throw_os_error(fmt::format("lock {}", path));
    }
    if (!same_inode(fd.get(), path)) continue;
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      throw_os_error(fmt::format("lock {}", path));
    }
    RunLock lock;
    lock.fd_ = std::move(fd);
    lock.path_ = path;
    return lock;
  }
  throw Error(fmt::format("lock {}", path), Error("the lock file keeps being replaced"));
}

void RunLock::release() noexcept {
  if (!fd_) return;
  // Emptied first: a reader that opened the file just now finds no pid of ours in it.
  (void)::ftruncate(fd_.get(), 0);
  if (same_inode(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
  path_.clear();
}

std::optional<uint32_t> lock_holder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // Only a run takes the exclusive lock. Anyone who may read the file can take a shared one,
  // which must not make the pid a killed run left in it look alive (and so be signalled).
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0 || fl.l_type != F_WRLCK) return std::nullopt;
  // The holder writes its pid right after it took the lock.
  for (int i = 0; i < 50; ++i) {
    if (uint32_t pid = read_pid(fd.get())) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fl = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0 || fl.l_type != F_WRLCK) return std::nullopt;
  }
  return 0u;
}

SignalOutcome signal_lock_holder(const std::string& path, int sig) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::optional<uint32_t> pid = lock_holder(path);
    if (!pid) return SignalOutcome::not_held;
    if (*pid == 0 || *pid == static_cast<uint32_t>(::getpid())) return SignalOutcome::denied;
    UniqueFd pidfd(pidfd_open(*pid));
    if (!pidfd) {
      if (errno == ESRCH) continue;  // the holder ended a moment ago; look again
      throw_os_error(fmt::format("pidfd_open {}", *pid));
    }
    // Pinned: from here on the descriptor names that one process. It must still be the holder.
    if (lock_holder(path) != pid) continue;
    if (pidfd_send_signal(pidfd.get(), sig) == 0) return SignalOutcome::sent;
    if (errno == EPERM) return SignalOutcome::denied;
    if (errno == ESRCH) continue;
    throw_os_error(fmt::format("signal pid {}", *pid));
  }
  return lock_holder(path) ? SignalOutcome::denied : SignalOutcome::not_held;
}

}  // namespace velmora
