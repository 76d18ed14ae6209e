#include "config/app_selection.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/strings.hpp"
#include "config/user.hpp"
#include "config/values.hpp"

namespace velmora {

namespace {

std::string user_slice(uint32_t uid, std::string_view slice) {
  return fmt::format("user.slice/user-{0}.slice/user@{0}.service/{1}", uid, slice);
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The last component of a path; none for a path that ends in "..", is empty or is "/" alone.
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "a/." names "a"
  while (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
    // Slashes are stripped again after each "/." so that repeated endings fold away: /opt/app/./
    // becomes /opt/app/. and then /opt/app, whose last component is app.
    path.remove_suffix(2);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  }
  if (path.empty() || path == ".") return std::nullopt;
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return std::nullopt;
  return last;
}

bool component_is(const std::optional<std::string>& path, std::string_view name) {
  if (!path || !is_valid_utf8(*path)) return false;
  auto last = last_component(*path);
  return last && *last == name;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target short without an error and adds no null byte. A result that fills
  // the buffer may be incomplete, so it counts as unreadable.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the cheapest source first. The kernel cuts comm to 15 bytes, so long-program-name shows up
// there as long-program-na and can match only through the last component of the exe link or of the
// first argument. A file that cannot be read, for instance because the process has just ended,
// simply gives no match.
bool process_matches(const std::string& dir, std::string_view name) {
  auto comm = try_read_file(dir + "/comm");
  if (comm && is_valid_utf8(*comm) && trim_space(*comm) == name) return true;
  if (component_is(read_link(dir + "/exe"), name)) return true;
  auto cmdline = try_read_file(dir + "/cmdline");
  if (!cmdline) return false;
  // Arguments are separated by null bytes, so this keeps the first one. An empty cmdline gives an
  // empty text, which has no last component and matches nothing.
  std::string program = cmdline->substr(0, cmdline->find('\0'));
  return component_is(program, name);
}

template <class Keep>
std::string map_chars(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out.push_back(alnum || keep(static_cast<char>(c)) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    size_t k = 1;
    while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80)
      ++k;
    // A complete sequence is consumed whole and gives one dash. A broken one is consumed a byte at
    // a time with a dash for each: e2 82 followed by "a" becomes "--a", so no later ASCII
    // character is swallowed.
    i += k == len ? len : 1;
    out.push_back('-');
  }
  return out;
}

}  // namespace

AppsSystem AppsSystem::host() {
  AppsSystem sys;
  sys.uid = target_user().uid;
  sys.warn = [](std::string_view line) {
    std::string text = fmt::format("{}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return sys;
}

std::string tunnel_slice_path(uint32_t uid) { return user_slice(uid, "velmora.slice"); }

std::string resolve_slice_alias(std::string_view word, uint32_t uid) {
  // Slashes go before the alias test, so "/app/" is an alias too. The comparison is
  // case-sensitive.
  auto w = trim_slashes(trim_space(word));
  if (w == "vpn" || w == "@vpn" || w == "velmora" || w == "@velmora") return tunnel_slice_path(uid);
  if (w == "app" || w == "apps" || w == "@app" || w == "@apps") return user_slice(uid, "app.slice");
  return std::string(w);
}

std::optional<std::string> parse_proc_cgroup(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    auto first = line.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (second != first + 1) continue;  // a v1 line with controllers
    auto path = trim_slashes(trim_space(line.substr(second + 1)));
    if (!path.empty()) return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::string> read_proc_cgroup(uint32_t pid, const std::string& proc_root) {
  auto text = try_read_file(fmt::format("{}/{}/cgroup", proc_root, pid));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_proc_cgroup(*text);
}

std::vector<std::string> find_app_cgroups(std::string_view name, const AppsSystem& sys) {
  std::vector<std::string> out;
  auto n = trim_space(name);
  if (n.empty()) return out;
  DIR* d = ::opendir(sys.proc_root.c_str());
  if (!d) return out;
  while (const dirent* entry = ::readdir(d)) {
    // Entries such as "self" are not numbers and are passed over here.
    auto pid = parse_u32(entry->d_name);
    if (!pid) continue;
    std::string dir = fmt::format("{}/{}", sys.proc_root, *pid);
    struct stat st;
    // The owner of a process directory stands for the user of the process. This test comes before
    // the name match, so other users' processes cost one stat call and no file reads.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != sys.uid) continue;
    if (!process_matches(dir, n)) continue;
    auto cgroup = read_proc_cgroup(*pid, sys.proc_root);
    // Several processes of one program often share a cgroup; the first occurrence sets its place
    // in the result.
    if (cgroup && std::find(out.begin(), out.end(), *cgroup) == out.end())
      out.push_back(std::move(*cgroup));
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> find_user_app_cgroups(std::string_view name, const AppsSystem& sys) {
  std::vector<std::string> found = find_app_cgroups(name, sys);
  if (sys.uid != 0)
    std::erase_if(found, [&](const std::string& c) { return !within_user_slice(c, sys.uid); });
  return found;
}

AppEntries resolve_app_entries(AppsMode mode, const std::vector<std::string>& entries) {
  return resolve_app_entries(mode, entries, AppsSystem::host());
}

AppEntries resolve_app_entries(AppsMode mode, const std::vector<std::string>& entries,
                               const AppsSystem& sys) {
  std::vector<std::string> list;
  auto add = [&](std::string cgroup) {
    if (std::find(list.begin(), list.end(), cgroup) == list.end()) list.push_back(std::move(cgroup));
  };
  for (const auto& entry : entries) {
    auto r = resolve_slice_alias(entry, sys.uid);
    // A blank entry (or slashes alone) names no cgroup; an empty path would select the root.
    if (r.empty()) continue;
    if (r.find('/') != std::string::npos) {
      add(std::move(r));
    } else if (is_directory(sys.cgroup_root + "/" + r)) {
      add(std::move(r));
    } else {
      auto found = find_user_app_cgroups(entry, sys);
      if (found.empty()) {
        if (sys.warn)
          sys.warn(fmt::format("velmora: warning: application {} is not running; store its "
                               "cgroup path or start it before `up` so the exclusion takes effect",
                               entry));
        add(std::move(r));
      }
      for (auto& c : found) add(std::move(c));
    }
  }
  if (mode == AppsMode::allow) {
    auto slice = tunnel_slice_path(sys.uid);
    if (std::find(list.begin(), list.end(), slice) == list.end()) list.insert(list.begin(), slice);
  }
  if (mode == AppsMode::deny && list.empty())
    throw Error("exclude_apps must contain at least one application or cgroup");
  return {mode, std::move(list)};
}

AppsSelection resolve_apps_selection(RoutingMode mode, std::vector<IpNet> routes,
                                     std::vector<IpNet> exclude_routes,
                                     const std::vector<std::string>& exclude_apps,
                                     const std::vector<std::string>& include_apps) {
  return resolve_apps_selection(mode, std::move(routes), std::move(exclude_routes), exclude_apps,
                                include_apps, AppsSystem::host());
}

AppsSelection resolve_apps_selection(RoutingMode mode, std::vector<IpNet> routes,
                                     std::vector<IpNet> exclude_routes,
                                     const std::vector<std::string>& exclude_apps,
                                     const std::vector<std::string>& include_apps,
                                     const AppsSystem& sys) {
  AppsSelection out;
  out.routes = std::move(routes);
  out.exclude_routes = std::move(exclude_routes);
  out.mode = mode;
  // The local list may be empty, since allow then still yields the tunnel slice. An empty global
  // list must not reach the deny call, which would throw; it leaves the filter at its default of
  // off, as do the remaining modes, and both lists are then ignored.
  if (mode == RoutingMode::local) {
    out.filter_cgroups = resolve_app_entries(AppsMode::allow, include_apps, sys).cgroups;
    out.apps_mode = AppsMode::allow;
  } else if (mode == RoutingMode::global && !exclude_apps.empty()) {
    out.filter_cgroups = resolve_app_entries(AppsMode::deny, exclude_apps, sys).cgroups;
    // Only deny fills exclude_cgroups, with the same paths as the filter list; in local mode it
    // stays empty.
    out.exclude_cgroups = out.filter_cgroups;
    out.apps_mode = AppsMode::deny;
  }
  return out;
}

std::string map_scope_word_chars(std::string_view text) {
  return map_chars(text, [](char c) { return c == '-' || c == '.' || c == ':' || c == '_'; });
}

// Differs from the scope mapping in the colon alone: "a:b" stays as it is there and becomes "a-b"
// here.
std::string map_unit_name_chars(std::string_view text) {
  return map_chars(text, [](char c) { return c == '-' || c == '.' || c == '_'; });
}

}  // namespace velmora
