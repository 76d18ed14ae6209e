#include "state/lock.hpp"

#include <fcntl.h>
#include <stdio.h>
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

RunLock::RunLock(RunLock&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), left_pid_(o.left_pid_) {
  o.path_.clear();
}

RunLock& RunLock::operator=(RunLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    left_pid_ = o.left_pid_;
    o.path_.clear();
  }
  return *this;
}

namespace {

void write_pid(int fd, const std::string& path) {
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ::fchmod(fd, 0644) != 0) {  // readable by everyone: other users' `status` and `up` test it
    throw_os_error(fmt::format("lock {}", path));
  }
}

bool held_exclusively(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<RunLock> RunLock::try_take(const std::string& path) {
  // Whoever can read a file can take a shared lock on it, which keeps the exclusive one out. So a
  // file is never at `path` without its holder's lock: it is made under a name of its own that no
  // one else may open, locked, given our pid and only then moved into place. A file at `path`
  // that carries no exclusive lock was left by a run that is gone (its readers may still hold
  // shared locks on it) and is replaced the same way.
  for (int attempt = 0; attempt < 20; ++attempt) {
    struct stat judged {};
    bool present = false;
    uint32_t left = 0;
    UniqueFd cur(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (cur) {
      if (::fstat(cur.get(), &judged) != 0) throw_os_error(fmt::format("lock {}", path));
      present = true;
      if (S_ISREG(judged.st_mode)) {
        struct flock fl = whole_file(F_WRLCK);
        if (::fcntl(cur.get(), F_OFD_SETLK, &fl) == 0) {
          // No lock at all on it: ours in place.
          if (!same_inode(cur.get(), path)) continue;
          left = read_pid(cur.get());
          write_pid(cur.get(), path);
          RunLock lock;
          lock.fd_ = std::move(cur);
          lock.path_ = path;
          lock.left_pid_ = left;
          return lock;
        }
        if (errno != EAGAIN && errno != EACCES) throw_os_error(fmt::format("lock {}", path));
        if (held_exclusively(cur.get())) return std::nullopt;
        left = read_pid(cur.get());
      }
    } else if (errno == ELOOP) {
      present = ::lstat(path.c_str(), &judged) == 0;
    } else if (errno != ENOENT) {
      throw_os_error(fmt::format("lock {}", path));
    }

    TempFile made = create_temp_file(path, 0600);
    struct Unlink {
      const std::string& p;
      ~Unlink() { ::unlink(p.c_str()); }
    } drop_temp_name{made.path};
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(made.fd.get(), F_OFD_SETLK, &fl) != 0) throw_os_error(fmt::format("lock {}", path));
    write_pid(made.fd.get(), path);
    RunLock lock;
    lock.fd_ = std::move(made.fd);
    lock.path_ = path;
    lock.left_pid_ = left;

    if (!present) {
      // No file there: a second name that only appears when the path is still free.
      if (::link(made.path.c_str(), path.c_str()) == 0) return lock;
      if (errno == EEXIST) continue;
      throw_os_error(fmt::format("lock {}", path));
    }
    // A stale file there: swapped for ours in one step; the file that comes back must be the one
    // judged stale, else another run put its own in place meanwhile and gets it back.
    if (::renameat2(AT_FDCWD, made.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) throw_os_error(fmt::format("lock {}", path));
      // A file system without the exchange: replaced outright.
      if (::rename(made.path.c_str(), path.c_str()) != 0) throw_os_error(fmt::format("lock {}", path));
      return lock;
    }
    struct stat back {};
    if (::lstat(made.path.c_str(), &back) == 0 && !same_file(back, judged)) {
      UniqueFd other(::open(made.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (other && held_exclusively(other.get())) {
        (void)::renameat2(AT_FDCWD, made.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        lock.path_.clear();  // not ours to remove: the name goes with the temporary one
        continue;
      }
    }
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
