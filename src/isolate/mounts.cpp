#include "isolate/mounts.hpp"

#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::isolate";

// Empty fields are kept so that positions hold: "a::b" gives three fields, and an empty line gives
// one empty field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

// The account file with the matching line first; none when no line matches.
template <class Rewrite>
std::optional<std::pair<std::string, std::string>> move_first(std::string_view text,
                                                               size_t min_fields, uint32_t id,
                                                               Rewrite&& rewrite) {
  std::optional<std::string> first;
  std::string rest;
  for (std::string_view line : lines_of(text)) {
    if (!first) {
      auto f = fields_of(line);
      if (f.size() >= min_fields && parse_u32(f[2]) == id) {
        first = rewrite(f);
        continue;
      }
    }
    rest.append(line);
    rest.push_back('\n');
  }
  if (!first) return std::nullopt;
  std::string name = first->substr(0, first->find(':'));
  return std::pair{*first + "\n" + rest, name};
}

void write_private(const std::string& path, std::string_view content) {
  try {
    replace_file(path, content, 0644);
  } catch (const Error& e) {
    throw Error(fmt::format("write {}", path), e);
  }
}

bool bind_or_warn(const std::string& source, const std::string& target) {
  try {
    bind_mount(source, target);
    return true;
  } catch (const Error& e) {
    log::warn(kTarget, "cannot bind-mount {}: {}", source, e.full());
    return false;
  }
}

// Whether `target` shows the file `source` (the bind is in place).
bool shows(const std::string& target, const std::string& source) {
  struct stat a {}, b {};
  if (::stat(source.c_str(), &a) != 0) return true;  // nothing of ours to show any more
  return ::stat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string holder_resolv_conf(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) out += fmt::format("nameserver {}\n", s);
  out += "options edns0\n";
  return out;
}

std::string holder_nsswitch_conf(std::string_view host_text) {
  std::string out;
  bool replaced = false;
  for (std::string_view line : lines_of(host_text)) {
    // A blank line gives npos and is copied. "  hosts: files" is replaced, "#hosts: files" is not.
    size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos && line.substr(lead).starts_with("hosts:")) {
      out += "hosts: files dns\n";
      replaced = true;
    } else {
      out.append(line);
      out.push_back('\n');
    }
  }
  if (!replaced) out += "hosts: files dns\n";
  return out;
}

std::optional<AccountFile> holder_passwd(std::string_view host_text, uint32_t uid) {
  // Fields 2 and 3 become 0: with uid 1000, "ann:x:1000:1000:Ann:/home/ann:/bin/sh" becomes
  // "ann:x:0:0:Ann:/home/ann:/bin/sh". Fields past the seventh are dropped.
  auto moved = move_first(host_text, 7, uid, [](const std::vector<std::string_view>& f) {
    return fmt::format("{}:{}:0:0:{}:{}:{}", f[0], f[1], f[4], f[5], f[6]);
  });
  if (!moved) return std::nullopt;
  return AccountFile{std::move(moved->first), std::move(moved->second)};
}

std::optional<std::string> holder_group(std::string_view host_text, uint32_t gid) {
  // With gid 1000, "dev:x:1000:ann" becomes "dev:x:0:ann"; the member list stays.
  auto moved = move_first(host_text, 4, gid, [](const std::vector<std::string_view>& f) {
    return fmt::format("{}:{}:0:{}", f[0], f[1], f[3]);
  });
  if (!moved) return std::nullopt;
  return std::move(moved->first);
}

void bind_mount(const std::string& source, const std::string& target) {
  // c_str() ends at the first NUL for mount(), which would then act on a shorter path than the one
  // given.
  if (source.find('\0') != std::string::npos) throw Error("source path contains NUL");
  if (target.find('\0') != std::string::npos) throw Error("target path contains NUL");
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw Error(fmt::format("mount --bind: {}", std::strerror(errno)));
}

size_t refresh_holder_binds(const std::vector<HolderBind>& binds) {
  size_t bound = 0;
  for (const auto& b : binds) {
    if (shows(b.target, b.source)) continue;
    if (bind_or_warn(b.source, b.target)) {
      log::info(kTarget, "the host replaced {}; the namespace's own file is bound over it again",
                b.target);
      ++bound;
    }
  }
  return bound;
}

int watch_holder_binds(const std::vector<HolderBind>& binds) {
  if (binds.empty()) return -1;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  for (const auto& b : binds) {
    if (::inotify_add_watch(fd, parent_path(b.target).c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR) < 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

std::vector<HolderBind> setup_holder_mounts(const std::string& folder,
                                            const std::vector<std::string>& servers, uint32_t uid,
                                            uint32_t gid, const std::string& prefix,
                                            const HolderMountTargets& targets) {
  std::vector<HolderBind> binds;
  auto bind = [&](const std::string& source, const std::string& target) {
    if (bind_or_warn(source, target)) binds.push_back(HolderBind{source, target});
  };
  if (::unshare(CLONE_NEWNS) != 0) {
    log::warn(kTarget, "cannot unshare mount namespace: {}; apps will use the host resolv.conf",
              std::strerror(errno));
    return binds;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    log::warn(kTarget, "cannot make mounts private: {}", std::strerror(errno));

  const std::string resolv = join_path(folder, prefix + "-resolv.conf");
  write_private(resolv, holder_resolv_conf(servers));
  try {
    bind_mount(resolv, targets.resolv_conf);
    binds.push_back(HolderBind{resolv, targets.resolv_conf});
    std::string joined;
    for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
    log::info(kTarget, "isolate apps use DNS {}", joined);
  } catch (const Error& e) {
    log::warn(kTarget, "cannot bind-mount {}: {}", resolv, e.full());
  }

  const std::string nsswitch = join_path(folder, prefix + "-nsswitch.conf");
  write_private(nsswitch, holder_nsswitch_conf(try_read_file(targets.nsswitch_conf).value_or("")));
  bind(nsswitch, targets.nsswitch_conf);

  if (uid == 0) return binds;
  auto account = holder_passwd(try_read_file(targets.passwd).value_or(""), uid);
  if (!account) return binds;
  const std::string passwd = join_path(folder, prefix + "-passwd");
  try {
    write_private(passwd, account->content);
    try {
      bind_mount(passwd, targets.passwd);
      binds.push_back(HolderBind{passwd, targets.passwd});
    } catch (const Error& e) {
      throw Error(fmt::format("bind-mount {}", passwd), e);
    }
  } catch (const Error& e) {
    log::warn(kTarget, "cannot expose the account inside the namespace: {}", e.full());
    return binds;
  }
  if (auto group_text = try_read_file(targets.group)) {
    if (auto group = holder_group(*group_text, gid)) {
      const std::string path = join_path(folder, prefix + "-group");
      try {
        write_private(path, *group);
      } catch (const Error& e) {
        log::warn(kTarget, "cannot expose the account inside the namespace: {}", e.full());
        return binds;
      }
      bind(path, targets.group);
    }
  }
  log::info(kTarget, "isolate apps see uid 0 as {} (user namespace root)", account->name);
  return binds;
}

}  // namespace velmora
