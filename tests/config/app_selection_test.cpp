#include <gtest/gtest.h>
#include <unistd.h>

#include "common_support/error_of.hpp"
#include "config/app_selection.hpp"
#include "common_support/temp_dir.hpp"

using namespace velmora;

namespace {

// Both paths are spelled out for uid 1000, the uid that the alias table passes in.
constexpr const char* kSlice = "user.slice/user-1000.slice/user@1000.service/velmora.slice";
constexpr const char* kAppSlice = "user.slice/user-1000.slice/user@1000.service/app.slice";

// A small /proc and cgroup tree. Processes belong to the test's own uid unless told otherwise;
// sys.uid selects whose processes count.
class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.proc_root = t.mkdir("proc");
    sys.cgroup_root = t.mkdir("cgroup");
    sys.uid = ::geteuid();
    // The callback captures the fixture, so copies of sys made in the tests still append to this
    // same vector.
    sys.warn = [this](std::string_view line) { warnings.emplace_back(line); };
    // These two directories are what lets a bare "system.slice" or "user.slice" resolve as a
    // cgroup instead of a program that isn't running, which would add a warning.
    t.mkdir("cgroup/system.slice");
    t.mkdir("cgroup/user.slice");
  }

  // A field left at nullopt means the file is not created at all, which differs from an empty file
  // and stands for an entry that can't be read.
  struct Proc {
    std::optional<std::string> comm;
    std::optional<std::string> exe;
    std::optional<std::string> cmdline;
    std::optional<std::string> cgroup;
  };
  void add(const std::string& pid, const Proc& p) {
    auto dir = t.mkdir("proc/" + pid);
    if (p.comm) t.write("proc/" + pid + "/comm", *p.comm);
    // The link target need not exist; a dangling symlink is enough, as only the name it points to
    // matters here.
    if (p.exe) std::filesystem::create_symlink(*p.exe, dir + "/exe");
    if (p.cmdline) t.write("proc/" + pid + "/cmdline", *p.cmdline);
    if (p.cgroup) t.write("proc/" + pid + "/cgroup", *p.cgroup);
  }
  static std::string v2(const std::string& path) { return "0::/" + path + "\n"; }

  // Works on a copy so that the uid of one call does not leak into sys. Tests that add processes
  // must pass their own effective uid, since the default of 1000 need not match the owner of the
  // fake entries.
  AppEntries resolve(AppsMode mode, std::vector<std::string> entries, uint32_t uid = 1000) {
    AppsSystem s = sys;
    s.uid = uid;
    return resolve_app_entries(mode, entries, s);
  }

  TempDir t;
  AppsSystem sys;
  std::vector<std::string> warnings;
};

}  // namespace

// Words are trimmed of blanks and outer slashes before the match, and the match is case-sensitive:
// " /vpn/ " becomes the slice, while "VPN" comes back as it was. Text that is no alias returns
// trimmed, so " //a/b// " gives "a/b".
TEST(SliceAlias, Words) {
  struct Case {
    const char* word;
    std::string want;
  } cases[] = {
      {" /vpn/ ", kSlice},        {"@velmora", kSlice},
      {"velmora", kSlice},        {"@apps", kAppSlice},
      {"app", kAppSlice},         {"VPN", "VPN"},
      {"application", "application"},
      {"/system.slice/", "system.slice"},
      {" //a/b// ", "a/b"},       {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_slice_alias(c.word, 1000), c.want) << c.word;
}

// Only the "0::" line supplies a path, without its outer slashes. The root cgroup "0::/" yields
// nullopt, so a process there can't select the whole tree. A malformed line voids the text even if
// a good line follows, as with "garbage".
TEST(ProcCgroup, ParsesTheV2Line) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "user.slice/user-1000.slice/session-2.scope"},
      {"12:cpu,cpuacct:/x\n0::/\n", std::nullopt},
      {"12:cpu:/x\r\n0::/a/b/\r\n", "a/b"},
      {"garbage\n0::/a\n", std::nullopt},
      {"1:name=systemd:/a\n0::/b", "b"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_cgroup(c.text), c.want) << c.text;
}

TEST_F(FakeSystem, FindsProgramsByCommExeOrProgramArgument) {
  uint32_t me = ::geteuid();
  // The explicit length of 11 keeps the embedded NULs: 7 letters, NUL, "-P", NUL. Built from the
  // bare literal, the string would end after "firefox".
  add("10", {"firefox\n", std::nullopt, std::string("firefox\0-P\0", 11), v2("app/ff-1")});
  add("11", {"firefox\n", std::nullopt, std::nullopt, v2("app/ff-2")});
  add("12", {"firefox\n", std::nullopt, std::nullopt, v2("app/ff-1")});  // same cgroup again
  // comm cut to 15 bytes: found through exe, or through the program argument
  add("13", {"very-long-progr\n", "/opt/bin/very-long-program", std::nullopt, v2("app/long-a")});
  add("14", {"very-long-progr\n", std::nullopt,
             std::string("/usr/bin/very-long-program\0--x\0", 31), v2("app/long-b")});
  add("15", {"other\n", std::nullopt, std::string("other\0", 6), v2("app/other")});
  // Names that aren't purely digits are no process ids. The comm of both entries matches, so only
  // their directory name keeps them out of the result.
  add("16x", {"firefox\n", std::nullopt, std::nullopt, v2("app/not-a-pid")});
  add("self", {"firefox\n", std::nullopt, std::nullopt, v2("app/self")});
  // With no name to compare, this entry must be passed over without ending the scan.
  add("17", {std::nullopt, std::nullopt, std::nullopt, v2("app/unreadable")});

  AppsSystem s = sys;
  s.uid = me;
  auto ff = find_app_cgroups(" firefox ", s);
  std::sort(ff.begin(), ff.end());  // /proc order is the directory's own
  EXPECT_EQ(ff, (std::vector<std::string>{"app/ff-1", "app/ff-2"}));
  auto lp = find_app_cgroups("very-long-program", s);
  std::sort(lp.begin(), lp.end());
  EXPECT_EQ(lp, (std::vector<std::string>{"app/long-a", "app/long-b"}));
  EXPECT_TRUE(find_app_cgroups("", s).empty());

  // Another user's processes do not count.
  s.uid = me + 1;
  EXPECT_TRUE(find_app_cgroups("firefox", s).empty());
  // No /proc at all.
  s.uid = me;
  // A missing proc root gives an empty result, not an error.
  s.proc_root = t.sub("none");
  EXPECT_TRUE(find_app_cgroups("firefox", s).empty());
}

TEST_F(FakeSystem, ResolvesEntries) {
  uint32_t me = ::geteuid();
  add("20", {"firefox\n", std::nullopt, std::nullopt, v2("app/ff")});

  // Program, cgroup path, alias, directory under the cgroup root; duplicates once.
  auto r = resolve(AppsMode::deny, {"firefox", "/user.slice/x/", "/system.slice/", "firefox",
                                    "a/b", "app/ff"},
                   me);
  EXPECT_EQ(r.cgroups, (std::vector<std::string>{"app/ff", "user.slice/x", "system.slice", "a/b"}));
  EXPECT_TRUE(warnings.empty());

  // A program that is not running stays as a one-component path, with one warning per entry.
  r = resolve(AppsMode::deny, {" ghost ", "ghost"}, me);
  EXPECT_EQ(r.cgroups, (std::vector<std::string>{"ghost"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "velmora: warning: application  ghost  is not running; store its "
                          "cgroup path or start it before `up` so the exclusion takes effect",
                          "velmora: warning: application ghost is not running; store its cgroup "
                          "path or start it before `up` so the exclusion takes effect"}));
}

// In allow mode the tunnel slice is part of every result, so even an empty list is valid. It goes
// to the front only when the entries didn't name it: {"firefox", "vpn"} keeps the slice second,
// where the alias put it. Deny mode has no such default and rejects an empty list.
TEST_F(FakeSystem, AllowPutsTheTunnelSliceFirstOnce) {
  uint32_t me = ::geteuid();
  add("30", {"firefox\n", std::nullopt, std::nullopt, v2("app/ff")});
  std::string slice = tunnel_slice_path(me);
  EXPECT_EQ(resolve(AppsMode::allow, {}, me).cgroups, (std::vector<std::string>{slice}));
  EXPECT_EQ(resolve(AppsMode::allow, {"firefox"}, me).cgroups,
            (std::vector<std::string>{slice, "app/ff"}));
  EXPECT_EQ(resolve(AppsMode::allow, {"firefox", "vpn"}, me).cgroups,
            (std::vector<std::string>{"app/ff", slice}));
  EXPECT_EQ(error_of([&] { resolve(AppsMode::deny, {}, me); }),
            "exclude_apps must contain at least one application or cgroup");
  // Blank entries name nothing: they neither select the root cgroup nor satisfy a deny list.
  EXPECT_EQ(error_of([&] { resolve(AppsMode::deny, {" / ", "  "}, me); }),
            "exclude_apps must contain at least one application or cgroup");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(FakeSystem, SelectionFollowsTheRoutingMode) {
  uint32_t me = ::geteuid();
  std::string slice = tunnel_slice_path(me);
  AppsSystem s = sys;
  s.uid = me;
  std::vector<IpNet> routes{*IpNet::parse("10.0.0.0/8")};
  std::vector<IpNet> excluded{*IpNet::parse("10.1.0.0/16")};
  std::vector<std::string> ex{"system.slice"}, in{"user.slice"};

  // Both lists are passed in each call, so this also shows that the list belonging to the other
  // mode is dropped.
  auto local = resolve_apps_selection(RoutingMode::local, routes, excluded, ex, in, s);
  EXPECT_EQ(local.filter_cgroups, (std::vector<std::string>{slice, "user.slice"}));
  EXPECT_TRUE(local.exclude_cgroups.empty());
  EXPECT_EQ(local.apps_mode, AppsMode::allow);
  EXPECT_EQ(local.routes, routes);
  EXPECT_EQ(local.exclude_routes, excluded);
  EXPECT_EQ(local.mode, RoutingMode::local);

  auto global = resolve_apps_selection(RoutingMode::global, routes, excluded, ex, in, s);
  EXPECT_EQ(global.filter_cgroups, (std::vector<std::string>{"system.slice"}));
  // In global mode the filter list is repeated as the exclude list, whereas local mode leaves the
  // exclude list empty.
  EXPECT_EQ(global.exclude_cgroups, global.filter_cgroups);
  EXPECT_EQ(global.apps_mode, AppsMode::deny);

  // Global with no exclusions turns filtering off before the list reaches deny resolution, which
  // would fail on an empty list. Isolate ignores the lists even when both are filled.
  for (auto [mode, exclude] : {std::pair{RoutingMode::global, std::vector<std::string>{}},
                               std::pair{RoutingMode::isolate, ex}}) {
    auto off = resolve_apps_selection(mode, routes, excluded, exclude, in, s);
    EXPECT_TRUE(off.filter_cgroups.empty());
    EXPECT_TRUE(off.exclude_cgroups.empty());
    EXPECT_EQ(off.apps_mode, AppsMode::off);
  }
  EXPECT_TRUE(warnings.empty());
}

// The two mappings differ on the colon: the scope word keeps it, the unit name turns it into a
// hyphen. Replacement counts characters, not bytes, so the two-byte e-acute and the four-byte
// emoji give one hyphen each.
TEST(UnitNameChars, MapsEveryCharacterToOne) {
  EXPECT_EQ(map_scope_word_chars("a b!c:d.e_f-g"), "a-b-c:d.e_f-g");
  EXPECT_EQ(map_unit_name_chars("a b!c:d.e_f-g"), "a-b-c-d.e_f-g");
  EXPECT_EQ(map_unit_name_chars("caf\u00e9\U0001f600"), "caf--");
  EXPECT_EQ(map_scope_word_chars(""), "");
}
