// What an ordinary user's `up` does with the daemon's protocol version: a daemon that cannot be
// queried or speaks another protocol is updated (through a real sudo, in the system stand-in)
// and asked again, at most twice in all; a session is opened only with a daemon of this
// protocol. The stand-in daemon answers as scripted for each generation (each restart of the
// socket by an update makes the next one), so an update the client only claims to have made
// shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common_support/system_standin.hpp"
#include "netd/support/standin_daemon.hpp"

namespace fs = std::filesystem;
using velmora::testing::run_program;
using velmora::testing::StandInDaemon;
using velmora::testing::StandInUser;
using velmora::testing::SystemStandIn;
using ::testing::HasSubstr;
using ::testing::Not;
using Versions = std::vector<std::optional<uint32_t>>;
using Requests = std::vector<std::string>;

namespace {

constexpr const char* kSocket = "/run/velmora/netd.sock";
constexpr std::nullopt_t kNoReply = std::nullopt;

struct VersionCase {
  const char* name;
  Versions versions;  // the daemon's answer in each generation
  Requests requests;  // what the client asked, in order
  std::vector<std::string> texts;  // in the user's output
  bool update_fails = false;       // the update's sudo run fails
  uint32_t session_version = 6;    // the version of the daemon's answer to the session
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

const std::string kStill =
    "velmora-netd still reports protocol 5 after update (expected 6); check 'systemctl status "
    "velmora-netd.socket'";
const std::string kQueryFailed = "cannot query velmora-netd version: read helper version reply";
const std::string kOlder5 = "velmora-netd protocol 5 is older than 6; updating it";
const std::string kRefused = std::string("velmora-netd: ") + StandInDaemon::kRefusal;

const VersionCase kCases[] = {
    {"Current", {6}, {"version@0", "up@0"}, {kRefused}},
    {"QueryFailsThenCurrent", {kNoReply, 6}, {"version@0", "version@1", "up@1"}, {kQueryFailed, kRefused}},
    {"OlderThenCurrent", {5, 6}, {"version@0", "version@1", "up@1"}, {kOlder5, kRefused}},
    {"NewerThenCurrent",
     {7, 6},
     {"version@0", "version@1", "up@1"},
     {"velmora-netd protocol 7 is older than 6; updating it", kRefused}},
    // A third update would have found protocol 6: the client stops after one for an older
    // daemon that answered.
    {"OlderStays", {5, 5, 6}, {"version@0", "version@1"}, {kOlder5, kStill}},
    {"NewerStays",
     {7, 7, 6},
     {"version@0", "version@1"},
     {"velmora-netd still reports protocol 7 after update (expected 6)"}},
    {"QueryFailsThenOlderStays",
     {kNoReply, 5, 5, 6},
     {"version@0", "version@1", "version@2"},
     {kQueryFailed, kOlder5, kStill}},
    {"QueryFailsThenOlderThenCurrent",
     {kNoReply, 5, 6},
     {"version@0", "version@1", "version@2", "up@2"},
     {kQueryFailed, kOlder5, kRefused}},
    {"QueryFailsTwice",
     {kNoReply, kNoReply, 6},
     {"version@0", "version@1"},
     {kQueryFailed, "query updated helper version: read helper version reply"}},
    {"OlderThenQueryFails",
     {5, kNoReply, 6},
     {"version@0", "version@1"},
     {kOlder5, "query updated helper version: read helper version reply"}},
    // A failed update ends the run with its own error; nobody asks again.
    {"UpdateFails",
     {5, 6},
     {"version@0"},
     {kOlder5, "velmora-netd installation failed; run 'sudo " + std::string(VELMORA_BIN) + " netd install' manually"},
     true},
    // The daemon that answered 6 to the query answers the session with another version: the
    // version is looked at before the answer's verdict.
    {"ChangesDuringConnect",
     {6},
     {"version@0", "up@0"},
     {"velmora-netd changed protocol during connect (5 != 6); stop the tunnel and retry"},
     false,
     5},
};

class DaemonVersion : public ::testing::TestWithParam<VersionCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    standin_.emplace();
    user_.emplace(true);
    standin_->test_serves_socket(true);
  }
  void TearDown() override {
    daemon_.reset();
    user_.reset();
    standin_.reset();
  }

  // Restarts of the daemon's socket since the calls were last taken.
  size_t restarts() const {
    std::string calls = SystemStandIn::read(std::string(SystemStandIn::state_dir) + "/calls");
    size_t n = 0;
    for (size_t at = 0; (at = calls.find("restart velmora-netd.socket\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // `velmora up` through the daemon as the user, in an empty network namespace, with an
  // external SOCKS5 proxy (so no ssh is needed before the daemon is asked).
  velmora::proc::Output up_as_user() {
    const std::string xdg = "/usr/local/share/velmora-xdg-" + user_->name();
    fs::create_directories(xdg);
    ::chown(xdg.c_str(), user_->uid(), user_->credentials().gid);
    ::chmod(xdg.c_str(), 0700);
    const std::string profile = xdg + "/profile.toml";
    SystemStandIn::write_file(profile,
                              "host = \"nobody@10.231.255.1\"\nsocks = \"127.0.0.1:1080\"\nudp = false\n"
                              "mode = \"global\"\ndns_mode = \"off\"\n",
                              0644);
    auto env = user_->env();
    env.emplace_back("XDG_RUNTIME_DIR", xdg);
    env.emplace_back("NO_COLOR", "1");
    return run_program("unshare",
                       {"--net", "--", "setpriv", "--reuid=" + std::to_string(user_->uid()),
                        "--regid=" + std::to_string(user_->credentials().gid), "--clear-groups", VELMORA_BIN,
                        "up", "--profile-file", profile},
                       std::nullopt, env);
  }

  std::optional<SystemStandIn> standin_;
  std::optional<StandInUser> user_;
  std::optional<StandInDaemon> daemon_;
};

TEST_P(DaemonVersion, UpdatesAtMostTwiceAndOpensOnlyACurrentSession) {
  const VersionCase& c = GetParam();
  daemon_.emplace(kSocket, c.versions, [this] { return restarts(); }, c.session_version);
  // Installed and current on disk, as the user's daemon would be.
  auto installed = run_program(VELMORA_BIN, {"netd", "install", "--user", user_->name()});
  ASSERT_TRUE(installed.status.success()) << installed.err;
  standin_->take_calls();
  if (c.update_fails) standin_->fail_call("daemon-reload", "Failed to reload daemon: Access denied");

  auto out = up_as_user();
  EXPECT_NE(out.status.code, 0);
  for (const std::string& text : c.texts) EXPECT_THAT(out.err, HasSubstr(text));
  if (c.session_version != 6) {
    EXPECT_THAT(out.err, Not(HasSubstr(kRefused)));
  }
  if (std::none_of(c.texts.begin(), c.texts.end(),
                   [](const std::string& t) { return t.find("still reports") != std::string::npos; })) {
    EXPECT_THAT(out.err, Not(HasSubstr("still reports protocol")));
  }
  EXPECT_EQ(daemon_->requests(), c.requests) << out.err;
  // Each update restarts the socket once, so the generation of the last request counts them.
  const std::string& last = c.requests.back();
  const size_t updates = std::stoul(last.substr(last.find('@') + 1));
  EXPECT_EQ(restarts(), updates) << "one restart of the daemon per update";
}

INSTANTIATE_TEST_SUITE_P(Answers, DaemonVersion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
