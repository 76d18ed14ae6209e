// The mode words of a run: routing, DNS, IPv6 and the application filter.
#pragma once

namespace velmora {

// global: everything through the tunnel; local: only selected applications; isolate: a private
// network namespace whose default route is the tunnel.
enum class RoutingMode { global, local, isolate };

enum class DnsMode { override, off };

// automatic is settled by asking the server: on when it has global IPv6, else block.
enum class Ipv6Mode { automatic, on, off, block };

// How the application filter treats the selected cgroups.
enum class AppsMode { off, allow, deny };

}  // namespace velmora
