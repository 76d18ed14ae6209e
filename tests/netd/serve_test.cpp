// The daemon's service loop with a stand-in for the host changes: who is served, what each
// line gets, the one-session rule, and that a session is released on every way it can end.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fdpass.hpp"
#include "common/jsonline.hpp"
#include "appfilter/support/caller_rule_cases.hpp"
#include "common_support/eventually.hpp"
#include "common_support/temp_dir.hpp"
#include "netd/paths.hpp"
#include "netd/protocol.hpp"
#include "netd/request_check.hpp"
#include "netd/serve.hpp"
#include "netd/support/raw_client.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The plain success reply as it stands on the wire, line break included. read_json_line returns a
// line without its break, so tests that use it add "\n" before comparing.
const std::string kOk = "{\"ok\":true,\"error\":null,\"version\":6,\"tun\":null}\n";
// SetUp writes kAllowed to the uid file; kOther appears in no file and so stands for a user to be
// refused.
constexpr uid_t kAllowed = 4242, kOther = 4343;

// What the fake host changes have done so far. The counts are atomic because the server thread
// raises them while a test polls them.
struct Counters {
  std::atomic<int> started{0}, released{0}, recovered{0};
  std::vector<std::vector<std::string>> updates;
};

// Stands in for a running tunnel. Creating and destroying it touches nothing on the host; the
// destructor only counts, which is how the tests see that the daemon let go of its session.
class FakeSession : public NetdSessionHandle {
 public:
  // The descriptor has to be a real open one, since the daemon passes it to the client over the
  // socket; /dev/null needs no privilege.
  FakeSession(Counters& c, AppsMode mode) : c_(c), mode_(mode) { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  ~FakeSession() override {
    ::close(fd_);
    ++c_.released;
  }
  int tun_fd() const override { return fd_; }
  AppsMode apps_mode() const override { return mode_; }
  // A first value of "fail" throws before anything is recorded, so updates holds only the lists
  // that were applied. The nested Error gives the two-part text "update failed: nft said no".
  void update_apps(const std::vector<std::string>& v) override {
    if (!v.empty() && v[0] == "fail") throw Error("update failed", Error("nft said no"));
    c_.updates.push_back(v);
  }

 private:
  Counters& c_;
  AppsMode mode_;
  int fd_;
};

class NetdServe : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir, fs::perms(0755));
    NetdPaths p;
    p.runtime_dir = dir + "/run";
    p.records_dir = dir + "/run/netd";
    p.socket = dir + "/run/netd.sock";
    p.uid_file = dir + "/netd.uid";
    p.cgroup_root = dir + "/cgroup";
    fs::create_directory(p.cgroup_root);
    velmora::testing::make_top_level_cgroups(p.cgroup_root);
    std::ofstream(p.uid_file) << "  " << kAllowed << " \n";
    set_netd_paths(p);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    NetdServeOptions options;
    options.start = [this](const UpRequest& r, uint32_t uid) -> std::unique_ptr<NetdSessionHandle> {
      ++counters.started;
      if (check_requests) check_requests(r, uid);
      if (r.tun_name == "broken") throw Error("create TUN broken", Error("no such device"));
      return std::make_unique<FakeSession>(counters, r.mode == "local" ? AppsMode::allow : AppsMode::off);
    };
    options.recover = [this] { ++counters.recovered; };
    options.stop_fd = stop[0];
    options.handle_signals = false;
    server = std::thread([this, options] {
      try {
        serve_netd(options);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    ASSERT_TRUE(wait_for([&] { return fs::exists(netd_paths().socket); }));
  }
  void TearDown() override {
    (void)!::write(stop[1], "x", 1);
    if (server.joinable()) server.join();
    ::close(stop[0]);
    ::close(stop[1]);
    set_netd_paths(NetdPaths{});
  }

  static bool wait_for(const std::function<bool()>& done) {
    return velmora::testing::eventually(done, 2s, 10ms);
  }

  // A session client in this process (root).
  int connect_root() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(sa.sun_path, netd_paths().socket.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A reply that never comes then fails the test after five seconds instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Opens a session and returns its socket, which the caller closes. The reply line comes first
  // and the TUN descriptor after it, so they are read in that order.
  int open_session(const std::string& mode = "global") {
    int fd = connect_root();
    send_json_text(fd, "{\"op\":\"up\",\"tun_name\":\"velmora0\",\"mode\":\"" + mode + "\"}");
    EXPECT_EQ(read_json_line(fd), "{\"ok\":true,\"error\":null,\"version\":6,\"tun\":\"velmora0\"}");
    auto fds = recv_fds(fd, 1);
    EXPECT_EQ(fds.size(), 1u);
    return fd;
  }
  std::string raw(uid_t uid, const std::string& line) {
    return velmora::testing::raw_exchange(netd_paths().socket, uid, line).reply;
  }

  TempDir temp_;
  std::string dir = temp_.path();
  int stop[2] = {-1, -1};
  Counters counters;
  // Set before a request arrives: runs in the place of the daemon's own checks of a session.
  std::function<void(const UpRequest&, uint32_t)> check_requests;
  std::thread server;
  std::string failure;
};

TEST_F(NetdServe, TheSocketIsOpenToAllButOnlyRootAndTheAllowedUidAreServed) {
  struct stat st;
  ASSERT_EQ(::stat(netd_paths().socket.c_str(), &st), 0);
  // The file mode is open to everyone, so access rests on the uid check after connecting. This
  // part also runs without root, hence the skip below it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  EXPECT_EQ(raw(0, "{\"op\":\"version\"}"), kOk);
  EXPECT_EQ(raw(kAllowed, "{\"op\":\"version\"}"), kOk);
  // The refusal comes before anything is read: even a line that is no request gets it.
  const std::string refused =
      "{\"ok\":false,\"error\":\"uid 4343 is not allowed to use velmora-netd\",\"version\":6,\"tun\":null}\n";
  EXPECT_EQ(raw(kOther, "{\"op\":\"version\"}"), refused);
  EXPECT_EQ(raw(kOther, "{\"op\":\"up\",\"tun_name\":\"velmora0\"}"), refused);
  // The refused "up" never reached the start hook.
  EXPECT_EQ(counters.started, 0);
}

TEST_F(NetdServe, FirstLinesThatAreNoRequestCloseWithoutAReply) {
  EXPECT_EQ(raw(0, "not json"), "");
  EXPECT_EQ(raw(0, "{\"tun_name\":\"velmora0\"}"), "");
  // An overlong line without a break is dropped like any other unreadable one.
  EXPECT_EQ(raw(0, std::string(70000, '{')), "");
  EXPECT_EQ(raw(0, "{\"op\":\"frob\"}"),
            "{\"ok\":false,\"error\":\"unknown operation frob\",\"version\":6,\"tun\":null}\n");
  EXPECT_EQ(raw(0, "{\"op\":\"down\"}"), kOk);
  EXPECT_EQ(counters.recovered, 2) << "at start-up and for the \"down\" outside a session";
  EXPECT_EQ(raw(0, "{\"op\":\"up\",\"tun_name\":\"broken\"}"),
            "{\"ok\":false,\"error\":\"create TUN broken: no such device\",\"version\":6,\"tun\":null}\n");
  // A failed set-up leaves the daemon free for the next one.
  int s = open_session();
  ::close(s);
}

TEST_F(NetdServe, OneSessionAtATimeWithCommandsAndVersionQueriesBeside) {
  int s = open_session();
  EXPECT_EQ(raw(0, "{\"op\":\"up\",\"tun_name\":\"velmora1\"}"),
            "{\"ok\":false,\"error\":\"another velmora tunnel is already running\",\"version\":6,\"tun\":null}\n");
  EXPECT_EQ(raw(0, "{\"op\":\"version\"}"), kOk);
  EXPECT_EQ(raw(0, "{\"op\":\"down\"}"), kOk) << "a \"down\" beside a session is answered";
  EXPECT_EQ(counters.recovered, 1) << "no clean-up while a session runs";
  send_json_text(s, "this is no command");  // ignored without a reply
  send_json_text(s, "{\"op\":\"frob\"}");
  EXPECT_EQ(read_json_line(s), "{\"ok\":false,\"error\":\"unknown operation frob\",\"version\":6,\"tun\":null}");
  send_json_text(s, "{\"list\":\"exclude\",\"op\":\"update-apps\",\"values\":[]}");
  EXPECT_EQ(read_json_line(s),
            "{\"ok\":false,\"error\":\"the running tunnel has no app filter; reconnect to install "
            "exclude_apps\",\"version\":6,\"tun\":null}");
  EXPECT_EQ(counters.released, 0);
  send_json_text(s, "{\"op\":\"down\"}");
  EXPECT_EQ(read_json_line(s) + "\n", kOk);
  char byte;
  EXPECT_EQ(::recv(s, &byte, 1, 0), 0) << "the daemon closes after down";
  ::close(s);
  EXPECT_TRUE(wait_for([&] { return counters.released == 1; }));
  ::close(open_session());  // free again
}

TEST_F(NetdServe, AppListUpdatesOfALocalSession) {
  int s = open_session("local");
  // The three lines share one session: an applied list, one refused because of the mode, and one
  // that fails inside the session. A failed command must leave the session usable for the next.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {R"({"list":"include","op":"update-apps","values":["user.slice/user-1000.slice/a"]})", R"({"ok":true,"error":null,"version":6,"tun":null})"},
      {R"({"list":"exclude","op":"update-apps","values":[]})",
       R"({"ok":false,"error":"exclude_apps cannot be applied to a running mode=local tunnel; reconnect to change it","version":6,"tun":null})"},
      {R"({"list":"include","op":"update-apps","values":["fail"]})", R"({"ok":false,"error":"update failed: nft said no","version":6,"tun":null})"},
  };
  for (const auto& c : cases) {
    send_json_text(s, c.line);
    EXPECT_EQ(read_json_line(s), c.reply) << c.line;
  }
  // Only the first list got through: the second never reached the session and the third threw
  // before it was recorded.
  ASSERT_EQ(counters.updates.size(), 1u);
  ::close(s);
  EXPECT_TRUE(wait_for([&] { return counters.released == 1; })) << "a client that goes away ends its session";
}

// The daemon's two surfaces of the caller rule, as a peer of the allowed (ordinary) uid and as
// root: the application list of `up` (through the request check) and of `update-apps`.
TEST_F(NetdServe, CallerRuleForUpAndUpdateApps) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as the allowed user";
  static_assert(kAllowed == velmora::testing::kCallerUid);
  NetdHostView host;
  host.device_exists = [](const std::string&) { return false; };
  host.host_addresses = [] { return std::vector<IpNet>{}; };
  host.cgroup_root = netd_paths().cgroup_root;
  check_requests = [host](const UpRequest& r, uint32_t uid) { (void)check_up_request(r, uid, host); };
  auto up_line = [](const std::string& entry) {
    UpRequest r{"velmora0", "10.7.0.1/24", "fd00:9::1/64", 1500, "local", {}, {}, {}, {entry},
                "off", "off", {}, {"203.0.113.5"}, {}};
    return first_message_text(NetdFirstMessage{"up", r});
  };
  for (const auto& c : velmora::testing::kCallerRuleCases) {
    for (uid_t uid : {kAllowed, uid_t{0}}) {
      SCOPED_TRACE(std::string(c.entry) + " as uid " + std::to_string(uid));
      const bool may = uid == 0 || c.user_may;
      const std::string up = raw(uid, up_line(c.entry) + "\n{\"op\":\"down\"}");
      EXPECT_EQ(up.find("not allowed to include cgroup outside the caller's user slice: " +
                        std::string(c.entry)) == std::string::npos,
                may)
          << up;
      EXPECT_EQ(up.find("\"tun\":\"velmora0\"") != std::string::npos, may) << up;

      counters.updates.clear();
      nlohmann::json update = {{"op", "update-apps"}, {"list", "include"}, {"values", nlohmann::json::array({c.entry})}};
      const std::string updated = raw(uid, up_line("user.slice/user-4242.slice") + "\n" +
                                               update.dump() + "\n{\"op\":\"down\"}");
      EXPECT_EQ(updated.find("not allowed to use cgroup outside the caller's user slice: " +
                             std::string(c.entry)) == std::string::npos,
                may)
          << updated;
      EXPECT_EQ(counters.updates, may ? std::vector<std::vector<std::string>>{{c.entry}}
                                      : std::vector<std::vector<std::string>>{});
    }
  }
}

TEST_F(NetdServe, AStopReleasesTheOpenSessionAndEndsTheLoop) {
  int s = open_session();
  (void)!::write(stop[1], "x", 1);
  // Once the loop has returned, the session must already be released, so the count needs no
  // polling.
  server.join();
  EXPECT_EQ(counters.released, 1);
  char byte;
  EXPECT_EQ(::recv(s, &byte, 1, 0), 0) << "the client sees the end of its session";
  ::close(s);
  EXPECT_EQ(failure, "");
}

TEST(NetdServeParts, AllowedUidFileAndSocketActivation) {
  const TempDir temp;
  std::string f = temp.path() + "/netd.uid";
  struct Case {
    const char* text;
    std::optional<uint32_t> uid;
  } cases[] = {{" 1000 \n", 1000}, {"+7", 7}, {"abc", std::nullopt}, {"", std::nullopt}, {"4294967296", std::nullopt}};
  for (const auto& c : cases) {
    std::ofstream(f, std::ios::trunc) << c.text;
    ::chmod(f.c_str(), 0644);
    EXPECT_EQ(read_allowed_uid(f), c.uid) << c.text;
  }
  EXPECT_EQ(read_allowed_uid(f + ".missing"), std::nullopt);
  std::ofstream(f, std::ios::trunc) << "1000\n";
  ::chmod(f.c_str(), 0666);
  EXPECT_EQ(read_allowed_uid(f), std::nullopt) << "a file others can write is not trusted";

  EXPECT_TRUE(socket_activated("1", "42", 42));
  EXPECT_TRUE(socket_activated("+1", "+42", 42));
  EXPECT_FALSE(socket_activated("2", "42", 42));
  EXPECT_FALSE(socket_activated("1", "43", 42));
  EXPECT_FALSE(socket_activated("1", nullptr, 42));
  EXPECT_FALSE(socket_activated(" 1", "42", 42));
}

}  // namespace
