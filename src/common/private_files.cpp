#include "common/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/error.hpp"

namespace velmora {

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

mode_t private_dir_mode() { return ::geteuid() == 0 ? 0755 : 0700; }

namespace {
// Errors name `shown`, the folder the caller asked for.
void create_dirs_as(const std::string& dir, mode_t mode, const std::string& shown) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw_os_error(fmt::format("create {}", shown), ENOTDIR);
  }
  std::string parent = parent_path(dir);
  if (parent != dir && parent != "." && parent != "/") create_dirs_as(parent, mode, shown);
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_os_error(fmt::format("create {}", shown));
  }
  if (::chmod(dir.c_str(), mode) != 0) throw_os_error(fmt::format("create {}", shown));
}
}  // namespace

void create_dirs(const std::string& dir, mode_t mode) {
  if (!dir.empty()) create_dirs_as(dir, mode, dir);
}

void check_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_os_error(fmt::format("unsafe folder {}", dir));
  auto refuse = [&](std::string_view why) {
    throw Error(fmt::format("unsafe folder {}: {}", dir, why));
  };
  if (S_ISLNK(st.st_mode)) refuse("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) refuse("it is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) refuse("it belongs to another user");
  if (st.st_uid == 0 && ::geteuid() != 0) refuse("it belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse("group or others may write to it");
}

void ensure_private_dir(const std::string& dir) {
  create_dirs(dir, private_dir_mode());
  check_private_dir(dir);
}

std::string write_temp_file(const std::string& target, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw_os_error(fmt::format("write {}", tmp));
  }
  if (fd < 0) throw_os_error(fmt::format("write {}", tmp), EEXIST);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_os_error(fmt::format("write {}", tmp), err);
  };
  // The umask must not narrow what the caller asked for.
  if (::fchmod(fd, mode) != 0) fail(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(fmt::format("write {}", tmp), err);
  }
  return tmp;
}

void replace_file(const std::string& target, std::string_view data, mode_t mode) {
  std::string tmp = write_temp_file(target, data, mode);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(fmt::format("rename {}", target), err);
  }
}

}  // namespace velmora
