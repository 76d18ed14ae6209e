#include <gtest/gtest.h>

#include "common/error.hpp"
#include "routes/plan.hpp"
#include "routes/support/fake_ip.hpp"

using velmora::DnsMode;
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
      {"routes plus DNS host added twice", nets({"10.0.0.0/8"}), {}, addrs({"10.1.1.1"}),
       Ipv6Mode::off,
       {"route add 10.0.0.0/8 dev velmora0", "route add 10.1.1.1/32 dev velmora0",
        "route add 10.1.1.1/32 dev velmora0"}},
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
  EXPECT_EQ(g.undo().size(), 3u);
  g.take();
}

}  // namespace
