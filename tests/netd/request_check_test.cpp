// The daemon's checks of what a client asks for: every field, with the text the client sees.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common_support/temp_dir.hpp"
#include "netd/request_check.hpp"

using namespace velmora;
using ::testing::HasSubstr;

namespace {

// A made-up host, so that the results do not depend on the machine's devices and addresses. Its
// own addresses are what the overlap cases run into, and as the cgroup root does not exist, no
// single name can be a folder under it.
NetdHostView host() {
  NetdHostView h;
  h.device_exists = [](const std::string& name) { return name == "eth0" || name == "lo"; };
  h.host_addresses = [] {
    return std::vector<IpNet>{*IpNet::parse("127.0.0.1/8"), *IpNet::parse("192.168.1.20/24"),
                              *IpNet::parse("fd00:7::5/64")};
  };
  h.cgroup_root = "/nonexistent-cgroup-root";
  return h;
}

UpRequest base() {
  return UpRequest{"velmora0", "10.7.0.1/24", "fd00:9::1/64", 1500, "global", {}, {}, {}, {},
                   "off", "override", {"10.231.1.2"}, {"203.0.113.5"}, {}};
}

// Runs the check against the made-up host and returns the text a client would see, or "" when the
// request is accepted.
std::string refusal(const UpRequest& r, uint32_t uid = 1000) {
  try {
    check_up_request(r, uid, host());
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

TEST(NetdRequestCheck, AGoodRequestIsParsed) {
  CheckedUpRequest c = check_up_request(base(), 1000, host());
  EXPECT_EQ(c.tun_addr.to_string(), "10.7.0.1/24");
  EXPECT_EQ(c.mode, RoutingMode::global);
  // The app filter stays off because the request names no cgroups.
  EXPECT_EQ(c.apps_mode, AppsMode::off);
  EXPECT_TRUE(c.dns_override);
  EXPECT_EQ(c.ipv6, Ipv6Mode::off);
  UpRequest r = base();
  // Neither value is an error: an unknown ipv6 word falls back to off, and the comparison is
  // exact, so a capital letter is enough to miss "override".
  r.ipv6 = "auto";
  r.dns_mode = "Override";
  c = check_up_request(r, 1000, host());
  EXPECT_EQ(c.ipv6, Ipv6Mode::off) << "only \"on\" and \"block\" count";
  EXPECT_FALSE(c.dns_override) << "only \"override\" turns it on";
}

TEST(NetdRequestCheck, EveryFaultIsRefusedByName) {
  using Edit = std::function<void(UpRequest&)>;
  struct Case {
    Edit edit;
    const char* error;
  } cases[] = {
      {[](UpRequest& r) { r.tun_name = "eth0"; }, "tun_name eth0: a network device of that name already exists"},
      {[](UpRequest& r) { r.tun_name = "tun%d"; }, "tun_name \"tun%d\": expected 1 to 15 letters"},
      {[](UpRequest& r) { r.tun_name = "a-very-long-name-x"; }, "expected 1 to 15 letters"},
      {[](UpRequest& r) { r.tun_name = "-x"; }, "not beginning with '-'"},
      {[](UpRequest& r) { r.tun_addr = ""; }, "TUN address: invalid network \"\""},
      {[](UpRequest& r) { r.tun_addr6 = ""; }, "TUN IPv6 address"},
      {[](UpRequest& r) { r.tun_addr6 = "10.0.0.1/8"; }, "TUN IPv6 address: 10.0.0.1/8 is not an IPv6 network"},
      {[](UpRequest& r) { r.tun_addr = "fd00::1/64"; }, "TUN address fd00::1/64: expected an IPv4 network"},
      {[](UpRequest& r) { r.tun_addr = "8.8.8.8/24"; }, "TUN address 8.8.8.8/24: expected a private or shared network"},
      {[](UpRequest& r) { r.tun_addr = "172.16.0.1/8"; }, "expected a private or shared network"},
      {[](UpRequest& r) { r.tun_addr = "10.0.0.1/7"; }, "the prefix length must be 8 to 32"},
      {[](UpRequest& r) { r.tun_addr = "192.168.1.1/24"; }, "TUN address 192.168.1.1/24 overlaps the host address 192.168.1.20/24"},
      {[](UpRequest& r) { r.tun_addr = "192.168.0.1/16"; }, "overlaps the host address 192.168.1.20/24"},
      {[](UpRequest& r) { r.ipv6 = "on"; r.tun_addr6 = "2001:db8::1/64"; }, "expected a unique local network"},
      {[](UpRequest& r) { r.ipv6 = "on"; r.tun_addr6 = "fd00:7::1/64"; }, "TUN IPv6 address fd00:7::1/64 overlaps"},
      {[](UpRequest& r) { r.mtu = 575; }, "mtu 575: expected 576 to 9000"},
      {[](UpRequest& r) { r.mtu = 9001; }, "mtu 9001: expected 576 to 9000"},
      {[](UpRequest& r) { r.mode = "isolate"; }, "helper supports mode=global or local, got isolate"},
      {[](UpRequest& r) { r.mode = ""; }, "helper supports mode=global or local, got "},
      {[](UpRequest& r) { r.mode = "local"; }, "mode=local requires at least one cgroup (velmora.slice)"},
      {[](UpRequest& r) { r.mode = "local"; r.exclude_apps = {"user.slice/user-1000.slice/a"}; r.local_cgroups = {"x"}; },
       "exclude_apps is only supported in mode=global"},
      {[](UpRequest& r) { r.exclude_apps = {"user.slice/user-1001.slice/a"}; },
       "not allowed to exclude cgroup outside the caller's user slice: user.slice/user-1001.slice/a"},
      {[](UpRequest& r) { r.mode = "isolate"; r.local_cgroups = {"system.slice/sshd.service"}; },
       "not allowed to include cgroup outside the caller's user slice: system.slice/sshd.service"},
      {[](UpRequest& r) { r.dns_servers = {}; }, "DNS override requires at least one server"},
      {[](UpRequest& r) { r.dns_mode = "off"; r.dns_servers = {"nope"}; }, "DNS server nope"},
      {[](UpRequest& r) { r.dns_servers = {"224.0.0.251"}; }, "DNS server 224.0.0.251: not a unicast address"},
      {[](UpRequest& r) { r.dns_servers = {"0.0.0.0"}; }, "not a unicast address"},
      {[](UpRequest& r) { r.dns_servers = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}; },
       "dns_servers: at most 3 servers, got 4"},
      {[](UpRequest& r) { r.ssh_bypass_v4 = {"255.255.255.255"}; }, "ssh_bypass_v4: 255.255.255.255 is not a unicast address"},
      {[](UpRequest& r) { r.ssh_bypass_v6 = {"ff02::1"}; }, "ssh_bypass_v6: ff02::1 is not a unicast address"},
      {[](UpRequest& r) { r.ssh_bypass_v4.assign(33, "10.0.0.1"); }, "ssh_bypass_v4: at most 32 entries, got 33"},
      {[](UpRequest& r) { r.routes.assign(257, "10.0.0.0/8"); }, "routes: at most 256 entries, got 257"},
      {[](UpRequest& r) { r.exclude_apps.assign(65, "user.slice/user-1000.slice/a"); }, "exclude_apps: at most 64 entries"},
      {[](UpRequest& r) { r.routes = {"10.0.0.0/33"}; }, "routes: 10.0.0.0/33"},
      {[](UpRequest& r) { r.exclude_routes = {"x"}; }, "exclude_routes: x"},
  };
  for (const auto& c : cases) {
    UpRequest r = base();
    c.edit(r);
    EXPECT_THAT(refusal(r), HasSubstr(c.error)) << nlohmann::json(r.tun_name).dump() << " / " << c.error;
  }
}

// Every list of the request is bounded: its limit passes, one more is refused by name before
// any entry is looked at.
// The server's addresses are bypassed one by one: an entry that is no address of its list's
// family is skipped, the others keep their bypass, and the request goes on.
TEST(NetdRequestCheck, ABypassEntryThatDoesNotParseIsSkipped) {
  UpRequest r = base();
  r.ssh_bypass_v4 = {"fd31::1", "203.0.113.5", "", "203.0.113.300", "203.0.113.6"};
  r.ssh_bypass_v6 = {"203.0.113.7", "2001:db8::5", "2001:db8::zz"};
  log::init_logging("debug");
  ::testing::internal::CaptureStderr();
  CheckedUpRequest c = check_up_request(r, 1000, host());
  const std::string events = ::testing::internal::GetCapturedStderr();
  log::init_logging("info");
  EXPECT_THAT(events, HasSubstr("DEBUG"));
  EXPECT_THAT(events, HasSubstr("ssh_bypass_v4: skipping \"fd31::1\", not an IPv4 address"));
  EXPECT_THAT(events, HasSubstr("ssh_bypass_v6: skipping \"2001:db8::zz\", not an IPv6 address"));
  ASSERT_EQ(c.bypass_v4.size(), 2u);
  EXPECT_EQ(c.bypass_v4[0].to_string(), "203.0.113.5");
  EXPECT_EQ(c.bypass_v4[1].to_string(), "203.0.113.6");
  ASSERT_EQ(c.bypass_v6.size(), 1u);
  EXPECT_EQ(c.bypass_v6[0].to_string(), "2001:db8::5");
  // An address that parses but names no single host is still refused.
  r.ssh_bypass_v4.push_back("224.0.0.1");
  EXPECT_EQ(refusal(r), "ssh_bypass_v4: 224.0.0.1 is not a unicast address");
}

TEST(NetdRequestCheck, EveryListIsBoundedAtItsLimit) {
  using List = std::vector<std::string> UpRequest::*;
  struct Case {
    List list;
    const char* key;
    size_t max;
    const char* entry;
    const char* mode;
  } cases[] = {
      {&UpRequest::routes, "routes", 256, "10.0.0.0/8", "global"},
      {&UpRequest::exclude_routes, "exclude_routes", 256, "10.0.0.0/8", "global"},
      {&UpRequest::exclude_apps, "exclude_apps", 64, "user.slice/user-1000.slice/a", "global"},
      {&UpRequest::local_cgroups, "local_cgroups", 64, "user.slice/user-1000.slice/a", "local"},
      {&UpRequest::ssh_bypass_v4, "ssh_bypass_v4", 32, "203.0.113.5", "global"},
      {&UpRequest::ssh_bypass_v6, "ssh_bypass_v6", 32, "2001:db8::5", "global"},
      {&UpRequest::dns_servers, "dns_servers", 3, "10.231.1.2", "global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    UpRequest r = base();
    r.mode = c.mode;
    if (r.mode == "local") r.local_cgroups = {"user.slice/user-1000.slice/a"};
    (r.*c.list).assign(c.max, c.entry);
    EXPECT_EQ(refusal(r), "");
    (r.*c.list).push_back(c.entry);
    const std::string unit = c.list == &UpRequest::dns_servers ? "servers" : "entries";
    EXPECT_EQ(refusal(r), fmt::format("{}: at most {} {}, got {}", c.key, c.max, unit, c.max + 1));
    // One entry too many is refused even when the entries themselves are faults.
    (r.*c.list).assign(c.max + 1, "x");
    EXPECT_EQ(refusal(r), fmt::format("{}: at most {} {}, got {}", c.key, c.max, unit, c.max + 1));
  }
}

TEST(NetdRequestCheck, RootMayNameAnyCgroupButNothingElseChanges) {
  UpRequest r = base();
  // For an ordinary uid this path lies outside the caller's slice and would be refused; uid 0 is
  // let through.
  r.exclude_apps = {"system.slice/cron.service"};
  EXPECT_EQ(refusal(r, 0), "");
  // The cgroup from above is still set, so the refusal shows that root skips only the slice check
  // and not the one on addresses.
  r.tun_addr = "8.8.8.8/24";
  EXPECT_THAT(refusal(r, 0), HasSubstr("expected a private or shared network"));
}

// The slice has to match as a whole path component: for uid 1000, user-10000.slice and
// user-1000.slicex share the leading text but are other slices. Slashes and blanks around the path
// do not count, and a path with nothing left after trimming is allowed.
TEST(NetdRequestCheck, UserSlice) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"user.slice/user-1000.slice", true},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/", true},
      {"  user.slice/user-1000.slice/x  ", true},
      {"user.slice/user-10000.slice", false},
      {"user.slice/user-1000.slicex", false},
      {"user.slice", true},  // a single name that is no folder under the cgroup root
      {"system.slice/cron.service", false},
      {"", true},
      {"///", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_user_slice(c.path, 1000, "/nonexistent-cgroup-root"), c.ok) << c.path;
  // The root is "/" here, so "tmp" names a real folder and the leniency for unknown single names
  // no longer applies.
  EXPECT_FALSE(is_in_user_slice("tmp", 1000, "/")) << "a single name that is a folder under the root";
}

// The filter trims Unicode white space before it names a cgroup: a top-level slice with such a
// space around it is that slice, not a name that is no folder.
TEST(NetdRequestCheck, UserSliceJudgesThePathTheFilterUses) {
  const TempDir temp;
  const std::string root = temp.path();
  ASSERT_EQ(::mkdir((root + "/system.slice").c_str(), 0755), 0);
  for (const char* path : {"system.slice\xc2\xa0", "\xe2\x80\x83system.slice", "\xe3\x80\x80/system.slice/"})
    EXPECT_FALSE(is_in_user_slice(path, 1000, root)) << path;
  EXPECT_TRUE(is_in_user_slice("user.slice/user-1000.slice\xc2\xa0", 1000, root));
  EXPECT_TRUE(is_in_user_slice("no-such-slice\xc2\xa0", 1000, root));
  ::rmdir((root + "/system.slice").c_str());
  ::rmdir(root.c_str());
}

}  // namespace
