// The filter against real nft and ip in a network namespace of the test's own, with real
// cgroups of a private cgroup2 mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "appfilter/ownership.hpp"
#include "appfilter/purge.hpp"
#include "appfilter/support/cgroup_bed.hpp"
#include "appfilter/watcher.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"
#include "routes/route_guard.hpp"
#include "ssh/support/testbed.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

// A namespace with a link to route through and a default route of its own, a test cgroup tree
// and an nft stand-in that counts loads and can be told to fail.
class FilterRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves `ns_` empty and the test body unrun, but gtest still calls `TearDown`,
    // which therefore tests `ns_` before using it.
    if (!cgroup_mount_problem().empty()) GTEST_SKIP() << cgroup_mount_problem();
    ns_.emplace("f");
    ns_->run({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ns_->run({"ip", "link", "set", "va", "up"});
    ns_->run({"ip", "link", "set", "vb", "up"});
    ns_->run({"ip", "addr", "add", "10.231.60.1/24", "dev", "va"});
    ns_->run({"ip", "route", "add", "default", "via", "10.231.60.2", "dev", "va"});
    // `nodad` makes the address usable at once; with duplicate address detection it would stay
    // tentative for a while and the tests would depend on timing.
    ns_->run({"ip", "-6", "addr", "add", "fd31:60::1/64", "dev", "va", "nodad"});
    ns_->run({"ip", "-6", "route", "add", "default", "via", "fd31:60::2", "dev", "va"});
    // `vt` plays the tunnel device in the settings of the tests. It must be up, since the kernel
    // refuses routes through a link that is down.
    ns_->run({"ip", "link", "add", "vt", "type", "veth", "peer", "name", "vu"});
    ns_->run({"ip", "link", "set", "vt", "up"});
    ns_->run({"ip", "link", "set", "vu", "up"});
    // The baseline is taken after the namespace's own links and routes exist, so a later
    // difference comes from the filter or from leftovers a test made itself.
    before_ = ns_->filter_traces();

    base_ = test_prefix() + ".slice";
    cgroups_.make(base_);
    nft_ = t_.sub("nft");
    // While the file `fail` exists, the script drains its input, so the writer meets no broken
    // pipe, prints the file to stderr and exits with 1. That check comes first, so a failed load
    // is not counted. Otherwise `-f` adds a line to `loads` and the real nft takes over.
    std::ofstream(nft_) << fmt::format(
        "#!/bin/sh\n"
        "if [ -e {0}/fail ]; then cat >/dev/null; cat {0}/fail >&2; exit 1; fi\n"
        "if [ \"$1\" = -f ]; then echo load >> {0}/loads; fi\n"
        "exec nft \"$@\"\n",
        t_.path());
    // A newly written file has no execute bit, and the script could not be started without it.
    std::filesystem::permissions(nft_, std::filesystem::perms::owner_all);
    set_nft_program(nft_);
    log::init_logging("debug");
  }
  void TearDown() override {
    // The program name outlives the fixture, while the script goes with the temporary directory;
    // the next test must not inherit its path.
    set_nft_program("nft");
    if (ns_) std::filesystem::remove(filter_lock_path_in(ns_->name()));
  }

  static std::string filter_lock_path_in(const std::string& ns) {
    std::string p;
    in_netns(ns, [&] { p = filter_lock_path(); });
    return p;
  }
  size_t loads() const {
    std::ifstream in(t_.sub("loads"));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  void fail_nft(const std::string& text) { std::ofstream(t_.sub("fail")) << text << "\n"; }
  void heal_nft() { std::filesystem::remove(t_.sub("fail")); }
  std::string table() const { return ns_->run({"nft", "list", "table", "inet", "velmora"}, false); }

  AppFilterSettings allow(std::vector<std::string> cgroups) const {
    AppFilterSettings s;
    s.cgroups = std::move(cgroups);
    s.tun = "vt";
    s.server_v4 = {IpAddr::parse_or_throw("10.231.61.1")};
    s.plan.default_route = true;
    s.plan.ipv6 = Ipv6Mode::on;
    s.ipv6 = Ipv6Mode::on;
    s.mode = AppsMode::allow;
    return s;
  }

  TempDir t_;
  std::optional<TestNetns> ns_;
  TestCgroups cgroups_;
  std::string base_, nft_, before_;
};

TEST_F(FilterRoot, AllowModeInstallsUpdatesAndRemoves) {
  cgroups_.make(base_ + "/a.scope");
  in_netns(ns_->name(), [&] {
    RouteGuard guard;
    auto filter = install_app_filter(allow({base_ + "/a.scope", base_ + "/b.scope"}), guard);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->mark(), 0x5356u);
    EXPECT_TRUE(filter->ipv6());
    std::string t = table();
    EXPECT_NE(t.find(fmt::format("socket cgroupv2 level 2 \"{}/a.scope\" meta mark set 0x00005356", base_)),
              std::string::npos) << t;
    EXPECT_EQ(t.find("b.scope"), std::string::npos) << t;
    EXPECT_NE(ns_->run({"ip", "rule", "show"}).find("5356:\tfrom all fwmark 0x5356 lookup 5356"), std::string::npos);
    EXPECT_NE(ns_->run({"ip", "-6", "rule", "show"}).find("fwmark 0x5356 lookup 5356"), std::string::npos);
    std::string routes = ns_->run({"ip", "route", "show", "table", "5356"});
    EXPECT_NE(routes.find("default dev vt"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.231.61.1 via 10.231.60.2 dev va"), std::string::npos) << routes;
    FilterCgroups c = filter->cgroups();
    ASSERT_EQ(c.ids.size(), 2u);
    EXPECT_TRUE(c.ids[0]);
    EXPECT_FALSE(c.ids[1]);

    // A live update: b appears in the list and in the rules, a path named twice counts once.
    cgroups_.make(base_ + "/b.scope");
    EXPECT_EQ(filter->update({base_ + "/b.scope", base_ + "/b.scope/", "/" + base_ + "/c.scope"}), 2u);
    t = table();
    EXPECT_NE(t.find("b.scope"), std::string::npos) << t;
    EXPECT_EQ(t.find("a.scope"), std::string::npos) << t;

    // A failed update keeps the rules in force and says so.
    fail_nft("Error: injected");
    EXPECT_EQ(error_of([&] { filter->update({base_ + "/a.scope"}); }),
              "cannot update the running app filter (previous rules restored): nft failed: Error: injected");
    heal_nft();
    EXPECT_EQ(table(), t);
    EXPECT_EQ(filter->cgroups().selected.size(), 2u);

    // An empty list loads an empty chain.
    EXPECT_EQ(filter->update({}), 0u);
    EXPECT_EQ(table().find("socket cgroupv2"), std::string::npos);

    filter->remove();
    filter->remove();
    undo_routes(guard);
  });
  EXPECT_EQ(ns_->filter_traces(), before_);
}

TEST_F(FilterRoot, DenyModeCopiesTheHostsRoutes) {
  cgroups_.make(base_ + "/x.service");
  in_netns(ns_->name(), [&] {
    RouteGuard guard;
    AppFilterSettings s;
    s.cgroups = {base_ + "/x.service"};
    s.tun = "vt";
    s.ipv6 = Ipv6Mode::on;
    s.mode = AppsMode::deny;
    auto filter = install_app_filter(s, guard);
    ASSERT_TRUE(filter);
    EXPECT_NE(table().find("meta mark set 0x00005357"), std::string::npos);
    std::string v4 = ns_->run({"ip", "route", "show", "table", "5357"});
    EXPECT_NE(v4.find("default via 10.231.60.2 dev va"), std::string::npos) << v4;
    EXPECT_NE(v4.find("10.231.60.0/24 dev va"), std::string::npos) << v4;
    std::string v6 = ns_->run({"ip", "-6", "route", "show", "table", "5357"});
    EXPECT_NE(v6.find("default via fd31:60::2 dev va"), std::string::npos) << v6;
    filter.reset();
    undo_routes(guard);
  });
  EXPECT_EQ(ns_->filter_traces(), before_);
}

// Which policy rules and IPv6 routes each filter mode gets with each IPv6 mode. In allow mode
// the selected applications' IPv6 must follow the tunnel's plan (the tunnel, or the blackhole
// when IPv6 is blocked), never the host's own default route; in deny mode the excluded
// applications' IPv6 goes the host's way when IPv6 is on, and there is no IPv6 rule otherwise.
TEST_F(FilterRoot, PolicyRulesForEachIpv6Mode) {
  cgroups_.make(base_ + "/a.scope");
  struct Case {
    AppsMode mode;
    Ipv6Mode ipv6;
    bool v6_rule;
    const char* v6_default;  // the IPv6 default route of the filter's table
  } cases[] = {
      {AppsMode::allow, Ipv6Mode::on, true, "default dev vt metric 1024 pref medium\n"},
      {AppsMode::allow, Ipv6Mode::block, true, "blackhole default dev lo metric 1024 pref medium\n"},
      {AppsMode::allow, Ipv6Mode::off, false, ""},
      {AppsMode::deny, Ipv6Mode::on, true, "default via fd31:60::2 dev va metric 1024 pref medium\n"},
      {AppsMode::deny, Ipv6Mode::block, false, ""},
      {AppsMode::deny, Ipv6Mode::off, false, ""},
  };
  for (const auto& c : cases) {
    const bool allow_mode = c.mode == AppsMode::allow;
    SCOPED_TRACE(fmt::format("{} ipv6 {}", allow_mode ? "allow" : "deny", static_cast<int>(c.ipv6)));
    const std::string table_number = allow_mode ? "5356" : "5357";
    in_netns(ns_->name(), [&] {
      RouteGuard guard;
      AppFilterSettings s = allow({base_ + "/a.scope"});
      s.mode = c.mode;
      s.ipv6 = c.ipv6;
      s.plan.ipv6 = c.ipv6;
      auto filter = install_app_filter(s, guard);
      ASSERT_TRUE(filter);
      EXPECT_EQ(filter->ipv6(), c.v6_rule);
      const std::string rule = fmt::format("{0}:\tfrom all fwmark 0x{0} lookup {0}", table_number);
      EXPECT_NE(ns_->run({"ip", "rule", "show"}).find(rule), std::string::npos);
      EXPECT_EQ(ns_->run({"ip", "-6", "rule", "show"}).find(rule) != std::string::npos, c.v6_rule);
      std::string defaults;
      std::istringstream routes(ns_->run({"ip", "-6", "route", "show", "table", table_number}));
      for (std::string line; std::getline(routes, line);)
        if (line.find("default") != std::string::npos) defaults += line + "\n";
      EXPECT_EQ(defaults, c.v6_default);
      filter->remove();
      undo_routes(guard);
    });
    EXPECT_EQ(ns_->filter_traces(), before_);
  }
}

TEST_F(FilterRoot, FailedInstallLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(AppFilterSettings&)> spoil;
    std::string error;
  } cases[] = {
      {"routes fail", [](AppFilterSettings& s) { s.tun = "nosuchdev"; }, "nosuchdev"},
      {"bad path", [&](AppFilterSettings& s) { s.cgroups.push_back("a\"b"); }, "bad character"},
      {"nft fails", [&](AppFilterSettings&) { fail_nft("Error: no nft today"); }, "nft failed: Error: no nft today"},
  };
  cgroups_.make(base_ + "/a.scope");
  for (const auto& c : cases) {
    in_netns(ns_->name(), [&] {
      RouteGuard guard;
      AppFilterSettings s = allow({base_ + "/a.scope"});
      c.spoil(s);
      std::string e = error_of([&] { install_app_filter(s, guard); });
      EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
      undo_routes(guard);
    });
    heal_nft();
    EXPECT_EQ(ns_->filter_traces(), before_) << c.name;
    // The names are free again.
    in_netns(ns_->name(), [&] { EXPECT_TRUE(FilterOwnership::try_acquire()) << c.name; });
  }
}

TEST_F(FilterRoot, NoCgroupV2MountIsRefused) {
  in_netns(ns_->name(), [&] {
    set_cgroup_root(t_.path());
    RouteGuard guard;
    EXPECT_EQ(error_of([&] { install_app_filter(allow({"a.scope"}), guard); }),
              fmt::format("application filtering requires cgroup v2 mounted at {} (cgroup.controllers not found)",
                          t_.path()));
    set_cgroup_root("/sys/fs/cgroup");
  });
  EXPECT_EQ(ns_->filter_traces(), before_);
}

TEST_F(FilterRoot, PurgeIsIdempotentAndSparesALiveFilter) {
  // What a crashed run leaves: the table, rules of both modes and families, table routes.
  auto leave_leftovers = [&] {
    ns_->run({"nft", "add", "table", "inet", "velmora"});
    for (const char* m : {"5356", "5357"}) {
      ns_->run({"ip", "rule", "add", "pref", m, "fwmark", fmt::format("0x{}", m), "lookup", m});
      ns_->run({"ip", "-6", "rule", "add", "pref", m, "fwmark", fmt::format("0x{}", m), "lookup", m});
      ns_->run({"ip", "route", "add", "default", "dev", "vt", "table", m});
      ns_->run({"ip", "-6", "route", "add", "default", "dev", "vt", "table", m});
    }
  };
  leave_leftovers();
  EXPECT_NE(ns_->filter_traces(), before_);
  in_netns(ns_->name(), [&] { EXPECT_TRUE(purge_app_filter()); });
  EXPECT_EQ(ns_->filter_traces(), before_);
  in_netns(ns_->name(), [&] { EXPECT_TRUE(purge_app_filter()); });
  EXPECT_EQ(ns_->filter_traces(), before_);

  // A live filter's names are held: a purge (another tunnel's start, another instance's down)
  // leaves them, and a second filter is refused.
  cgroups_.make(base_ + "/a.scope");
  in_netns(ns_->name(), [&] {
    RouteGuard guard;
    auto filter = install_app_filter(allow({base_ + "/a.scope"}), guard);
    std::string live = ns_->filter_traces();
    EXPECT_FALSE(purge_app_filter());
    EXPECT_EQ(ns_->filter_traces(), live);
    RouteGuard other;
    EXPECT_EQ(error_of([&] { install_app_filter(allow({base_ + "/a.scope"}), other); }),
              fmt::format("the application filter of another velmora tunnel (pid {}) is active in "
                          "this network namespace; stop it first",
                          ::getpid()));
    EXPECT_EQ(ns_->filter_traces(), live);
    filter.reset();
    undo_routes(guard);
  });
  EXPECT_EQ(ns_->filter_traces(), before_);
}

TEST_F(FilterRoot, WatcherFollowsCgroups) {
  const std::string scope = base_ + "/late.scope";
  in_netns(ns_->name(), [&] {
    RouteGuard guard;
    auto filter = install_app_filter(allow({scope}), guard);
    auto has_rule = [&] { return table().find("late.scope") != std::string::npos; };
    EXPECT_FALSE(has_rule());
    auto watcher = start_app_filter_watcher(*filter);

    // Nothing changes: no load at all.
    size_t before = loads();
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(loads(), before);

    auto within = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
      }
      return done();
    };
    cgroups_.make(scope);
    EXPECT_TRUE(within(3000ms, has_rule)) << "no rule 3 s after the cgroup appeared";
    cgroups_.remove(scope);
    EXPECT_TRUE(within(3000ms, [&] { return !has_rule(); })) << "rule kept 3 s after the cgroup went";

    // Re-created between two checks: a new id, a reload.
    cgroups_.make(scope);
    EXPECT_TRUE(within(3000ms, has_rule));
    size_t loaded = loads();
    auto old_id = filter->cgroups().ids[0];
    cgroups_.remove(scope);
    cgroups_.make(scope);
    EXPECT_TRUE(within(3000ms, [&] { return loads() > loaded && filter->cgroups().ids[0] != old_id; }));
    EXPECT_TRUE(has_rule());

    watcher.reset();
    size_t stopped = loads();
    cgroups_.remove(scope);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(loads(), stopped) << "a reload after the watcher was stopped";
    filter.reset();
    undo_routes(guard);
  });
}

TEST_F(FilterRoot, OneWarningPerDistinctFailure) {
  const std::string scope = base_ + "/w.scope";
  in_netns(ns_->name(), [&] {
    RouteGuard guard;
    auto filter = install_app_filter(allow({scope}), guard);
    std::optional<std::string> last;
    FilterShared& shared = *filter->shared();
    cgroups_.make(scope);
    std::vector<std::string> warned;
    auto check = [&] {
      auto before = last;
      EXPECT_TRUE(check_app_cgroups(shared, last));
      if (last && last != before) warned.push_back(*last);
    };
    fail_nft("Error: first");
    check();
    check();
    check();
    fail_nft("Error: second");
    check();
    heal_nft();
    check();
    EXPECT_FALSE(last);
    // Succeeded: nothing more to do until something changes again.
    EXPECT_FALSE(check_app_cgroups(shared, last));
    cgroups_.remove(scope);
    fail_nft("Error: first");
    check();
    heal_nft();
    EXPECT_EQ(warned, (std::vector<std::string>{"nft failed: Error: first", "nft failed: Error: second",
                                                "nft failed: Error: first"}));
    filter.reset();
    undo_routes(guard);
  });
}

}  // namespace
