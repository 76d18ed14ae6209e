// Running this executable again with administrator rights, for the commands that need root:
// through sudo (or pkexec where the command allows it), with the standard streams and the
// environment inherited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "proc/child.hpp"

namespace velmora {

// "%" doubled: sudo expands %-sequences (%u, %h, ...) in the text of -p.
std::string escape_sudo_prompt(std::string_view prompt);

// The arguments of sudo: "-A" only when SUDO_ASKPASS is set and not empty, "-p" and the
// prompt (escaped), then `command`.
std::vector<std::string> sudo_arguments(std::string_view prompt,
                                        const std::vector<std::string>& command,
                                        const EnvLookup& env = host_getenv);

// Runs `program` with `args`, standard streams and environment inherited, and waits for it.
// Failure to start or wait: the error of the process layer.
proc::ExitStatus run_inherited(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmora
