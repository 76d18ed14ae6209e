// The host's own addresses, and the rule that keeps a TUN network off them: the root flow and
// the daemon judge a profile's TUN addresses with the same check.
#pragma once

#include <string_view>
#include <vector>

#include "common/net.hpp"

namespace velmora {

// Every address assigned in this network namespace, with its prefix length. Failure: Error
// "list the host's addresses" over the system error.
std::vector<IpNet> list_host_addresses();

// Refuses a TUN network that would take a host address: one that lies inside `tun`, so that
// the TUN device's connected route would capture that address or the host's connected network
// around it. A TUN network inside a wider host network takes nothing (its longer prefix wins
// only for its own range); families never mix. Error "{label} {tun} overlaps the host address
// {address}".
void check_tun_network_free(const IpNet& tun, const std::vector<IpNet>& host, std::string_view label);

}  // namespace velmora
