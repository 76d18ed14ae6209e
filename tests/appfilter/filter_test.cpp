// The filter's pure parts: cgroup path checks, ids, the nft script and the policy-rule words.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "appfilter/filter.hpp"
#include "appfilter/watcher.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"

using namespace velmora;

namespace {

// Whitespace and slashes go from both ends, then the level is the number of components left:
// "\t//a/b/c//\n" becomes "a/b/c" at level 3.
TEST(CgroupPath, TrimsAndCountsLevels) {
  struct Case {
    std::string text;
    std::string path;
    unsigned level;
  } cases[] = {
      {" /user.slice/a.scope/ ", "user.slice/a.scope", 2},
      {"system.slice", "system.slice", 1},
      // systemd's escapes and the other kept punctuation stay as written.
      {"user.slice/user-1000.slice/app-a\\x2db@1:x_y.scope",
       "user.slice/user-1000.slice/app-a\\x2db@1:x_y.scope", 3},
      {"\t//a/b/c//\n", "a/b/c", 3},
  };
  for (const auto& c : cases) {
    CgroupPath p = parse_cgroup_path(c.text);
    EXPECT_EQ(p.path, c.path) << c.text;
    EXPECT_EQ(p.level, c.level) << c.text;
  }
}

TEST(CgroupPath, RefusesWhatCouldChangeTheRuleset) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "app filter: empty cgroup path"},
      {"/", "app filter: empty cgroup path"},
      {" /// ", "app filter: empty cgroup path"},
      {"a//b", "app filter: bad cgroup path a//b"},
      {"a/./b", "app filter: bad cgroup path a/./b"},
      {"a/../b", "app filter: bad cgroup path a/../b"},
      {"..", "app filter: bad cgroup path .."},
      {"a b", "app filter: bad character ' ' in a b"},
      {"a\tb", "app filter: bad character '\\t' in a\tb"},
      {"a\"; flush ruleset; \"", "app filter: bad character '\"' in a\"; flush ruleset; \""},
      {"a{b}", "app filter: bad character '{' in a{b}"},
      {"a;b", "app filter: bad character ';' in a;b"},
      {"a#b", "app filter: bad character '#' in a#b"},
      {"a\x01z", "app filter: bad character '\\u{1}' in a\x01z"},
      {"a\xc2\x85z", "app filter: bad character '\\u{85}' in a\xc2\x85z"},
      {"caf\xc3\xa9", "app filter: bad character '\xc3\xa9' in caf\xc3\xa9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { parse_cgroup_path(c.text); }), c.error) << c.text;
}

// A readable number in cgroup.id wins, with a final newline or leading plus allowed. A missing
// file, or text such as "12x", falls back to the directory's inode number.
TEST(CgroupId, FileThenInodeThenNothing) {
  TempDir t;
  t.mkdir("with-id");
  t.write("with-id/cgroup.id", "4711\n");
  t.mkdir("plus-id");
  t.write("plus-id/cgroup.id", "+12");
  t.mkdir("bad-id");
  t.write("bad-id/cgroup.id", "12x");
  t.mkdir("no-id");
  t.write("not-a-dir", "");

  EXPECT_EQ(read_cgroup_id(t.path(), "with-id"), 4711u);
  EXPECT_EQ(read_cgroup_id(t.path(), "plus-id"), 12u);
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("no-id").c_str(), &st), 0);
  EXPECT_EQ(read_cgroup_id(t.path(), "no-id"), static_cast<uint64_t>(st.st_ino));
  ASSERT_EQ(::stat(t.sub("bad-id").c_str(), &st), 0);
  EXPECT_EQ(read_cgroup_id(t.path(), "bad-id"), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(read_cgroup_id(t.path(), "missing"), std::nullopt);
  EXPECT_EQ(read_cgroup_id(t.path(), "not-a-dir"), std::nullopt);
  // An empty path must not yield the inode of the root directory, which does exist.
  EXPECT_EQ(read_cgroup_id(t.path(), ""), std::nullopt);
}

// ids keeps one slot per input while present drops the missing paths: "b" leaves an empty id at
// index 1, and present has three entries for four inputs. The repeated "a" is not merged.
TEST(CgroupId, SplitKeepsPositions) {
  TempDir t;
  t.mkdir("a");
  t.write("a/cgroup.id", "1");
  t.mkdir("c/d");
  t.write("c/d/cgroup.id", "3");
  std::vector<CgroupPath> list = {{"a", 1}, {"b", 1}, {"c/d", 2}, {"a", 1}};
  PresentCgroups p = split_present_cgroups(t.path(), list);
  EXPECT_EQ(p.present, (std::vector<CgroupPath>{{"a", 1}, {"c/d", 2}, {"a", 1}}));
  EXPECT_EQ(p.ids, (std::vector<std::optional<uint64_t>>{1, std::nullopt, 3, 1}));
}

// nft refuses to delete a table that does not exist, so the first add lets the delete succeed on a
// fresh host, and the second add starts from an empty table.
TEST(NftScript, OneTransactionThatReplacesTheTable) {
  EXPECT_EQ(build_nft_script({}, kAllowMark),
            "add table inet velmora\n"
            "delete table inet velmora\n"
            "add table inet velmora\n"
            "add chain inet velmora output { type route hook output priority mangle; policy "
            "accept; }\n");
  EXPECT_EQ(build_nft_script({{"user.slice/user-1000.slice/user@1000.service/velmora.slice", 4},
                              {"system.slice/a\\x2db.service", 2}},
                             kDenyMark),
            "add table inet velmora\n"
            "delete table inet velmora\n"
            "add table inet velmora\n"
            "add chain inet velmora output { type route hook output priority mangle; policy "
            "accept; }\n"
            "add rule inet velmora output socket cgroupv2 level 4 "
            "\"user.slice/user-1000.slice/user@1000.service/velmora.slice\" meta mark set 0x5357\n"
            "add rule inet velmora output socket cgroupv2 level 2 \"system.slice/a\\x2db.service\" "
            "meta mark set 0x5357\n");
}

// The mark is written in hexadecimal, the preference and table in decimal: 0x5356 is 21334, not
// 5356. The last argument puts -6 in front.
TEST(PolicyRule, Arguments) {
  EXPECT_EQ(join_args(build_ip_rule_args("add", kAllowMark, kAllowTable, kAllowPref, false)),
            "rule add pref 5356 fwmark 0x5356 lookup 5356");
  EXPECT_EQ(join_args(build_ip_rule_args("del", kDenyMark, kDenyTable, kDenyPref, true)),
            "-6 rule del pref 5357 fwmark 0x5357 lookup 5357");
}

TEST(AppFilterInstall, ModeOffRunsNothing) {
  // Programs that cannot exist: any attempt to run one would fail the call.
  set_nft_program("/nonexistent/nft");
  set_ip_program("/nonexistent/ip");
  RouteGuard guard;
  AppFilterSettings s;
  s.mode = AppsMode::off;
  // parse_cgroup_path would refuse this space, so a call that ends normally also shows that the
  // list does not matter when the mode is off.
  s.cgroups = {"a b"};
  EXPECT_EQ(install_app_filter(s, guard), nullptr);
  EXPECT_TRUE(guard.empty());
  set_nft_program("nft");
  set_ip_program("ip");
}

// An application name in the list stands for the cgroups of that user's running processes of
// that name within the user's own slice, found again at every look of the watcher; never for a
// top-level cgroup of that name, not even one that appears later. A stand-in /proc and cgroup
// tree, and an nft that keeps the last ruleset it was given.
TEST(AppFilterWords, ResolvedUnderTheUsersSliceOnlyNowAndLater) {
  TempDir t;
  const bool root = ::geteuid() == 0;
  const uint32_t uid = root ? 4242 : ::getuid();
  const std::string slice = fmt::format("user.slice/user-{}.slice", uid);
  const std::string cg = t.sub("cgroup"), proc = t.sub("proc");
  for (const std::string& dir : {slice + "/app.scope", slice + "/late.scope",
                                 slice + "/others.scope", std::string("system.slice/x.service"),
                                 std::string("init.scope")})
    std::filesystem::create_directories(cg + "/" + dir);
  auto process = [&](int pid, const std::string& comm, const std::string& cgroup, uint32_t owner) {
    t.write(fmt::format("proc/{}/comm", pid), comm + "\n");
    t.write(fmt::format("proc/{}/cgroup", pid), "0::/" + cgroup + "\n");
    if (root) (void)!::chown(t.sub(fmt::format("proc/{}", pid)).c_str(), owner, owner);
  };
  process(101, "app", slice + "/app.scope", uid);
  process(102, "app", "system.slice/x.service", uid);  // the user's, outside its slice
  if (root) process(103, "app", slice + "/others.scope", 4343);  // another user's
  const std::string nft = t.write("nft", "#!/bin/sh\ncat > \"$(dirname \"$0\")/rules\"\n");
  ::chmod(nft.c_str(), 0755);
  set_nft_program(nft);
  auto rules = [&] { return try_read_file(t.sub("rules")).value_or(""); };

  // The split: a path or a top-level cgroup that exists is a cgroup, any other name a word.
  FilterEntries split = split_filter_entries(cg, {"app", "init.scope", slice, "vmt-absent.slice", "app"});
  EXPECT_EQ(split.words, (std::vector<std::string>{"app", "vmt-absent.slice"}));
  ASSERT_EQ(split.selected.size(), 2u);
  EXPECT_EQ(split.selected[0].path, "init.scope");

  FilterShared shared;
  shared.cgroup_root = cg;
  shared.words = WordScope{uid, proc};
  shared.mark = kAllowMark;
  shared.cgroups.words = {"app", "vmt-absent.slice"};
  std::optional<std::string> last;
  EXPECT_TRUE(check_app_cgroups(shared, last));
  EXPECT_NE(rules().find(slice + "/app.scope"), std::string::npos) << rules();
  EXPECT_EQ(rules().find("system.slice"), std::string::npos) << rules();
  EXPECT_EQ(rules().find("others.scope"), std::string::npos) << rules();

  // Root makes a top-level cgroup of the name: it is not the user's to select.
  std::filesystem::create_directory(cg + "/vmt-absent.slice");
  EXPECT_FALSE(check_app_cgroups(shared, last));
  EXPECT_EQ(rules().find("vmt-absent.slice"), std::string::npos) << rules();

  // The application starts once more, in a new scope of the user's: the next look selects it.
  process(104, "app", slice + "/late.scope", uid);
  EXPECT_TRUE(check_app_cgroups(shared, last));
  EXPECT_NE(rules().find(slice + "/late.scope"), std::string::npos) << rules();
  EXPECT_NE(rules().find(slice + "/app.scope"), std::string::npos) << rules();

  // Without a user the names stand for nothing.
  shared.words = WordScope{};
  EXPECT_TRUE(check_app_cgroups(shared, last));
  EXPECT_EQ(rules().find("app.scope"), std::string::npos) << rules();
  set_nft_program("nft");
}

}  // namespace
