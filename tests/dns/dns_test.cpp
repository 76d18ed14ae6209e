/*
 * Runs the DNS override and restore code against a DnsBed, which supplies a resolver file, a
 * backup folder and a resolvectl command that logs its calls. override_dns tries resolvectl first
 * and falls back to rewriting the resolver file; the DnsState it returns names the method used and
 * is what restore_dns needs to undo the change. The tests compare the file byte for byte and the
 * logged commands in order. Some leave an override in place, as after a crash, and check that the
 * original file still comes back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns.hpp"
#include "dns/support/dns_bed.hpp"

namespace fs = std::filesystem;
using velmora::DnsGuard;
using velmora::DnsState;
using velmora::IpAddr;
using velmora::testing::DnsBed;

namespace {

std::vector<IpAddr> servers(std::initializer_list<const char*> t) {
  std::vector<IpAddr> out;
  for (auto s : t) out.push_back(IpAddr::parse_or_throw(s));
  return out;
}

class Dns : public ::testing::Test {
 protected:
  // Several tests capture stderr and look for warnings there, so logging has to be set up first.
  void SetUp() override { velmora::log::init_logging("info"); }
  std::optional<DnsState> override(std::initializer_list<const char*> s = {"10.0.0.1", "2001:db8::53"}) {
    return velmora::override_dns("velmora0", false, servers(s), bed.backup_dir());
  }
  // The CRLF, the byte that is not valid UTF-8 and the missing final newline are there so that a
  // restore which reads and rewrites lines, instead of copying bytes, would be noticed.
  DnsBed bed{"# host file\r\nnameserver 192.168.1.1\nsearch lan\n\xff no final newline"};
};

TEST_F(Dns, DisabledOrEmptyRunsNothing) {
  // The second argument disables the override. It must return before any command is run, which the
  // empty call log confirms below.
  EXPECT_EQ(velmora::override_dns("velmora0", true, servers({"10.0.0.1"}), bed.backup_dir()),
            std::nullopt);
  EXPECT_EQ(velmora::apply_dns_settings(velmora::DnsMode::off, servers({"10.0.0.1"}),
                                        bed.backup_dir(), "velmora0"),
            std::nullopt);
  try {
    // With the override enabled an empty list is an error, not a silent no-op: it would leave a
    // resolver file without servers.
    velmora::override_dns("velmora0", false, {}, bed.backup_dir());
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "DNS override requires at least one server");
  }
  EXPECT_TRUE(bed.calls().empty());
  EXPECT_EQ(bed.conf(), bed.original());
}

TEST_F(Dns, ResolvConfOverrideAndRestoreAreExact) {
  auto st = override();  // resolvectl answers, but systemd-resolved is not running
  ASSERT_TRUE(st);
  // The fields are the tunnel, the method, the backup path, the servers joined by commas, and the
  // file to restore.
  EXPECT_EQ(*st, (DnsState{"velmora0", "resolv.conf", bed.backup_dir() + "/resolv.conf.bak",
                           "10.0.0.1,2001:db8::53", bed.conf_path()}));
  EXPECT_EQ(bed.conf(), "nameserver 10.0.0.1\nnameserver 2001:db8::53\noptions edns0\n");
  EXPECT_EQ(DnsBed::read(*st->backup), bed.original());
  // Only the two probes ran. The failed status is what sends the override to the file.
  EXPECT_EQ(bed.calls(), (std::vector<std::string>{"--version", "status"}));
  velmora::restore_dns(*st);
  EXPECT_EQ(bed.conf(), bed.original());
  EXPECT_TRUE(fs::exists(*st->backup));  // the backup stays
  // Nothing of ours is left beside the resolver file.
  for (auto& e : fs::directory_iterator(fs::path(bed.conf_path()).parent_path()))
    EXPECT_EQ(e.path(), bed.conf_path());
}

TEST_F(Dns, OnlyIpv6Servers) {
  ASSERT_TRUE(override({"2001:0db8:0000::0053", "fd31::1"}));
  // Addresses are written in their short form, whatever form they were given in.
  EXPECT_EQ(bed.conf(), "nameserver 2001:db8::53\nnameserver fd31::1\noptions edns0\n");
}

TEST_F(Dns, ResolvectlMethod) {
  bed.resolved_running(true);
  auto st = override();
  ASSERT_TRUE(st);
  // No backup and no path, as this method leaves the resolver file alone.
  EXPECT_EQ(*st, (DnsState{"velmora0", "resolvectl", std::nullopt, "10.0.0.1,2001:db8::53",
                           std::nullopt}));
  // The order matters: the link gets its servers, then the domain ~. routes all lookups to them,
  // and the cache is flushed last so that old answers are not used.
  EXPECT_EQ(bed.calls(), (std::vector<std::string>{"--version", "status",
                                                   "dns velmora0 10.0.0.1 2001:db8::53",
                                                   "domain velmora0 ~.", "flush-caches"}));
  EXPECT_EQ(bed.conf(), bed.original());
  velmora::restore_dns(*st);
  EXPECT_EQ(bed.calls().back(), "revert velmora0");
  // A failing revert must not throw, so cleanup can go on.
  bed.fail("revert");
  EXPECT_NO_THROW(velmora::restore_dns(*st));
}

TEST_F(Dns, ResolvectlFailureFallsBackToTheFile) {
  bed.resolved_running(true);
  // The dns command has already worked when domain fails, so the link is left half configured.
  bed.fail("domain", 3);
  ::testing::internal::CaptureStderr();
  auto st = override({"10.0.0.1"});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->method, "resolv.conf");
  // The revert at the end undoes the dns step before the file is used; otherwise both methods
  // would be active at once. No flush follows.
  EXPECT_EQ(bed.calls(), (std::vector<std::string>{"--version", "status", "dns velmora0 10.0.0.1",
                                                   "domain velmora0 ~.", "revert velmora0"}));
  EXPECT_NE(err.find("resolvectl failed: " + bed.dir() +
                     "/resolvectl domain velmora0 ~.: domain failed; trying /etc/resolv.conf"),
            std::string::npos)
      << err;
  velmora::restore_dns(*st);
  EXPECT_EQ(bed.conf(), bed.original());
}

TEST_F(Dns, WithoutTimeoutTool) {
  bed.resolved_running(true);
  // Without the timeout tool the commands must still run, directly, and their errors must read the
  // same.
  bed.no_timeout_tool();
  auto st = override({"10.0.0.1"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->method, "resolvectl");
  bed.fail("dns", 2);
  try {
    // The message is the command line followed by what the command printed, here "dns failed".
    velmora::run_with_timeout(5, {bed.dir() + "/resolvectl", "dns", "velmora0"});
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), bed.dir() + "/resolvectl dns velmora0: dns failed");
  }
  bed.no_resolvectl();
  try {
    // A program that cannot be started is reported with a leading "run" and the system's reason,
    // unlike one that ran and failed.
    velmora::run_with_timeout(5, {bed.dir() + "/none", "x"});
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "run " + bed.dir() + "/none x: No such file or directory");
  }
}

TEST_F(Dns, TimeLimitEndsASlowCommand) {
  // The command would take 10 seconds against a limit of 1. The bound of 5 below leaves room for a
  // slow machine and still proves that the command was cut short.
  bed.sleep("flush-caches", 10);
  auto t0 = std::chrono::steady_clock::now();
  try {
    velmora::run_with_timeout(1, {bed.dir() + "/resolvectl", "flush-caches"});
    FAIL();
  } catch (const velmora::Error& e) {
    // Nothing follows the colon because the command was ended before it printed anything.
    EXPECT_EQ(e.full(), bed.dir() + "/resolvectl flush-caches: ");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Dns, RestoreRecords) {
  // A record with the method helper is accepted and needs no work here: no error and no resolvectl
  // call.
  EXPECT_NO_THROW(velmora::restore_dns(DnsState{"t", "helper", std::nullopt, "1.1.1.1", std::nullopt}));
  EXPECT_TRUE(bed.calls().empty());
  struct Case {
    DnsState st;
    const char* error;
  };
  // A file record without a backup and an unknown method are both errors, as there is no way to
  // tell what to put back.
  const Case cases[] = {
      {{"t", "resolv.conf", std::nullopt, "1.1.1.1", "/x"}, "resolv.conf backup path is missing"},
      {{"t", "xyz", std::nullopt, "1.1.1.1", std::nullopt}, "unknown DNS method xyz"},
  };
  for (const auto& c : cases) {
    try {
      velmora::restore_dns(c.st);
      FAIL();
    } catch (const velmora::Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
  }
  // Without `path` the backup goes to the resolver file.
  DnsBed::write(bed.dir() + "/saved", "nameserver 9.9.9.9\n");
  velmora::restore_dns(DnsState{"t", "resolv.conf", bed.dir() + "/saved", "1", std::nullopt});
  EXPECT_EQ(bed.conf(), "nameserver 9.9.9.9\n");
  try {
    // The message names both the target and the backup, so the user can see which copy is missing.
    velmora::restore_dns(DnsState{"t", "resolv.conf", bed.dir() + "/gone", "1", std::nullopt});
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "restore " + bed.conf_path() + " from " + bed.dir() +
                            "/gone: No such file or directory");
  }
}

TEST_F(Dns, CrashReplayKeepsTheOriginal) {
  // A run overrides DNS and dies without restoring.
  ASSERT_TRUE(override({"10.0.0.1"}));
  // The next run overrides again: its backup must still be the original, not our file.
  auto second = override({"10.0.0.2"});
  ASSERT_TRUE(second);
  EXPECT_EQ(DnsBed::read(*second->backup), bed.original());
  velmora::restore_dns(*second);
  EXPECT_EQ(bed.conf(), bed.original());

  // Someone else rewrote the file after our override: that file is what gets backed up.
  ASSERT_TRUE(override({"10.0.0.1"}));
  DnsBed::write(bed.conf_path(), "nameserver 192.168.9.9\n");
  auto third = override({"10.0.0.3"});
  // The file no longer matches the earlier override, so the old backup is out of date and is
  // replaced.
  EXPECT_EQ(DnsBed::read(*third->backup), "nameserver 192.168.9.9\n");
  velmora::restore_dns(*third);
  EXPECT_EQ(bed.conf(), "nameserver 192.168.9.9\n");
}

TEST_F(Dns, LeftoverOverrideIsRestoredWithoutAState) {
  ASSERT_TRUE(override({"10.0.0.1"}));
  // Only the backup folder is given, no DnsState: what was overridden has to be worked out from
  // the files.
  velmora::restore_leftover_dns(bed.backup_dir());
  EXPECT_EQ(bed.conf(), bed.original());
  velmora::restore_leftover_dns(bed.backup_dir());  // nothing left: no change
  EXPECT_EQ(bed.conf(), bed.original());

  // An override that was replaced by someone else since is left alone.
  ASSERT_TRUE(override({"10.0.0.1"}));
  DnsBed::write(bed.conf_path(), "nameserver 192.168.9.9\n");
  // The backup still exists, but the file is not the override any more; restoring would destroy a
  // newer configuration.
  velmora::restore_leftover_dns(bed.backup_dir());
  EXPECT_EQ(bed.conf(), "nameserver 192.168.9.9\n");
}

TEST_F(Dns, SymlinkedResolverFileKeepsTheLink) {
  const std::string real = bed.dir() + "/run-resolv.conf";
  DnsBed::write(real, "nameserver 192.168.1.1\n");
  // The plain file has to go first, since create_symlink fails on an existing path.
  fs::remove(bed.conf_path());
  fs::create_symlink(real, bed.conf_path());
  auto st = override({"10.0.0.1"});
  ASSERT_TRUE(st);
  EXPECT_TRUE(fs::is_symlink(bed.conf_path()));
  // The write goes through the link to its target. Replacing the path itself would turn the link
  // into a plain file.
  EXPECT_EQ(DnsBed::read(real), "nameserver 10.0.0.1\noptions edns0\n");
  velmora::restore_dns(*st);
  EXPECT_TRUE(fs::is_symlink(bed.conf_path()));
  EXPECT_EQ(DnsBed::read(real), "nameserver 192.168.1.1\n");
}

TEST_F(Dns, GuardRestoresOnceAndWarnsOnFailure) {
  {
    DnsGuard g(override({"10.0.0.1"}));
    DnsGuard moved = std::move(g);
    // The state moved with the guard, so when both are destroyed only the new one restores.
    EXPECT_FALSE(g.state());  // NOLINT(bugprone-use-after-move): a moved-from guard is empty
  }
  EXPECT_EQ(bed.conf(), bed.original());

  // This record has no backup path, so its restore is certain to fail and gives the warning
  // something to report.
  DnsGuard g(DnsState{"t", "resolv.conf", std::nullopt, "1", std::nullopt});
  ::testing::internal::CaptureStderr();
  velmora::restore_dns_on_drop(g);
  // The first call used up the state even though the restore failed, so this one does nothing and
  // no second warning appears.
  velmora::restore_dns_on_drop(g);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DNS restore failed: resolv.conf backup path is missing"), std::string::npos);
  // Searches again from one character after the first match; finding nothing proves a single
  // warning.
  EXPECT_EQ(err.find("DNS restore failed", err.find("DNS restore failed") + 1), std::string::npos);
}

// A resolver file that cannot be backed up is no reason to end the run: one warning, no DNS
// state, nothing changed.
TEST_F(Dns, MissingResolverFileWarnsAndKeepsNoState) {
  fs::remove(bed.conf_path());
  ::testing::internal::CaptureStderr();
  std::optional<DnsState> st;
  // The result is assigned inside the check, so that one call shows both that nothing is thrown
  // and that no state comes back.
  EXPECT_NO_THROW(st = override({"10.0.0.1"}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st);
  EXPECT_NE(err.find("cannot back up " + bed.conf_path() + ": No such file or directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARN"), std::string::npos) << err;
  // Without a backup the override must not create the file, as a restore would have nothing to
  // return to.
  EXPECT_FALSE(fs::exists(bed.conf_path()));
}

}  // namespace
