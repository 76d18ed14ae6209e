// Passing open descriptors over a connected Unix stream socket: one message of a single data
// byte 0 with the descriptors as SCM_RIGHTS ancillary data. Blocking calls for plain threads,
// bounded by the socket's time-outs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/unique_fd.hpp"

namespace velmora {

// Sends one descriptor message carrying `fds` (the caller's copies stay open). Failure: the
// system's error.
void send_fds(int socket, std::span<const int> fds);

// Receives one descriptor message and returns its descriptors, close-on-exec, at most `max` of
// them (possibly none); any the kernel delivered beyond `max` are closed. Failure: "peer
// closed the connection" (ErrorKind::unexpected_eof) or the system's error.
std::vector<UniqueFd> recv_fds(int socket, size_t max);

}  // namespace velmora
