#include "netd/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "config/args.hpp"
#include "netd/elevate.hpp"
#include "netd/install_files.hpp"
#include "netd/paths.hpp"
#include "netd/units.hpp"
#include "proc/child.hpp"
#include "text/context.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::netd";
constexpr int kSocketChecks = 50;
constexpr auto kSocketCheckPause = std::chrono::milliseconds(100);

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_root() { return ::geteuid() == 0; }

// What the version file holds: the program's own version and a newline.
std::string installed_version_text() { return fmt::format("{}\n", kProgramVersion); }

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace


NetdInstallPaths NetdInstallPaths::host() {
  // The daemon's own records of where it listens and what it reads, so that both sides agree.
  const NetdPaths& daemon = netd_paths();
  return NetdInstallPaths{
      .executable = std::string(kInstalledNetdPath),
      .config_dir = parent_path(daemon.uid_file),
      .uid_file = daemon.uid_file,
      .version_file = daemon.version_file,
      .unit_dir = std::string(kSystemUnitDir),
      .socket = daemon.socket,
  };
}

bool is_netd_current(const NetdInstallPaths& paths) {
  if (!exists(paths.executable)) return false;
  try {
    if (trim(read_utf8_file(paths.version_file)) != kProgramVersion) return false;
  } catch (...) {
    return false;
  }
  return exists(paths.socket);
}

void ensure_netd_installed() {
  if (is_netd_current()) return;
  log::info(kTarget, "installing the privileged helper (sudo is required once)");
  install_netd_with_sudo();
}

void update_netd() {
  log::warn(kTarget, "velmora-netd is outdated; updating it (sudo may be required)");
  install_netd_with_sudo();
}

void install_netd_with_sudo() {
  if (is_root()) {
    install_netd(std::nullopt);
    return;
  }
  std::string exe = running_executable_path();
  // sudo runs this path as root: a file that someone other than root may change between now
  // and then must not be run that way without the user looking at it first.
  if (auto why = writable_by_non_root(exe))
    throw Error(fmt::format(
        "velmora-netd is not installed automatically from {}: {}; check it and run 'sudo {} netd "
        "install' manually",
        exe, *why, exe));
  std::vector<std::string> args = sudo_arguments(
      tr("velmora needs administrator rights to install or update the network helper velmora-netd."),
      {exe, "netd", "install"});
  proc::ExitStatus status =
      with_context("run sudo to install velmora-netd", [&] { return run_inherited("sudo", args); });
  if (!status.success())
    throw Error(fmt::format("velmora-netd installation failed; run 'sudo {} netd install' manually", exe));
  if (!is_netd_current())
    throw Error(fmt::format(
        "velmora-netd is installed but {} is not ready; check 'systemctl status velmora-netd.socket'",
        NetdInstallPaths::host().socket));
}

UserAccount choose_netd_user(const std::optional<std::string>& user, const EnvLookup& env,
                             const std::string& passwd_path) {
  if (user) {
    if (auto account = lookup_user(*user, passwd_path)) return *account;
    throw Error(fmt::format("unknown user {}", quote_debug(*user)));
  }
  if (auto name = env("SUDO_USER"); name && is_valid_utf8(*name) && !name->empty() && *name != "root") {
    if (auto account = lookup_user(*name, passwd_path)) return *account;
  }
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    auto text = env(var);
    if (!text) continue;
    auto uid = parse_u32(*text);
    if (!uid || *uid == 0) continue;
    // A uid names an account by uid only, never one whose name is those digits.
    if (auto account = find_user_by_uid(*uid, passwd_path)) return *account;
  }
  throw Error("cannot determine the user to allow; run 'sudo velmora netd install --user NAME'");
}

void run_systemctl(const std::vector<std::string>& args) {
  proc::Command cmd{.program = "systemctl", .args = args};
  proc::Output out = add_run_context_systemctl(args, [&] { return proc::run_output_blocking(cmd); });
  if (out.status.success()) return;
  std::string err = out.err;
  if (!is_valid_utf8(err)) {
    // Invalid sequences become U+FFFD; the message stays readable.
    std::string fixed;
    for (unsigned char c : err) fixed += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xef\xbf\xbd";
    err = fixed;
  }
  throw Error(fmt::format("systemctl {}: {}", join(args, " "), trim(err)));
}

void install_netd(const std::optional<std::string>& user) {
  if (!is_root()) throw Error("netd install must run as root");
  const NetdInstallPaths paths = NetdInstallPaths::host();
  UserAccount account = choose_netd_user(user, host_getenv);

  std::string libexec = parent_path(paths.executable);
  ensure_root_dir(libexec);
  install_running_executable(paths.executable);

  ensure_root_dir(paths.config_dir);
  install_text_file(paths.uid_file, fmt::format("{}\n", account.uid), 0644);
  install_text_file(paths.version_file, installed_version_text(), 0644);
  install_text_file(join_path(paths.unit_dir, kNetdSocketUnitName), netd_socket_unit(paths.socket), 0644);
  install_text_file(join_path(paths.unit_dir, kNetdServiceUnitName), netd_service_unit(paths.executable),
                    0644);

  run_systemctl({"daemon-reload"});
  run_systemctl({"enable", std::string(kNetdSocketUnitName)});
  try {
    run_systemctl({"stop", std::string(kNetdServiceUnitName)});
  } catch (const Error&) {
    // A service that is not running, or not known yet, is what we want anyway.
  }
  run_systemctl({"restart", std::string(kNetdSocketUnitName)});

  for (int i = 0; i < kSocketChecks; ++i) {
    if (exists(paths.socket)) {
      log::info(kTarget, "velmora-netd installed for {} (uid {}) at {}", account.name, account.uid,
                paths.executable);
      return;
    }
    std::this_thread::sleep_for(kSocketCheckPause);
  }
  throw Error(fmt::format("{} did not appear; check 'systemctl status velmora-netd.socket'", paths.socket));
}

namespace {

// The stopped daemon's records of its last session: the resolver backup is stale once no
// override is marked (the DNS guard removes the marker when it restores the file); a record of
// anything still to undo (a route journal, a marked override) keeps the folder.
void remove_stale_records(const std::string& records) {
  if (!exists(join_path(records, "resolv.conf.override"))) (void)remove_file(join_path(records, "resolv.conf.bak"));
  ::rmdir(records.c_str());
}

void uninstall_as_root() {
  const NetdInstallPaths paths = NetdInstallPaths::host();
  auto quietly = [](const std::vector<std::string>& args) {
    try {
      run_systemctl(args);
    } catch (const Error&) {
    }
  };
  quietly({"disable", "--now", std::string(kNetdSocketUnitName)});
  quietly({"stop", std::string(kNetdServiceUnitName)});
  const std::string files[] = {
      join_path(paths.unit_dir, kNetdSocketUnitName),
      join_path(paths.unit_dir, kNetdServiceUnitName),
      paths.uid_file,
      paths.version_file,
      paths.executable,
  };
  for (const std::string& file : files) {
    (void)remove_file(file);
    remove_install_leftovers(file);
  }
  quietly({"daemon-reload"});
  remove_stale_records(netd_paths().records_dir);
  // The folders stay when anything else lives in them (profile services, a root tunnel's
  // state); empty, they are ours alone.
  ::rmdir(paths.config_dir.c_str());
  ::rmdir(parent_path(paths.socket).c_str());
  write_stdout(fmt::format("{}\n", tr("velmora-netd removed")));
}

}  // namespace

void uninstall_netd() {
  if (is_root()) {
    uninstall_as_root();
    return;
  }
  std::string exe = running_executable_path();
  std::string_view prompt = tr("velmora needs administrator rights to remove the systemd helper velmora-netd");
  std::string program;
  std::vector<std::string> args;
  if (is_command_in_path("sudo")) {
    program = "sudo";
    args = sudo_arguments(prompt, {exe, "netd", "uninstall"});
  } else if (is_command_in_path("pkexec")) {
    program = "pkexec";
    args = {exe, "netd", "uninstall"};
  } else {
    throw Error(std::string(tr("cannot remove velmora-netd: sudo/pkexec not found")));
  }
  proc::ExitStatus status =
      with_context("run sudo to remove velmora-netd", [&] { return run_inherited(program, args); });
  if (!status.success()) throw Error(std::string(tr("velmora-netd removal failed")));
}

}  // namespace velmora
