#include "routes/classify.hpp"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

IpNet net(const char* text) { return *IpNet::parse(text); }

// The address itself, or the IPv4 address inside an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
IpAddr unmapped(const IpAddr& a) {
  if (!a.is_v6()) return a;
  const auto b = a.bytes();
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (!mapped) return a;
  return IpAddr::v4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]});
}

bool special(const RoutePlan& plan, const IpAddr& destination) {
  static const std::array<IpNet, 9> kHostOnly = {
      net("127.0.0.0/8"),        // loopback
      net("0.0.0.0/8"),          // "this network"
      net("169.254.0.0/16"),     // link-local
      net("224.0.0.0/4"),        // multicast
      net("255.255.255.255/32"), // broadcast
      net("::1/128"),            // loopback
      net("::/128"),             // unspecified
      net("fe80::/10"),          // link-local
      net("ff00::/8"),           // multicast
  };
  const IpAddr a = unmapped(destination);
  if (std::any_of(kHostOnly.begin(), kHostOnly.end(),
                  [&](const IpNet& n) { return n.contains(a); }))
    return true;
  return plan.own_net && plan.own_net->contains(a);
}

Verdict by_lists(const RoutePlan& plan, const IpAddr& destination) {
  std::optional<Verdict> verdict;
  unsigned best = 0;
  for (const auto& net : plan.routes) {
    if (!net.contains(destination)) continue;
    if (!verdict || net.prefix() > best) {
      verdict = Verdict::tunnel;
      best = net.prefix();
    }
  }
  for (const auto& net : plan.exclude_routes) {
    if (!net.contains(destination)) continue;
    if (!verdict || net.prefix() >= best) {
      verdict = Verdict::direct;
      best = net.prefix();
    }
  }
  if (verdict) return *verdict;
  return plan.default_route ? Verdict::tunnel : Verdict::direct;
}

}  // namespace

Verdict classify_destination(const RoutePlan& plan, const IpAddr& destination) {
  if (destination.is_v6() && plan.ipv6 != Ipv6Mode::on) return Verdict::ipv6_refused;
  if (special(plan, destination)) return Verdict::special;
  return by_lists(plan, destination);
}

Verdict classify_destination(const std::optional<RoutePlan>& plan, const IpAddr& destination) {
  return plan ? classify_destination(*plan, destination) : Verdict::tunnel;
}

}  // namespace velmora
