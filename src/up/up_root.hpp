// `up` as root: the host is changed directly (bypass routes for the SSH server, the TUN device
// and its addresses, the route plan, the DNS override, the state file), the shared run loop
// carries traffic until a signal or the loss of the tunnel, and every change is undone on every
// way out. SIGINT, SIGTERM and SIGHUP during set-up undo what exists so far and fail the run.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "common/net.hpp"

namespace velmora {

struct Config;

// The root flow's check of the profile's TUN networks against the host's addresses `host`,
// the IPv6 one only when IPv6 is on: the rule the daemon applies to the same profile.
void check_root_tun_networks(const Config& config, bool ipv6_on, const std::vector<IpNet>& host);

// Returns after the tunnel ended on a signal; throws the error that ended the set-up or the
// tunnel. The host is as it was before the call either way.
asio::awaitable<void> up_root(Config config);

}  // namespace velmora
