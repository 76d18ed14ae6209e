/*
 * Turns an optional instance name into the holder's file names and back, so that whoever starts,
 * serves or cleans up a holder derives the same paths.
 */
#include "isolate/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"

namespace velmora {

std::string holder_file_prefix(const std::optional<std::string>& instance) {
  return instance ? fmt::format("isolate-{}", *instance) : std::string("isolate");
}

std::optional<std::string> holder_instance(const std::string& prefix) {
  // The 8 is the length of "isolate-": "isolate-work" gives "work", while a bare "isolate-" gives
  // none.
  if (prefix.rfind("isolate-", 0) == 0 && prefix.size() > 8) return prefix.substr(8);
  return std::nullopt;
}

std::string broker_socket_path(const std::string& state_dir,
                               const std::optional<std::string>& instance) {
  return join_path(state_dir, holder_file_prefix(instance) + ".sock");
}

void remove_holder_files(const std::string& folder, const std::string& prefix) {
  for (const char* suffix : {"-resolv.conf", "-nsswitch.conf", "-passwd", "-group"})
    ::unlink(join_path(folder, prefix + suffix).c_str());
}

void set_cloexec(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) throw Error::os(errno);
  // Starts from the flags just read, so that the descriptor's other flags survive.
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (::fcntl(fd, F_SETFD, flags) < 0) throw Error::os(errno);
}

}  // namespace velmora
