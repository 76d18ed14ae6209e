/*
 * Prepares the argument list for sudo and runs a program to its end. The prompt passes through
 * escape_sudo_prompt on its way into the list, and run_inherited blocks until the child has
 * exited.
 */
#include "netd/elevate.hpp"

#include <asio/io_context.hpp>

namespace velmora {

std::string escape_sudo_prompt(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size());
  for (char c : prompt) {
    out += c;
    // "50% done" becomes "50%% done", which sudo prints as "50% done".
    if (c == '%') out += '%';
  }
  return out;
}

std::vector<std::string> sudo_arguments(std::string_view prompt,
                                        const std::vector<std::string>& command,
                                        const EnvLookup& env) {
  std::vector<std::string> args;
  if (auto askpass = env("SUDO_ASKPASS"); askpass && !askpass->empty()) args.push_back("-A");
  args.push_back("-p");
  args.push_back(escape_sudo_prompt(prompt));
  // The command goes last, because sudo stops reading its own options there.
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

proc::ExitStatus run_inherited(const std::string& program, const std::vector<std::string>& args) {
  asio::io_context io;
  proc::Command cmd{.program = program, .args = args};
  cmd.in = proc::Stdio::inherit;
  cmd.out = proc::Stdio::inherit;
  cmd.err = proc::Stdio::inherit;
  proc::Child child = proc::Child::spawn(io.get_executor(), cmd);
  return child.wait_blocking();
}

}  // namespace velmora
