// Installing and removing the daemon for real, in the system stand-in: files and modes, the
// systemctl calls and their failures, systemd's own check of the units, a real sudo re-run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common_support/system_standin.hpp"
#include "netd/install_files.hpp"

namespace fs = std::filesystem;
using velmora::testing::run_program;
using velmora::testing::StandInUser;
using velmora::testing::SystemStandIn;
using Calls = std::vector<std::string>;

namespace {

const std::string kBin = VELMORA_BIN;

// Reads the expected unit text from the source tree, so a deliberate change to a unit file has to
// be made in the golden file too.
std::string golden(const std::string& name) {
  return SystemStandIn::read(std::string(VELMORA_SOURCE_DIR) + "/tests/netd/golden/" + name);
}

// lstat reports a symbolic link itself instead of following it. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a stray one fails the comparison. A missing path
// gives 0, which matches none of the expected modes.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Compared as a whole list, so a missing, extra or reordered call fails. The reload comes first
// because systemd must read the new unit files before it can enable them, and the service is
// stopped before the socket restarts because systemd refuses to start a socket whose service is
// already active.
const Calls kInstallCalls = {"daemon-reload", "enable velmora-netd.socket", "stop velmora-netd.service",
                             "restart velmora-netd.socket"};

class NetdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    standin_.emplace();
  }
  velmora::proc::Output velmora(std::vector<std::string> args) { return run_program(kBin, std::move(args)); }
  std::optional<SystemStandIn> standin_;
};

}  // namespace

TEST_F(NetdInstall, WritesEveryFileWithItsOwnModeUnderUmask000) {
  // The child process inherits this umask, and 0 takes no bits away: a file created with 0666
  // would show up as 0666 here instead of the expected 0644. The old value is put back before the
  // first ASSERT, which may leave the test early.
  mode_t old = ::umask(0);
  auto out = velmora({"netd", "install", "--user", "nobody"});
  ::umask(old);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.err.find("velmora-netd installed for nobody (uid 65534) at /usr/local/libexec/velmora-netd"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.out, "");

  struct Expect {
    std::string path;
    mode_t mode;
    std::string content;  // empty: not compared
  } files[] = {
      {"/usr/local/libexec", 0755, ""},
      {"/usr/local/libexec/velmora-netd", 0755, SystemStandIn::read(kBin)},
      {"/etc/velmora", 0755, ""},
      {"/etc/velmora/netd.uid", 0644, "65534\n"},
      {"/etc/velmora/netd.version", 0644, std::string(VELMORA_VERSION) + "\n"},
      {"/etc/systemd/system/velmora-netd.socket", 0644, golden("velmora-netd.socket")},
      {"/etc/systemd/system/velmora-netd.service", 0644, golden("velmora-netd.service")},
  };
  for (const Expect& f : files) {
    EXPECT_EQ(mode_of(f.path), f.mode) << f.path;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole executable; the path
    // is enough to find the fault.
    if (!f.content.empty()) EXPECT_TRUE(SystemStandIn::read(f.path) == f.content) << f.path;
  }
  EXPECT_EQ(standin_->take_calls(), kInstallCalls);
  // Nothing else: no temporary file stays behind.
  auto left = standin_->files_left();
  // Folder listings come in no fixed order, so the list is sorted to match the alphabetical one
  // below.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Calls{"/etc/systemd/system/velmora-netd.service",
                         "/etc/systemd/system/velmora-netd.socket", "/etc/velmora", "/etc/velmora/netd.uid",
                         "/etc/velmora/netd.version", "/run/velmora/netd.sock", "/usr/local/libexec",
                         "/usr/local/libexec/velmora-netd"}));
}

// Uses the real systemd-analyze, which catches what the golden comparison cannot: a golden file
// that is itself wrong.
TEST_F(NetdInstall, SystemdAcceptsTheInstalledUnits) {
  auto out = velmora({"netd", "install", "--user", "nobody"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto verify = run_program("systemd-analyze", {"verify", "/etc/systemd/system/velmora-netd.socket",
                                                "/etc/systemd/system/velmora-netd.service"});
  EXPECT_EQ(verify.status.code, 0);
  // systemd-analyze only warns about some faults: any output at all is a failure.
  EXPECT_EQ(verify.out + verify.err, "");
}

TEST_F(NetdInstall, SystemctlFailures) {
  // A failing call ends the sequence where it stands: when enable fails, two calls are recorded,
  // and when the reload fails, one. The stop is the exception, since its failure still gives
  // status 0 and the full list.
  struct Case {
    std::string failing;  // the systemctl call that fails
    int status;
    std::string error;  // the first line of standard error; empty for success
    Calls calls;
  } cases[] = {
      {"stop velmora-netd.service", 0, "", kInstallCalls},
      {"restart velmora-netd.socket", 1, "Error: systemctl restart velmora-netd.socket: no socket today",
       kInstallCalls},
      {"enable velmora-netd.socket", 1, "Error: systemctl enable velmora-netd.socket: no socket today",
       {"daemon-reload", "enable velmora-netd.socket"}},
      {"daemon-reload", 1, "Error: systemctl daemon-reload: no socket today", {"daemon-reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Forgets the failure set up by the previous round, so that the call named in this case is the
    // one that fails.
    fs::remove(std::string(SystemStandIn::state_dir) + "/fail");
    // The blanks and the newline around the message are deliberate: the expected error shows it
    // trimmed.
    standin_->fail_call(c.failing, "  no socket today \n");
    auto out = velmora({"netd", "install", "--user", "nobody"});
    EXPECT_EQ(out.status.code, c.status) << out.err;
    // With no newline in the output, find gives npos and substr returns the whole text, so a
    // one-line error is compared as well.
    if (!c.error.empty()) EXPECT_EQ(out.err.substr(0, out.err.find('\n')), c.error);
    EXPECT_EQ(standin_->take_calls(), c.calls);
  }
}

// The systemctl calls succeed here but no socket file follows, so success has to depend on the
// socket itself and not on systemctl's exit status.
TEST_F(NetdInstall, ASocketThatNeverAppears) {
  standin_->activate_daemon(false);
  auto out = velmora({"netd", "install", "--user", "nobody"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "Error: /run/velmora/netd.sock did not appear; check 'systemctl status velmora-netd.socket'\n");
}

TEST_F(NetdInstall, Refusals) {
  // The quote inside the name must come out escaped, so that the name's end stays clear in the
  // message.
  auto ghost = velmora({"netd", "install", "--user", "ghost\"x"});
  EXPECT_EQ(ghost.err, "Error: unknown user \"ghost\\\"x\"\n");
  auto nobody = run_program(kBin, {"netd", "install"}, velmora::proc::Credentials{65534, 65534});
  EXPECT_EQ(nobody.err, "Error: netd install must run as root\n");
  // Root and uid 0 do not count as a user to allow, and the empty PKEXEC_UID gives no uid, so no
  // candidate is left.
  auto no_user = run_program(kBin, {"netd", "install"}, std::nullopt,
                             {{"SUDO_USER", "root"}, {"SUDO_UID", "0"}, {"PKEXEC_UID", ""}});
  EXPECT_EQ(no_user.err,
            "Error: cannot determine the user to allow; run 'sudo velmora netd install --user NAME'\n");
  // The calls were not taken between the three runs, so this one check covers them together.
  EXPECT_EQ(standin_->take_calls(), Calls{}) << "nothing reaches systemd";
  EXPECT_FALSE(fs::exists("/usr/local/libexec/velmora-netd"));
}

// Root keeps its records only in folders nobody else may change.
TEST_F(NetdInstall, RefusesAFolderOthersMayWrite) {
  fs::create_directories("/etc/velmora");
  ::chmod("/etc/velmora", 0777);
  auto out = velmora({"netd", "install", "--user", "nobody"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "Error: create /etc/velmora\n\nCaused by:\n    /etc/velmora can be written by group or others\n");
  // The folder is checked before the first record is written into it, so a refusal leaves no uid
  // file behind.
  EXPECT_FALSE(fs::exists("/etc/velmora/netd.uid"));
  EXPECT_EQ(standin_->take_calls(), Calls{});
}

TEST_F(NetdInstall, FromTheInstalledExecutableItselfTheCopyIsSkipped) {
  ASSERT_EQ(velmora({"netd", "install", "--user", "nobody"}).status.code, 0);
  struct stat before {};
  ::stat("/usr/local/libexec/velmora-netd", &before);
  standin_->take_calls();
  // The source and the target of the copy are now the same file. Root is accepted when named with
  // --user, although SUDO_USER=root is passed over.
  auto again = run_program("/usr/local/libexec/velmora-netd", {"netd", "install", "--user", "root"});
  ASSERT_EQ(again.status.code, 0) << again.err;
  struct stat after {};
  ::stat("/usr/local/libexec/velmora-netd", &after);
  // A replaced file would normally get a new inode, so an equal number shows the executable was
  // left in place. The uid record and the systemctl calls below are still renewed.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(SystemStandIn::read("/etc/velmora/netd.uid"), "0\n");
  EXPECT_EQ(standin_->take_calls(), kInstallCalls);
}

TEST_F(NetdInstall, UninstallRemovesEverythingAndCanRunAgain) {
  ASSERT_EQ(velmora({"netd", "install", "--user", "nobody"}).status.code, 0);
  standin_->take_calls();
  // The second round finds nothing installed and must still give the same status, output and
  // systemctl calls.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto out = velmora({"netd", "uninstall"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "velmora-netd removed\n");
    EXPECT_EQ(standin_->take_calls(),
              (Calls{"disable --now velmora-netd.socket", "stop velmora-netd.service", "daemon-reload"}));
    // An empty /usr/local/libexec is a standard folder of the host's, not ours.
    EXPECT_EQ(standin_->files_left({"/usr/local/libexec"}), Calls{});
  }
  // Even when systemd refuses everything.
  for (const char* call : {"disable --now velmora-netd.socket", "stop velmora-netd.service", "daemon-reload"})
    standin_->fail_call(call, "refused");
  // The three systemctl calls now fail, and removal still reports success: their errors do not
  // stop it.
  auto out = velmora({"netd", "uninstall"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "velmora-netd removed\n");
}

TEST_F(NetdInstall, UninstallByAnOrdinaryUserGoesThroughSudo) {
  ASSERT_EQ(velmora({"netd", "install", "--user", "nobody"}).status.code, 0);
  standin_->take_calls();
  {
    // The inner block ends the refusing user before the accepting one is set up.
    StandInUser refused(false);
    auto out = run_program(kBin, {"netd", "uninstall"}, refused.credentials(), refused.env());
    EXPECT_EQ(out.status.code, 1);
    EXPECT_NE(out.err.find("Error: velmora-netd removal failed\n"), std::string::npos) << out.err;
    EXPECT_EQ(standin_->take_calls(), Calls{}) << "sudo refused: nothing ran as root";
  }
  StandInUser user(true);
  auto out = run_program(kBin, {"netd", "uninstall"}, user.credentials(), user.env());
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "velmora-netd removed\n");
  // These are the calls root's own uninstall makes, which shows that the re-run through sudo did
  // the whole removal.
  EXPECT_EQ(standin_->take_calls(),
            (Calls{"disable --now velmora-netd.socket", "stop velmora-netd.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists("/usr/local/libexec/velmora-netd"));

  // No sudo and no pkexec to be found.
  auto none = run_program(kBin, {"netd", "uninstall"}, user.credentials(), {{"PATH", "/nonexistent"}});
  EXPECT_EQ(none.err, "Error: cannot remove velmora-netd: sudo/pkexec not found\n");
}

// What decides whether an automatic install may run an executable as root.
TEST_F(NetdInstall, WhoCouldChangeAnExecutable) {
  const std::string dir = "/usr/local/share/velmora-writable-test";
  // The modes are set with chmod afterwards because create_directories applies the umask.
  fs::create_directories(dir + "/sub");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/sub").c_str(), 0755);
  SystemStandIn::write_file(dir + "/sub/velmora", "", 0755);
  using velmora::writable_by_non_root;
  EXPECT_EQ(writable_by_non_root(dir + "/sub/velmora"), std::nullopt);
  ::chmod((dir + "/sub/velmora").c_str(), 0775);
  // Write permission for the group alone is enough to be reported; 0775 gives others none.
  EXPECT_EQ(writable_by_non_root(dir + "/sub/velmora"), dir + "/sub/velmora can be written by group or others");
  ::chmod((dir + "/sub/velmora").c_str(), 0755);
  ::chmod((dir + "/sub").c_str(), 0777);
  // The file is back at 0755, but whoever may write its folder can swap it for another, so the
  // folders above it count as well.
  EXPECT_EQ(writable_by_non_root(dir + "/sub/velmora"), dir + "/sub can be written by group or others");
  ::chmod((dir + "/sub").c_str(), 01777);  // sticky: only root may rename root's file
  EXPECT_EQ(writable_by_non_root(dir + "/sub/velmora"), std::nullopt);
  ::chown((dir + "/sub/velmora").c_str(), 65534, 65534);
  // The mode is still 0755, yet an owner can change it at will, so ownership by another uid counts
  // as being able to write.
  EXPECT_EQ(writable_by_non_root(dir + "/sub/velmora"), dir + "/sub/velmora belongs to uid 65534");
  fs::remove_all(dir);
}
