// The files of a namespace holder in its run's state folder, named by the file prefix:
// "isolate" for the default instance, "isolate-{instance}" for a named one.
//
//   {prefix}.sock           the broker's listening socket (mode 0600)
//   {prefix}-resolv.conf    bound over /etc/resolv.conf inside the namespace
//   {prefix}-nsswitch.conf  bound over /etc/nsswitch.conf
//   {prefix}-passwd         bound over /etc/passwd (rootless holders only)
//   {prefix}-group          bound over /etc/group (rootless holders only)
//
// Whoever acts on a state file derives the socket path from the state folder and the instance;
// a path read from the file is never unlinked or connected to.
#pragma once

#include <optional>
#include <string>

namespace velmora {

std::string holder_file_prefix(const std::optional<std::string>& instance);
// The instance a file prefix names: none for "isolate", the name after "isolate-" otherwise.
std::optional<std::string> holder_instance(const std::string& prefix);
std::string broker_socket_path(const std::string& state_dir,
                               const std::optional<std::string>& instance);

// Removes the four private files; every error is ignored.
void remove_holder_files(const std::string& folder, const std::string& prefix);

// Sets or clears FD_CLOEXEC. Failure: the system's error.
void set_cloexec(int fd, bool on);

}  // namespace velmora
