/*
 * Acts on a pid taken from elsewhere only after /proc shows that it runs our executable with the
 * holder's role and broker path. signal_holder opens a pidfd first, then makes that check, then
 * signals through the pidfd, so a pid reused in between cannot receive the signal.
 */
#include "isolate/identity.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {

bool same_executable(uint32_t pid) {
  struct stat a {}, b {};
  return ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &a) == 0 &&
         ::stat("/proc/self/exe", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holder_command_line(uint32_t pid, const std::string& broker) {
  auto cmdline = try_read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return false;
  std::string_view c(*cmdline);
  size_t first = c.find('\0');
  if (first == std::string_view::npos) return false;
  // The explicit length keeps both NULs; searched from the end of argv[0], the role must be
  // exactly argv[1].
  const std::string role = std::string("\0isolate-holder\0", 16);
  // The closing NUL stops a longer path that merely begins with `broker` from matching.
  const std::string socket = std::string("\0--broker\0", 10) + broker + std::string(1, '\0');
  return c.substr(first).starts_with(role) && c.find(socket) != std::string_view::npos;
}

}  // namespace

// A pid above INT_MAX would turn negative as a pid_t.
bool is_holder_process(uint32_t pid, const std::string& broker) {
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX) || pid == static_cast<uint32_t>(::getpid()))
    return false;
  return same_executable(pid) && holder_command_line(pid, broker);
}

bool signal_holder(uint32_t pid, const std::string& broker, int sig) {
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return false;
  if (!is_holder_process(pid, broker)) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

}  // namespace velmora
