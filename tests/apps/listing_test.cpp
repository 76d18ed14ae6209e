// The host's `apps` report from a fake /proc and cgroup tree, in the forms users ask for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "apps/listing.hpp"
#include "common_support/temp_dir.hpp"

using namespace velmora;

namespace {

// add() writes no uid anywhere, so the fake processes can only be told apart by who owns their
// files. That is whoever runs the test, hence the effective uid and not a fixed number.
const uint32_t kMe = ::geteuid();

class AppsReport : public ::testing::Test {
 protected:
  void SetUp() override {
    host.proc_root = t.mkdir("proc");
    host.cgroup_root = t.mkdir("cgroup");
    // An empty file is enough: its presence at the root marks a cgroup v2 hierarchy, printed as
    // "cgroup v2: ok".
    t.write("cgroup/cgroup.controllers", "");
    host.target_uid = kMe;
    host.has_command = [](std::string_view n) { return n != "systemd-run"; };
    // The one cgroup that exists as a directory, so the one filter entry the reports call active.
    // session-2.scope has a process below but no directory, and is listed as waiting.
    t.mkdir("cgroup/user.slice/user-1000.slice/user@1000.service/velmora.slice");
    // Two processes of one cgroup (the lower pid names it), one elsewhere, a kernel thread.
    add("300", "firefox", "0::/user.slice/user-1000.slice/user@1000.service/velmora.slice/velmora-firefox-1.scope\n");
    // Lower than the 300 already in this cgroup, so the shared row reads "Web Content 200" and not
    // "firefox 300".
    add("200", "Web Content", "0::/user.slice/user-1000.slice/user@1000.service/velmora.slice/velmora-firefox-1.scope\n");
    add("120", "bash", "0::/user.slice/user-1000.slice/session-2.scope\n");
    // Sits in the root cgroup, so it gets no row and is not counted among the hidden groups
    // either.
    add("2", "kthreadd", "0::/\n");
    add("77", "a-very-long-program-name-indeed", "0::/user.slice/user-1000.slice/long.scope\n");
  }
  void add(const std::string& pid, const std::string& comm, const std::string& cgroup) {
    t.write("proc/" + pid + "/comm", comm + "\n");
    t.write("proc/" + pid + "/cgroup", cgroup);
  }
  std::string report(AppsMode mode, std::vector<std::string> cgroups, bool all,
                     std::optional<UserAccount> user = std::nullopt) {
    std::ostringstream out;
    list_apps(mode, cgroups, all, user, out, host);
    return out.str();
  }

  TempDir t;
  AppsHost host;
};

TEST_F(AppsReport, AllowFilterShowsOnlyWhatItTakes) {
  // Three groups can have a row: velmora-firefox-1, session-2 and long. Only the first lies under
  // an allowed cgroup, which leaves 2 for the closing count. The bare word firefox names no
  // existing cgroup and waits.
  EXPECT_EQ(report(AppsMode::allow,
                   {"user.slice/user-1000.slice/user@1000.service/velmora.slice", "firefox"}, false),
            "cgroup v2: ok\n"
            "nft: ok\n"
            "ip: ok\n"
            "systemd-run: missing\n"
            "filter: allow (2 cgroup(s), 1 active, 1 waiting)\n"
            "  active user.slice/user-1000.slice/user@1000.service/velmora.slice\n"
            "  waiting firefox\n"
            "\n"
            "app                      pid  vpn   cgroup\n"
            "Web Content              200  yes   user.slice/user-1000.slice/user@1000.service/velmora.slice/velmora-firefox-1.scope\n"
            "\n"
            "2 more process group(s); use --all to show them\n"
            "\n"
            "hint: 'velmora run <app>' starts an app inside user.slice/user-" + std::to_string(kMe) +
                ".slice/user@" + std::to_string(kMe) + ".service/velmora.slice so it always matches\n");
}

TEST_F(AppsReport, AllAndDenyAndOff) {
  const std::string head = "cgroup v2: ok\nnft: ok\nip: ok\nsystemd-run: missing\n";
  // With deny the listed cgroup is the one marked bypass. Rows are sorted by name in byte order, W
  // before a before b, so the pids run 200, 77, 120.
  EXPECT_EQ(report(AppsMode::deny, {"user.slice/user-1000.slice/session-2.scope"}, true),
            head +
                "filter: deny (1 cgroup(s), 0 active, 1 waiting)\n"
                "  waiting user.slice/user-1000.slice/session-2.scope\n"
                "\n"
                "app                      pid  vpn   cgroup\n"
                "Web Content              200  yes   user.slice/user-1000.slice/user@1000.service/velmora.slice/velmora-firefox-1.scope\n"
                "a-very-long-program…      77  yes   user.slice/user-1000.slice/long.scope\n"
                "bash                     120  bypass user.slice/user-1000.slice/session-2.scope\n");
  // The account passed in takes the place of the host's target uid, and 4242 owns none of the
  // files.
  EXPECT_EQ(report(AppsMode::off, {}, false, UserAccount{"nobody", "/", 4242, 4242}),
            head +
                "filter: off (use mode=local or mode=isolate)\n"
                "user: nobody (uid 4242)\n"
                "\n"
                "no applications for nobody (uid 4242) with a cgroup v2 path\n");
  EXPECT_EQ(report(AppsMode::allow, {"nothing.slice"}, false),
            head +
                "filter: allow (1 cgroup(s), 0 active, 1 waiting)\n"
                "  waiting nothing.slice\n"
                "\n"
                "no applications in the allow list (use --all to show everything)\n");
}

TEST(AppsColumns, ShortenAndWithin) {
  EXPECT_EQ(shorten_for_column("exactly-twenty-chars"), "exactly-twenty-chars");
  EXPECT_EQ(shorten_for_column("twenty-one-characters"), "twenty-one-characte\u2026");
  EXPECT_EQ(shorten_for_column(std::string(21 * 2, 'x').replace(0, 42, std::string(42, 'x'))), std::string(19, 'x') + "\u2026");
  std::string e21;
  for (int k = 0; k < 21; ++k) e21 += "\u00e9";
  // The limit of 20 counts characters, not bytes: 21 two-byte letters are 42 bytes, and the 19
  // kept are 38.
  EXPECT_EQ(shorten_for_column(e21), e21.substr(0, 38) + "\u2026");
  EXPECT_TRUE(cgroup_within("a/b/c", {"/a/b/"}));
  EXPECT_TRUE(cgroup_within("a/b", {"a/b"}));
  // Whole path components are compared, so a plain prefix is not enough.
  EXPECT_FALSE(cgroup_within("a/bc", {"a/b"}));
  // An empty entry matches nothing, although it is a prefix of any path.
  EXPECT_FALSE(cgroup_within("a", {""}));
}

}  // namespace
