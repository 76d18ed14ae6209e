/*
 * Tries the folders of a colon-separated list from left to right and stops at the first regular
 * file found; is_command_in_path supplies PATH.
 */
#include "text/context.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace velmora {

bool is_command_in_dirs(std::string_view path_list, std::string_view name) {
  while (true) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    std::string candidate;
    // An absolute name ignores the folders, so each round tests the same path.
    if (!name.empty() && name.front() == '/') {
      candidate = name;
    } else if (dir.empty()) {
      candidate = name;
    } else {
      candidate = std::string(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
    }
    struct stat st {};
    if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return true;
    // Tested after the lookup, so the last entry is tried too.
    if (colon == std::string_view::npos) return false;
    path_list.remove_prefix(colon + 1);
  }
}

bool is_command_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  return is_command_in_dirs(path, name);
}

}  // namespace velmora
