// The private directory that holds the ssh master's control socket.
//
// Whoever can reach the control socket can run commands on the server as the user, so the
// directory is created here, checked with lstat (a real directory, owned by the right user, mode
// 0700) and refused when anything else is found there. In a shared folder its name is a fresh
// random one, never one that another user could make first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Owns the directory: removes it with everything in it (never following a symbolic link) when
// released.
class ControlDir {
 public:
  ControlDir() = default;
  explicit ControlDir(std::string path) : path_(std::move(path)) {}
  ControlDir(ControlDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ControlDir& operator=(ControlDir&& o) noexcept;
  ControlDir(const ControlDir&) = delete;
  ControlDir& operator=(const ControlDir&) = delete;
  ~ControlDir() { remove(); }

  const std::string& path() const { return path_; }
  // Removes the directory now; errors are ignored.
  void remove() noexcept;

 private:
  std::string path_;
};

// What choose_control_dir depends on.
struct ControlDirPlaces {
  uint32_t euid = 0;
  uint32_t target_uid = 0;
  uint32_t target_gid = 0;
  pid_t pid = 0;
  std::string run_base = "/run/velmora";  // tried first when euid is 0
  std::string tmp_dir = "/tmp";            // TMPDIR, else /tmp
  // The user's runtime folder (checked, config/state_root.hpp), used before tmp_dir when euid
  // is not 0.
  std::optional<std::string> runtime_dir;

  // The running process and the target user.
  static ControlDirPlaces host();
};

// Creates "/run/velmora/{pid}" (as root), else a fresh "velmora-XXXXXX" (mkdtemp) in the user's
// runtime folder or in the temporary folder, mode 0700, owned by the target user. Throws with
// the context "create control directory" when no candidate works.
ControlDir choose_control_dir();
ControlDir choose_control_dir(const ControlDirPlaces& places);

// The longest control socket path ssh can use: sun_path holds 107 bytes, and ssh binds a
// temporary name with 17 more bytes (".", 16 random letters) before it moves it into place.
inline constexpr size_t max_control_path = 107 - 17;

// Throws a clear error when `control_path` is too long for ssh's Unix socket.
void check_control_path(const std::string& control_path);

// Sets a folder's mode (and owner) through a descriptor opened without following a symbolic
// link: a folder whose name was swapped for a link is refused, and the link's target is left
// alone. Errors: "open {}", "chmod {}", "chown {}".
void set_dir_mode(const std::string& path, mode_t mode,
                  std::optional<std::pair<uint32_t, uint32_t>> owner = std::nullopt);

}  // namespace velmora
