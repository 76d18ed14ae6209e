// The command dispatcher: the one top-level task that main runs on the asynchronous runtime.
//
// It sets up logging where the command asks for it, loads the configuration, calls the module
// that does the work and prints the command's own report lines. netd and isolate-holder never
// come here: main runs them on its own thread before the runtime exists.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/modes.hpp"
#include "cli/command_line.hpp"

namespace velmora {

// The process exit status of the command. Failures that take the common way out are thrown
// (main prints the "Error: " block and exits with 1); a failed `up` is logged here and gives 1,
// or 3 when ssh needs a password that is not configured; `run` gives the application's status.
asio::awaitable<int> run_command(Command command);

// The three ways `up` runs, chosen by the routing mode and the effective user.
enum class UpFlow { isolate, root, netd };
UpFlow choose_up_flow(RoutingMode mode, unsigned effective_uid);
// "rootless network namespace", "root", "velmora-netd helper".
std::string_view privilege_mode_text(UpFlow flow);

// The exit status for a failed up flow, after its one ERROR event.
int report_up_failure(const Error& e);

// The process exit status for an application status of `run`: 0..255 as is; any other value
// keeps its low byte unless that would read as success, which gives 1.
int run_exit_status(int status);

}  // namespace velmora
