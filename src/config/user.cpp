#include "config/user.hpp"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/strings.hpp"
#include "proc/child.hpp"

namespace velmora {

namespace {

// Guards g_target, which is set at most once and then stays.
std::mutex g_target_mutex;
std::optional<UserAccount> g_target;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const UserSystem& sys, const char* name) {
  auto v = sys.getenv(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<uint32_t> env_number(const UserSystem& sys, const char* name) {
  auto v = env_text(sys, name);
  if (!v) return std::nullopt;
  return parse_u32(*v);
}

}  // namespace

UserSystem UserSystem::host() {
  UserSystem sys;
  sys.euid = ::geteuid();
  sys.egid = ::getegid();
  sys.getenv = host_getenv;
  return sys;
}

std::vector<UserAccount> parse_passwd(std::string_view text) {
  std::vector<UserAccount> out;
  for (std::string_view line : lines_of(text)) {
    std::string_view fields[6];
    size_t count = 0;
    std::string_view rest = line;
    while (count < 6) {
      size_t colon = rest.find(':');
      fields[count++] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    if (count < 6) continue;
    auto uid = parse_u32(fields[2]);
    auto gid = parse_u32(fields[3]);
    if (!uid || !gid) continue;
    out.push_back({std::string(fields[0]), std::string(fields[5]), *uid, *gid});
  }
  return out;
}

std::optional<std::vector<UserAccount>> read_passwd(const std::string& path) {
  auto text = try_read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_passwd(*text);
}

std::optional<UserAccount> find_user_by_uid(uint32_t uid, const std::string& passwd_path) {
  auto all = read_passwd(passwd_path);
  if (!all) return std::nullopt;
  // With duplicate ids the first line wins. Moving out is fine because the list is local.
  for (auto& u : *all)
    if (u.uid == uid) return std::move(u);
  return std::nullopt;
}

std::optional<UserAccount> find_user_by_name(std::string_view name,
                                             const std::string& passwd_path) {
  auto all = read_passwd(passwd_path);
  if (!all) return std::nullopt;
  for (auto& u : *all)
    if (u.name == name) return std::move(u);
  return std::nullopt;
}

std::optional<UserAccount> lookup_user(std::string_view text, const std::string& passwd_path) {
  // A number is tried as a uid first, so an account whose name is "1000" is found only when no
  // entry has uid 1000.
  if (auto uid = parse_u32(text)) {
    if (auto u = find_user_by_uid(*uid, passwd_path)) return u;
  }
  return find_user_by_name(text, passwd_path);
}

std::optional<uint32_t> env_u32(const char* name) {
  return env_number(UserSystem::host(), name);
}

UserAccount resolve_target_user(const UserSystem& sys) {
  if (sys.euid == 0) {
    // An id without a passwd entry does not end the search; the sudo variables are tried next.
    if (auto pk = env_number(sys, "PKEXEC_UID")) {
      if (auto u = find_user_by_uid(*pk, sys.passwd_path)) return *u;
    }
    auto sudo_uid = env_number(sys, "SUDO_UID");
    auto sudo_gid = env_number(sys, "SUDO_GID");
    auto sudo_user = env_text(sys, "SUDO_USER");
    // All three variables are needed, and a uid of 0 falls through to the plain root account.
    if (sudo_uid && sudo_gid && sudo_user && *sudo_uid != 0) {
      if (auto u = find_user_by_name(*sudo_user, sys.passwd_path)) {
        // The name and home come from the passwd entry, but the ids are those sudo passed on, even
        // where the entry differs.
        u->uid = *sudo_uid;
        u->gid = *sudo_gid;
        return *u;
      }
    }
    return {"root", "/root", 0, 0};
  }
  UserAccount u;
  auto user = env_text(sys, "USER");
  u.name = user ? *user : std::to_string(sys.euid);
  auto home = sys.getenv("HOME");
  u.home = home ? *home : "/";
  u.uid = sys.euid;
  u.gid = sys.egid;
  return u;
}

UserAccount target_user() {
  {
    std::lock_guard lock(g_target_mutex);
    if (g_target) return *g_target;
  }
  // The result is not stored, so the environment is consulted on each call until an account is
  // set.
  return resolve_target_user(UserSystem::host());
}

void set_target_user(std::optional<std::string_view> value, const std::string& passwd_path) {
  if (!value) return;
  std::string_view name = trim(*value);
  if (name.empty()) return;
  // The passwd file is read before the lock is taken, so target_user never waits for file access.
  auto account = lookup_user(name, passwd_path);
  if (!account) throw Error(fmt::format("unknown user {}", name));
  std::lock_guard lock(g_target_mutex);
  // A second choice is refused even when it names the same account.
  if (g_target) throw Error("target user is already set");
  g_target = std::move(*account);
}

void set_target_user(std::optional<std::string_view> value) {
  set_target_user(value, "/etc/passwd");
}

// Only "~" and a leading "~/" expand; "~dev/key" comes back unchanged. When another slash follows,
// the rest counts as absolute and the home is dropped: "~//srv/key" gives "/srv/key".
std::string expand_home(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.substr(0, 2) != "~/") return std::string(path);
  std::string_view rest = path.substr(2);
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  std::string out(home);
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

namespace {

// Overwrites an existing entry so that the name is not listed twice.
void set_env(proc::Command& cmd, const std::string& name, const std::string& value) {
  for (auto& [n, v] : cmd.env_set) {
    if (n == name) {
      v = value;
      return;
    }
  }
  cmd.env_set.emplace_back(name, value);
}

}  // namespace

void run_as_user(proc::Command& cmd, const UserAccount& user, bool running_as_root,
                 const std::string& runtime_root) {
  // Without root there is no right to switch users, and for a root target nothing needs dropping,
  // so the command stays as it was.
  if (!running_as_root || user.uid == 0) return;
  cmd.drop = proc::Credentials{user.uid, user.gid};
  set_env(cmd, "HOME", user.home);
  set_env(cmd, "USER", user.name);
  set_env(cmd, "LOGNAME", user.name);
  std::string runtime = runtime_root + "/" + std::to_string(user.uid);
  struct stat st {};
  // Set only if the directory exists; otherwise the command's own setting, if present, is left
  // alone.
  if (::stat(runtime.c_str(), &st) == 0) set_env(cmd, "XDG_RUNTIME_DIR", runtime);
}

UniqueFd open_as_target_user(const std::string& path) {
  const UserAccount user = target_user();
  if (::geteuid() == 0 && user.uid != 0) {
    // Root does not open the path itself here; the open is handed over with the target user's ids.
    return proc::open_as(path, O_RDONLY, proc::Credentials{user.uid, user.gid});
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error::os(errno);
  return fd;
}

void run_as_target_user(proc::Command& cmd) {
  run_as_user(cmd, target_user(), ::geteuid() == 0);
}

}  // namespace velmora
