// `up` as root: the host is changed directly (the host session of host/session.hpp: the TUN
// device and its addresses, bypass routes for the SSH server, the route plan, the filter, the
// DNS override; then the state file), the shared run loop
// carries traffic until a signal or the loss of the tunnel, and every change is undone on every
// way out. SIGINT, SIGTERM and SIGHUP during set-up undo what exists so far and fail the run.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "common/net.hpp"
#include "config/modes.hpp"
#include "host/session.hpp"

namespace velmora {

struct Config;
struct ServerAddresses;

// The root flow's check of the profile's TUN networks against the host's addresses `host`,
// the IPv6 one only when IPv6 is on: the rule the daemon applies to the same profile.
void check_root_tun_networks(const Config& config, bool ipv6_on, const std::vector<IpNet>& host);

// The root flow's host session for `config` with IPv6 settled as `ipv6`, keeping `server`'s
// addresses outside the tunnel (none with an external proxy).
HostSettings root_host_settings(const Config& config, Ipv6Mode ipv6, const ServerAddresses* server);

// Returns after the tunnel ended on a signal; throws the error that ended the set-up or the
// tunnel. The host is as it was before the call either way.
asio::awaitable<void> up_root(Config config);

}  // namespace velmora
