// Starting an application in the tunnel's slice of the user's service manager (routing modes
// global and local): `systemd-run --user --scope` in velmora.slice, which a local filter always
// routes through the tunnel. As root for another user, through runuser and env with that user's
// session variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/user.hpp"

namespace velmora {

// The scope's application word: the program's last path component mapped to letters, digits
// and "-.:_", without "-" at either end, at most 48 bytes, "app" when nothing is left.
std::string scope_app_word(std::string_view program);

// What the command line depends on.
struct SliceLaunch {
  std::vector<std::string> command;  // the program and its arguments
  UserAccount user;                   // target_user()
  uint32_t euid = 0;
  uint32_t run_pid = 0;  // the process id of `run`, part of the unit name
  std::function<std::optional<std::string>(const char*)> getenv;
  // The gate program (velmora) that systemd-run starts in the application's place, the gate's
  // descriptor 3 in its environment (app_gate.hpp); none: the application directly.
  std::optional<std::string> gate;
};

// The program started as the gate: this executable unless set (tests name the velmora binary).
void set_app_gate_program(std::string program);

// "velmora-{word}-{pid}".
std::string scope_unit_name(const SliceLaunch& launch);
// The whole command line, program first.
std::vector<std::string> build_slice_command(const SliceLaunch& launch);

// Runs the application in the slice and returns its exit code (1 when a signal ended it). The
// tunnel's pid must still live. With `confirm`, the application starts through the gate: once
// it is in its scope, `confirm` gets the scope's cgroup and returns when the tunnel covers it;
// the application is started only then, and not at all when `confirm` throws. Errors: "the
// tunnel exited before the application could start", "run 'velmora run' as your desktop user,
// not root", "run systemd-run to place {} in the velmora slice", "the tunnel could not take
// {} in before its start".
int launch_in_tunnel_slice(const std::vector<std::string>& command, uint32_t tunnel_pid,
                           const std::function<void(const std::string& cgroup)>& confirm = {});

}  // namespace velmora
