// Round trips of real routing changes inside a network namespace of the test's own: after the
// guard is released (or a killed run's journal replayed) the namespace's routes, rules and
// addresses are exactly what they were before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>

#include "common/error.hpp"
#include "common_support/shell.hpp"
#include "common_support/temp_dir.hpp"
#include "routes/operations.hpp"
#include "routes/plan.hpp"

namespace fs = std::filesystem;
using velmora::IpAddr;
using velmora::IpNet;
using velmora::Ipv6Mode;
using velmora::RouteGuard;

using velmora::testing::capture;
using velmora::testing::sh;

namespace {

// Namespace A (the "host") with a veth link to namespace B (its gateway), a TUN device and a
// route of its own to the SSH server's address. `ip` runs inside A through a wrapper that can
// fail on request.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string tag = std::to_string(::getpid());
    a_ = "vm-rt-a-" + tag;
    b_ = "vm-rt-b-" + tag;
    sh("ip netns add " + a_ + " && ip netns add " + b_);
    const std::string A = "ip -n " + a_ + " ", B = "ip -n " + b_ + " ";
    sh(A + "link set lo up && " + B + "link set lo up");
    sh(A + "link add vth0 type veth peer name vth1 netns " + b_);
    sh(A + "addr add 10.231.1.2/24 dev vth0 && " + A + "-6 addr add fd31:1::2/64 dev vth0 nodad");
    sh(B + "addr add 10.231.1.1/24 dev vth1 && " + B + "-6 addr add fd31:1::1/64 dev vth1 nodad");
    sh(A + "link set vth0 up && " + B + "link set vth1 up");
    sh(A + "route add default via 10.231.1.1 && " + A + "-6 route add default via fd31:1::1");
    sh(A + "route add 10.231.50.5/32 via 10.231.1.1 dev vth0 proto static");
    sh(A + "tuntap add dev vtun0 mode tun && " + A + "addr add 10.231.9.1/24 dev vtun0 && " + A +
       "link set vtun0 up && " + A + "-6 addr add fd31:8::1/64 dev vtun0 nodad");
    // Link-local addresses settle (duplicate address detection) before the first snapshot.
    for (int i = 0; i < 100; ++i) {
      if (capture(A + "-6 addr show tentative").empty() && capture(B + "-6 addr show tentative").empty())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    wrapper_ = dir_ + "/ip";
    std::ofstream(wrapper_) << "#!/bin/sh\n"
                               "d=\"$(dirname \"$0\")\"\n"
                               "if [ -f \"$d/fail\" ]; then case \"$*\" in $(cat \"$d/fail\")) "
                               "echo 'injected failure' >&2; exit 2;; esac; fi\n"
                               "exec nsenter --net=/run/netns/" +
                                   a_ + " ip \"$@\"\n";
    ::chmod(wrapper_.c_str(), 0755);
    velmora::set_ip_program(wrapper_);
  }
  void TearDown() override {
    velmora::set_ip_program("ip");
    if (!a_.empty()) {
      std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
      std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
    }
  }

  // Calls `ip` directly and not through the wrapper, so an injected failure can't disturb it.
  // `table all` brings in the policy and local tables as well as the main one.
  std::string snapshot() {
    std::string s;
    for (const char* q : {"-j route show table all", "-6 -j route show table all", "-j rule",
                          "-6 -j rule", "-j addr"}) {
      s += capture("ip -n " + a_ + " " + q);
      s += "\n";
    }
    return s;
  }
  std::string routes() { return capture("ip -n " + a_ + " route; ip -n " + a_ + " -6 route"); }
  // Stays in force until the file is removed, for undo commands as much as for installing ones.
  void fail_on(const std::string& pattern) { std::ofstream(dir_ + "/fail") << pattern; }

  // What an `up` as root installs: the server's own addresses around the tunnel, the TUN
  // device's IPv6 address, then the plan.
  void install(RouteGuard& g, Ipv6Mode mode) {
    velmora::bypass_server_addresses(g, {IpAddr::parse_or_throw("10.231.50.5")},
                                     {IpAddr::parse_or_throw("fd31:50::5")}, mode);
    if (mode == Ipv6Mode::on) velmora::add_ipv6_addr(g, velmora::net_from_text("fd31:9::1/64"), "vtun0");
    auto plan = velmora::build_route_plan(
        {}, {velmora::net_from_text("10.231.60.0/24"), velmora::net_from_text("fd31:60::/48")},
        velmora::DnsMode::override,
        {IpAddr::parse_or_throw("10.231.70.53"), IpAddr::parse_or_throw("fd31:70::53")}, mode);
    velmora::apply_route_plan(plan, g, "vtun0");
  }

  TempDir temp_;
  std::string a_, b_, dir_ = temp_.path(), wrapper_;
};

// The entries of one snapshot that the other lacks, for a readable failure.
std::string missing(const std::string& a, const std::string& b) {
  // Cuts the JSON between array elements and drops the separator: `[{"a":1},{"b":2}]` gives
  // `[{"a":1` and `"b":2}]`. The pieces serve the failure message alone; passing depends on the
  // full strings.
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
      size_t next = s.find("},{", pos);
      out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      if (next == std::string::npos) break;
      pos = next + 3;
    }
    return out;
  };
  auto eb = split(b);
  std::string out;
  for (auto& e : split(a))
    if (std::find(eb.begin(), eb.end(), e) == eb.end()) out += "  " + e + "\n";
  return out;
}

// Calling missing() in both directions tells lost entries from added ones.
#define EXPECT_SAME_HOST(after, before)                                                  \
  EXPECT_TRUE((after) == (before)) << "gone:\n"                                          \
                                   << missing(before, after) << "new:\n"                 \
                                   << missing(after, before)

const char* name(Ipv6Mode m) {
  return m == Ipv6Mode::on ? "on" : m == Ipv6Mode::off ? "off" : "block";
}

TEST_F(Netns, RoundTripLeavesNothingBehind) {
  // The modes share one namespace, so each round relies on the undo of the round before.
  for (Ipv6Mode mode : {Ipv6Mode::on, Ipv6Mode::off, Ipv6Mode::block}) {
    SCOPED_TRACE(name(mode));
    const std::string before = snapshot();
    RouteGuard g(dir_ + "/state/routes.undo");
    install(g, mode);
    const std::string during = routes();
    EXPECT_NE(during.find("default dev vtun0"), std::string::npos) << during;
    EXPECT_NE(during.find("10.231.50.5 via 10.231.1.1 dev vth0"), std::string::npos) << during;
    EXPECT_NE(during.find("10.231.60.0/24 via 10.231.1.1 dev vth0"), std::string::npos) << during;
    EXPECT_NE(during.find("10.231.70.53 dev vtun0"), std::string::npos) << during;
    // Comparing two booleans checks both directions: the bypass must be there for on and block,
    // and must be absent for off.
    EXPECT_EQ(during.find("fd31:50::5 via") != std::string::npos, mode != Ipv6Mode::off) << during;
    EXPECT_EQ(during.find("unreachable default") != std::string::npos, mode == Ipv6Mode::block)
        << during;
    EXPECT_EQ(during.find("fd31:70::53 dev vtun0") != std::string::npos, mode == Ipv6Mode::on)
        << during;
    velmora::undo_routes(g);
    EXPECT_SAME_HOST(snapshot(), before);
    // A journal left behind after a finished undo could be replayed later against routes that are
    // no longer there.
    EXPECT_FALSE(fs::exists(dir_ + "/state/routes.undo"));
  }
}

TEST_F(Netns, FailureHalfwayIsUndoneCompletely) {
  // Each pattern stops the installation at a different point.
  for (const char* pattern : {"*route add 10.231.70.53/32*", "*route add default dev vtun0*",
                              "*-6 route add unreachable*", "*route add fd31:60::/48*"}) {
    for (Ipv6Mode mode : {Ipv6Mode::on, Ipv6Mode::block}) {
      SCOPED_TRACE(std::string(pattern) + " " + name(mode));
      const std::string before = snapshot();
      fail_on(pattern);
      {
        RouteGuard g;
        try {
          install(g, mode);
        } catch (const velmora::Error& e) {
          EXPECT_NE(e.full().find("injected failure"), std::string::npos) << e.full();
        }
        fs::remove(dir_ + "/fail");
      }  // released on the way out
      EXPECT_SAME_HOST(snapshot(), before);
    }
  }
}

TEST_F(Netns, KilledRunIsUndoneFromItsJournal) {
  for (Ipv6Mode mode : {Ipv6Mode::on, Ipv6Mode::block}) {
    SCOPED_TRACE(name(mode));
    const std::string before = snapshot();
    const std::string journal = dir_ + "/state/routes.undo";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RouteGuard g(journal);
      try {
        install(g, mode);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);  // dies without releasing the guard, as after SIGKILL
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(snapshot(), before);
    EXPECT_GE(velmora::replay_route_journal(journal), 5u);
    EXPECT_SAME_HOST(snapshot(), before);
  }
}

// Host routes the host had before a session, each used once as a DNS server (through the
// tunnel) and once as a bypass address (around it): the session leaves every one exactly as it
// was, while it runs and after it, down to nexthops, metrics, locks and protocol.
TEST_F(Netns, HostRoutesThatExistedStayExactlyAsTheyWere) {
  const std::string A = "ip -n " + a_ + " ";
  sh(A + "neigh replace 10.231.1.3 lladdr 02:00:00:00:00:03 dev vth0");
  sh(A + "nexthop add id 77 via 10.231.1.1 dev vth0");
  sh(A + "-6 nexthop add id 78 via fd31:1::1 dev vth0");
  struct Case {
    const char* address;
    const char* route;  // the rest of `ip route add ADDRESS ...`
  };
  const Case cases[] = {
      {"10.231.70.61", "nexthop via 10.231.1.1 dev vth0 weight 1 nexthop via 10.231.1.3 dev vth0 weight 2"},
      {"10.231.70.62", "nhid 77"},
      {"10.231.70.63", "via 10.231.1.1 dev vth0 mtu lock 1280 advmss 1200"},
      {"10.231.70.64", "via 10.231.1.3 dev vth0 proto static"},
      {"10.231.70.65", "via 10.231.1.1 dev vth0 proto static initcwnd 20 rtt 50ms"},
      {"fd31:70::62", "nhid 78"},
      {"fd31:70::63", "via fd31:1::1 dev vth0 mtu lock 1280 advmss 1200"},
      {"fd31:70::64", "via fd31:1::1 dev vth0 proto static"},
  };
  auto detailed = [&](const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    return capture(A + (v6 ? "-6 " : "") + "-d -j route show table all exact " + address +
                   (v6 ? "/128" : "/32"));
  };
  for (const auto& c : cases) {
    const bool v6 = std::string(c.address).find(':') != std::string::npos;
    sh(A + (v6 ? "-6 " : "") + "route add " + c.address + " " + c.route);
    const IpAddr address = IpAddr::parse_or_throw(c.address);
    for (bool as_dns : {true, false}) {
      SCOPED_TRACE(std::string(c.address) + " " + c.route + (as_dns ? " as DNS server" : " as bypass"));
      const std::string route_before = detailed(c.address);
      ASSERT_NE(route_before, "[]");
      const std::string before = snapshot() + capture(A + "-d -j route show table all") +
                                 capture(A + "-6 -d -j route show table all");
      RouteGuard g(dir_ + "/state/routes.undo");
      try {
        velmora::bypass_server_addresses(
            g, as_dns || v6 ? std::vector<IpAddr>{} : std::vector<IpAddr>{address},
            !as_dns && v6 ? std::vector<IpAddr>{address} : std::vector<IpAddr>{}, Ipv6Mode::on);
        auto plan = velmora::build_route_plan(
            {}, {}, velmora::DnsMode::override,
            as_dns ? std::vector<IpAddr>{address} : std::vector<IpAddr>{}, Ipv6Mode::on);
        velmora::apply_route_plan(plan, g, "vtun0");
      } catch (const velmora::Error& e) {
        ADD_FAILURE() << e.full();
      }
      EXPECT_EQ(detailed(c.address), route_before) << "while the session runs";
      velmora::undo_routes(g);
      EXPECT_EQ(detailed(c.address), route_before) << "after the session";
      EXPECT_SAME_HOST(snapshot() + capture(A + "-d -j route show table all") +
                           capture(A + "-6 -d -j route show table all"),
                       before);
    }
  }
}

TEST_F(Netns, LookupOfADirectlyConnectedAddressHasNoGateway) {
  auto r = velmora::lookup_route(IpAddr::parse_or_throw("10.231.1.1"));
  EXPECT_EQ(r.dev, "vth0");
  EXPECT_FALSE(r.gateway);
  auto r6 = velmora::lookup_route(IpAddr::parse_or_throw("fd31:99::1"));
  EXPECT_EQ(r6.dev, "vth0");
  EXPECT_EQ(r6.gateway, "fd31:1::1");
}

}  // namespace
