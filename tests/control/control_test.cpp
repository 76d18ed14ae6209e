// The control socket: its records, what one request does, and the server and client over a
// real socket in a temporary folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>

#include <filesystem>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "appfilter/filter.hpp"
#include "appfilter/support/caller_rule_cases.hpp"
#include "common/error.hpp"
#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"
#include "control/client.hpp"
#include "control/records.hpp"
#include "control/server.hpp"
#include "netd/support/raw_client.hpp"
#include "state/state.hpp"

using namespace velmora;

namespace {

TEST(ControlRecords, ReplyWriterAndReader) {
  EXPECT_EQ(serialize_control_reply({true, std::nullopt, 3}), R"({"ok":true,"applied":3})");
  EXPECT_EQ(serialize_control_reply({false, "no \"way\"", 0}), R"({"ok":false,"error":"no \"way\"","applied":0})");
  EXPECT_EQ(deserialize_control_reply(R"({"ok":false})"), (ControlReply{false, std::nullopt, 0}));
  EXPECT_EQ(deserialize_control_reply(R"({"applied":2,"ok":true,"x":1,"error":null})"), (ControlReply{true, std::nullopt, 2}));
  EXPECT_EQ(error_of([] { deserialize_control_reply(R"({"applied":2})"); }), "missing field `ok`");
  EXPECT_EQ(error_of([] { deserialize_control_reply("[1]"); }), "invalid type: sequence, expected struct Reply");
}

TEST(ControlRecords, RequestReader) {
  EXPECT_EQ(deserialize_control_request(R"({"list":"include","op":"apps","values":["vpn","app"],"z":0})"),
            (ControlRequest{"apps", "include", {"vpn", "app"}}));
  EXPECT_EQ(deserialize_control_request(R"({"op":"apps"})"), (ControlRequest{"apps", "", {}}));
  EXPECT_EQ(deserialize_control_request(R"(["apps","exclude",["x"]])"), (ControlRequest{"apps", "exclude", {"x"}}));
  EXPECT_EQ(deserialize_control_request(R"(["apps"])"), (ControlRequest{"apps", "", {}}));
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"list":"include"})", "missing field `op`"},
      {R"({"op":"apps","op":"apps"})", "duplicate field `op`"},
      {R"({"op":"apps","z":{"k":1,"k":2}})", "duplicate field `k`"},
      {"[]", "invalid length 0, expected struct Request with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct Request"},
      {R"({"op":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of([&] { deserialize_control_request(c.text); }), c.error) << c.text;
}

// One request against a context whose resolution and target are the test's own.
class ControlRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.mode = AppsMode::allow;
    // Peer 1000 in the tests is the tunnel's owner, and its own cgroups lie under
    // user.slice/user-1000.slice/.
    ctx.owner_uid = 1000;
    // The state file is looked up in this folder, so a test that writes state.json to t sees it
    // updated by a request.
    ctx.config.state_dir = t.path();
    // Stands in for the real lookup. Allow mode puts the velmora slice first, so the applied count
    // is one more than the number of values; a value with a slash is kept as a cgroup path, and a
    // bare name such as firefox becomes user.slice/user-1000.slice/firefox.scope.
    ctx.resolve = [](AppsMode mode, const std::vector<std::string>& values) {
      std::vector<std::string> out;
      if (mode == AppsMode::allow) out.push_back("user.slice/user-1000.slice/user@1000.service/velmora.slice");
      for (const auto& v : values) out.push_back(v.find('/') != std::string::npos ? v : "user.slice/user-1000.slice/" + v + ".scope");
      return out;
    };
    // Reads fail at call time, so a test can make a later request fail after earlier ones worked.
    // The throw comes before the record, so applied holds successful calls only.
    ctx.target.apply = [this](const std::string& list, const std::vector<std::string>& cgroups) {
      // The nested Error is the cause; the reply is expected to carry both texts joined by a
      // colon.
      if (fail) throw Error("cannot update the running app filter (previous rules restored)", Error("nft failed: no"));
      applied.emplace_back(list, cgroups);
    };
  }
  ControlReply ask(uint32_t peer, ControlRequest r) { return handle_control_request(ctx, peer, r); }

  TempDir t;
  ControlContext ctx;
  bool fail = false;
  // One entry for each successful apply: the list name from the request and the resolved cgroups.
  std::vector<std::pair<std::string, std::vector<std::string>>> applied;
};

TEST_F(ControlRequests, RefusalsChangeNothing) {
  // Cases about the mode use peer 0 so that the uid rule cannot be what refuses them. The last
  // case guards the prefix check: user.slice/user-1000.slicex/a begins with the same letters as
  // the owner's slice but is not under it, so the comparison has to include the slash.
  struct Case {
    AppsMode mode;
    uint32_t peer;
    ControlRequest request;
    std::string error;
  } cases[] = {
      {AppsMode::allow, 1000, {"stop", "include", {}}, "unknown operation \"stop\""},
      {AppsMode::allow, 1000, {"a\"b\\", "", {}}, "unknown operation \"a\\\"b\\\\\""},
      {AppsMode::off, 0, {"apps", "include", {}}, "the running tunnel has no per-application filter; reconnect to install one"},
      {AppsMode::allow, 0, {"apps", "exclude", {}},
       "exclude_apps cannot be applied to the running tunnel (it uses include_apps); reconnect to switch mode"},
      {AppsMode::deny, 0, {"apps", "exclude", {}},
       "removing the last excluded app requires a reconnect: mode=global without exclude_apps tunnels the whole system"},
      // Another user's cgroups, or the system's, are not for an ordinary user to move.
      {AppsMode::allow, 1000, {"apps", "include", {"user.slice/user-1001.slice/x.scope"}},
       "uid 1000 may only name cgroups under user.slice/user-1000.slice/, and user.slice/user-1001.slice/x.scope is not there"},
      {AppsMode::deny, 1000, {"apps", "exclude", {"system.slice/sshd.service"}},
       "uid 1000 may only name cgroups under user.slice/user-1000.slice/, and system.slice/sshd.service is not there"},
      {AppsMode::deny, 1000, {"apps", "exclude", {"user.slice/user-1000.slicex/a"}},
       "uid 1000 may only name cgroups under user.slice/user-1000.slice/, and user.slice/user-1000.slicex/a is not there"},
  };
  for (const auto& c : cases) {
    ctx.mode = c.mode;
    // A refusal is an ordinary reply with ok false and a count of 0; nothing is thrown at the
    // caller.
    EXPECT_EQ(ask(c.peer, c.request), (ControlReply{false, c.error, 0})) << c.error;
  }
  // Checked once after the loop, as no case may reach the target, not even one refused for its
  // cgroup names.
  EXPECT_TRUE(applied.empty());
}

TEST_F(ControlRequests, AppliesAndRecordsTheList) {
  State s = new_state("velmora0", std::nullopt, FilterState{"allow", {"old"}});
  // A value the request has nothing to do with; it must still be 42 after the filter is rewritten.
  s.pid = 42;
  write_state(s, StateLocation{t.path(), std::nullopt});
  // An empty include list is accepted in allow mode: the resolver still yields the velmora slice,
  // hence 1. In deny mode an empty list is refused, as tested above.
  EXPECT_EQ(ask(1000, {"apps", "include", {}}), (ControlReply{true, std::nullopt, 1}));
  // The count of 3 is the velmora slice, firefox.scope and the path that was given in full. The
  // new list replaces the earlier one and does not add to it.
  EXPECT_EQ(ask(1000, {"apps", "include", {"firefox", "user.slice/user-1000.slice/a.scope"}}),
            (ControlReply{true, std::nullopt, 3}));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].first, "include");
  auto stored = load_state_file(t.sub("state.json"));
  ASSERT_TRUE(stored);
  // The state records the resolved cgroups as they went to the target, not the names from the
  // request, and the old entry is gone.
  EXPECT_EQ(stored->filter, (FilterState{"allow", applied[1].second}));
  EXPECT_EQ(stored->pid, 42u);
  // Root may name anything.
  EXPECT_TRUE(ask(0, {"apps", "include", {"system.slice/x.service"}}).ok);

  // A failed apply is the reply's error, and the state file keeps the last good list.
  fail = true;
  // Taken after the root request, so this is the list with system.slice/x.service, the last one
  // that was applied.
  FilterState before = *load_state_file(t.sub("state.json"))->filter;
  EXPECT_EQ(ask(1000, {"apps", "include", {"x"}}),
            (ControlReply{false, "cannot update the running app filter (previous rules restored): nft failed: no", 0}));
  EXPECT_EQ(load_state_file(t.sub("state.json"))->filter, before);
}

// "sync" loads the list in force again and confirms one cgroup of the caller's within it; it
// names nothing new and changes no list.
TEST_F(ControlRequests, SyncReloadsTheListInForceAndConfirmsOneCgroup) {
  const std::string slice = "user.slice/user-1000.slice/user@1000.service/velmora.slice";
  ctx.list->cgroups = {slice, "system.slice/root-chose-this.service"};
  struct Case {
    AppsMode mode;
    uint32_t peer;
    std::vector<std::string> values;
    std::string error;  // empty: confirmed
  } cases[] = {
      {AppsMode::allow, 1000, {slice + "/velmora-sh-7.scope"}, ""},
      {AppsMode::allow, 1000, {slice}, ""},
      {AppsMode::allow, 0, {"system.slice/root-chose-this.service/x"}, ""},
      {AppsMode::allow, 1000, {"user.slice/user-1000.slice/app.slice/a.scope"},
       "user.slice/user-1000.slice/app.slice/a.scope is not in the tunnel's application list"},
      {AppsMode::allow, 1000, {slice + "x/a.scope"},
       slice + "x/a.scope is not in the tunnel's application list"},
      {AppsMode::allow, 1000, {"system.slice/root-chose-this.service/x"},
       "uid 1000 may only name cgroups under user.slice/user-1000.slice/, and "
       "system.slice/root-chose-this.service/x is not there"},
      {AppsMode::allow, 1000, {slice + "/../../../../system.slice/x"},
       "uid 1000 may only name cgroups under user.slice/user-1000.slice/, and " + slice +
           "/../../../../system.slice/x is not there"},
      {AppsMode::allow, 1000, {}, "sync names exactly one cgroup"},
      {AppsMode::allow, 1000, {slice, slice}, "sync names exactly one cgroup"},
      {AppsMode::deny, 1000, {slice},
       "only a tunnel with include_apps routes chosen applications; nothing to confirm"},
      {AppsMode::off, 1000, {slice},
       "only a tunnel with include_apps routes chosen applications; nothing to confirm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values.front());
    ctx.mode = c.mode;
    applied.clear();
    ControlReply reply = ask(c.peer, {"sync", "", c.values});
    if (c.error.empty()) {
      EXPECT_EQ(reply, (ControlReply{true, std::nullopt, 2}));
      EXPECT_EQ(applied, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                             {"include", ctx.list->cgroups}}));
    } else {
      EXPECT_EQ(reply, (ControlReply{false, c.error, 0}));
      EXPECT_TRUE(applied.empty());
    }
  }
  // After "apps", the new list is the one in force.
  ctx.mode = AppsMode::allow;
  ASSERT_TRUE(ask(1000, {"apps", "include", {"user.slice/user-1000.slice/app.slice/a.scope"}}).ok);
  EXPECT_TRUE(ask(1000, {"sync", "", {"user.slice/user-1000.slice/app.slice/a.scope/x"}}).ok);
  EXPECT_FALSE(ask(1000, {"sync", "", {"system.slice/root-chose-this.service/x"}}).ok);
  // A failed reload is no confirmation.
  fail = true;
  EXPECT_FALSE(ask(1000, {"sync", "", {slice + "/a.scope"}}).ok);
}

// The server over a real socket: owner's requests, refusals as replies, a stale socket taken
// over, a live one refused, the file gone when it stops.
TEST(ControlServerSocket, ServesRepliesAndRecoversAStaleSocket) {
  TempDir t;
  Config config;
  config.state_dir = t.path();
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  ControlTarget target{[&](const std::string&, const std::vector<std::string>& c) {
    std::lock_guard lk(mu);
    seen.push_back(c);
  }};
  const std::string sock = t.sub("control.sock");

  // A crashed tunnel's socket file: nobody listens there.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  auto server = start_control_server(config, target, AppsMode::allow);
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, ::geteuid() == 0 ? 0666u : 0600u);
  EXPECT_EQ(error_of([&] { start_control_server(config, target, AppsMode::allow); }),
            fmt::format("another velmora tunnel already listens on {}", sock));

  std::string out = request_app_list_update(sock, std::nullopt, "include", {"/some/path/"});
  EXPECT_EQ(out.rfind("applied 2 cgroup(s) to the running include_apps allow-list (", 0), 0u) << out;
  EXPECT_EQ(error_of([&] { request_app_list_update(std::nullopt, t.path(), "exclude", {}); }),
            "exclude_apps cannot be applied to the running tunnel (it uses include_apps); reconnect to switch mode");

  // No instance, no filter: no socket at all.
  Config named = config;
  named.instance = "4242";
  EXPECT_FALSE(start_control_server(named, target, AppsMode::allow));
  EXPECT_FALSE(start_control_server(config, target, AppsMode::off));

  server.reset();
  EXPECT_NE(::access(sock.c_str(), F_OK), 0) << "socket file left";
  std::string e = error_of([&] { request_app_list_update(sock, std::nullopt, "include", {}); });
  EXPECT_EQ(e, fmt::format("cannot reach a running velmora control socket ({}: No such file or directory); the "
                           "tunnel may be stopped, use mode=isolate, or run without an app list \u2014 reconnect to apply it",
                           sock));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), 1u);
}

// The control socket's surface of the caller rule: `apply-apps` of a root tunnel, as its
// (ordinary) owner and as root, over the real socket.
TEST(ControlServerSocket, CallerRuleForApplyApps) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a tunnel's socket to its owner";
  using velmora::testing::kCallerUid;
  TempDir t;
  std::filesystem::permissions(t.path(), std::filesystem::perms::all);
  const std::string root = t.sub("cgroup");
  std::filesystem::create_directory(root);
  velmora::testing::make_top_level_cgroups(root);
  const std::string before = cgroup_root();
  set_cgroup_root(root);
  const std::string sock = t.sub("control.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  Config config;
  config.state_dir = t.path();
  ControlServer server(sock, fd,
                       ControlTarget{[&](const std::string&, const std::vector<std::string>& c) {
                         std::lock_guard lk(mu);
                         seen.push_back(c);
                       }},
                       AppsMode::allow, config, kCallerUid);
  const std::string refusal = fmt::format("uid {} may only name cgroups under user.slice/user-{}.slice/",
                                          kCallerUid, kCallerUid);
  for (const auto& c : velmora::testing::kCallerRuleCases) {
    for (uid_t uid : {uid_t{kCallerUid}, uid_t{0}}) {
      SCOPED_TRACE(std::string(c.entry) + " as uid " + std::to_string(uid));
      const bool may = uid == 0 || c.user_may;
      {
        std::lock_guard lk(mu);
        seen.clear();
      }
      const std::string line = fmt::format(R"({{"list":"include","op":"apps","values":["{}"]}})", c.entry);
      const std::string reply = velmora::testing::raw_exchange(sock, uid, line).reply;
      EXPECT_EQ(reply.find("\"ok\":true") != std::string::npos, may) << reply;
      EXPECT_EQ(reply.find(refusal) != std::string::npos, !may) << reply;
      std::lock_guard lk(mu);
      EXPECT_EQ(seen.size(), may ? 1u : 0u);
      // Kept as written: the filter resolves a name itself.
      if (may && !seen.empty()) {
        EXPECT_NE(std::find(seen[0].begin(), seen[0].end(), c.entry), seen[0].end());
      }
    }
  }
  server.stop();
  set_cgroup_root(before);
}

// A peer that sends no Request gets no reply: the client reports where it failed.
TEST(ControlServerSocket, UnreadableRequestGetsNoReply) {
  TempDir t;
  Config config;
  config.state_dir = t.path();
  // The target does nothing, as the request must fail before it. The server variable keeps the
  // socket served until the end of the test.
  auto server = start_control_server(config, ControlTarget{[](const std::string&, const std::vector<std::string>&) {}},
                                     AppsMode::allow);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, t.sub("control.sock").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Valid JSON ended by a newline, but without op. The write below sends one byte less than the
  // array, leaving out the closing zero byte.
  const char line[] = "{\"list\":\"include\"}\n";
  ASSERT_EQ(::write(fd, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
  char buf[64];
  // A read of 0 means the server closed the connection without sending a byte; a reply would give
  // a positive count and an error -1.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "a reply to a request without op";
  ::close(fd);
}

}  // namespace

namespace {

// The ready mark of the run loop comes after the control socket is up: a list applied in
// between must survive it.
TEST(ControlState, ReadyMarkKeepsAnAppliedList) {
  TempDir t;
  StateLocation loc{t.path(), std::nullopt};
  State s = new_state("velmora0", std::nullopt, FilterState{"allow", {"a"}});
  s.pid = 42;
  s.started = 7;
  write_state(s, loc);
  // This copy is made before the list changes, so it still holds only "a". Writing it back whole
  // would lose "b".
  State ready = s;
  ready.ready = true;
  EXPECT_TRUE(update_state_file(loc, [](State& st) { st.filter = FilterState{"allow", {"a", "b"}}; }));
  // The stored record has the same pid, so the mark must keep the filter from the file and not the
  // one in ready.
  mark_state_ready(ready, loc);
  auto stored = load_state_file(t.sub("state.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ready);
  EXPECT_EQ(stored->filter, (FilterState{"allow", {"a", "b"}}));
  // Another run's record is replaced whole.
  State other = ready;
  // With another pid the stored record belongs to a different run, and its filter with "b" must
  // not leak into the new one.
  other.pid = 43;
  mark_state_ready(other, loc);
  EXPECT_EQ(load_state_file(t.sub("state.json"))->filter, (FilterState{"allow", {"a"}}));
  // With no state file to update, the result is false and no error is thrown.
  EXPECT_FALSE(update_state_file(StateLocation{t.sub("none"), std::nullopt}, [](State&) {}));
}

// apply-apps tells its list only to a tunnel of root or of its own user.
TEST(ControlClient, RefusesASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  TempDir t;
  std::filesystem::permissions(t.path(), std::filesystem::perms::all);
  const std::string sock = t.sub("control.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::string e = error_of([&] { request_app_list_update(sock, std::nullopt, "include", {"x"}); });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(e, fmt::format("cannot reach a running velmora control socket ({}: served by uid 65534, neither root "
                           "nor this user); the tunnel may be stopped, use mode=isolate, or run without an app "
                           "list \u2014 reconnect to apply it",
                           sock));
}

}  // namespace
