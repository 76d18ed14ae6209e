/*
 * Turns a profile into a systemd service and lists, updates or removes such services. Installing
 * checks the profile, picks the user, copies the executable and the profile, writes the unit and
 * then has systemd enable it. Commands that change the system start this program again through
 * sudo when not root, and the first process then returns without doing the work itself. No list of
 * services is kept in memory or in a file of its own: each command reads the unit files again.
 * Checks come before writes, and files are in place before systemctl is told about them.
 */
#include "service/service.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "netd/elevate.hpp"
#include "netd/install.hpp"
#include "netd/install_files.hpp"
#include "netd/units.hpp"
#include "proc/child.hpp"
#include "text/context.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

// stat follows links, so a dangling link counts as missing, as does a path that cannot be reached
// for lack of permission.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_root() { return ::geteuid() == 0; }

void print(std::string_view text) {
  // Flushed at once, so each line shows before the next systemctl call is waited for.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string unit_path(std::string_view unit) { return join_path(kSystemUnitDir, unit); }

std::string profile_copy_path(std::string_view stem) {
  return join_path(kServiceProfilesDir, fmt::format("{}.toml", stem));
}

// realpath needs the file to exist, so a missing file gives none. Its output buffer must hold
// PATH_MAX bytes.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The file name without its last extension, as read_service_profile names a profile file.
std::optional<std::string> path_stem(const std::string& path) {
  std::string name = file_name(path);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  // Only the last extension goes: "home.v2.toml" gives "home.v2". A dot in first place is part of
  // the name, so ".toml" stays whole.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

// Runs this executable again through sudo with `command` after its path. Failure to start or
// wait: `run_context`; an unsuccessful exit: `failed`.
void rerun_with_sudo(std::string_view prompt, std::vector<std::string> command,
                     const std::string& run_context, const std::string& failed) {
  // The full path of the running file is used, so sudo does not search its own PATH for another
  // copy.
  std::string exe = running_executable_path();
  command.insert(command.begin(), exe);
  std::vector<std::string> args = sudo_arguments(prompt, command);
  proc::ExitStatus status = with_context(run_context, [&] { return run_inherited("sudo", args); });
  if (!status.success()) throw Error(failed);
}

// The unit name for uninstall: the daemon's unit is never a profile service's.
std::string removable_unit(const std::string& name) {
  // The name takes the same mapping as at install, so both "a b" and "a-b" lead to
  // velmora-a-b.service.
  std::string unit = service_unit_name(service_unit_stem(name));
  if (unit == kNetdServiceUnitName)
    throw Error(fmt::format("{} is the unit of the daemon velmora-netd; remove it with 'velmora netd uninstall'",
                            unit));
  return unit;
}

// Refuses to give `name` a unit that already runs a profile of another name ("a b" and "a-b"
// share the stem "a-b").
void check_unit_owner(const std::string& unit, const std::string& name) {
  auto text = try_read_file(unit_path(unit));
  if (!text) return;
  InstalledService installed = parse_installed_unit(unit, *text);
  // A unit without the velmora description has no known owner and is let through; only a different
  // recorded name is refused.
  if (installed.described && *installed.described != name)
    throw Error(fmt::format(
        "profile {} would replace {}, which runs the profile {}; rename one of them or uninstall that "
        "service first",
        quote_debug(name), unit, quote_debug(*installed.described)));
}

std::string no_services_line() {
  return fmt::format("{} {}\n", tr("no installed velmora services in"), kSystemUnitDir);
}

}  // namespace

ProfilePath read_service_profile(const std::optional<std::string>& profile,
                                 const std::optional<std::string>& profile_file,
                                 const std::optional<std::string>& profiles_dir) {
  // A given file wins over a name and the profiles folder. The profile is then called after the
  // file, or "profile" when the stem is missing or not valid UTF-8.
  if (profile_file) {
    auto stem = path_stem(*profile_file);
    std::string name = stem && is_valid_utf8(*stem) ? *stem : "profile";
    if (!exists(*profile_file)) throw Error(fmt::format("profile file {} does not exist", *profile_file));
    return ProfilePath{name, *profile_file};
  }
  std::string dir = profiles_dir_or_default(profiles_dir);
  std::optional<std::string> name;
  // A blank name counts as not given, and the choice is left to resolve_profile_path.
  if (profile && !trim(*profile).empty()) name = *profile;
  auto found = resolve_profile_path(dir, name);
  if (!found) throw Error(fmt::format("no profiles in {}", dir));
  return *found;
}

Profile check_service_profile(const std::string& name, const std::string& path) {
  Profile p = load_profile_file(path);
  // Compared trimmed and in lower case, so "Global" passes too.
  if (ascii_lower(trim(p.mode)) != "global")
    throw Error(fmt::format("system service supports only mode = \"global\"; profile {} uses {}",
                            quote_debug(name), quote_debug(p.mode)));
  if (trim(p.host).empty()) throw Error(fmt::format("profile {} has no host", quote_debug(name)));
  return p;
}

void install_service_binary() {
  std::string target(kServiceExecutable);
  ensure_root_dir(parent_path(target));
  install_running_executable(target);
}

// Everything that can refuse the name, the owner or the values runs before the first write, so a
// refusal leaves the installed files as they were. The unit is written after the profile copy, so
// a failed copy does not leave a new unit pointing at it.
void write_service_unit(const std::string& name, const std::string& profile_path, const UserAccount& user) {
  std::string unit = checked_service_unit(name);
  std::string stem = service_unit_stem(name);
  check_unit_owner(unit, name);
  std::string copy = profile_copy_path(stem);
  // Checked before anything is written.
  std::string text = service_unit_text(ServiceUnit{name, copy, user.name});

  // The parent comes first, since the profiles folder is created inside it.
  ensure_root_dir(parent_path(kServiceProfilesDir));
  ensure_root_dir(std::string(kServiceProfilesDir));
  auto from = canonical(profile_path);
  // During update-all the source is the installed copy itself, and copying it onto itself is
  // skipped. The test of `from` matters because two empty optionals compare equal, which would
  // pass for the same file.
  if (!(exists(copy) && from && from == canonical(copy))) {
    with_context(fmt::format("copy profile {} to {}", profile_path, copy), [&] {
      install_text_file(copy, read_file(profile_path), 0644);
    });
  }
  install_text_file(unit_path(unit), text, 0644);
  // systemd works from the units it has loaded, so it must read the new text before the unit is
  // enabled or restarted.
  run_systemctl({"daemon-reload"});
}

std::vector<InstalledService> list_installed_units(const std::string& unit_dir) {
  DIR* d = ::opendir(unit_dir.c_str());
  if (!d) throw_os_error(fmt::format("read {}", unit_dir));
  // Names are collected first so the directory can be closed before any unit is read. readdir
  // gives no fixed order, hence the sort.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (is_profile_service_unit(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::stable_sort(names.begin(), names.end());
  std::vector<InstalledService> out;
  for (std::string& name : names) {
    auto text = try_read_file(join_path(unit_dir, name));
    // A unit that gives no text, for instance because it was removed since the directory was read,
    // is left out.
    if (!text) continue;
    out.push_back(parse_installed_unit(std::move(name), *text));
  }
  return out;
}

std::string query_unit_state(const std::string& verb, const std::string& unit) {
  try {
    // The exit status is ignored on purpose: systemctl also exits with an error for "disabled" or
    // "inactive", and the printed word is the answer.
    proc::Output o = proc::run_output_blocking(proc::Command{.program = "systemctl", .args = {verb, unit}});
    std::string state(trim(o.out));
    return state.empty() ? "unknown" : state;
  } catch (...) {
    return "unknown";
  }
}

void install_service(const std::optional<std::string>& profile,
                     const std::optional<std::string>& profile_file,
                     const std::optional<std::string>& profiles_dir,
                     const std::optional<std::string>& user) {
  // The profile and unit name are checked before sudo, so a mistake shows before any password
  // prompt. The root process runs the same checks again.
  ProfilePath chosen = read_service_profile(profile, profile_file, profiles_dir);
  check_service_profile(chosen.name, chosen.path);
  std::string unit = checked_service_unit(chosen.name);

  if (!is_root()) {
    auto path = canonical(chosen.path);
    if (!path) throw_os_error(fmt::format("resolve {}", chosen.path));
    // The resolved file is passed rather than the name or folder, so the root process need not
    // find the profile again and its working directory does not matter. A missing --user is left
    // out, and the root process then works out the user through target_user().
    std::vector<std::string> command = {"service", "install", "--profile-file", *path};
    if (user) {
      command.push_back("--user");
      command.push_back(*user);
    }
    rerun_with_sudo(tr("velmora needs administrator rights to install the systemd service."), command,
                    "run sudo for service install", "service install failed");
    return;
  }

  UserAccount account;
  if (user) {
    auto found = lookup_user(*user);
    if (!found) throw Error(fmt::format("unknown user {}", quote_debug(*user)));
    account = *found;
  } else {
    account = target_user();
    // Uid 0 means that no ordinary user was found behind the root process. Only this automatic
    // choice is tested; a user named with --user is taken as given.
    if (account.uid == 0) throw Error("cannot determine the service user; run with sudo or pass --user NAME");
  }
  // write_service_unit checks this too, but only after the shared executable has been replaced.
  // Checking here makes a refused install change nothing.
  check_unit_owner(unit, chosen.name);
  install_service_binary();
  write_service_unit(chosen.name, chosen.path, account);
  // "--now" also starts the service, so the executable, the copy and the unit must all be in
  // place.
  run_systemctl({"enable", "--now", unit});
  print(fmt::format("{} {} {} {} ({} {})\n", tr("installed system service"), unit, tr("for profile"),
                    quote_debug(chosen.name), tr("user"), account.name));
}

void list_services() {
  std::vector<InstalledService> units = list_installed_units();
  if (units.empty()) {
    print(no_services_line());
    return;
  }
  print(service_table_row(tr("unit"), tr("profile"), tr("user"), tr("enabled"), tr("active")));
  for (const InstalledService& s : units) {
    // Each row costs two systemctl runs. A failed query shows "unknown" and does not stop the
    // table.
    std::string enabled = query_unit_state("is-enabled", s.unit);
    std::string active = query_unit_state("is-active", s.unit);
    print(service_table_row(s.unit, s.name, s.user, enabled, active));
  }
}

void update_all_services() {
  if (!is_root()) {
    rerun_with_sudo(tr("velmora needs administrator rights to update the systemd services."),
                    {"service", "update-all"}, "run sudo for service update-all",
                    std::string(tr("service update-all failed")));
    return;
  }
  std::vector<InstalledService> units = list_installed_units();
  if (units.empty()) {
    print(no_services_line());
    return;
  }
  // Replaced once for all services, before any of them restarts.
  install_service_binary();
  std::vector<std::string> failures;
  for (const InstalledService& s : units) {
    try {
      if (!exists(s.profile)) throw Error(fmt::format("profile file {} is missing", s.profile));
      // The described name must be used when there is one. A profile "a b" is stored as a-b.toml,
      // so `s.name` is "a-b"; writing under that name would make check_unit_owner refuse, because
      // the unit still says "a b".
      std::string name = s.described.value_or(s.name);
      check_service_profile(name, s.profile);
      UserAccount account = require_service_user(lookup_user(s.user), quote_debug(s.user));
      write_service_unit(name, s.profile, account);
      // try-restart acts only on a running unit, so a stopped service stays stopped.
      run_systemctl({"try-restart", s.unit});
      print(fmt::format("{} {}\n", tr("updated"), s.unit));
    } catch (...) {
      // Kept for the end, so one broken service does not hold up the others. The command as a
      // whole still fails if the list is not empty.
      failures.push_back(fmt::format("{}: {}", s.unit, current_error().full()));
    }
  }
  if (!failures.empty())
    throw Error(fmt::format("{}:\n{}", tr("some services failed to update"), join(failures, "\n")));
}

void uninstall_service(const std::string& name) {
  std::string unit = removable_unit(name);
  if (!is_root()) {
    rerun_with_sudo(tr("velmora needs administrator rights to remove the systemd service."),
                    {"service", "uninstall", name}, "run sudo for service uninstall",
                    std::string(tr("service uninstall failed")));
    return;
  }
  std::string stem = service_unit_stem(name);
  // Disabling comes before the files go, because systemctl reads the unit's [Install] section to
  // find the links to remove. An error here is ignored, so leftovers of a half-installed service
  // can still be cleared. The profiles folder is removed last with rmdir, which fails on a folder
  // that still holds copies of other services.
  try {
    run_systemctl({"disable", "--now", unit});
  } catch (const Error&) {
  }
  (void)remove_file(unit_path(unit));
  (void)remove_file(profile_copy_path(stem));
  try {
    run_systemctl({"daemon-reload"});
  } catch (const Error&) {
  }
  ::rmdir(std::string(kServiceProfilesDir).c_str());
  print(fmt::format("{} {}\n", tr("removed system service"), unit));
}

}  // namespace velmora
