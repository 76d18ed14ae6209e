#include <gtest/gtest.h>

#include <functional>

#include "common/error.hpp"
#include "common/log.hpp"
#include "routes/operations.hpp"
#include "routes/support/fake_ip.hpp"

using velmora::ArgList;
using velmora::IpAddr;
using velmora::IpNet;
using velmora::RouteGuard;
using velmora::testing::FakeIp;

namespace {

IpAddr A(const char* t) { return IpAddr::parse_or_throw(t); }
IpNet N(const char* t) { return velmora::net_from_text(t); }

// Turns argument lists into command lines, so expected undo entries can be written the same way as
// the expected calls.
std::vector<std::string> joined(const std::vector<ArgList>& lists) {
  std::vector<std::string> out;
  for (auto& l : lists) out.push_back(velmora::join_args(l));
  return out;
}

struct OpCase {
  const char* name;
  // The operation gets a fresh guard as its argument; whatever else it needs, such as the device
  // name, is bound in the lambda.
  std::function<void(RouteGuard&)> op;
  std::vector<std::string> changes;  // calls of `ip` that change something, in order
  std::vector<std::string> undo;     // the guard's entries afterwards
};

class RouteOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripts the answer of a lookup: address, device and, if there is one, gateway. An address
    // without a gateway, like the next one, is reached directly on its link.
    ip.route_get("203.0.113.7", "eth0", "192.168.1.1");
    ip.route_get("192.168.50.9", "eth1");
    ip.route_get("192.168.0.1", "eth0", "192.168.1.1");
    ip.route_get("10.9.8.7", "eth0", "192.168.1.1");
    ip.route_get("2001:db8::", "eth0", "fe80::1");
    ip.route_get("2001:db8::7", "eth0", "fe80::1");
    ip.route_get("10.1.2.1", "eth0", "192.168.1.1");
    ip.route_get("10.1.2.4", "eth0", "192.168.1.1");
  }
  FakeIp ip;
};

TEST_F(RouteOperations, ArgumentListsAndUndoEntries) {
  const std::string T = "velmora0";
  std::vector<OpCase> cases = {
      {"default v4", [&](RouteGuard& g) { velmora::add_default_route_v4(g, T); },
       {"route add default dev velmora0 metric 1"},
       {"route del default dev velmora0 metric 1"}},
      {"default v6", [&](RouteGuard& g) { velmora::add_default_route_v6(g, T); },
       {"-6 route add default dev velmora0 metric 1"},
       {"-6 route del default dev velmora0 metric 1"}},
      {"table default v4", [&](RouteGuard& g) { velmora::add_table_default_route_v4(g, 5356, T); },
       {"route add default dev velmora0 table 5356"},
       {"route del default dev velmora0 table 5356"}},
      {"table default v6", [&](RouteGuard& g) { velmora::add_table_default_route_v6(g, 5357, T); },
       {"-6 route add default dev velmora0 table 5357"},
       {"-6 route del default dev velmora0 table 5357"}},
      {"block ipv6", [&](RouteGuard& g) { velmora::block_ipv6(g); },
       {"-6 route add unreachable ::/0 metric 1"},
       {"-6 route del unreachable ::/0 metric 1"}},
      {"blackhole v4", [&](RouteGuard& g) { velmora::add_blackhole_default(g, 5356, false); },
       {"route add blackhole default table 5356"},
       {"route del blackhole default table 5356"}},
      {"blackhole v6", [&](RouteGuard& g) { velmora::add_blackhole_default(g, 5356, true); },
       {"-6 route add blackhole default table 5356"},
       {"-6 route del blackhole default table 5356"}},
      {"ipv6 addr", [&](RouteGuard& g) { velmora::add_ipv6_addr(g, N("fd00:5356::1/64"), T); },
       {"-6 addr add fd00:5356::1/64 dev velmora0"},
       {"-6 addr del fd00:5356::1/64 dev velmora0"}},
      {"tunnel 0.0.0.0/0", [&](RouteGuard& g) { velmora::add_tunnel_route(g, N("0.0.0.0/0"), T); },
       {"route add default dev velmora0 metric 1"},
       {"route del default dev velmora0 metric 1"}},
      {"tunnel ::/0 table",
       [&](RouteGuard& g) { velmora::add_tunnel_route(g, N("::/0"), T, 5357); },
       {"-6 route add default dev velmora0 table 5357"},
       {"-6 route del default dev velmora0 table 5357"}},
      {"tunnel 10.8.0.0/16", [&](RouteGuard& g) { velmora::add_tunnel_route(g, N("10.8.0.0/16"), T); },
       {"route add 10.8.0.0/16 dev velmora0"},
       {"route del 10.8.0.0/16 dev velmora0"}},
      {"tunnel v6 in table",
       [&](RouteGuard& g) { velmora::add_tunnel_route(g, N("2001:db8:1::/48"), T, 5356); },
       {"-6 route add 2001:db8:1::/48 dev velmora0 table 5356"},
       {"-6 route del 2001:db8:1::/48 dev velmora0 table 5356"}},
      {"host via dev",
       [&](RouteGuard& g) { velmora::add_host_route_via_dev(g, std::nullopt, A("192.0.2.53"), T); },
       {"route add 192.0.2.53/32 dev velmora0"},
       {"route del 192.0.2.53/32 dev velmora0"}},
      {"host via dev v6 table",
       [&](RouteGuard& g) { velmora::add_host_route_via_dev(g, 5356, A("2001:db8::53"), T); },
       {"-6 route add 2001:db8::53/128 dev velmora0 table 5356"},
       {"-6 route del 2001:db8::53/128 dev velmora0 table 5356"}},
      {"host bypass via gateway",
       [&](RouteGuard& g) { velmora::add_host_bypass_route(g, A("203.0.113.7")); },
       {"route add 203.0.113.7/32 via 192.168.1.1 dev eth0"},
       {"route del 203.0.113.7/32"}},
      {"host bypass on link, table",
       [&](RouteGuard& g) { velmora::add_host_bypass_route(g, A("192.168.50.9"), 5356); },
       {"route add 192.168.50.9/32 dev eth1 table 5356"},
       {"route del 192.168.50.9/32 table 5356"}},
      {"host bypass loopback v4",
       [&](RouteGuard& g) { velmora::add_host_bypass_route(g, A("127.0.0.53")); }, {}, {}},
      {"host bypass loopback v6", [&](RouteGuard& g) { velmora::add_host_bypass_route(g, A("::1")); },
       {}, {}},
      {"bypass /16 probes .1",
       [&](RouteGuard& g) { velmora::add_bypass_route(g, N("192.168.0.0/16")); },
       {"route add 192.168.0.0/16 via 192.168.1.1 dev eth0"},
       {"route del 192.168.0.0/16"}},
      {"bypass /32 probes itself",
       [&](RouteGuard& g) { velmora::add_bypass_route(g, N("10.9.8.7/32"), 5356); },
       {"route add 10.9.8.7/32 via 192.168.1.1 dev eth0 table 5356"},
       {"route del 10.9.8.7/32 table 5356"}},
      {"bypass /31 probes network",
       [&](RouteGuard& g) { velmora::add_bypass_route(g, N("10.1.2.4/31")); },
       {"route add 10.1.2.4/31 via 192.168.1.1 dev eth0"},
       {"route del 10.1.2.4/31"}},
      {"bypass unmasked /30 probes first host",
       [&](RouteGuard& g) { velmora::add_bypass_route(g, N("10.1.2.3/30")); },
       {"route add 10.1.2.3/30 via 192.168.1.1 dev eth0"},
       {"route del 10.1.2.3/30"}},
      {"bypass v6 probes network address",
       [&](RouteGuard& g) { velmora::add_bypass_route(g, N("2001:db8::/32")); },
       {"-6 route add 2001:db8::/32 via fe80::1 dev eth0"},
       {"-6 route del 2001:db8::/32"}},
      {"bypass loopback net", [&](RouteGuard& g) { velmora::add_bypass_route(g, N("127.0.0.0/8")); },
       {}, {}},
      {"copy default", [&](RouteGuard& g) { velmora::copy_default_route_to_table(g, 5357, A("203.0.113.7")); },
       {"route add default via 192.168.1.1 dev eth0 table 5357"},
       {"route del default via 192.168.1.1 dev eth0 table 5357"}},
      {"server addresses, v6 blocked",
       [&](RouteGuard& g) {
         velmora::bypass_server_addresses(g, {A("203.0.113.7")}, {A("2001:db8::7")},
                                          velmora::Ipv6Mode::block);
       },
       {"route add 203.0.113.7/32 via 192.168.1.1 dev eth0",
        "-6 route add 2001:db8::7/128 via fe80::1 dev eth0"},
       {"route del 203.0.113.7/32", "-6 route del 2001:db8::7/128"}},
      {"server addresses, v6 off",
       [&](RouteGuard& g) {
         velmora::bypass_server_addresses(g, {A("203.0.113.7")}, {A("2001:db8::7")},
                                          velmora::Ipv6Mode::off);
       },
       {"route add 203.0.113.7/32 via 192.168.1.1 dev eth0"},
       {"route del 203.0.113.7/32"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip.clear_calls();
    RouteGuard g;
    c.op(g);
    EXPECT_EQ(ip.changes(), c.changes);
    EXPECT_EQ(joined(g.undo()), c.undo);
    g.take();  // nothing to undo against the stand-in
  }
}

// An IPv4-only host has no route for the server's IPv6 addresses. With IPv6 blocked they need
// no bypass and the run goes on; with IPv6 on the lookup's failure is the run's.
TEST_F(RouteOperations, ServerIpv6AddressesWithoutARouteHere) {
  ip.on("-6 -j route get 2001:db8::9", "", 2, "RTNETLINK answers: Network is unreachable\n");
  const std::vector<IpAddr> v6 = {A("2001:db8::9"), A("2001:db8::7")};
  velmora::log::init_logging("debug");
  ::testing::internal::CaptureStderr();
  RouteGuard blocked;
  EXPECT_NO_THROW(
      velmora::bypass_server_addresses(blocked, {A("203.0.113.7")}, v6, velmora::Ipv6Mode::block));
  const std::string log = ::testing::internal::GetCapturedStderr();
  velmora::log::init_logging("off");
  EXPECT_EQ(ip.changes(), (std::vector<std::string>{
                              "route add 203.0.113.7/32 via 192.168.1.1 dev eth0",
                              "-6 route add 2001:db8::7/128 via fe80::1 dev eth0"}));
  EXPECT_NE(log.find("DEBUG"), std::string::npos) << log;
  EXPECT_NE(log.find("no bypass route for 2001:db8::9 with IPv6 blocked: ip route get "
                     "2001:db8::9: RTNETLINK answers: Network is unreachable"),
            std::string::npos)
      << log;
  blocked.take();

  RouteGuard on;
  try {
    velmora::bypass_server_addresses(on, {A("203.0.113.7")}, v6, velmora::Ipv6Mode::on);
    ADD_FAILURE() << "went on without the bypass";
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "ip route get 2001:db8::9: RTNETLINK answers: Network is unreachable");
  }
  on.take();
}

TEST_F(RouteOperations, RefusalsRunNothing) {
  RouteGuard g;
  try {
    // The operation handles IPv6 only and refuses the wrong family with an error instead of
    // passing it on to `ip`.
    velmora::add_ipv6_addr(g, N("10.0.0.1/24"), "velmora0");
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "add_ipv6_addr called with IPv4 10.0.0.1/24");
  }
  for (const char* net : {"0.0.0.0/0", "::/0"}) {
    try {
      // A bypass of the whole address space would compete with the default route itself, so it is
      // refused for both families.
      velmora::add_bypass_route(g, N(net));
      FAIL();
    } catch (const velmora::Error& e) {
      EXPECT_EQ(e.full(), std::string("cannot bypass the default route ") + net);
    }
  }
  // `calls()` is used on purpose: the refusal must come even before a lookup.
  EXPECT_TRUE(ip.calls().empty());
  EXPECT_TRUE(g.empty());
}

// A host route, bypass or link-route copy whose destination the kernel already routes leaves
// that route alone: nothing is replaced, nothing is recorded, nothing is "restored" later.
TEST_F(RouteOperations, ExistingRoutesAreKeptAndNotRecorded) {
  const char* kExists = "RTNETLINK answers: File exists\n";
  ip.on("*route add 192.0.2.53/32 dev velmora0*", "", 2, kExists);
  ip.on("-6 route add 2001:db8::53/128 dev velmora0 table 5356", "", 2, kExists);
  ip.on("route add 203.0.113.7/32 *", "", 2, kExists);
  ip.on("-6 route add 2001:db8::7/128 *", "", 2, kExists);
  ip.on("route add 192.168.1.0/24 dev eth0 table 5357", "", 2, kExists);
  ip.on("-j route show table main", R"([{"dst":"192.168.1.0/24","dev":"eth0","scope":"link"}])");
  ip.on("-6 -j route show table main", "[]");
  struct Case {
    const char* name;
    std::function<void(RouteGuard&)> op;
  };
  const Case cases[] = {
      {"DNS host through the tunnel",
       [](RouteGuard& g) { velmora::add_host_route_via_dev(g, std::nullopt, A("192.0.2.53"), "velmora0"); }},
      {"DNS host through the tunnel, v6 table",
       [](RouteGuard& g) { velmora::add_host_route_via_dev(g, 5356, A("2001:db8::53"), "velmora0"); }},
      {"host bypass", [](RouteGuard& g) { velmora::add_host_bypass_route(g, A("203.0.113.7")); }},
      {"server addresses, v6 blocked",
       [](RouteGuard& g) {
         velmora::bypass_server_addresses(g, {A("203.0.113.7")}, {A("2001:db8::7")},
                                          velmora::Ipv6Mode::block);
       }},
      {"link-route copy", [](RouteGuard& g) { velmora::copy_link_routes(g, 5357, "velmora0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip.clear_calls();
    RouteGuard g;
    EXPECT_NO_THROW(c.op(g));
    EXPECT_TRUE(g.empty()) << ::testing::PrintToString(joined(g.undo()));
    for (const auto& call : ip.changes())
      EXPECT_EQ(call.find(" replace "), std::string::npos) << call;
    g.take();
  }
}

TEST_F(RouteOperations, BypassOfAnExistingRouteKeepsIt) {
  // For a bypass, "File exists" means that the destination already has a route, and that route is
  // kept. Other failures, like the one scripted next, are real errors.
  ip.on("route add 192.168.0.0/16 *", "", 2, "RTNETLINK answers: File exists\n");
  ip.on("route add 10.9.8.7/32 *", "", 2, "RTNETLINK answers: Network is unreachable\n");
  RouteGuard g;
  velmora::add_bypass_route(g, N("192.168.0.0/16"));
  // The route was there before, so nothing may be recorded: an undo entry would delete a route
  // that this guard did not add.
  EXPECT_TRUE(g.empty());
  try {
    velmora::add_bypass_route(g, N("10.9.8.7/32"));
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(),
              "ip route add 10.9.8.7/32 via 192.168.1.1 dev eth0: RTNETLINK answers: Network is "
              "unreachable");
  }
  EXPECT_TRUE(g.empty());
}

TEST_F(RouteOperations, BlockIpv6FailureIsOnlyAWarning) {
  velmora::log::init_logging("debug");
  ip.on("-6 route add unreachable*", "", 2, "RTNETLINK answers: File exists");
  RouteGuard g;
  ::testing::internal::CaptureStderr();
  // The failure must not throw: it is logged as a warning with the full error chain, and the
  // caller goes on.
  velmora::block_ipv6(g);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot block IPv6: ip -6 route add unreachable ::/0 metric 1: RTNETLINK "
                     "answers: File exists"),
            std::string::npos)
      << err;
  // The command failed, so there is no route to take back and no entry.
  EXPECT_TRUE(g.empty());
}

// The listing of the main table as `ip -j route show` prints it.
const char* kMainTable = R"([
 {"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100},
 {"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.5"},
 {"dst":"10.20.0.0/16","gateway":"192.168.1.9","dev":"eth0","protocol":"static","scope":"link"},
 {"dst":"10.30.0.0/16","gateway":"192.168.1.9","dev":"eth0","protocol":"static"},
 {"dst":"10.40.0.0/16","dev":"velmora0","protocol":"kernel","scope":"link"},
 {"dst":"10.50.0.0/16","dev":"eth0","protocol":"kernel","scope":"host"},
 {"dev":"eth0","protocol":"kernel","scope":"link"},
 {"dst":7,"dev":"eth0","protocol":"kernel"},
 {"dst":"10.60.0.0/16","dev":["eth0"],"protocol":"kernel"},
 {"dst":"10.70.0.0/16","dev":"VELMORA0","protocol":"kernel"}
])";

TEST_F(RouteOperations, CopyLinkRoutesChoosesKernelOrLinkEntries) {
  ip.on("-j route show table main", kMainTable);
  ip.on("-6 -j route show table main", R"([{"dst":"fd31::/64","dev":"eth0","protocol":"kernel","metric":256}])");
  RouteGuard g;
  velmora::copy_link_routes(g, 5357, "velmora0");
  EXPECT_EQ(ip.changes(), (std::vector<std::string>{
                              "route add 192.168.1.0/24 dev eth0 table 5357",
                              "route add 10.20.0.0/16 via 192.168.1.9 dev eth0 table 5357",
                              "route add 10.50.0.0/16 dev eth0 table 5357",
                              "route add 10.70.0.0/16 dev VELMORA0 table 5357",
                              "-6 route add fd31::/64 dev eth0 table 5357",
                          }));
  EXPECT_EQ(g.undo().size(), 5u);
  g.take();
}

TEST_F(RouteOperations, CopyLinkRoutesStopsAtIpv4Failure) {
  ip.on("-j route show table main", "", 1, "Error: ipv4 broken");
  RouteGuard g;
  try {
    // The IPv4 table is read first, and its failure ends the whole copy.
    velmora::copy_link_routes(g, 5357, "velmora0");
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "ip -j route show table main: Error: ipv4 broken");
  }
  // A single call proves that the IPv6 table was not even listed.
  EXPECT_EQ(ip.calls(), std::vector<std::string>{"-j route show table main"});
}

TEST_F(RouteOperations, CopyLinkRoutesParseErrors) {
  ip.on("-j route show table main", "{not json");
  RouteGuard g;
  try {
    // The last argument selects the family; `false` reads the IPv4 listing scripted above.
    velmora::copy_link_routes_to_table(g, 5357, "velmora0", false);
    FAIL();
  } catch (const velmora::Error& e) {
    // Only the outer message is compared, because the JSON parser adds its own wording to the full
    // text.
    EXPECT_EQ(e.message(), "parse ip -j route show");
  }
}

TEST_F(RouteOperations, ListsStopAtFirstFailure) {
  ip.on("-j route get 2001:db8::8", "", 2, "RTNETLINK answers: Network is unreachable");
  RouteGuard g;
  // The second of three addresses fails. The first keeps its route and undo entry, so the caller's
  // guard can still take it back, and the third is not tried.
  EXPECT_THROW(velmora::bypass_hosts_v6(g, {A("2001:db8::7"), A("2001:db8::8"), A("2001:db8::")}),
               velmora::Error);
  EXPECT_EQ(joined(g.undo()), std::vector<std::string>{"-6 route del 2001:db8::7/128"});
  g.take();
  // An empty list is allowed and leaves the guard as it was.
  velmora::bypass_hosts_v4_in_table(g, 5356, {});
  EXPECT_TRUE(g.empty());
}

}  // namespace

// The host's own way to the server, read from the main table as if the run's routes were not
// there: the bypass route follows it when the host roams to another gateway or device.
TEST(HostRouteAround, LongestPrefixThenMetricWithoutTheRunsRoutes) {
  const std::string roamed =
      R"([{"dst":"default","dev":"velmora0","metric":1,"flags":[]},)"
      R"({"dst":"default","gateway":"10.2.0.1","dev":"eth1","metric":100,"flags":[]},)"
      R"({"dst":"default","gateway":"10.1.0.1","dev":"eth0","metric":200,"flags":[]},)"
      R"({"dst":"203.0.113.7","gateway":"10.1.0.1","dev":"eth0","flags":[]},)"
      R"({"dst":"203.0.113.0/24","gateway":"10.3.0.1","dev":"eth2","metric":5,"flags":["linkdown"]},)"
      R"({"type":"unreachable","dst":"198.51.100.0/24","flags":[]},)"
      R"({"dst":"198.51.0.0/16","gateway":"10.2.0.9","dev":"eth1","flags":[]},)"
      R"({"dst":"10.2.0.0/24","dev":"eth1","protocol":"kernel","scope":"link","flags":[]}])";
  struct Case {
    const char* name;
    std::string listing;
    const char* address;
    std::optional<velmora::RouteLookup> want;
  };
  const Case cases[] = {
      {"the lowest metric among the host's defaults, not the tunnel's nor the old host route",
       roamed, "203.0.113.7", velmora::RouteLookup{"eth1", "10.2.0.1"}},
      {"a longer prefix wins over a lower metric; unreachable routes carry nothing", roamed,
       "198.51.100.4", velmora::RouteLookup{"eth1", "10.2.0.9"}},
      {"an on-link server: no gateway", roamed, "10.2.0.44", velmora::RouteLookup{"eth1", {}}},
      {"only the tunnel's route left (the link went down with its routes)",
       R"([{"dst":"default","dev":"velmora0","metric":1,"flags":[]}])", "203.0.113.7",
       std::nullopt},
      {"an IPv6 default", R"([{"dst":"default","gateway":"fe80::1","dev":"wlan0","flags":[]}])",
       "2001:db8::7", velmora::RouteLookup{"wlan0", "fe80::1"}},
      {"another family's prefix does not match",
       R"([{"dst":"2001:db8::/32","gateway":"fe80::1","dev":"wlan0","flags":[]}])",
       "203.0.113.7", std::nullopt},
      {"an unreadable listing", "RTNETLINK answers: No such process", "203.0.113.7",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = velmora::host_route_around(c.listing, A(c.address), "velmora0");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->dev, c.want->dev);
    EXPECT_EQ(got->gateway, c.want->gateway);
  }
}
