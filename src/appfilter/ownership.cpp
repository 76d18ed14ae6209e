#include "appfilter/ownership.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "config/state_root.hpp"

namespace velmora {

namespace {

std::mutex g_dir_mu;
std::string g_dir = kRootStateRoot;

// The holder writes its pid into the file, for the refusal's message.
std::string read_holder_pid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "?";
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "?";
  auto pid = parse_u32(trim(std::string_view(buf, static_cast<size_t>(n))));
  return pid ? std::to_string(*pid) : "?";
}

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
  if (::stat("/proc/thread-self/ns/net", &st) == 0)
    name = fmt::format("appfilter-net{}.lock", static_cast<unsigned long long>(st.st_ino));
  return join_path(filter_lock_dir(), name);
}

std::optional<FilterOwnership> FilterOwnership::try_acquire() {
  const std::string dir = filter_lock_dir();
  ensure_private_dir(dir);
  const std::string path = filter_lock_path();
  // A holder removes the file before it lets go of the lock: a lock won on a file that is no
  // longer the one at the path is worth nothing, so look again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw_os_error("open " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::nullopt;
      throw_os_error("lock " + path, err);
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return FilterOwnership(fd, path);
  }
  throw Error("lock " + path, Error("the lock file keeps changing"));
}

FilterOwnership FilterOwnership::acquire() {
  if (auto owned = try_acquire()) return std::move(*owned);
  throw Error(fmt::format(
      "the application filter of another velmora tunnel (pid {}) is active in this network "
      "namespace; stop it first",
      read_holder_pid(filter_lock_path())));
}

FilterOwnership::FilterOwnership(FilterOwnership&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FilterOwnership& FilterOwnership::operator=(FilterOwnership&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FilterOwnership::~FilterOwnership() { release(); }

void FilterOwnership::release() noexcept {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace velmora
