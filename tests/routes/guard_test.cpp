#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "common/log.hpp"
#include "routes/route_guard.hpp"
#include "routes/support/fake_ip.hpp"

using velmora::ArgList;
using velmora::IpAddr;
using velmora::RouteGuard;
using velmora::testing::FakeIp;

namespace {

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
  g.take();
}

TEST_F(Guard, UndoEntryTurnsOnlyTheFirstVerb) {
  using velmora::undo_of;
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
  EXPECT_TRUE(g.empty());
}

TEST_F(Guard, DestructorAndMoveUndoOnce) {
  {
    RouteGuard g;
    velmora::run_ip_with_undo(g, {"route", "add", "X"});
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
    EXPECT_EQ(e.message(), "run ip");
    EXPECT_EQ(e.full(), "run ip: No such file or directory");
  }
  try {
    velmora::lookup_route(IpAddr::parse_or_throw("2001:db8::1"));
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "run ip -j route get: No such file or directory");
  }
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
      got = e.message() == "parse ip -j route get" ? e.message() : e.full();
    }
    EXPECT_EQ(got, c.want);
  }
  auto calls = ip.calls();
  EXPECT_EQ(calls[0], "-j route get 192.168.1.1");
  EXPECT_EQ(calls[3], "-6 -j route get 2001:db8::9");
}

TEST_F(Guard, JournalListsChangesAndReplaysThem) {
  std::string journal = ip.dir() + "/state/routes.undo";
  // A run that records two changes and dies without releasing its guard.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RouteGuard g(journal);
    velmora::run_ip_with_undo(g, {"route", "add", "A"});
    velmora::run_ip_with_undo(g, {"route", "add", "B"});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(std::filesystem::exists(journal));
  ip.clear_calls();
  EXPECT_EQ(velmora::replay_route_journal(journal), 2u);
  EXPECT_EQ(ip.calls(), (std::vector<std::string>{"route del B", "route del A"}));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(velmora::replay_route_journal(journal), 0u);

  // A released guard leaves no journal behind.
  {
    RouteGuard g(journal);
    velmora::run_ip_with_undo(g, {"route", "add", "C"});
    velmora::undo_routes(g);
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

}  // namespace
