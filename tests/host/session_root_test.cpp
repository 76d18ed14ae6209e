// The host session: the root flow and the daemon open the same one (for one profile, the changes
// that each makes and undoes — the `ip`, `nft` and `resolvectl` calls, in one log and in order —
// are the same), and a step that fails undoes the steps before it. The programs are recording stand-ins and the TUN devices live in a network namespace
// of the test's own, so nothing on the host changes.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appfilter/filter.hpp"
#include "config/config.hpp"
#include "dns/dns.hpp"
#include "host/session.hpp"
#include "netd/client.hpp"
#include "netd/ingress.hpp"
#include "netd/paths.hpp"
#include "netd/request_check.hpp"
#include "netd/setup.hpp"
#include "tun/tun.hpp"
#include "routes/support/fake_ip.hpp"
#include "ssh/session.hpp"
#include "up/up_root.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::Not;
using ::testing::IsEmpty;

IpNet net(const char* text) { return *IpNet::parse(text); }
IpAddr addr(const char* text) { return *IpAddr::parse(text); }

// One profile's settings, as the run's Config carries them.
struct Profile {
  const char* name;
  RoutingMode mode;
  AppsMode apps;
  std::vector<std::string> cgroups;  // the filter's list
  Ipv6Mode ipv6;
  DnsMode dns;
};

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

// A network namespace of its own, the recording programs, private files for DNS, the cgroups
// and the daemon's records.
class HostBed : public ::testing::Test {
 protected:
  void SetUp() override {
    // A network namespace for this thread alone (and the threads and children it starts).
    own_net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_net_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);

    char tmpl[] = "/tmp/velmora-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"state", "records", "cgroup", "etc"}) fs::create_directories(dir_ / sub);
    ::chmod((dir_ / "records").c_str(), 0700);
    std::ofstream(dir_ / "etc/resolv.conf") << "nameserver 10.231.9.9\n";
    // A cgroup v2 tree of the test's own, with the cgroups the profiles name.
    std::ofstream(dir_ / "cgroup/cgroup.controllers") << "cpu memory\n";
    for (const char* sub : {"excluded.slice", "velmora.slice"}) fs::create_directories(dir_ / "cgroup" / sub);

    // nft and resolvectl write into the recording `ip`'s log, so that one log keeps the order.
    const std::string log = ip_.dir() + "/calls";
    write_program("nft",
                  "if [ \"$1\" = -f ]; then printf 'nft %s %s\\n' \"$*\" \"$(tr '\\n' ' ')\" >> " + log +
                      "; else printf 'nft %s\\n' \"$*\" >> " + log + "; fi\n");
    write_program("resolvectl", "printf 'resolvectl %s\\n' \"$*\" >> " + log + "\n");
    set_nft_program((dir_ / "nft").string());
    set_cgroup_root((dir_ / "cgroup").string());
    set_dns_host(DnsHost{(dir_ / "etc/resolv.conf").string(), (dir_ / "resolvectl").string(), "timeout"});
    NetdPaths paths;
    paths.records_dir = (dir_ / "records").string();
    set_netd_paths(paths);

    // The SSH server is reached over the namespace's own uplink.
    ip_.route_get("10.231.0.1", "vh0", "10.231.0.254");
    ip_.route_get("fd31::1", "vh0", "fd31::fe");
    // The probes of the excluded network and of the default route, and the host's own routes
    // (none).
    ip_.route_get("10.231.200.1", "vh0", "10.231.0.254");
    ip_.route_get("1.1.1.1", "vh0", "10.231.0.254");
    ip_.on("*-j route show*", "[]");
  }

  void TearDown() override {
    if (HasFailure())
      for (const std::string& call : ip_.calls()) ADD_FAILURE() << "last calls: " << call;
    set_netd_paths(NetdPaths{});
    set_dns_host(DnsHost{});
    set_cgroup_root("/sys/fs/cgroup");
    set_nft_program("nft");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (own_net_ >= 0) {
      EXPECT_EQ(::setns(own_net_, CLONE_NEWNET), 0);
      ::close(own_net_);
    }
  }

  void write_program(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  Config config_of(const Profile& p) const {
    Config c;
    c.tun_name = "vmhost0";
    c.tun_addr = net("10.231.7.1/24");
    c.tun_addr6 = net("fd31:7::1/64");
    c.mtu = 1400;
    c.mode = p.mode;
    c.routes = {net("10.231.128.0/17"), net("fd31:80::/32")};
    c.exclude_routes = {net("10.231.200.0/24")};
    c.apps_mode = p.apps;
    c.filter_cgroups = p.cgroups;
    if (p.apps == AppsMode::deny) c.exclude_apps = p.cgroups;
    c.dns_mode = p.dns;
    c.dns_servers = {addr("10.231.129.53")};
    c.state_dir = (dir_ / "state").string();
    return c;
  }

  // The calls that change something or answer for the session, in order: no listings.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& call : ip_.calls()) {
      if (call.find("-j ") != std::string::npos || call.rfind("nft list", 0) == 0) continue;
      out.push_back(call);
    }
    return out;
  }

  testing::FakeIp ip_;
  fs::path dir_;
  int own_net_ = -1;
};

class HostSessionRoot : public HostBed, public ::testing::WithParamInterface<Profile> {};

const Profile kGlobalIpv6OnDnsOverride{"GlobalIpv6OnDnsOverride", RoutingMode::global,
                                       AppsMode::off, {}, Ipv6Mode::on, DnsMode::override};

// The daemon's own steps beside the host session: its ingress rules for the device.
bool is_daemon_only(const std::string& call) {
  return call.find(kIngressTable) != std::string::npos;
}

TEST_P(HostSessionRoot, RootAndDaemonMakeAndUndoTheSameChangesInTheSameOrder) {
  const Profile& p = GetParam();
  const Config config = config_of(p);
  ServerAddresses server;
  server.ipv4_addrs = {*IpAddr::parse("10.231.0.1")};
  server.ipv6_addrs = {*IpAddr::parse("fd31::1")};

  std::vector<std::string> root_up, root_down;
  {
    HostSession session(build_route_journal_path(config.state_dir, config.instance));
    open_host_session(session, root_host_settings(config, p.ipv6, &server));
    root_up = changes();
    ip_.clear_calls();
    session.release();
    root_down = changes();
  }
  ip_.clear_calls();

  std::vector<std::string> daemon_up, daemon_down;
  {
    NetdHostView view{.device_exists = [](const std::string&) { return false; },
                      .host_addresses = [] { return std::vector<IpNet>{}; },
                      .cgroup_root = (dir_ / "cgroup").string()};
    auto session = open_daemon_session(
        check_up_request(build_up_request(config, p.ipv6, &server), 0, view), 0);
    daemon_up = changes();
    ip_.clear_calls();
    session->release();
    daemon_down = changes();
  }
  std::erase_if(daemon_up, is_daemon_only);
  std::erase_if(daemon_down, is_daemon_only);

  EXPECT_THAT(root_up, Not(IsEmpty()));
  EXPECT_THAT(root_down, Not(IsEmpty()));
  EXPECT_EQ(daemon_up, root_up);
  EXPECT_EQ(daemon_down, root_down);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, HostSessionRoot,
    ::testing::Values(
        kGlobalIpv6OnDnsOverride,
        Profile{"GlobalExcludedAppsIpv6Blocked", RoutingMode::global, AppsMode::deny,
                {"excluded.slice"}, Ipv6Mode::block, DnsMode::off},
        Profile{"LocalAllowListDnsOverride", RoutingMode::local, AppsMode::allow,
                {"velmora.slice"}, Ipv6Mode::off, DnsMode::override}),
    [](const auto& info) { return std::string(info.param.name); });

// A step that fails half-way: the `ip` call that fails, and what the session undoes at once.
struct HalfWay {
  const char* name;
  const char* failing;  // the call, as the log shows it
  std::vector<std::string> undo;
};

void PrintTo(const HalfWay& h, std::ostream* os) { *os << h.name; }

class HostSessionHalfWay : public HostBed, public ::testing::WithParamInterface<HalfWay> {};

TEST_P(HostSessionHalfWay, AFailedStepUndoesTheStepsBeforeItNewestFirstAndLeavesDnsAlone) {
  const HalfWay& h = GetParam();
  ip_.on(h.failing, "", 2, "Error: the test refuses this change.");
  const Config config = config_of(kGlobalIpv6OnDnsOverride);
  ServerAddresses server;
  server.ipv4_addrs = {*IpAddr::parse("10.231.0.1")};
  server.ipv6_addrs = {*IpAddr::parse("fd31::1")};

  HostSession session(build_route_journal_path(config.state_dir, config.instance));
  EXPECT_ANY_THROW(
      open_host_session(session, root_host_settings(config, Ipv6Mode::on, &server)));

  // Undone before the failure reaches the caller: the device is gone with the rest.
  EXPECT_FALSE(session.tun.has_value());
  EXPECT_EQ(session.bypass, nullptr);
  EXPECT_EQ(tun_link_index("vmhost0"), 0);
  const std::vector<std::string> calls = changes();
  const auto failed = std::find(calls.begin(), calls.end(), std::string(h.failing));
  ASSERT_NE(failed, calls.end());
  EXPECT_EQ(std::vector<std::string>(failed + 1, calls.end()), h.undo);
  for (const std::string& call : calls) EXPECT_EQ(call.rfind("resolvectl", 0), std::string::npos) << call;

  // Nothing is left for the release.
  session.release();
  EXPECT_EQ(changes(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostSessionHalfWay,
    ::testing::Values(
        HalfWay{"DeviceAddress", "-6 addr add fd31:7::1/64 dev vmhost0", {}},
        HalfWay{"ServerBypass",
                "route add 10.231.0.1/32 via 10.231.0.254 dev vh0",
                {"-6 addr del fd31:7::1/64 dev vmhost0"}},
        HalfWay{"FirstPlanRoute",
                "route add 10.231.128.0/17 dev vmhost0",
                {"route del 10.231.200.0/24", "-6 route del fd31::1/128", "route del 10.231.0.1/32",
                 "-6 addr del fd31:7::1/64 dev vmhost0"}},
        HalfWay{"LaterPlanRoute",
                "-6 route add fd31:80::/32 dev vmhost0",
                {"route del 10.231.128.0/17 dev vmhost0", "route del 10.231.200.0/24",
                 "-6 route del fd31::1/128", "route del 10.231.0.1/32",
                 "-6 addr del fd31:7::1/64 dev vmhost0"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
