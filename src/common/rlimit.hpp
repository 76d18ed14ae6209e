// Process resource limits.
#pragma once

namespace velmora {

// Raises the soft limit on open descriptors to the hard limit. Both the tunnel and the helper
// hold one descriptor per flow, and many hosts start processes with a soft limit of 1024.
// A failure changes nothing and is not reported: the process goes on with the limit it has.
void raise_nofile_limit() noexcept;

}  // namespace velmora
