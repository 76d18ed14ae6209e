// `velmora run`: one application in the tunnel, ending with its exit status.
//
// In isolate mode without --persist the application gets a temporary tunnel of its own (an
// instance named after the pid of `run`), started in the background, used through its
// namespace broker and stopped when the application has ended. Otherwise the user's shared
// tunnel is used, started in the background first when none runs and left running: an isolate
// tunnel through its broker, a global or local one by placing the application in the tunnel's
// slice. SIGINT, SIGTERM and SIGHUP reach the application, never a tunnel that must outlive it.
#pragma once

#include <string>
#include <vector>

#include "config/args.hpp"
#include "proc/child.hpp"

namespace velmora {

// The application's exit code (1 when a signal ended it), or an error of `run` itself.
int run_app(const RunArgs& args);

// The arguments of the background `up` for the options that were given (after the program).
std::vector<std::string> background_up_args(const UpArgs& args);
// Starts `velmora up` in a session of its own, standard input and output on the null device,
// standard error shared. Errors: "locate velmora", "start velmora up".
proc::Child spawn_background_up(const asio::any_io_executor& ex, const UpArgs& args);

}  // namespace velmora
