// Files that other invocations trust: private folders and whole-file replacement.
//
// A folder we keep records in is created with an explicit mode (0755 for root, 0700 for anyone
// else) and refused when it is a symbolic link, belongs to another user or can be written by
// group or others. A file is replaced by writing a temporary file with a unique name, created
// exclusively, and renaming it over the target, so readers see the old or the new file whole.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace velmora {

// Joins with exactly one "/" between the parts; an empty first part gives the second alone.
std::string join_path(std::string_view a, std::string_view b);
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);
// The names between the slashes, without empty ones and ".": "/a//./b/" gives "a", "b".
std::vector<std::string> path_parts(std::string_view path);
// Whether two paths are the same by their text: both absolute or both relative, with the same
// parts ("/run/velmora/" and "/run//velmora" are; ".." and links are not resolved).
bool same_path(std::string_view a, std::string_view b);

// Creates `dir` and missing parents. Folders this call creates get `mode` (applied with
// chmod, whatever the umask). Failure: Error "create {dir}" over the system error.
void create_dirs(const std::string& dir, mode_t mode);
// The mode for our own record folders: 0755 for root, 0700 otherwise.
mode_t private_dir_mode();
// Refuses a folder that is a symbolic link, is not a folder, belongs to another user than the
// effective one (root's folders are also accepted for root) or is writable by group or others:
// Error "unsafe folder {dir}: {reason}". A missing folder is an error too ("... does not exist").
void check_private_dir(const std::string& dir);
// create_dirs with private_dir_mode, then check_private_dir on `dir`.
void ensure_private_dir(const std::string& dir);

// A new empty file "{target}.{unique}.tmp" beside `target`, opened for reading and writing
// (O_EXCL, O_NOFOLLOW, close-on-exec, mode `mode` less the umask). Error "write {tmp}".
struct TempFile {
  UniqueFd fd;
  std::string path;
};
TempFile create_temp_file(const std::string& target, mode_t mode);

// Writes `data` to a new file "{target}.{unique}.tmp" beside `target` (O_EXCL, O_NOFOLLOW,
// close-on-exec, mode `mode`) and flushes it; returns its path. Failure: the file is removed and
// Error "write {tmp}" is thrown over the system error.
std::string write_temp_file(const std::string& target, std::string_view data, mode_t mode);

// Writes `data` to a new file "{target}.{unique}.tmp" in the target's folder (O_EXCL,
// O_NOFOLLOW, close-on-exec, mode `mode`), flushes it and renames it over `target`. On any
// failure the temporary file is removed and Error "write {tmp}" or "rename {target}" is thrown
// over the system error; the target is then unchanged.
void replace_file(const std::string& target, std::string_view data, mode_t mode = 0644);

// Why no one but root can change `dir` or what it names, or none when that holds: the folder and
// every folder above it (by its own name and after symbolic links are resolved) belong to root
// and no one else may write to them (a folder above may be writable by others when its sticky
// bit keeps them from renaming root's entries, as /tmp), and every symbolic link on the way
// belongs to root. Text such as "/home/alice belongs to uid 1000". A missing folder is checked
// up to the part that exists.
std::optional<std::string> root_only_path_fault(const std::string& dir);

// The whole file, or none when it does not exist. As root the file must be a regular file, not
// a symbolic link, owned by root and writable by no one else: Error "unsafe file {path}: {why}".
// Other failures: Error "read {path}".
std::optional<std::string> read_trusted_file(const std::string& path);

// Removes `path` and everything below it without ever following a symbolic link (each level is
// opened relative to the one above, so a link swapped in meanwhile is removed, not followed).
// Errors are ignored.
void remove_tree(const std::string& path) noexcept;

}  // namespace velmora
