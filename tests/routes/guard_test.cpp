#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "common/log.hpp"
#include <nlohmann/json.hpp>

#include "routes/address.hpp"
#include "routes/operations.hpp"
#include "routes/route_guard.hpp"
#include "routes/support/fake_ip.hpp"

using velmora::ArgList;
using velmora::IpAddr;
using velmora::RouteGuard;
using velmora::testing::FakeIp;

namespace {

// GoogleTest builds a new fixture for each test, so scripted answers and recorded calls do not
// carry over. The debug level lets the tests find the clean-up messages on standard error.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override { velmora::log::init_logging("debug"); }
  FakeIp ip;
};

TEST_F(Guard, SuccessRecordsOneEntryFailureNone) {
  ip.on("route add 10.1.0.0/16 *", "", 2, "RTNETLINK answers: File exists\n");
  RouteGuard g;
  velmora::run_ip_with_undo(g, {"route", "add", "10.2.0.0/16", "dev", "velmora0"});
  try {
    velmora::run_ip_with_undo(g, {"route", "add", "10.1.0.0/16", "dev", "velmora0"});
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "ip route add 10.1.0.0/16 dev velmora0: RTNETLINK answers: File exists");
  }
  ASSERT_EQ(g.undo().size(), 1u);
  EXPECT_EQ(g.undo()[0], (ArgList{"route", "del", "10.2.0.0/16", "dev", "velmora0"}));
  // Taking the entries out leaves the guard's destructor nothing to undo.
  g.take();
}

TEST_F(Guard, UndoEntryTurnsOnlyTheFirstVerb) {
  using velmora::undo_of;
  // Both `add` and `replace` turn into `del`, but only at the first place where one stands as the
  // verb. A device that happens to be called "add" or "replace" must keep its name, or the undo
  // would address another device.
  EXPECT_EQ(undo_of({"-6", "route", "add", "unreachable", "::/0", "metric", "1"}),
            (ArgList{"-6", "route", "del", "unreachable", "::/0", "metric", "1"}));
  EXPECT_EQ(undo_of({"route", "add", "default", "dev", "add"}),
            (ArgList{"route", "del", "default", "dev", "add"}));
  EXPECT_EQ(undo_of({"route", "replace", "10.0.0.1/32", "dev", "replace", "table", "7"}),
            (ArgList{"route", "del", "10.0.0.1/32", "dev", "replace", "table", "7"}));
  EXPECT_EQ(undo_of({"-6", "addr", "add", "fd00::1/64", "dev", "t"}),
            (ArgList{"-6", "addr", "del", "fd00::1/64", "dev", "t"}));
}

TEST_F(Guard, ReleaseRunsNewestFirstAndSurvivesFailures) {
  ip.on("route del B", "", 2, "RTNETLINK answers: No such process");
  RouteGuard g;
  for (const char* n : {"A", "B", "C"}) velmora::run_ip_with_undo(g, {"route", "add", n});
  // Drops the three `add` calls, so the list compared below holds nothing but the undo calls.
  ip.clear_calls();
  ::testing::internal::CaptureStderr();
  velmora::undo_routes(g);
  velmora::undo_routes(g);  // a second release finds nothing
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ip.calls(), (std::vector<std::string>{"route del C", "route del B", "route del A"}));
  EXPECT_NE(err.find("cleanup ip route del B: RTNETLINK answers: No such process"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("cleanup ip route del A"), std::string::npos);
  // The guard is empty although the undo of B failed: a failed entry is logged and dropped, not
  // kept for another try.
  EXPECT_TRUE(g.empty());
}

TEST_F(Guard, DestructorAndMoveUndoOnce) {
  {
    RouteGuard g;
    velmora::run_ip_with_undo(g, {"route", "add", "X"});
    // Both guards are destroyed at the end of the block. If the move left the entry in `g` as
    // well, the route would be deleted twice and the list below would hold two calls.
    RouteGuard moved = std::move(g);
    ip.clear_calls();
  }
  EXPECT_EQ(ip.calls(), std::vector<std::string>{"route del X"});
}

TEST_F(Guard, MissingIpProgram) {
  velmora::set_ip_program("/nonexistent/velmora-no-ip");
  RouteGuard g;
  try {
    velmora::run_ip_with_undo(g, {"route", "add", "X"});
    FAIL();
  } catch (const velmora::Error& e) {
    // `message()` gives the outermost context alone, while `full()` appends the cause after a
    // colon.
    EXPECT_EQ(e.message(), "run ip");
    EXPECT_EQ(e.full(), "run ip: No such file or directory");
  }
  try {
    velmora::lookup_route(IpAddr::parse_or_throw("2001:db8::1"));
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "run ip -j route get: No such file or directory");
  }
  // The failed command above recorded nothing, so two entries are put in by hand. Undoing them
  // cannot start `ip` either, yet it must log each failure and go on without throwing.
  g.record({"route", "del", "X"});
  g.record({"route", "del", "Y"});
  ::testing::internal::CaptureStderr();
  velmora::undo_routes(g);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cleanup ip route del Y: No such file or directory"), std::string::npos) << err;
  EXPECT_NE(err.find("cleanup ip route del X: No such file or directory"), std::string::npos);
}

TEST_F(Guard, LookupRoute) {
  struct Case {
    const char* address;
    const char* out;
    int code;
    const char* want;  // "dev gateway" or the error chain
  };
  // Only the first array element counts, and a gateway that is not a string is treated as absent:
  // `"gateway":7` gives "eth0 -". An object in place of the array is an empty result, while an
  // element without a textual `dev` is reported as "no dev".
  const Case cases[] = {
      {"192.168.1.1", R"([{"dst":"192.168.1.1","dev":"eth0","prefsrc":"192.168.1.5"}])", 0, "eth0 -"},
      {"203.0.113.9", R"([{"dst":"203.0.113.9","gateway":"192.168.1.1","dev":"eth0"},{"dev":"x"}])", 0,
       "eth0 192.168.1.1"},
      {"203.0.113.10", R"([{"gateway":7,"dev":"eth0"}])", 0, "eth0 -"},
      {"2001:db8::9", R"([{"dst":"2001:db8::9","gateway":"fe80::1","dev":"eth0"}])", 0,
       "eth0 fe80::1"},
      {"10.0.0.1", "[]", 0, "ip route get: empty result"},
      {"10.0.0.2", R"({"dev":"eth0"})", 0, "ip route get: empty result"},
      {"10.0.0.3", R"([{"gateway":"1.2.3.4"}])", 0, "ip route get: no dev"},
      {"10.0.0.4", R"([{"dev":3}])", 0, "ip route get: no dev"},
      {"10.0.0.5", R"(["eth0"])", 0, "ip route get: no dev"},
      {"10.0.0.6", "nonsense", 0, "parse ip -j route get"},
      {"10.0.0.7", "", 2, "ip route get 10.0.0.7: RTNETLINK answers: Network is unreachable"},
  };
  for (const auto& c : cases) {
    // The leading `*` lets one pattern match both address families, because IPv6 lookups put `-6`
    // in front of `-j`.
    ip.on(std::string("*-j route get ") + c.address, c.out, c.code,
          c.code ? "RTNETLINK answers: Network is unreachable\n" : "");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string got;
    try {
      auto r = velmora::lookup_route(IpAddr::parse_or_throw(c.address));
      got = r.dev + " " + r.gateway.value_or("-");
    } catch (const velmora::Error& e) {
      // The parser's own explanation follows this message in `full()`, so only the message is
      // compared for that case.
      got = e.message() == "parse ip -j route get" ? e.message() : e.full();
    }
    EXPECT_EQ(got, c.want);
  }
  auto calls = ip.calls();
  EXPECT_EQ(calls[0], "-j route get 192.168.1.1");
  // Each lookup makes one call, so the index is the position in the table: number 3 is the first
  // IPv6 case.
  EXPECT_EQ(calls[3], "-6 -j route get 2001:db8::9");
}

TEST_F(Guard, JournalListsChangesAndReplaysThem) {
  std::string journal = ip.dir() + "/state/routes.undo";
  // A run that records two changes and dies without releasing its guard.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // `_exit` runs no destructors, so this guard never undoes its routes and its journal stays on
    // disk, as after a crash.
    RouteGuard g(journal);
    velmora::run_ip_with_undo(g, {"route", "add", "10.1.0.0/16", "dev", "velmora0"});
    velmora::run_ip_with_undo(g, {"-6", "route", "add", "default", "dev", "velmora0", "metric", "1"});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(std::filesystem::exists(journal));
  ip.clear_calls();
  EXPECT_EQ(velmora::replay_route_journal(journal), 2u);
  EXPECT_EQ(ip.calls(), (std::vector<std::string>{"-6 route del default dev velmora0 metric 1",
                                                  "route del 10.1.0.0/16 dev velmora0"}));
  EXPECT_FALSE(std::filesystem::exists(journal));
  // A journal that does not exist counts as nothing to replay, not as an error.
  EXPECT_EQ(velmora::replay_route_journal(journal), 0u);

  // A released guard leaves no journal behind.
  {
    RouteGuard g(journal);
    velmora::run_ip_with_undo(g, {"route", "add", "10.3.0.0/16", "dev", "velmora0"});
    velmora::undo_routes(g);
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// A journal is a file that a later `down` or `up` replays as root: only entries of the forms
// that the route operations themselves record may run, whatever else the file holds.
TEST_F(Guard, ReplayRunsOnlyTheFormsOurOperationsRecord) {
  std::string journal = ip.dir() + "/state/routes.undo";
  std::filesystem::create_directories(ip.dir() + "/state");
  const std::vector<std::vector<std::string>> foreign = {
      {"netns", "exec", "x", "sh", "-c", "id"},
      {"-batch", "/tmp/commands"},
      {"-force", "-batch", "/tmp/commands"},
      {"link", "del", "eth0"},
      {"route", "flush", "table", "main"},
      {"route", "del", "default", "dev", "eth0;", "reboot"},
      {"route", "del", "10.0.0.0/8", "dev", "-batch"},
      {"-6", "route", "del", "10.0.0.1"},
      {"route", "del", "2001:db8::1"},
      {"route", "del", "10.0.0.0/8", "via", "10.0.0.1", "via", "10.0.0.2"},
      {"route", "del", "10.0.0.0/8", "nexthop", "via", "10.0.0.1"},
      {"route", "del", "10.0.0.0/8", "table", "main; x"},
      {"addr", "del", "10.0.0.1/24", "dev", "eth0", "extra"},
      {"rule", "del", "pref", "5356"},
      // The operations' own changes, never an undo entry: replaying one would add a route
      // (a default route through a link of the file writer's choosing) instead of removing one.
      {"route", "add", "default", "via", "10.0.0.1", "dev", "eth0"},
      {"-6", "route", "add", "default", "dev", "velmora0", "metric", "1"},
      {"route", "add", "blackhole", "default", "table", "5356"},
      {"-6", "addr", "add", "fd31:7::1/64", "dev", "velmora0"},
      {},
  };
  const std::vector<std::vector<std::string>> ours = {
      {"route", "del", "default", "dev", "velmora0", "metric", "1"},
      {"-6", "route", "del", "unreachable", "::/0", "metric", "1"},
      {"route", "del", "blackhole", "default", "table", "5356"},
      {"-6", "addr", "del", "fd31:7::1/64", "dev", "velmora0"},
      {"route", "del", "10.231.1.1/32", "table", "5356"},
      {"route", "del", "default", "via", "10.0.0.1", "dev", "eth0", "table", "5357"},
      {"route", "replace", "10.231.1.1", "via", "10.0.0.1", "dev", "eth0", "proto", "static",
       "scope", "global", "src", "10.0.0.2", "metric", "5", "onlink", "table", "5356"},
      {"-6", "route", "replace", "prohibit", "2001:db8::/32", "dev", "lo", "metric", "1024"},
  };
  nlohmann::json j;
  j["undo"] = nlohmann::json::array();
  for (const auto& e : foreign) {
    SCOPED_TRACE(velmora::join_args(e));
    EXPECT_FALSE(velmora::is_route_undo_entry(e));
    j["undo"].push_back(e);
  }
  for (const auto& e : ours) {
    SCOPED_TRACE(velmora::join_args(e));
    EXPECT_TRUE(velmora::is_route_undo_entry(e));
    j["undo"].push_back(e);
  }
  std::ofstream(journal) << j.dump();
  ip.clear_calls();
  EXPECT_EQ(velmora::replay_route_journal(journal), ours.size());
  std::vector<std::string> want;
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) want.push_back(velmora::join_args(*it));
  EXPECT_EQ(ip.calls(), want);
}

// Every undo entry that the route operations record passes the same check.
TEST_F(Guard, EveryRecordedUndoEntryHasARecordedForm) {
  ip.route_get("192.168.1.1", "eth0", "10.0.0.1");
  ip.route_get("10.9.0.1", "eth0", "10.0.0.1");
  ip.route_get("2001:db8::9", "eth0", "fe80::1");
  // The server already has a route in the main table, so its bypass records a `replace` that
  // restores this route. That form must pass the check as well.
  ip.on("-j route show table main exact 192.168.1.1/32",
        R"([{"dst":"192.168.1.1","gateway":"10.0.0.9","dev":"eth1","protocol":"static","flags":["onlink"]}])");
  ip.on("-j route show table main",
        R"([{"dst":"10.0.0.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"10.0.0.2"}])");
  ip.on("-6 -j route show table main", R"([{"dst":"fe80::/64","dev":"eth0","protocol":"kernel"}])");
  RouteGuard g;
  const IpAddr server = IpAddr::parse_or_throw("192.168.1.1");
  const IpAddr server6 = IpAddr::parse_or_throw("2001:db8::9");
  velmora::add_default_route_v4(g, "velmora0");
  velmora::add_default_route_v6(g, "velmora0");
  velmora::add_table_default_route_v4(g, 5356, "velmora0");
  velmora::add_table_default_route_v6(g, 5356, "velmora0");
  velmora::block_ipv6(g);
  velmora::add_blackhole_default(g, 5357, false);
  velmora::add_blackhole_default(g, 5357, true);
  velmora::add_ipv6_addr(g, velmora::net_from_text("fd31:7::1/64"), "velmora0");
  velmora::add_tunnel_route(g, velmora::net_from_text("10.8.0.0/16"), "velmora0");
  velmora::add_tunnel_route(g, velmora::net_from_text("2001:db8:1::/48"), "velmora0", 5356);
  velmora::add_host_route_via_dev(g, 5356, server, "velmora0");
  velmora::add_host_bypass_route(g, server);
  velmora::add_host_bypass_route(g, server6, 5356);
  velmora::add_bypass_route(g, velmora::net_from_text("10.9.0.0/16"));
  velmora::copy_default_route_to_table(g, 5357, server);
  velmora::copy_link_routes(g, 5357, "velmora0");
  // Without a lower bound, the loop below would also pass if the operations had recorded next to
  // nothing.
  ASSERT_GE(g.undo().size(), 16u);
  for (const auto& e : g.undo()) {
    SCOPED_TRACE(velmora::join_args(e));
    EXPECT_TRUE(velmora::is_route_undo_entry(e));
  }
  (void)g.take();
}

}  // namespace
