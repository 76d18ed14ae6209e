// Which of the host's routes make a source one that the session's device may not deliver.
#include <gtest/gtest.h>

#include "netd/ingress.hpp"

using namespace velmora;

namespace {

std::vector<std::string> texts(const std::vector<IpNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.to_string());
  return out;
}

TEST(IngressNetworks, GatewaylessMainRoutesOfOtherDevicesLessWhatTheDeviceTakes) {
  struct Case {
    const char* what;
    const char* routes;  // `ip -j route show table all` output
    std::vector<std::string> connected;
    std::vector<std::string> through_tun = {};
  } cases[] = {
      {"the LAN's prefix route", R"([{"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.5"}])",
       {"192.168.1.0/24"}},
      {"a static link route and a host route without a gateway",
       R"([{"dst":"10.5.0.0/16","dev":"eth1","scope":"link"},{"dst":"10.6.0.9","dev":"eth1","scope":"link"}])",
       {"10.5.0.0/16", "10.6.0.9/32"}},
      {"the default route and a route through a gateway",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0"},{"dst":"10.8.0.0/16","gateway":"192.168.1.7","dev":"eth0"}])",
       {}},
      {"a multipath route", R"([{"dst":"10.9.0.0/16","nexthops":[{"gateway":"192.168.1.1","dev":"eth0"}]}])", {}},
      {"the session's own device", R"([{"dst":"10.7.0.0/24","dev":"velmora0","scope":"link"},{"dst":"10.99.0.0/16","dev":"velmora0"}])",
       {}},
      {"blackhole, unreachable and explicit unicast",
       R"([{"type":"blackhole","dst":"10.1.0.0/16"},{"type":"unreachable","dst":"10.2.0.0/16","dev":"lo"},{"type":"unicast","dst":"10.3.0.0/16","dev":"eth0"}])",
       {"10.3.0.0/16"}},
      {"IPv6: link-local and multicast stay with their device",
       R"([{"dst":"fd31::/64","dev":"eth0"},{"dst":"fe80::/64","dev":"eth0"},{"dst":"ff00::/8","dev":"eth0"}])",
       {"fd31::/64"}},
      {"copies in another table and the local table's entries",
       R"([{"dst":"192.168.1.0/24","dev":"eth0","table":"5356"},{"type":"local","dst":"192.168.1.5","dev":"eth0","table":"local"},{"dst":"10.4.0.0/16","dev":"eth0","table":"main"}])",
       {"10.4.0.0/16"}},
      {"a host route of the LAN through the device, in the main table or the filter's",
       R"([{"dst":"192.168.1.0/24","dev":"eth0"},{"dst":"192.168.1.1","dev":"velmora0"},{"dst":"192.168.1.2","dev":"velmora0","table":"5356"},{"dst":"10.99.0.0/16","dev":"velmora0"}])",
       {"192.168.1.0/24"}, {"192.168.1.1/32", "192.168.1.2/32"}},
      {"text that is no route list", "RTNETLINK answers: Operation not permitted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IngressNetworks nets = ingress_networks(c.routes, "velmora0");
    EXPECT_EQ(texts(nets.connected), c.connected);
    EXPECT_EQ(texts(nets.through_tun), c.through_tun);
  }
}

}  // namespace
