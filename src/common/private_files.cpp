#include "common/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

// An empty second part leaves a trailing slash: "a" and "" give "a/".
std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Trailing slashes do not count: "/a/b/" gives "/a". A bare name gives "." and "/" is its own
// parent, which ends the recursion in create_dirs_as.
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
    // stat follows links, so a link to a folder counts as existing. A folder that is already there
    // keeps its mode.
    if (S_ISDIR(st.st_mode)) return;
    throw_os_error(fmt::format("create {}", shown), ENOTDIR);
  }
  std::string parent = parent_path(dir);
  if (parent != dir && parent != "." && parent != "/") create_dirs_as(parent, mode, shown);
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made the folder since the stat above; that counts as success.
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
  // lstat looks at the link itself; stat would report the folder behind it and the link test could
  // never match.
  if (::lstat(dir.c_str(), &st) != 0) throw_os_error(fmt::format("unsafe folder {}", dir));
  auto refuse = [&](std::string_view why) {
    throw Error(fmt::format("unsafe folder {}: {}", dir, why));
  };
  if (S_ISLNK(st.st_mode)) refuse("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) refuse("it is not a folder");
  // Together the two owner tests demand that the owner is the effective user: a root-owned folder
  // passes the first and is stopped by the second unless the caller is root.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) refuse("it belongs to another user");
  if (st.st_uid == 0 && ::geteuid() != 0) refuse("it belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse("group or others may write to it");
}

void ensure_private_dir(const std::string& dir) {
  create_dirs(dir, private_dir_mode());
  // create_dirs accepts an existing folder whatever its owner or mode, so the check has to follow
  // it.
  check_private_dir(dir);
}

TempFile create_temp_file(const std::string& target, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  TempFile out;
  for (int attempt = 0; attempt < 100 && !out.fd; ++attempt) {
    out.path = fmt::format("{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
    out.fd = UniqueFd(
        ::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.fd && errno != EEXIST) throw_os_error(fmt::format("write {}", out.path));
  }
  if (!out.fd) throw_os_error(fmt::format("write {}", out.path), EEXIST);
  return out;
}

std::string write_temp_file(const std::string& target, std::string_view data, mode_t mode) {
  TempFile made = create_temp_file(target, mode);
  const std::string tmp = made.path;
  const int fd = made.fd.release();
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
  // The temporary file lies in the target's folder because rename cannot move a file between file
  // systems.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(fmt::format("rename {}", target), err);
  }
}

// Drops empty and "." parts, so "/a/./b//c" gives a, b, c. A ".." is kept: after a symbolic link,
// cutting it out as text could name a different folder.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cur != ".") parts.push_back(cur);
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  const bool a_absolute = !a.empty() && a.front() == '/';
  const bool b_absolute = !b.empty() && b.front() == '/';
  return a_absolute == b_absolute && path_parts(a) == path_parts(b);
}

namespace {

// Walks `abs` from "/" with lstat; stops at the first part that does not exist. `deepest` gets
// the longest prefix that exists.
std::optional<std::string> walk_root_only(const std::string& abs, std::string& deepest) {
  std::vector<std::string> parts = path_parts(abs);
  std::string prefix = "/";
  deepest = prefix;
  // Round 0 examines "/" itself; each later round adds one part.
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) prefix = join_path(prefix, parts[i - 1]);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      // A missing part is no fault here. A dangling link has already been stored in `deepest`, so
      // realpath in root_only_path_fault fails on it and reports it.
      if (errno == ENOENT) return std::nullopt;
      return fmt::format("{} cannot be examined: {}", prefix, Error::os(errno).message());
    }
    deepest = prefix;
    const bool last = i == parts.size();
    if (st.st_uid != 0) return fmt::format("{} belongs to uid {}", prefix, st.st_uid);
    if (S_ISLNK(st.st_mode)) continue;  // root's link; where it leads is checked resolved
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", prefix);
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Mode 1777 passes for a folder above, but not for the last part, where others could add
    // entries of their own.
    if (others_write && (last || (st.st_mode & S_ISVTX) == 0))
      return fmt::format("{} may be written by group or others", prefix);
  }
  return std::nullopt;
}

void remove_at(int dirfd, const std::string& name, int depth) noexcept {
  // Files and links go here. A folder makes unlinkat fail and is opened below.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // Each level keeps a folder open, so depth is bounded. Folders nested deeper stay, and so do
  // those above them, as they are not empty.
  if (depth > 64) return;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  // On success the stream owns the descriptor and closedir closes it; only a failed fdopendir
  // leaves it to be closed here.
  if (!d) {
    ::close(fd);
    return;
  }
  // Names are collected first so that entries are not removed while the folder is being read. If
  // memory runs out, the names gathered so far are still removed.
  std::vector<std::string> names;
  try {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
  } catch (...) {
  }
  for (const auto& n : names) remove_at(::dirfd(d), n, depth + 1);
  ::closedir(d);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::optional<std::string> root_only_path_fault(const std::string& dir) {
  std::string abs = dir;
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return "the working folder cannot be named";
    abs = join_path(cwd, abs);
  }
  std::string deepest;
  if (auto fault = walk_root_only(abs, deepest)) return fault;
  char real[PATH_MAX];
  if (!::realpath(deepest.c_str(), real)) {
    return fmt::format("{} cannot be resolved: {}", deepest, Error::os(errno).message());
  }
  std::string ignored;
  // The resolved path ends at the deepest existing folder, which now counts as the last part. A
  // missing "/tmp/x" passes the first walk through the sticky bit but is refused here, because
  // "/tmp" itself is writable by others.
  return walk_root_only(real, ignored);
}

std::optional<std::string> read_trusted_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. O_NOFOLLOW makes a link as
  // the last part fail with ELOOP.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw Error(fmt::format("unsafe file {}: it is a symbolic link", path));
    throw_os_error("read " + path);
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so the tests and the read concern the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw_os_error("read " + path);
  if (::geteuid() == 0) {
    auto refuse = [&](const std::string& why) {
      throw Error(fmt::format("unsafe file {}: {}", path, why));
    };
    if (!S_ISREG(st.st_mode)) refuse("it is not a regular file");
    if (st.st_uid != 0) refuse(fmt::format("it belongs to uid {}", st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse("group or others may write to it");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error("read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void remove_tree(const std::string& path) noexcept {
  // A relative path starts at the working folder; an empty one does nothing.
  if (!path.empty()) remove_at(AT_FDCWD, path, 0);
}

}  // namespace velmora
