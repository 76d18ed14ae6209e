// The namespace holder (`velmora isolate-holder`): the process that an isolate `up` starts over a
// socket pair. It makes a user namespace (unless it runs as root), a network namespace with the
// loopback device up, the TUN device with the namespace's default routes inside it, a mount
// namespace with private resolver and account files, and the broker socket; it hands the TUN
// descriptor and a Hello back to `up` and then serves broker connections, one thread each, until
// the control channel closes.
//
// The holder runs on the main thread without the asynchronous runtime and must not start a
// thread before its namespaces exist: CLONE_NEWUSER refuses a multi-threaded caller, and a new
// mount namespace would hold only the calling thread. It logs synchronously.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "config/args.hpp"
#include "isolate/mounts.hpp"

namespace velmora {

class RouteGuard;
class TunDevice;

// Where the AppArmor facts are read; tests point them at files of their own.
struct AppArmorView {
  uint32_t euid = 0;
  std::string restrict_path = "/proc/sys/kernel/apparmor_restrict_unprivileged_userns";
  std::string attr_current = "/proc/self/attr/current";

  static AppArmorView current();
};

// The refusal text when AppArmor moves this process to a profile that denies what a user
// namespace needs; none otherwise (always none for root).
std::optional<std::string> check_apparmor_userns(const AppArmorView& view = AppArmorView::current());
// Whether the restriction sysctl holds "1".
bool read_apparmor_userns_restriction(const AppArmorView& view = AppArmorView::current());
// A failed map write with the AppArmor explanation around it.
Error explain_userns_failure(const std::string& what, const Error& error,
                             const AppArmorView& view = AppArmorView::current());

// Opens an existing file write-only (no creation, no truncation) and writes `bytes` whole.
// Errors: "open {}", "write {}".
void write_proc_file(const std::string& path, std::string_view bytes);

// A new user namespace in which `uid` and `gid` are 0.
void setup_user_namespace(uint32_t uid, uint32_t gid);
// Error: "unshare(CLONE_NEWNET): {}".
void unshare_network_namespace();

// The broker's listening socket at `path` (an old file there is replaced), mode 0600. Errors:
// "create {}", "bind {}", "chmod {}".
UniqueFd bind_broker_listener(const std::string& path);

// Serves broker connections until the control channel ends (success) or poll fails. Meanwhile
// keeps the private files bound over their targets (refresh_holder_binds): at once when the
// targets' folders change, and once a second in any case.
void run_holder_loop(UniqueFd listener, UniqueFd control, RouteGuard guard, TunDevice tun,
                     std::vector<HolderBind> binds = {});

// The whole holder; returns after the control channel closed and the clean-up ran.
void run_namespace_holder(const HolderArgs& args);

}  // namespace velmora
