#include <gtest/gtest.h>

#include "common/error.hpp"
#include "routes/classify.hpp"
#include "routes/plan.hpp"
#include "routes/support/fake_ip.hpp"

using velmora::classify_destination;
using velmora::DnsMode;
using velmora::Verdict;
using velmora::IpAddr;
using velmora::IpNet;
using velmora::Ipv6Mode;
using velmora::RouteGuard;
using velmora::RoutePlan;
using velmora::testing::FakeIp;

namespace {

std::vector<IpNet> nets(std::initializer_list<const char*> t) {
  std::vector<IpNet> out;
  for (auto s : t) out.push_back(velmora::net_from_text(s));
  return out;
}
std::vector<IpAddr> addrs(std::initializer_list<const char*> t) {
  std::vector<IpAddr> out;
  for (auto s : t) out.push_back(IpAddr::parse_or_throw(s));
  return out;
}
std::vector<std::string> texts(const std::vector<IpNet>& n) {
  std::vector<std::string> out;
  for (auto& x : n) out.push_back(x.to_string());
  return out;
}
std::vector<std::string> texts(const std::vector<IpAddr>& n) {
  std::vector<std::string> out;
  for (auto& x : n) out.push_back(x.to_string());
  return out;
}

TEST(RoutePlanBuild, Examples) {
  struct Case {
    const char* name;
    std::vector<IpNet> routes, exclude;
    DnsMode dns;
    std::vector<IpAddr> servers;
    std::vector<std::string> want_routes, want_dns;
    bool want_default;
  };
  const Case cases[] = {
      {"default with excluded net and DNS", {}, nets({"192.168.0.0/16"}), DnsMode::override,
       addrs({"192.0.2.53"}), {"192.0.2.53/32"}, {"192.0.2.53"}, true},
      {"DNS inside an excluded net", {}, nets({"192.168.0.0/16"}), DnsMode::override,
       addrs({"192.168.7.1", "192.0.2.53"}), {"192.0.2.53/32"}, {"192.0.2.53"}, true},
      {"DNS off", nets({"10.0.0.0/8"}), {}, DnsMode::off, addrs({"10.1.1.1"}), {"10.0.0.0/8"}, {},
       false},
      {"routes and a DNS host", nets({"10.0.0.0/8"}), {}, DnsMode::override, addrs({"10.1.1.1"}),
       {"10.0.0.0/8", "10.1.1.1/32"}, {"10.1.1.1"}, false},
      {"server listed twice", nets({"10.1.1.1/32"}), {}, DnsMode::override,
       addrs({"10.1.1.1", "10.1.1.1", "2001:db8::53"}), {"10.1.1.1/32", "2001:db8::53/128"},
       {"10.1.1.1", "10.1.1.1", "2001:db8::53"}, false},
      {"overlap accepted", nets({"10.0.0.0/8"}), nets({"10.0.0.0/16"}), DnsMode::override, {},
       {"10.0.0.0/8"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutePlan p = velmora::build_route_plan(c.routes, c.exclude, c.dns, c.servers, Ipv6Mode::block);
    EXPECT_EQ(texts(p.routes), c.want_routes);
    EXPECT_EQ(texts(p.dns_hosts), c.want_dns);
    EXPECT_EQ(p.default_route, c.want_default);
    EXPECT_EQ(p.exclude_routes, c.exclude);
    EXPECT_EQ(p.ipv6, Ipv6Mode::block);
  }
}

TEST(RoutePlanBuild, Refusals) {
  struct Case {
    std::vector<IpNet> routes, exclude;
    const char* error;
  };
  const Case cases[] = {
      {{}, nets({"10.0.0.0/8", "0.0.0.0/0"}), "exclude_routes cannot contain the default route 0.0.0.0/0"},
      {nets({"10.0.0.0/8"}), nets({"1.2.3.4/0"}), "exclude_routes cannot contain the default route 1.2.3.4/0"},
      {{}, nets({"::/0"}), "exclude_routes cannot contain the default route ::/0"},
      {nets({"10.1.0.0/16", "10.0.0.0/8"}), nets({"10.0.0.0/8"}), "10.0.0.0/8 appears in both routes and exclude_routes"},
  };
  for (const auto& c : cases) {
    try {
      velmora::build_route_plan(c.routes, c.exclude, DnsMode::off, {}, Ipv6Mode::on);
      // Reached only if nothing was thrown; a wrongly accepted plan then fails with the message
      // that was expected.
      ADD_FAILURE() << c.error;
    } catch (const velmora::Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
  }
}

TEST(RoutePlanBuild, DnsServerThatIsTheSshServerGetsNoTunnelRoute) {
  RoutePlan p = velmora::build_route_plan({}, {}, DnsMode::override,
                                          addrs({"203.0.113.7", "192.0.2.53"}), Ipv6Mode::off,
                                          addrs({"203.0.113.7"}));
  EXPECT_EQ(texts(p.routes), std::vector<std::string>{"192.0.2.53/32"});
  EXPECT_EQ(texts(p.dns_hosts), std::vector<std::string>{"192.0.2.53"});
}

class RoutePlanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ip.route_get("192.168.0.1", "eth0", "192.168.1.1");
    ip.route_get("10.0.0.1", "eth0", "192.168.1.1");
    ip.route_get("10.1.0.1", "eth0", "192.168.1.1");
    ip.route_get("10.1.2.1", "eth0", "192.168.1.1");
    ip.route_get("10.2.0.1", "eth0", "192.168.1.1");
    ip.route_get("2001:db8::", "eth0", "fe80::1");
  }
  std::vector<std::string> apply(const RoutePlan& p, std::optional<uint32_t> table = {}) {
    RouteGuard g;
    if (table)
      velmora::apply_route_plan_in_table(p, g, *table, "velmora0");
    else
      velmora::apply_route_plan(p, g, "velmora0");
    undo_count = g.undo().size();
    // Empties the guard, so its destructor has no undo steps left to run; the count has to be read
    // before this.
    g.take();
    return ip.changes();
  }
  FakeIp ip;
  size_t undo_count = 0;
};

TEST_F(RoutePlanApply, MainTableExamples) {
  struct Case {
    const char* name;
    std::vector<IpNet> routes, exclude;
    std::vector<IpAddr> dns;
    Ipv6Mode ipv6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"block with bypass and DNS", {}, nets({"192.168.0.0/16"}), addrs({"192.0.2.53"}),
       Ipv6Mode::block,
       {"route add 192.168.0.0/16 via 192.168.1.1 dev eth0",
        "route add default dev velmora0 metric 1", "route add 192.0.2.53/32 dev velmora0",
        "-6 route add unreachable ::/0 metric 1"}},
      {"longest exclusion first", {}, nets({"10.0.0.0/8", "10.2.0.0/16", "10.1.2.0/24", "10.1.0.0/16"}),
       {}, Ipv6Mode::off,
       {"route add 10.1.2.0/24 via 192.168.1.1 dev eth0",
        "route add 10.2.0.0/16 via 192.168.1.1 dev eth0",
        "route add 10.1.0.0/16 via 192.168.1.1 dev eth0",
        "route add 10.0.0.0/8 via 192.168.1.1 dev eth0",
        "route add default dev velmora0 metric 1"}},
      {"routes plus a DNS host: its route once", nets({"10.0.0.0/8"}), {}, addrs({"10.1.1.1"}),
       Ipv6Mode::off,
       {"route add 10.0.0.0/8 dev velmora0", "route add 10.1.1.1/32 dev velmora0"}},
      {"a DNS host listed in routes as well: once", nets({"10.1.1.1/32", "10.0.0.0/8"}), {},
       addrs({"10.1.1.1"}), Ipv6Mode::off,
       {"route add 10.0.0.0/8 dev velmora0", "route add 10.1.1.1/32 dev velmora0"}},
      {"an IPv6 DNS host with IPv6 on: once", nets({"2001:db8:5::/48"}), {}, addrs({"fd31::53"}),
       Ipv6Mode::on,
       {"-6 route add 2001:db8:5::/48 dev velmora0", "-6 route add fd31::53/128 dev velmora0"}},
      {"ipv6 off installs no IPv6", nets({"10.0.0.0/8", "2001:db8:5::/48"}), nets({"2001:db8::/32"}),
       addrs({"2001:db8::53"}), Ipv6Mode::off, {"route add 10.0.0.0/8 dev velmora0"}},
      {"ipv6 on, default routes v4 first", {}, nets({"2001:db8::/32"}), addrs({"fd31::53"}),
       Ipv6Mode::on,
       {"-6 route add 2001:db8::/32 via fe80::1 dev eth0",
        "route add default dev velmora0 metric 1", "-6 route add default dev velmora0 metric 1",
        "-6 route add fd31::53/128 dev velmora0"}},
      {"a listed default route gets metric 1", nets({"0.0.0.0/0", "::/0"}), {}, {}, Ipv6Mode::on,
       {"route add default dev velmora0 metric 1", "-6 route add default dev velmora0 metric 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip.clear_calls();
    auto p = velmora::build_route_plan(c.routes, c.exclude, DnsMode::override, c.dns, c.ipv6);
    EXPECT_EQ(apply(p), c.want);
    // Each change made is undone once.
    EXPECT_EQ(undo_count, c.want.size());
  }
}

TEST_F(RoutePlanApply, PolicyTable) {
  auto p = velmora::build_route_plan({}, nets({"192.168.0.0/16"}), DnsMode::override,
                                     addrs({"192.0.2.53"}), Ipv6Mode::block);
  EXPECT_EQ(apply(p, 5356),
            (std::vector<std::string>{"route add 192.168.0.0/16 via 192.168.1.1 dev eth0 table 5356",
                                      "route add default dev velmora0 table 5356",
                                      "route add 192.0.2.53/32 dev velmora0 table 5356",
                                      "-6 route add blackhole default table 5356"}));
  EXPECT_EQ(undo_count, 4u);
}

TEST_F(RoutePlanApply, FirstFailureStopsAndKeepsEarlierChanges) {
  // The pattern has no wildcard, so it hits just the main-table command; the policy-table default
  // route used further down ends in `table 5356` and still succeeds.
  ip.on("route add default dev velmora0 metric 1", "", 2, "RTNETLINK answers: File exists");
  auto p = velmora::build_route_plan({}, nets({"192.168.0.0/16"}), DnsMode::override,
                                     addrs({"192.0.2.53"}), Ipv6Mode::block);
  RouteGuard g;
  EXPECT_THROW(velmora::apply_route_plan(p, g, "velmora0"), velmora::Error);
  EXPECT_EQ(g.undo().size(), 1u);
  g.take();
  // In a policy table the IPv6 blackhole is required.
  ip.on("-6 route add blackhole *", "", 2, "RTNETLINK answers: Operation not supported");
  EXPECT_THROW(velmora::apply_route_plan_in_table(p, g, 5356, "velmora0"), velmora::Error);
  // The exclusion, the default route and the DNS host succeeded before the blackhole failed. The
  // count starts from zero again because of the take() above.
  EXPECT_EQ(g.undo().size(), 3u);
  g.take();
}

// The way of one flow, decided from the plan alone.

const char* name(Verdict v) {
  switch (v) {
    case Verdict::tunnel: return "tunnel";
    case Verdict::direct: return "direct";
    case Verdict::ipv6_refused: return "ipv6_refused";
    case Verdict::special: return "special";
  }
  return "?";
}

RoutePlan plan_of(std::initializer_list<const char*> routes,
                  std::initializer_list<const char*> exclude, bool default_route,
                  Ipv6Mode ipv6 = Ipv6Mode::on, const char* own_net = nullptr) {
  RoutePlan p;
  p.routes = nets(routes);
  p.exclude_routes = nets(exclude);
  p.default_route = default_route;
  p.ipv6 = ipv6;
  if (own_net) p.own_net = velmora::net_from_text(own_net);
  return p;
}

TEST(ClassifyDestination, EveryVerdictAndItsEdges) {
  const auto T = Verdict::tunnel, D = Verdict::direct, R = Verdict::ipv6_refused,
             S = Verdict::special;
  const RoutePlan hole = plan_of({"10.0.0.0/8"}, {"10.1.0.0/16"}, false);
  // An isolate run's plan: its own TUN subnet is never a destination.
  const RoutePlan isolate =
      plan_of({"10.231.1.0/24"}, {"10.231.0.0/24"}, false, Ipv6Mode::on, "10.7.0.0/24");
  const RoutePlan v6_off = plan_of({"::/0"}, {}, true, Ipv6Mode::off);
  const RoutePlan v6_block = plan_of({"::/0"}, {}, true, Ipv6Mode::block);
  // A DNS server gets a host route through the tunnel, unless it is the SSH server itself.
  const RoutePlan dns = velmora::build_route_plan(nets({"10.0.0.0/8"}), {}, DnsMode::override,
                                                  addrs({"203.0.113.53"}), Ipv6Mode::on);
  const RoutePlan dns_is_server = velmora::build_route_plan(
      nets({"10.0.0.0/8"}), {}, DnsMode::override, addrs({"203.0.113.53"}), Ipv6Mode::on,
      addrs({"203.0.113.53"}));
  struct Case {
    const char* what;
    std::optional<RoutePlan> plan;
    const char* destination;
    Verdict expected;
  } cases[] = {
      // No plan (root and daemon runs): everything enters the tunnel, whatever the address.
      {"no plan", std::nullopt, "192.168.1.1", T},
      {"no plan, IPv6", std::nullopt, "2001:db8::1", T},
      {"no plan, loopback", std::nullopt, "127.0.0.1", T},
      // Default route, one excluded network.
      {"excluded", plan_of({}, {"192.168.0.0/16"}, true), "192.168.1.5", D},
      {"outside the exclusion", plan_of({}, {"192.168.0.0/16"}, true), "8.8.8.8", T},
      // A tunnel list with a hole in it, no default route.
      {"in the hole", hole, "10.1.2.3", D},
      {"beside the hole", hole, "10.2.0.1", T},
      {"in no list", hole, "172.16.0.1", D},
      {"longer tunnel entry wins", plan_of({"10.0.0.0/16"}, {"10.0.0.0/8"}, false), "10.0.5.5", T},
      {"equal lengths: direct", plan_of({"10.0.0.0/16"}, {"10.0.0.0/16"}, true), "10.0.0.9", D},
      {"equal lengths, later in the list",
       plan_of({"10.9.0.0/16", "10.0.0.0/16"}, {"10.0.0.0/16"}, false), "10.0.1.1", D},
      {"host bits of an entry", plan_of({"10.0.0.77/16"}, {}, false), "10.0.200.1", T},
      // A /0 entry matches every address of its family, and only of its family.
      {"/0 excluded", plan_of({}, {"0.0.0.0/0"}, true), "203.0.113.9", D},
      {"IPv4 /0, IPv6 address", plan_of({}, {"0.0.0.0/0"}, true), "2001:db8::1", T},
      {"IPv6 /0", plan_of({"::/0"}, {}, false), "2001:db8::1", T},
      {"IPv6 /0, IPv4 address", plan_of({"::/0"}, {}, false), "198.51.100.1", D},
      {"IPv6 hole",
       plan_of({"2001:db8::/32"}, {"2001:db8:1::/48"}, false), "2001:db8:1::5", D},
      {"IPv6 beside the hole",
       plan_of({"2001:db8::/32"}, {"2001:db8:1::/48"}, false), "2001:db8:2::5", T},
      {"nothing matches, default route", plan_of({}, {}, true), "1.2.3.4", T},
      {"nothing matches, no default route", plan_of({}, {}, false), "1.2.3.4", D},
      // IPv6 not on: refused whatever the lists say, before anything else.
      {"IPv6 off", v6_off, "2001:db8::53", R},
      {"IPv6 blocked", v6_block, "2001:db8::53", R},
      {"IPv6 off, loopback", v6_off, "::1", R},
      {"IPv6 off, IPv4", v6_off, "8.8.8.8", T},
      // Special destinations go nowhere, even where a list names them.
      {"loopback", isolate, "127.0.0.1", S},
      {"loopback network", isolate, "127.1.2.3", S},
      {"excluded loopback", plan_of({}, {"127.0.0.0/8"}, true), "127.0.0.53", S},
      {"unspecified", isolate, "0.0.0.0", S},
      {"this network", isolate, "0.1.2.3", S},
      {"link-local", isolate, "169.254.77.1", S},
      {"multicast", isolate, "224.0.0.251", S},
      {"last multicast network", isolate, "239.255.255.250", S},
      {"broadcast", isolate, "255.255.255.255", S},
      {"own TUN subnet", isolate, "10.7.0.1", S},
      {"own TUN subnet, tunnelled by the lists", plan_of({"10.7.0.0/16"}, {}, true,
                                                        Ipv6Mode::on, "10.7.0.0/24"),
       "10.7.0.200", S},
      {"IPv6 loopback", isolate, "::1", S},
      {"IPv6 unspecified", isolate, "::", S},
      {"IPv6 link-local", isolate, "fe80::1", S},
      {"IPv6 multicast", isolate, "ff02::fb", S},
      {"mapped loopback", isolate, "::ffff:127.0.0.1", S},
      {"mapped link-local", isolate, "::ffff:169.254.1.1", S},
      // Next to the special ones: ordinary addresses go by the lists.
      {"tunnelled", isolate, "10.231.1.2", T},
      {"excluded next to special", isolate, "10.231.0.1", D},
      {"beside the own subnet", isolate, "10.8.0.1", D},
      {"private", isolate, "192.168.1.1", D},
      {"not multicast", isolate, "240.0.0.1", D},
      {"IPv6 documentation", isolate, "2001:db8::1", D},
      // A mapped ordinary address is an IPv6 address: IPv4 entries do not contain it.
      {"mapped ordinary", isolate, "::ffff:10.231.1.2", D},
      // Plans as built: the DNS server's host route, and none for the SSH server itself.
      {"DNS server's host route", dns, "203.0.113.53", T},
      {"DNS server that is the SSH server", dns_is_server, "203.0.113.53", D},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name(classify_destination(c.plan, IpAddr::parse_or_throw(c.destination))),
                 name(c.expected))
        << c.what << ": " << c.destination;
  }
}

}  // namespace
