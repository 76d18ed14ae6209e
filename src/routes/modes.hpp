// The run's DNS and IPv6 modes as the routing code receives them.
#pragma once

namespace velmora {

enum class DnsMode { override, off };
enum class Ipv6Mode { automatic, on, off, block };

}  // namespace velmora
