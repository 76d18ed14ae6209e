// What the isolate flow checks and starts before the holder runs: the AppArmor refusal (through
// files of the test's own, as no AppArmor exists here) and the holder's command line.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/net.hpp"
#include "config/config.hpp"
#include "isolate/files.hpp"
#include "isolate/holder.hpp"
#include "isolate/holder_client.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The view points the check at two files in a temporary folder, and neither exists until a test
// writes it. Leaving one out or removing it is how a test plays a system without that file. The
// uid of 1000 stands for an ordinary user, whoever runs the test.
class AppArmor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("velmora-apparmor-{}", ::getpid());
    fs::create_directories(dir);
    view.euid = 1000;
    view.restrict_path = (dir / "restrict").string();
    view.attr_current = (dir / "current").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // check that follows reads the complete text. An earlier text is replaced, not extended.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir;
  AppArmorView view;
};

TEST_F(AppArmor, RefusesOnlyAnUnconfinedUserUnderTheRestriction) {
  write(view.restrict_path, "1\n");
  write(view.attr_current, "unconfined\n");
  auto refusal = check_apparmor_userns(view);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "isolate requires unprivileged user namespaces, but AppArmor restricts them: the process is "
            "moved to the 'unprivileged_userns' profile, which denies CAP_SYS_ADMIN (needed to write "
            "uid_map and create the netns). Fix: sudo sysctl -w "
            "kernel.apparmor_restrict_unprivileged_userns=0 (persist it in /etc/sysctl.d/), or add a "
            "'userns,' rule to this binary's AppArmor profile. Alternatively use --mode global or "
            "--mode local.");
  EXPECT_EQ(refusal->size(), 416u);

  AppArmorView root = view;
  root.euid = 0;
  EXPECT_FALSE(check_apparmor_userns(root));
  write(view.attr_current, "velmora (enforce)\n");
  EXPECT_FALSE(check_apparmor_userns(view));
  write(view.attr_current, "unconfined");
  write(view.restrict_path, "0\n");
  EXPECT_FALSE(check_apparmor_userns(view));
  fs::remove(view.restrict_path);
  EXPECT_FALSE(check_apparmor_userns(view));
}

TEST_F(AppArmor, MapWriteFailuresCarryTheExplanation) {
  write(view.restrict_path, "1");
  // The blanks and the newline around the name must be trimmed: the message below has the bare
  // name followed directly by a comma.
  write(view.attr_current, " unprivileged_userns \n");
  Error e = explain_userns_failure("write uid_map", Error("open /proc/self/uid_map", Error::os(EPERM)), view);
  // The match stops before the number, since the test doesn't fix which euid is reported.
  // message() carries the added explanation, while the original cause appears in full().
  EXPECT_THAT(e.message(), HasSubstr("write uid_map (euid "));
  EXPECT_THAT(e.message(), HasSubstr("apparmor profile unprivileged_userns, apparmor_restrict_unprivileged_userns=true)"));
  EXPECT_THAT(e.full(), HasSubstr("open /proc/self/uid_map: "));
  // An unreadable profile must not hide the original failure; the explanation is still built, with
  // `unknown` in place of the name.
  fs::remove(view.attr_current);
  EXPECT_THAT(explain_userns_failure("write gid_map", Error("x"), view).message(),
              HasSubstr("apparmor profile unknown"));
}

TEST(HolderCommandLine, NamesFollowTheInstanceAndEveryOptionIsSeparate) {
  Config c;
  c.tun_name = "velmora0";
  c.tun_addr = *IpNet::parse("10.7.0.1/24");
  c.tun_addr6 = *IpNet::parse("fd00:7::1/64");
  c.mtu = 1400;
  c.state_dir = "/run/user/1000/velmora";
  c.dns_servers = {*IpAddr::parse("10.0.0.1"), *IpAddr::parse("2001:db8::1")};
  // Without an instance the names are plain `isolate`. The order is compared as well, and two
  // servers give two `--dns-server` pairs, not one joined value.
  EXPECT_THAT(holder_command_args(c, Ipv6Mode::on, broker_socket_path(c.state_dir, std::nullopt),
                                  holder_file_prefix(std::nullopt)),
              ElementsAre("isolate-holder", "--tun-name", "velmora0", "--tun-addr", "10.7.0.1/24",
                          "--tun-addr6", "fd00:7::1/64", "--mtu", "1400", "--ipv6", "on",
                          "--dns-server", "10.0.0.1", "--dns-server", "2001:db8::1", "--broker",
                          "/run/user/1000/velmora/isolate.sock", "--state-dir",
                          "/run/user/1000/velmora", "--prefix", "isolate", "--control-fd", "3"));
  c.dns_servers.clear();
  // With no servers the option is left out entirely. Index 10 is the value after `--ipv6`: the
  // subcommand is at 0, four option pairs fill 1 to 8, and `--ipv6` is at 9. Automatic is passed
  // on as `off`.
  auto args = holder_command_args(c, Ipv6Mode::automatic, "/b", "isolate-work");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--dns-server"), 0);
  EXPECT_EQ(args[10], "off");
  EXPECT_EQ(holder_command_args(c, Ipv6Mode::block, "/b", "p")[10], "block");
  EXPECT_EQ(broker_socket_path("/s", "work"), "/s/isolate-work.sock");
  EXPECT_EQ(holder_file_prefix("work"), "isolate-work");
}

TEST(BrokerListener, ReplacesAStaleFileAndIsPrivate) {
  fs::path dir = fs::temp_directory_path() / fmt::format("velmora-broker-{}", ::getpid());
  fs::create_directories(dir);
  std::string path = (dir / "sub" / "isolate.sock").string();
  fs::create_directories(dir / "sub");
  // An ordinary file occupies the path. Binding a Unix socket to an existing path fails with
  // EADDRINUSE, so the listener can only come up if the old file is removed first.
  std::ofstream(path) << "stale";
  {
    UniqueFd fd = bind_broker_listener(path);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fs::status(path).type(), fs::file_type::socket);
    // Exactly 0600, so other users can't connect through the file.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::remove_all(dir);
}

}  // namespace
