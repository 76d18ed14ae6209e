#include "ssh/control_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "common/private_files.hpp"
#include "config/state_root.hpp"
#include "config/user.hpp"
#include "common/env.hpp"

namespace velmora {

namespace fs = std::filesystem;

ControlDir& ControlDir::operator=(ControlDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void ControlDir::remove() noexcept {
  if (path_.empty()) return;
  // The folder belongs to the target user, who may swap what is inside while we remove it: each
  // level is opened without following links.
  remove_tree(path_);
  path_.clear();
}

ControlDirPlaces ControlDirPlaces::host() {
  ControlDirPlaces p;
  p.euid = ::geteuid();
  UserAccount user = target_user();
  p.target_uid = user.uid;
  p.target_gid = user.gid;
  p.pid = ::getpid();
  const char* tmp = std::getenv("TMPDIR");
  p.tmp_dir = tmp && *tmp ? tmp : "/tmp";
  p.runtime_dir = user_runtime_dir(p.euid, host_getenv);
  return p;
}

namespace {

// What a directory on the way to the socket must look like.
struct Expect {
  uint32_t owner;
  bool private_mode;  // exactly 0700; else only "not writable by group or others"
};

void check_dir(const std::string& path, Expect want) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(fmt::format("lstat {}", path));
  if (S_ISLNK(st.st_mode)) throw Error(fmt::format("{} is a symbolic link; refusing to use it", path));
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("{} is not a directory; refusing to use it", path));
  if (st.st_uid != want.owner) {
    throw Error(fmt::format("{} is owned by uid {}, not {}; refusing to use it", path, st.st_uid,
                            want.owner));
  }
  unsigned mode = st.st_mode & 07777;
  if (want.private_mode ? mode != 0700 : (mode & 022) != 0) {
    throw Error(fmt::format("{} has mode {:04o}, not {}; refusing to use it", path, mode,
                            want.private_mode ? "0700" : "writable by its owner only"));
  }
}

// Creates `path` with `mode` unless it exists; returns whether it was created.
bool make_dir(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (::mkdir(path.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  throw_os_error(fmt::format("mkdir {}", path));
}

}  // namespace

void set_dir_mode(const std::string& path, mode_t mode, std::optional<std::pair<uint32_t, uint32_t>> owner) {
  // Through a descriptor of the folder itself: a name swapped for a symbolic link in between
  // is refused, never followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(fmt::format("open {}", path));
  if (::fchmod(fd.get(), mode) != 0) throw_os_error(fmt::format("chmod {}", path));
  if (owner && ::fchown(fd.get(), owner->first, owner->second) != 0) {
    int e = errno;
    throw Error(fmt::format("chown {}: {}", path, Error::os(e).message()));
  }
}

ControlDir choose_control_dir() { return choose_control_dir(ControlDirPlaces::host()); }

ControlDir choose_control_dir(const ControlDirPlaces& p) {
  const bool root = p.euid == 0;
  const bool hand_over = root && p.target_uid != 0;
  std::optional<std::pair<uint32_t, uint32_t>> owner;
  if (hand_over) owner.emplace(p.target_uid, p.target_gid);
  std::optional<Error> last;

  if (root) {
    // Root's shared folder (others may pass through it, never write) holds one per run.
    const std::string dir = (fs::path(p.run_base) / std::to_string(p.pid)).string();
    try {
      if (make_dir(p.run_base, 0755)) set_dir_mode(p.run_base, 0755);
      check_dir(p.run_base, Expect{p.euid, false});
      remove_tree(dir);  // a leftover of an earlier process with our pid
      if (::mkdir(dir.c_str(), 0700) != 0) throw_os_error(fmt::format("mkdir {}", dir));
      ControlDir guard(dir);
      set_dir_mode(dir, 0700, owner);
      check_dir(dir, Expect{p.target_uid, true});
      return guard;
    } catch (const Error& e) {
      last = e;
    }
  }

  std::vector<std::string> bases;
  if (!root && p.runtime_dir) bases.push_back(*p.runtime_dir);
  bases.push_back(p.tmp_dir);
  for (const std::string& base : bases) {
    std::string dir = (fs::path(base) / "velmora-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      last = Error(fmt::format("mkdtemp {}", dir), Error::os(errno));
      continue;
    }
    ControlDir guard(dir);
    try {
      set_dir_mode(dir, 0700, owner);
      check_dir(dir, Expect{p.target_uid, true});
    } catch (const Error& e) {
      last = e;
      continue;
    }
    return guard;
  }
  throw Error("create control directory", last ? *last : Error("no writable control directory"));
}

void check_control_path(const std::string& control_path) {
  if (control_path.size() <= max_control_path) return;
  throw Error(fmt::format(
      "control socket path {} is too long for a Unix socket ({} bytes, ssh needs at most {}); "
      "set TMPDIR to a shorter directory",
      control_path, control_path.size(), max_control_path));
}

}  // namespace velmora
