// The UDP dispatcher's choice between the gateway, a direct socket and dropping the datagram
// (the decision itself is the route plan's), and the segments of the tunnel's own transport
// that the TUN reader drops.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tunnel/tcp_flow.hpp"
#include "tunnel/udp_flow.hpp"

using namespace velmora;

namespace {

std::vector<IpNet> nets(std::initializer_list<const char*> texts) {
  std::vector<IpNet> out;
  for (auto t : texts) out.push_back(*IpNet::parse(t));
  return out;
}

RoutePlan plan_of(std::initializer_list<const char*> routes,
                  std::initializer_list<const char*> exclude, bool default_route,
                  Ipv6Mode ipv6 = Ipv6Mode::on) {
  RoutePlan p;
  p.routes = nets(routes);
  p.exclude_routes = nets(exclude);
  p.default_route = default_route;
  p.ipv6 = ipv6;
  return p;
}

}  // namespace

TEST(UdpDispatcherRoute, TunnelDirectOrDrop) {
  auto ep = [](const char* a) { return asio::ip::udp::endpoint(asio::ip::make_address(a), 53); };
  const RoutePlan split = plan_of({}, {"192.168.0.0/16"}, true, Ipv6Mode::on);
  const RoutePlan v6_blocked = plan_of({"::/0"}, {}, true, Ipv6Mode::block);
  const RoutePlan v6_off = plan_of({"::/0"}, {}, true, Ipv6Mode::off);
  const RoutePlan special = plan_of({"10.231.1.0/24"}, {"10.231.0.0/24"}, false, Ipv6Mode::on);
  struct Case {
    std::optional<RoutePlan> plan;
    bool gateway;
    const char* destination;
    UdpRoute expected;
  } cases[] = {
      // No plan (root and daemon runs): everything to the gateway, IPv6 included.
      {std::nullopt, true, "8.8.8.8", UdpRoute::tunnel},
      {std::nullopt, true, "2001:db8::53", UdpRoute::tunnel},
      {std::nullopt, true, "192.168.1.1", UdpRoute::tunnel},
      {std::nullopt, false, "8.8.8.8", UdpRoute::no_gateway},
      // With a plan the lists decide; without a gateway tunnelled datagrams are dropped.
      {split, true, "8.8.8.8", UdpRoute::tunnel},
      {split, true, "192.168.1.1", UdpRoute::direct},
      {split, false, "8.8.8.8", UdpRoute::no_gateway},
      {split, false, "192.168.1.1", UdpRoute::direct},
      {split, true, "2001:db8::53", UdpRoute::tunnel},
      // IPv6 not on: refused whatever the lists say.
      {v6_blocked, true, "2001:db8::53", UdpRoute::ipv6_refused},
      {v6_off, true, "2001:db8::53", UdpRoute::ipv6_refused},
      {v6_off, true, "8.8.8.8", UdpRoute::tunnel},
      // A direct destination that is special goes nowhere, UDP included.
      {special, true, "127.0.0.53", UdpRoute::special},
      {special, true, "10.231.0.1", UdpRoute::direct},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(route_udp_datagram(c.plan, c.gateway, ep(c.destination))),
              static_cast<int>(c.expected))
        << c.destination << " gateway=" << c.gateway;
  }
}

namespace {

// A packet as the host writes it into the TUN device: IPv4 (20-byte header, or 24 with an
// option) or IPv6, protocol `proto`, and a transport header whose ports are `sport` and `dport`.
struct PacketSpec {
  const char* destination;
  uint16_t dport;
  uint8_t proto = 6;
  uint16_t fragment_offset = 0;  // IPv4, in 8-byte units
  bool ip_option = false;        // IPv4: one 4-byte option
  uint8_t v6_next = 0;           // IPv6: an extension header first when set
};

std::vector<uint8_t> packet_of(const PacketSpec& s) {
  const auto dst = asio::ip::make_address(s.destination);
  std::vector<uint8_t> p;
  if (dst.is_v4()) {
    const size_t header = s.ip_option ? 24 : 20;
    p.assign(header + 20, 0);
    p[0] = static_cast<uint8_t>(0x40 | (header / 4));
    p[6] = static_cast<uint8_t>(s.fragment_offset >> 8);
    p[7] = static_cast<uint8_t>(s.fragment_offset);
    p[8] = 64;
    p[9] = s.proto;
    const auto src = asio::ip::make_address_v4("10.231.2.2").to_bytes();
    std::copy(src.begin(), src.end(), p.begin() + 12);
    const auto d = dst.to_v4().to_bytes();
    std::copy(d.begin(), d.end(), p.begin() + 16);
    p[header] = 0xc3;  // source port 50000
    p[header + 1] = 0x50;
    p[header + 2] = static_cast<uint8_t>(s.dport >> 8);
    p[header + 3] = static_cast<uint8_t>(s.dport);
    return p;
  }
  p.assign(40 + 20, 0);
  p[0] = 0x60;
  p[6] = s.v6_next ? s.v6_next : s.proto;
  p[7] = 64;
  const auto d = dst.to_v6().to_bytes();
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = 0xc3;
  p[41] = 0x50;
  p[42] = static_cast<uint8_t>(s.dport >> 8);
  p[43] = static_cast<uint8_t>(s.dport);
  return p;
}

}  // namespace

TEST(OwnTransportPacket, OnlyTcpSegmentsToTheServersAddressesAndPort) {
  const std::vector<asio::ip::tcp::endpoint> own = {
      {asio::ip::make_address("10.231.0.1"), 2222},
      {asio::ip::make_address("10.231.5.1"), 2222},
      {asio::ip::make_address("fd31::1"), 2222},
  };
  struct Case {
    const char* what;
    PacketSpec packet;
    bool own;
  } cases[] = {
      {"IPv4 server, ssh port", {"10.231.0.1", 2222}, true},
      {"second IPv4 address", {"10.231.5.1", 2222}, true},
      {"IPv6 server, ssh port", {"fd31::1", 2222}, true},
      {"with an IPv4 option", {"10.231.0.1", 2222, 6, 0, true}, true},
      {"another port of the server", {"10.231.0.1", 22}, false},
      {"another host, the ssh port", {"10.231.1.2", 2222}, false},
      {"another IPv6 host", {"fd31:1::2", 2222}, false},
      {"UDP to the ssh port", {"10.231.0.1", 2222, 17}, false},
      {"UDP over IPv6", {"fd31::1", 2222, 17}, false},
      // Bytes past the IPv4 header of a later fragment are no TCP header.
      {"later IPv4 fragment", {"10.231.0.1", 2222, 6, 185}, false},
      // A hop-by-hop header in front: not a segment ssh sends.
      {"IPv6 extension header", {"fd31::1", 2222, 6, 0, false, 60}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(own_transport_packet(packet_of(c.packet), own), c.own) << c.what;
  }
  // No transport of our own (an isolate run), and packets too short to hold the ports.
  EXPECT_FALSE(own_transport_packet(packet_of({"10.231.0.1", 2222}), {}));
  for (size_t keep : {0u, 1u, 20u, 23u}) {
    auto p = packet_of({"10.231.0.1", 2222});
    p.resize(keep);
    EXPECT_FALSE(own_transport_packet(p, own)) << keep << " bytes";
  }
  auto p6 = packet_of({"fd31::1", 2222});
  p6.resize(43);
  EXPECT_FALSE(own_transport_packet(p6, own)) << "43 bytes of IPv6";
}
