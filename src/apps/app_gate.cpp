#include "apps/app_gate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "config/app_selection.hpp"

namespace velmora {

std::optional<int> run_app_gate_if_selected(const std::vector<std::string>& command) {
  const char* value = std::getenv(kAppGateEnv);
  if (value == nullptr) return std::nullopt;
  auto fd = parse_u32(value);
  ::unsetenv(kAppGateEnv);  // the application never sees it
  if (!fd || command.empty()) return 1;
  const int gate = static_cast<int>(*fd);
  // Without a cgroup of its own (none below the root, or /proc unreadable) there is nothing the
  // tunnel could cover: the gate says so and starts nothing.
  const auto cgroup = read_proc_cgroup(static_cast<uint32_t>(::getpid()));
  if (!cgroup) {
    const std::string text = format_error_block(Error(
        fmt::format("the gate of {} could not find its own cgroup in /proc/self/cgroup", command[0])));
    std::fprintf(stderr, "%s\n", text.c_str());
    ::close(gate);
    return 1;
  }
  const std::string line = *cgroup + "\n";
  if (::write(gate, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  char go = 0;
  ssize_t got;
  do {
    got = ::read(gate, &go, 1);
  } while (got < 0 && errno == EINTR);
  ::close(gate);
  if (got != 1 || go != 'g') return 1;
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "velmora: cannot run %s: %s\n", command[0].c_str(), std::strerror(errno));
  return 127;
}

}  // namespace velmora
