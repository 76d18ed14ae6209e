/*
 * Puts files and folders in place for root and judges who could change a path. Both installers
 * take the same route: create_temp opens a new file beside the target, the content goes in,
 * finish_temp flushes and closes it, and a rename puts it over the target. If a step after the
 * creation fails, the temporary file is unlinked. A killed process cannot do that, so
 * remove_install_leftovers later finds such files by the name pattern of temp_name.
 */
#include "netd/install_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {

// Why the folder `dir` may not hold what root installs, none when it may.
std::optional<std::string> unsafe_root_dir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder is refused as "not a
  // folder", even when it points to a good one.
  if (::lstat(dir.c_str(), &st) != 0) return Error::os(errno).message();
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir);
  if (st.st_uid != 0) return fmt::format("{} belongs to uid {}", dir, st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fmt::format("{} can be written by group or others", dir);
  return std::nullopt;
}

// `dir` itself, when it exists, must be safe; an existing folder above it is the host's own
// layout (Debian's /usr/local may be writable by the group staff) and is taken as it is.
void create_root_dirs(const std::string& dir, mode_t mode, const std::string& shown, bool is_target) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!is_target) return;
    if (auto why = unsafe_root_dir(dir)) throw Error(fmt::format("create {}", shown), Error(*why));
    return;
  }
  std::string parent = parent_path(dir);
  // Parents are made first. For /usr/local/libexec with only /usr/local present, the inner call
  // finds /usr/local and returns without judging it, then libexec is made here.
  if (parent != dir && parent != "." && parent != "/") create_root_dirs(parent, mode, shown, false);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw_os_error(fmt::format("create {}", shown));
  // The umask narrowed or widened nothing: the mode is set, not requested.
  if (::chmod(dir.c_str(), mode) != 0) throw_os_error(fmt::format("create {}", shown));
  // mkdir accepts EEXIST, so the entry may have been made by another process in the meantime;
  // checking it again covers that case too.
  if (auto why = unsafe_root_dir(dir)) throw Error(fmt::format("create {}", shown), Error(*why));
}

std::string temp_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  // Process 412 writing /etc/velmora/netd.uid first gets /etc/velmora/netd.uid.412-0.tmp. Staying
  // in the target's folder keeps the later rename within one file system. The ending must keep
  // matching the filter in remove_install_leftovers.
  return fmt::format("{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
}

// A new temporary file beside `target`, created exclusively with `mode` set explicitly.
UniqueFd create_temp(const std::string& target, mode_t mode, std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temp_name(target);
    // O_EXCL refuses a name that already exists, even a symbolic link, so nothing there is opened
    // or overwritten; the loop then tries the next counter value, up to 100 names.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      UniqueFd owned(fd);
      if (::fchmod(fd, mode) != 0) {
        // Saved first, because unlink may overwrite errno.
        int err = errno;
        ::unlink(tmp.c_str());
        throw Error::os(err);
      }
      return owned;
    }
    if (errno != EEXIST) throw Error::os(errno);
  }
  throw Error::os(EEXIST);
}

void finish_temp(UniqueFd& fd, const std::string& tmp) {
  // Flushing before the rename keeps a crash from leaving the target's name on incomplete data.
  // EINVAL and EROFS mean that the file does not support syncing, which is tolerated.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) throw Error::os(errno);
  // close can report a late write error, so its result counts. release() gives up ownership first,
  // or the destructor would close the same number again.
  if (::close(fd.release()) != 0) throw Error::os(errno);
}

}  // namespace

void ensure_root_dir(const std::string& dir, mode_t mode) { create_root_dirs(dir, mode, dir, true); }

void install_text_file(const std::string& target, std::string_view data, mode_t mode) {
  std::string tmp;
  try {
    // Outside the inner try on purpose: when creation fails, `tmp` may name a file that belongs to
    // someone else, which the handler below must not unlink.
    UniqueFd fd = create_temp(target, mode, tmp);
    try {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw Error::os(errno);
        }
        // write may take only part of the data, so the next round continues after the bytes
        // already written.
        done += static_cast<size_t>(n);
      }
      finish_temp(fd, tmp);
      if (::rename(tmp.c_str(), target.c_str()) != 0) throw Error::os(errno);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  } catch (...) {
    throw current_error().context(fmt::format("write {}", target));
  }
}

std::string running_executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) throw_os_error("locate velmora");
  // readlink cuts a long path silently and adds no terminating zero, so a completely filled buffer
  // counts as too long.
  if (static_cast<size_t>(n) >= sizeof buf) throw_os_error("locate velmora", ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

void install_running_executable(const std::string& target) {
  // The image the kernel runs: whatever happens to the path it was started from.
  int raw = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw_os_error("locate velmora");
  UniqueFd image(raw);
  struct stat src {};
  if (::fstat(image.get(), &src) != 0) throw_os_error("locate velmora");
  struct stat dst {};
  // Device and inode together identify a file, so this also holds when `target` is a link to the
  // running image.
  if (::stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return;
  std::string shown = running_executable_path();

  std::string tmp;
  UniqueFd out;
  try {
    out = create_temp(target, 0755, tmp);
  } catch (...) {
    throw current_error().context(fmt::format("copy {} to {}", shown, tmp));
  }
  try {
    try {
      off_t offset = 0;
      while (offset < src.st_size) {
        // sendfile advances `offset` itself and may copy less than asked. Linux moves at most
        // 2,147,479,552 bytes per call, so an image of 5,000,000,000 bytes needs at least three
        // rounds.
        ssize_t n = ::sendfile(out.get(), image.get(), &offset,
                               static_cast<size_t>(src.st_size - offset));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw Error::os(errno);
        }
        if (n == 0) throw Error::os(EIO);  // the image shrank under us
      }
      finish_temp(out, tmp);
    } catch (...) {
      throw current_error().context(fmt::format("copy {} to {}", shown, tmp));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_os_error(fmt::format("install {}", target));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Walks from the file up to "/", since write access to a folder is enough to swap what lies in it.
// A root-owned file in a root-owned /tmp with mode 1777 passes that folder thanks to the sticky
// bit; with mode 0777 the folder is reported.
std::optional<std::string> writable_by_non_root(const std::string& path) {
  std::string current = path;
  bool first = true;
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0)
      return fmt::format("{} cannot be checked: {}", current, Error::os(errno).message());
    if (st.st_uid != 0) return fmt::format("{} belongs to uid {}", current, st.st_uid);
    bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder only an entry's owner may rename or remove it, and the entry below
    // (checked before) is root's.
    bool sticky_guards = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (others_write && !sticky_guards)
      return fmt::format("{} can be written by group or others", current);
    first = false;
    if (current == "/") return std::nullopt;
    current = parent_path(current);
  }
}

int remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

void remove_install_leftovers(const std::string& target) {
  std::string dir = parent_path(target);
  std::string prefix = file_name(target) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length check demands at least one character between prefix and ending: for netd.uid,
    // "netd.uid.412-0.tmp" goes, while "netd.uid.tmp" stays.
    if (name.size() > prefix.size() + 4 && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - 4) == ".tmp")
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace velmora
