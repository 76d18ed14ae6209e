// The namespace holder's private mount namespace: the resolver and name-service files that
// applications inside see, and the account files that show the tunnel's user as uid 0 (which
// the user namespace maps it to). The host's files are never changed: private copies in the
// state folder are bound over /etc/resolv.conf, /etc/nsswitch.conf, /etc/passwd and /etc/group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// "nameserver {}\n" per server, then "options edns0\n".
std::string holder_resolv_conf(const std::vector<std::string>& servers);
// Every "hosts:" line (after leading blanks) becomes "hosts: files dns"; one is appended when
// none was there. Lines end with '\n' (a '\r' before it is dropped).
std::string holder_nsswitch_conf(std::string_view host_text);

struct AccountFile {
  std::string content;
  std::string name;  // the account's name (the first field of the new first line)
};
// The first passwd line of at least 7 fields whose uid is `uid`, turned into a uid-0 and gid-0
// line and put first; every other line as it was. None when no line matches.
std::optional<AccountFile> holder_passwd(std::string_view host_text, uint32_t uid);
// The same for group lines of at least 4 fields and gid `gid`.
std::optional<std::string> holder_group(std::string_view host_text, uint32_t gid);

// Where the private files go over; tests point them elsewhere.
struct HolderMountTargets {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string nsswitch_conf = "/etc/nsswitch.conf";
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};

// One private file bound over the path that applications inside see.
struct HolderBind {
  std::string source, target;
};

// Unshares the mount namespace, makes every mount private and binds the private files; returns
// the binds made. Only a private resolver or nsswitch file that cannot be written fails it
// ("write {}"); every other fault is a warning.
std::vector<HolderBind> setup_holder_mounts(const std::string& folder,
                                            const std::vector<std::string>& servers, uint32_t uid,
                                            uint32_t gid, const std::string& prefix,
                                            const HolderMountTargets& targets = {});

// A bind lives on the file it was made over: when the host replaces that file by a rename (as
// resolver managers do), the bind goes with the old file and applications would see the host's
// new one. Binds every private file again whose target no longer shows it; returns how many.
// Failures are warnings.
size_t refresh_holder_binds(const std::vector<HolderBind>& binds);

// An inotify descriptor (non-blocking) that becomes readable when an entry of a folder holding a
// target is created, moved in or removed; -1 when inotify cannot watch them (refresh_holder_binds
// on a timer then has to do).
int watch_holder_binds(const std::vector<HolderBind>& binds);

// mount --bind. Errors: "source path contains NUL", "target path contains NUL",
// "mount --bind: {}".
void bind_mount(const std::string& source, const std::string& target);

}  // namespace velmora
