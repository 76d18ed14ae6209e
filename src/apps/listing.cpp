/*
 * Reports on the host in three parts: whether the needed tools exist, the configured cgroups with
 * their state, and a table of running process groups. scan_cgroups folds the processes under the
 * proc folder into one entry per cgroup, and list_apps decides which entries to show.
 * cgroup_within serves both that choice and the vpn column, so the two agree on what is listed.
 * Processes that vanish during the scan are skipped or shown with fallback values.
 */
#include "apps/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/strings.hpp"
#include "config/app_selection.hpp"
#include "text/context.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

// Given to a process whose folder cannot be examined, for instance because it has just ended.
constexpr uint32_t kUnknownUid = 4294967295u;

std::string t(std::string_view english) { return std::string(tr(english)); }

// Characters (Unicode scalars) of a UTF-8 text.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string pad_left_align(std::string_view s, size_t width) {
  // Counting characters instead of bytes keeps the columns aligned for translated or accented
  // text. Text that is already wide enough gets no padding, and the subtraction cannot wrap.
  size_t n = char_count(s);
  return std::string(s) + std::string(n < width ? width - n : 0, ' ');
}

std::optional<std::string> read_comm(const std::string& proc_root, uint32_t pid) {
  auto text = try_read_file(fmt::format("{}/{}/comm", proc_root, pid));
  if (!text) return std::nullopt;
  std::string name(trim(*text));
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

AppsHost AppsHost::host() {
  AppsHost h;
  h.target_uid = target_user().uid;
  h.has_command = [](std::string_view name) { return is_command_in_path(name); };
  return h;
}

std::string shorten_for_column(std::string_view text) {
  if (char_count(text) <= 20) return std::string(text);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) != 0x80) {
      // Stops at the first byte of the 20th character, so the 19 characters kept have all their
      // bytes. A text of 25 characters becomes 19 plus the ellipsis, which is exactly the 20 of
      // the column.
      if (chars == 19) break;
      ++chars;
    }
    out += text[i];
  }
  return out + "\u2026";
}

bool cgroup_within(std::string_view path, const std::vector<std::string>& listed) {
  std::string_view p = trim_slashes(path);
  for (const auto& l : listed) {
    std::string_view d = trim_slashes(l);
    // An entry that is empty or only slashes would otherwise match a process in the root cgroup,
    // whose path "/" is also trimmed to nothing.
    if (d.empty()) continue;
    // The slash after the prefix keeps siblings apart: a listed "a/b" covers "a/b" and "a/b/c" but
    // not "a/bc".
    if (p == d || (p.size() > d.size() && p.substr(0, d.size()) == d && p[d.size()] == '/'))
      return true;
  }
  return false;
}

std::vector<CgroupScanEntry> scan_cgroups(const std::string& proc_root) {
  std::map<std::string, CgroupScanEntry> by_cgroup;
  DIR* d = ::opendir(proc_root.c_str());
  if (d) {
    while (struct dirent* e = ::readdir(d)) {
      auto pid = parse_u32(e->d_name);
      // Entries whose names are not numbers are not processes.
      if (!pid) continue;
      auto cgroup = read_proc_cgroup(*pid, proc_root);
      if (!cgroup) continue;
      struct stat st {};
      uint32_t uid = ::stat(fmt::format("{}/{}", proc_root, *pid).c_str(), &st) == 0 ? st.st_uid : kUnknownUid;
      std::string name = read_comm(proc_root, *pid).value_or(fmt::format("pid {}", *pid));
      auto it = by_cgroup.find(*cgroup);
      if (it == by_cgroup.end()) {
        by_cgroup.emplace(*cgroup, CgroupScanEntry{name, *cgroup, *pid, uid});
      } else if (*pid < it->second.pid) {
        it->second.pid = *pid;
        it->second.uid = uid;
        it->second.name = name;
      }
    }
    ::closedir(d);
  }
  std::vector<CgroupScanEntry> out;
  for (auto& [k, v] : by_cgroup) out.push_back(std::move(v));
  // The map was ordered by cgroup path; the report wants names first, with the pid settling equal
  // names.
  std::sort(out.begin(), out.end(), [](const CgroupScanEntry& a, const CgroupScanEntry& b) {
    return a.name != b.name ? a.name < b.name : a.pid < b.pid;
  });
  return out;
}

void list_apps(AppsMode mode, const std::vector<std::string>& cgroups, bool all,
               const std::optional<UserAccount>& user, std::ostream& out, const AppsHost& host) {
  struct stat st {};
  out << "cgroup v2: "
      << (::stat((host.cgroup_root + "/cgroup.controllers").c_str(), &st) == 0
              ? "ok"
              : "missing (mount cgroup2 at /sys/fs/cgroup)")
      << "\n";
  for (const char* tool : {"nft", "ip", "systemd-run"})
    out << tool << ": " << (host.has_command && host.has_command(tool) ? "ok" : "missing") << "\n";

  if (mode == AppsMode::off) {
    out << t("filter: off (use mode=local or mode=isolate)") << "\n";
  } else {
    size_t active = 0;
    std::vector<bool> is_active;
    for (const auto& c : cgroups) {
      // Without the test for an empty name, the path would be the cgroup root itself, which is a
      // folder, and the entry would count as active.
      bool a = !c.empty() && is_dir(host.cgroup_root + "/" + c);
      is_active.push_back(a);
      if (a) ++active;
    }
    out << fmt::format("{}: {} ({} {}, {} {}, {} {})", t("filter"), to_text(mode), cgroups.size(),
                       t("cgroup(s)"), active, t("active"), cgroups.size() - active, t("waiting"))
        << "\n";
    for (size_t i = 0; i < cgroups.size(); ++i)
      out << "  " << (is_active[i] ? t("active") : t("waiting")) << " " << cgroups[i] << "\n";
  }
  if (user) out << fmt::format("{} {} (uid {})", t("user:"), user->name, user->uid) << "\n";

  std::vector<CgroupScanEntry> entries = scan_cgroups(host.proc_root);
  std::vector<CgroupScanEntry> kept;
  for (const auto& e : entries) {
    bool listed = cgroup_within(e.cgroup, cgroups);
    bool keep;
    // The first matching rule wins: a given user outranks `all`, and `all` outranks the mode.
    // Listed cgroups are kept in each branch, whoever owns them, so the filter's own entries stay
    // visible when they have processes.
    if (user) keep = e.uid == user->uid || listed;
    else if (all) keep = true;
    else if (mode == AppsMode::allow) keep = listed;
    else keep = e.uid == host.target_uid || listed;
    if (keep) kept.push_back(e);
  }
  const size_t hidden = entries.size() - kept.size();

  if (!kept.empty()) {
    out << "\n" << pad_left_align(t("app"), 20) << fmt::format(" {:>7}  {:<5} cgroup", "pid", "vpn") << "\n";
    for (const auto& e : kept) {
      bool listed = cgroup_within(e.cgroup, cgroups);
      // Being listed has opposite meanings: in allow mode only listed groups use the tunnel, in
      // the remaining active mode they are the ones that go around it.
      const char* word = mode == AppsMode::off ? "-"
                         : mode == AppsMode::allow ? (listed ? "yes" : "no")
                                                   : (listed ? "bypass" : "yes");
      out << pad_left_align(shorten_for_column(e.name), 20) << fmt::format(" {:>7}  {:<5} {}", e.pid, word, e.cgroup)
          << "\n";
    }
    if (hidden > 0) out << "\n" << hidden << " " << t("more process group(s); use --all to show them") << "\n";
    if (mode == AppsMode::allow) {
      uint32_t uid = user ? user->uid : host.target_uid;
      out << "\n"
          << fmt::format("{} {} {}", t("hint: 'velmora run <app>' starts an app inside"), tunnel_slice_path(uid),
                         t("so it always matches"))
          << "\n";
    }
  } else {
    out << "\n";
    // The message follows the same precedence as the choice of rows above, so it explains the rule
    // that left the table empty.
    if (user)
      out << fmt::format("{} {} (uid {}) {}", t("no applications for"), user->name, user->uid,
                         t("with a cgroup v2 path"))
          << "\n";
    else if (all || mode != AppsMode::allow)
      out << t("no matching applications with a cgroup v2 path (use --all)") << "\n";
    else
      out << t("no applications in the allow list (use --all to show everything)") << "\n";
  }
}

}  // namespace velmora
