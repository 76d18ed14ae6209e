#include "config/state_root.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"

namespace velmora {

namespace {

bool is_private_dir_of(const std::string& path, uint32_t euid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == euid &&
         (st.st_mode & 07777) == 0700;
}

// The user's folders "{prefix}XXXXXX" in `dir`, by name.
std::optional<std::string> first_own_folder(const std::string& dir, const std::string& prefix,
                                            uint32_t euid) {
  std::optional<std::string> best;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return best;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (best && name >= *best) continue;
    if (is_private_dir_of(join_path(dir, name), euid)) best = name;
  }
  ::closedir(d);
  return best;
}

}  // namespace

std::optional<std::string> user_runtime_dir(
    uint32_t euid, const std::function<std::optional<std::string>(const char*)>& env) {
  auto x = env("XDG_RUNTIME_DIR");
  if (!x || x->empty()) return std::nullopt;
  std::string dir = *x;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!is_private_dir_of(dir, euid)) return std::nullopt;
  return x;
}

std::string locate_state_root(uint32_t euid,
                              const std::function<std::optional<std::string>(const char*)>& env) {
  if (euid == 0) return kRootStateRoot;
  if (auto rt = user_runtime_dir(euid, env)) return join_path(*rt, "velmora");
  const std::string tmp = env("TMPDIR").value_or("/tmp");
  const std::string prefix = fmt::format("velmora-{}.", euid);
  if (auto found = first_own_folder(tmp, prefix, euid)) return join_path(tmp, *found);
  std::string made = join_path(tmp, prefix + "XXXXXX");
  if (::mkdtemp(made.data()) == nullptr)
    throw_os_error(fmt::format("create a state folder in {}", tmp.empty() ? "." : tmp));
  // Two first runs at once each made one: all use the first by name.
  std::optional<std::string> first = first_own_folder(tmp, prefix, euid);
  if (first && join_path(tmp, *first) != made) {
    ::rmdir(made.c_str());
    return join_path(tmp, *first);
  }
  return made;
}

std::string locate_state_root() {
  return locate_state_root(::geteuid(), [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace velmora
