// The target user: the account velmora acts for when it runs as root on behalf of someone
// (through sudo, pkexec or a system service started with --run-as). ssh runs as this user, "~"
// in configured paths means its home and its cgroups hold the applications to route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora {

namespace proc {
struct Command;
}

struct UserAccount {
  std::string name;
  std::string home;
  uint32_t uid = 0;
  uint32_t gid = 0;

  bool operator==(const UserAccount&) const = default;
};

// What the answer of target_user() depends on; `host()` is the running process.
struct UserSystem {
  uint32_t euid = 0;
  uint32_t egid = 0;
  EnvLookup getenv;
  std::string passwd_path = "/etc/passwd";

  static UserSystem host();
};

// The set-once user when --run-as gave one, else the account found from PKEXEC_UID or the
// SUDO_* variables (as root), else the running user. Never fails.
UserAccount target_user();
// The same without the set-once user, for the given system.
UserAccount resolve_target_user(const UserSystem& sys);

// Fixes the target user for the rest of the process (--run-as). A missing or blank value does
// nothing. Throws "unknown user {}" or "target user is already set".
void set_target_user(std::optional<std::string_view> value);
void set_target_user(std::optional<std::string_view> value, const std::string& passwd_path);

// By uid when `text` is a number and such a uid exists, else by name. Not trimmed.
std::optional<UserAccount> lookup_user(std::string_view text,
                                       const std::string& passwd_path = "/etc/passwd");
std::optional<UserAccount> find_user_by_uid(uint32_t uid,
                                            const std::string& passwd_path = "/etc/passwd");
std::optional<UserAccount> find_user_by_name(std::string_view name,
                                             const std::string& passwd_path = "/etc/passwd");

// The accounts of a passwd file in file order; none when it cannot be read or is not UTF-8.
std::optional<std::vector<UserAccount>> read_passwd(const std::string& path = "/etc/passwd");
// The accounts of a passwd text; lines with fewer than six fields or a bad uid or gid are skipped.
std::vector<UserAccount> parse_passwd(std::string_view text);

// The variable as a 32-bit decimal number (optional "+"); none when unset, not UTF-8 or not a
// number.
std::optional<uint32_t> env_u32(const char* name);

// "~" gives `home`, "~/rest" gives `home` joined with rest; every other text is returned as is.
std::string expand_home(std::string_view path, std::string_view home);

// Makes `cmd` run as the target user when velmora is root and that user is not: groups
// dropped, gid and uid set, HOME, USER, LOGNAME and (when /run/user/{uid} exists)
// XDG_RUNTIME_DIR set. Otherwise leaves it untouched.
void run_as_target_user(proc::Command& cmd);
// Opens a file that the target user named (a profile's password file or helper executable)
// for reading with the target user's rights: as root for another user, in a child that has
// become that user, so root never reads a file on the user's behalf that the user could not
// read. Otherwise an ordinary open. Failure: the system error (Error::os).
UniqueFd open_as_target_user(const std::string& path);
// The same for a given user and privilege, with the runtime folder root made explicit.
void run_as_user(proc::Command& cmd, const UserAccount& user, bool running_as_root,
                 const std::string& runtime_root = "/run/user");

// "unknown user {}" (translated) with the name or uid text exactly as given.
inline UserAccount require_known_user(std::optional<UserAccount> user, std::string_view text) {
  if (!user) throw Error(fmt::format("{} {}", tr("unknown user"), text));
  return std::move(*user);
}

inline UserAccount require_service_user(std::optional<UserAccount> user, std::string_view name) {
  if (!user) throw Error(fmt::format("unknown service user {}", name));
  return std::move(*user);
}

}  // namespace velmora
