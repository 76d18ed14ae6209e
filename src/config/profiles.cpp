/*
 * Maps profile names to files in one directory. resolve_profile_path joins the pieces: it takes
 * the given name or the one from default_profile_name, passes it through check_profile_name before
 * building a path from it, and then requires the file to exist. Nothing is cached, so each call
 * sees the directory as it is at that moment.
 */
#include "config/profiles.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/strings.hpp"
#include "config/values.hpp"

namespace velmora {

namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Scans the directory again; called only while building a "not found" message.
std::string available_text(const std::string& dir) {
  auto names = list_profiles(dir);
  return names.empty() ? std::string("none") : join(names, ", ");
}

std::string profile_file(const std::string& dir, std::string_view name) {
  return join_profile_path(dir, fmt::format("{}.toml", name));
}

}  // namespace

std::string join_profile_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return fmt::format("{}{}", a, b);
  return fmt::format("{}/{}", a, b);
}

std::string profiles_dir_or_default(const std::optional<std::string>& dir) {
  return dir ? *dir : default_profiles_dir();
}

std::string default_profiles_dir(const EnvLookup& env) {
  // An empty XDG_CONFIG_HOME falls through to HOME. An empty HOME is still used, and since the
  // join drops an empty first part, the result is the relative ".config/velmora/profiles".
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty())
    return join_profile_path(*xdg, "velmora/profiles");
  if (auto home = env("HOME")) return join_profile_path(*home, ".config/velmora/profiles");
  return ".velmora/profiles";
}

// As "/" is not allowed, an accepted name stays a single path component. "." and ".." need their
// own test because dots are allowed: "a.b" passes.
void check_profile_name(std::string_view name) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_';
    if (!allowed) ok = false;
  }
  if (!ok) throw Error(fmt::format("invalid profile name {}", name));
}

std::vector<std::string> list_profiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view file = entry->d_name;
    auto dot = file.rfind('.');
    // A dot at position 0 would leave an empty name, so ".toml" is skipped. The last dot counts:
    // "a.b.toml" is listed as "a.b".
    if (dot == std::string_view::npos || dot == 0) continue;
    if (file.substr(dot + 1) != "toml") continue;
    auto stem = file.substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    names.emplace_back(stem);
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string default_profile_name(const std::string& dir) {
  auto text = try_read_file(join_profile_path(dir, "default"));
  if (!text || !is_valid_utf8(*text)) return "default";
  std::string_view line = *text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    // Drops the rest of a CRLF line end: "work\r\nold" gives "work".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = trim_space(line);
  return line.empty() ? std::string("default") : std::string(line);
}

std::optional<ProfilePath> resolve_profile_path(const std::string& dir,
                                                const std::optional<std::string>& name) {
  if (name) {
    check_profile_name(*name);
    auto path = profile_file(dir, *name);
    if (!path_exists(path))
      throw Error(fmt::format("profile {} not found at {} (available: {})", *name, path,
                              available_text(dir)));
    return ProfilePath{*name, path};
  }
  // Tested before the default name is read, so a directory without profiles gives no result even
  // when its "default" file names one.
  if (list_profiles(dir).empty()) return std::nullopt;
  auto chosen = default_profile_name(dir);
  // This name can come from the contents of a file, so it must meet the same rule as one given by
  // the caller.
  check_profile_name(chosen);
  auto path = profile_file(dir, chosen);
  if (!path_exists(path))
    throw Error(fmt::format("default profile {} not found at {} (available: {})", chosen, path,
                            available_text(dir)));
  return ProfilePath{chosen, path};
}

}  // namespace velmora
