// The daemon from installation to removal, as a user meets it: `sudo velmora netd install`,
// then an ordinary user's `up` through the installed daemon (started by the systemctl stand-in
// through socket activation) carrying traffic to a real sshd in namespaces of the test's own,
// then `velmora netd uninstall`, which must leave no file of ours behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common_support/system_standin.hpp"
#include "common_support/toml_text.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::kTargetIp;
using velmora::testing::SystemStandIn;
using velmora::testing::toml_text;
using velmora::testing::TunnelBed;

namespace {

class InstalledDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // First, while the process is single-threaded; everything below lives in its mounts.
    standin_.emplace();
    bed_.emplace(TunnelBed::Options{.payload_bytes = 1u << 20});
    // The server's resolver names the target's dnsmasq (written into the /etc overlay).
    fs::create_directories("/etc/netns/" + bed_->ssh().server_ns());
    SystemStandIn::write_file("/etc/netns/" + bed_->ssh().server_ns() + "/resolv.conf",
                              fmt::format("nameserver {}\n", kTargetIp), 0644);
    bed_->start();

    user_ = bed_->ssh().key_user();
    passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // What the user keeps: a key, a profile with only what a user writes, a runtime folder.
    home_ = bed_->ssh().home_of(user_);
    const std::string key = home_ + "/id_ed25519";
    own(key, SystemStandIn::read(bed_->ssh().identity_file()), 0600);
    velmora::Config c = bed_->ssh().key_config();
    std::string args;
    for (const auto& a : c.ssh_args) args += (args.empty() ? "" : ", ") + toml_text(a);
    profile_ = home_ + "/velmora.toml";
    own(profile_,
        fmt::format("host = {}\nidentity_file = {}\nssh_args = [{}]\nmode = \"global\"\n",
                    toml_text(c.ssh_destination), toml_text(key), args),
        0644);
    xdg_ = bed_->ssh().dir() + "/xdg-" + user_;
    fs::create_directories(xdg_);
    ASSERT_EQ(::chown(xdg_.c_str(), uid_, gid_), 0);
    ::chmod(xdg_.c_str(), 0700);
    // The user may use sudo (the rule lives in the /etc overlay).
    SystemStandIn::write_file("/etc/sudoers.d/velmora-e2e", user_ + " ALL=(root) NOPASSWD: ALL\n", 0440);
  }

  void TearDown() override {
    if (up_) {
      up_->kill(SIGKILL);
      up_->wait_blocking();
    }
    if (bed_) bed_->stop();
    if (standin_) standin_->stop_daemon();
  }

  void own(const std::string& path, const std::string& text, mode_t mode) {
    SystemStandIn::write_file(path, text, mode);
    ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  }

  // ARGV as the user in the client's network namespace, with the user's own environment.
  velmora::proc::Command as_user(std::vector<std::string> argv) {
    std::vector<std::string> args = {"--net=/run/netns/" + bed_->ssh().client_ns(), "--",
                                     "setpriv", "--reuid", std::to_string(uid_), "--regid",
                                     std::to_string(gid_), "--clear-groups", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    velmora::proc::Command cmd{.program = "nsenter", .args = args};
    cmd.env_clear = true;
    cmd.env_set = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                   {"HOME", home_},
                   {"USER", user_},
                   {"LOGNAME", user_},
                   {"XDG_RUNTIME_DIR", xdg_},
                   {"NO_COLOR", "1"}};
    return cmd;
  }

  velmora::proc::Output run_as_user(std::vector<std::string> argv) {
    return velmora::proc::run_output_blocking(as_user(std::move(argv)));
  }

  std::optional<SystemStandIn> standin_;
  std::optional<TunnelBed> bed_;
  std::string user_, home_, profile_, xdg_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  asio::io_context io_;
  std::optional<velmora::proc::Child> up_;
};

}  // namespace

TEST_F(InstalledDaemon, InstallThenAnOrdinaryUsersUpThenUninstall) {
  const auto before = bed_->snapshot();
  const auto files_before = standin_->files_left();

  auto install = run_as_user({"sudo", VELMORA_BIN, "netd", "install"});
  ASSERT_EQ(install.status.code, 0) << install.err;
  EXPECT_NE(install.err.find(fmt::format("velmora-netd installed for {} (uid {}) at /usr/local/libexec/velmora-netd",
                                         user_, uid_)),
            std::string::npos)
      << install.err;

  // The user's tunnel, through the installed daemon that systemd (the stand-in) starts.
  const std::string log = bed_->ssh().dir() + "/up-installed.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  velmora::proc::Command up = as_user({VELMORA_BIN, "up", "--profile-file", profile_});
  up.fds = {{log_fd, 2}};
  up.new_process_group = true;
  up_.emplace(velmora::proc::Child::spawn(io_.get_executor(), up));
  ::close(log_fd);
  bool is_up = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    if (SystemStandIn::read(log).find("tunnel is up") != std::string::npos) {
      is_up = true;
      break;
    }
    if (up_->try_wait()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(is_up) << SystemStandIn::read(log) << "\ndaemon:\n" << standin_->daemon_log();
  const std::string up_log = SystemStandIn::read(log);
  EXPECT_NE(up_log.find("privilege mode: velmora-netd helper"), std::string::npos);
  EXPECT_EQ(up_log.find("installing the privileged helper"), std::string::npos) << "it was current";
  EXPECT_NE(standin_->daemon_log().find("velmora-netd is socket-activated"), std::string::npos)
      << standin_->daemon_log();
  EXPECT_EQ(bed_->download_sha256(), bed_->payload_sha256());

  up_->kill(SIGTERM);
  auto status = up_->wait_blocking();
  up_.reset();
  EXPECT_TRUE(status.success()) << status.text() << "\n" << SystemStandIn::read(log);
  // The daemon undoes the session when the connection ends.
  bool restored = false;
  for (int i = 0; i < 50 && !restored; ++i) {
    restored = bed_->snapshot() == before;
    if (!restored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(restored) << standin_->daemon_log();

  auto uninstall = run_as_user({VELMORA_BIN, "netd", "uninstall"});
  EXPECT_EQ(uninstall.status.code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "velmora-netd removed\n");

  // No file of ours is left: only what the test itself wrote before the install (and the
  // resolver file, copied up by the override, back to the host's text).
  auto files_after = standin_->files_left({"/usr/local/libexec"});
  std::set<std::string> known(files_before.begin(), files_before.end());
  for (const std::string& f : files_after) {
    if (known.count(f)) continue;
    if (f == "/etc/resolv.conf") {
      EXPECT_EQ(SystemStandIn::read("/etc/resolv.conf"), standin_->host_etc_file("resolv.conf"));
      continue;
    }
    ADD_FAILURE() << "left behind: " << f;
  }
}

// A profile service as systemd would run it: the installed unit's own command line, as root,
// brings the user's profile up (ssh as the user) and carries traffic.
TEST_F(InstalledDaemon, AProfileServiceRunsItsUnitsCommandLine) {
  const auto before = bed_->snapshot();
  auto install = velmora::testing::run_program(VELMORA_BIN, {"service", "install", "--profile-file", profile_,
                                                              "--user", user_});
  ASSERT_EQ(install.status.code, 0) << install.err;
  EXPECT_EQ(install.out, fmt::format("installed system service velmora-velmora.service for profile \"velmora\" "
                                     "(user {})\n",
                                     user_));
  const std::string unit = SystemStandIn::read("/etc/systemd/system/velmora-velmora.service");
  std::string exec;
  {
    std::stringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
  }
  std::vector<std::string> words;
  {
    std::stringstream ws(exec);
    for (std::string w; ws >> w;) words.push_back(w);
  }
  ASSERT_EQ(words.size(), 6u) << exec;
  EXPECT_EQ(words[0], "/usr/local/libexec/velmora");

  const std::string log = bed_->ssh().dir() + "/service-up.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  std::vector<std::string> args = {"--net=/run/netns/" + bed_->ssh().client_ns(), "--"};
  args.insert(args.end(), words.begin(), words.end());
  velmora::proc::Command cmd{.program = "nsenter", .args = args};
  cmd.env_clear = true;  // systemd gives a service a clean environment
  cmd.env_set = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, {"NO_COLOR", "1"}};
  cmd.fds = {{log_fd, 2}};
  cmd.new_process_group = true;
  up_.emplace(velmora::proc::Child::spawn(io_.get_executor(), cmd));
  ::close(log_fd);
  bool is_up = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    if (SystemStandIn::read(log).find("tunnel is up") != std::string::npos) {
      is_up = true;
      break;
    }
    if (up_->try_wait()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(is_up) << SystemStandIn::read(log);
  EXPECT_NE(SystemStandIn::read(log).find("privilege mode: root"), std::string::npos);
  EXPECT_EQ(bed_->download_sha256(), bed_->payload_sha256());
  // KillSignal=SIGTERM
  up_->kill(SIGTERM);
  auto status = up_->wait_blocking();
  up_.reset();
  EXPECT_TRUE(status.success()) << status.text() << "\n" << SystemStandIn::read(log);
  EXPECT_EQ(bed_->snapshot(), before);

  auto uninstall = velmora::testing::run_program(VELMORA_BIN, {"service", "uninstall", "velmora"});
  EXPECT_EQ(uninstall.out, "removed system service velmora-velmora.service\n");
}
