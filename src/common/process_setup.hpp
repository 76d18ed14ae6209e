// Process-wide settings that the long-running roles (tunnel, helper) make at start.
#pragma once

namespace velmora {

// Raises the soft limit on open descriptors to the hard limit. Both the tunnel and the helper
// hold one descriptor per flow, and many hosts start processes with a soft limit of 1024.
// A failure changes nothing and is not reported: the process goes on with the limit it has.
void raise_nofile_limit() noexcept;

// Ignores SIGPIPE, so that a write to a pipe or socket whose reader is gone fails with EPIPE
// instead of killing the process (the helper's and the UDP gateway's streams are pipes, where
// MSG_NOSIGNAL does not apply).
void ignore_sigpipe() noexcept;

}  // namespace velmora
