// Files and folders that root installs for the whole host: each gets its mode explicitly,
// whatever the umask, and replaces the old one in one step (temporary file, mode, rename), so
// a reader sees the old file or the new one, never a half-written one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Creates `dir` with its missing parents, each new folder with `mode` (0755); an existing `dir`
// must belong to root and be writable by nobody else (the folders above it are the host's). Failures: "create {dir}" over the
// system error, or over "{folder} belongs to uid {}" / "{folder} can be written by group or
// others".
void ensure_root_dir(const std::string& dir, mode_t mode = 0755);

// Writes `data` to `target` through a temporary file beside it with mode `mode`, then renames
// it over the target. Failure: "write {target}" over the cause; the target is then unchanged.
void install_text_file(const std::string& target, std::string_view data, mode_t mode = 0644);

// Copies the image of the running process (/proc/self/exe, never a path that could be swapped
// under us) to `target` with mode 0755 through a temporary file and a rename. Nothing happens
// when `target` is that image already. Failures: "locate velmora", "copy {} to {}" (the
// running executable's path and the temporary file) or "install {target}".
void install_running_executable(const std::string& target);

// The path of the running executable. Failure: "locate velmora".
std::string running_executable_path();

// Why a user other than root could change the file at `path` (an absolute, resolved path)
// before root runs it: the file or a folder above it belongs to another user or may be written
// by group or others (a sticky folder only counts when the entry below it is not root's). None
// when only root can.
std::optional<std::string> writable_by_non_root(const std::string& path);

// Removes the file; a missing one is no failure. Failures are returned as errno (0: removed or
// absent).
int remove_file(const std::string& path);

// Removes the leftovers of interrupted installs of `target`: the temporary files
// "{name}.*.tmp" beside it.
void remove_install_leftovers(const std::string& target);

}  // namespace velmora
