// An ordinary user's `velmora up` through the socket-activated daemon, against a real sshd in
// namespaces of the test's own: traffic and names cross the tunnel, and every way the run or the
// daemon can end leaves the host as it was.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fdpass.hpp"
#include "common/file.hpp"
#include "common/jsonline.hpp"
#include "common_support/restored_host.hpp"
#include "netd/support/netd_bed.hpp"
#include "netd/support/raw_client.hpp"
#include "ssh/support/testbed.hpp"
#include "state/state.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::HostSnapshot;
using velmora::testing::NetdBed;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The daemon undoes a session on its own thread: the host is as before within a few seconds.
class NetdBedTest : public velmora::testing::RestoredHostTest<NetdBed> {
 protected:
  void expect_restored() {
    expect_host_as_before(15s, [this] { return "daemon:\n" + bed->daemon_log(); });
  }
  // The release of a session ends with the daemon saying so; the device goes before its ingress
  // rules, so a host that looks restored may still be a step short of it, and the client may be
  // gone before the daemon's line is written.
  void expect_session_closed() {
    bool closed = velmora::testing::eventually([&] {
      return bed->daemon_log().find("velmora-netd session closed; routes and DNS restored") !=
             std::string::npos;
    }, 15s);
    EXPECT_TRUE(closed) << bed->daemon_log();
    EXPECT_FALSE(bed->exec({"nft", "list", "table", "inet", "velmora_netd"}, false).status.success())
        << "the ingress rules go with the session";
  }
};

class NetdTunnel : public NetdBedTest {
 protected:
  void SetUp() override { start(); }

  void up_or_fail() {
    ASSERT_TRUE(bed->up()) << bed->up_log() << "\n--- daemon:\n" << bed->daemon_log();
  }
};

TEST_F(NetdTunnel, UnprivilegedUpCarriesTrafficAndNamesAndStopsCleanly) {
  up_or_fail();
  EXPECT_THAT(bed->up_log(), HasSubstr("privilege mode: velmora-netd helper"));
  EXPECT_THAT(bed->up_log(), HasSubstr("TUN velmora0 is up via velmora-netd"));
  EXPECT_THAT(bed->daemon_log(), HasSubstr("velmora-netd is socket-activated"));
  EXPECT_THAT(bed->daemon_log(), HasSubstr(fmt::format("velmora-netd session for uid {}: TUN velmora0, mode global", bed->user_uid())));

  EXPECT_EQ(bed->tunnel().download_sha256(), bed->tunnel().payload_sha256());
  EXPECT_EQ(bed->tunnel().udp_echo("through the daemon's TUN"), "through the daemon's TUN");
  auto dns = bed->exec({"getent", "ahostsv4", velmora::testing::kDnsName}, true);
  EXPECT_THAT(dns.out, HasSubstr(velmora::testing::kDnsAnswer)) << dns.err;
  auto status = bed->exec({VELMORA_BIN, "status", "--profile-file", bed->profile_path()}, true);
  EXPECT_THAT(status.out, HasSubstr("helper")) << status.err;

  bed->signal_up(SIGTERM);
  auto st = bed->wait_up();
  ASSERT_TRUE(st) << bed->up_log();
  EXPECT_EQ(st->code, 0) << bed->up_log();
  expect_session_closed();
  expect_restored();
  EXPECT_TRUE(bed->daemon_pid()) << "the daemon outlives its sessions";
}

// While a session runs: the credential gate, the one-session rule, version queries, bad lines
// and a refused request, all answered by the real daemon.
TEST_F(NetdTunnel, DaemonAnswersOthersWhileASessionRuns) {
  up_or_fail();
  const std::string sock = bed->socket_path();
  const std::string ok = "{\"ok\":true,\"error\":null,\"version\":6,\"tun\":null}\n";
  auto root = velmora::testing::raw_exchange(sock, 0, "{\"op\":\"version\"}");
  EXPECT_EQ(root.reply, ok);
  auto user = velmora::testing::raw_exchange(sock, bed->user_uid(), "{\"op\":\"version\"}");
  EXPECT_EQ(user.reply, ok);
  auto other = velmora::testing::raw_exchange(sock, 65534, "{\"op\":\"version\"}");
  EXPECT_EQ(other.reply,
            "{\"ok\":false,\"error\":\"uid 65534 is not allowed to use velmora-netd\",\"version\":6,"
            "\"tun\":null}\n");
  auto busy = velmora::testing::raw_exchange(sock, bed->user_uid(), "{\"op\":\"up\"}");
  EXPECT_EQ(busy.reply,
            "{\"ok\":false,\"error\":\"another velmora tunnel is already running\",\"version\":6,"
            "\"tun\":null}\n");
  // An app list update opens no session: it never reaches the one that runs.
  auto update = velmora::testing::raw_exchange(
      sock, bed->user_uid(), "{\"op\":\"update-apps\",\"list\":\"exclude\",\"values\":[]}");
  EXPECT_EQ(update.reply,
            "{\"ok\":false,\"error\":\"unknown operation update-apps\",\"version\":6,"
            "\"tun\":null}\n");
  auto garbage = velmora::testing::raw_exchange(sock, bed->user_uid(), "GET / HTTP/1.0");
  EXPECT_TRUE(garbage.connected);
  EXPECT_EQ(garbage.reply, "") << "a bad first line is closed without a reply";
  auto huge = velmora::testing::raw_exchange(sock, bed->user_uid(), std::string(70000, 'x'));
  EXPECT_EQ(huge.reply, "");

  // The session is untouched by all of it.
  EXPECT_EQ(bed->tunnel().download_sha256(), bed->tunnel().payload_sha256());
  bed->signal_up(SIGTERM);
  ASSERT_TRUE(bed->wait_up());
  expect_restored();
}

TEST_F(NetdTunnel, RefusedRequestsChangeNothing) {
  // A request that the daemon refuses, from the allowed user, with no session open.
  auto request = [&](const nlohmann::json& patch) {
    nlohmann::json r = {{"op", "up"},          {"tun_name", "velmora0"}, {"tun_addr", "10.7.0.1/24"},
                        {"tun_addr6", "fd00:7::1/64"}, {"mtu", 1500},    {"mode", "global"}};
    r.merge_patch(patch);
    return r.dump();
  };
  struct Case {
    nlohmann::json patch;
    std::string error;
  } cases[] = {
      {{{"tun_name", "lo"}}, "tun_name lo: a network device of that name already exists"},
      {{{"tun_addr", "8.8.8.1/24"}}, "TUN address 8.8.8.1/24: expected a private or shared network"},
      {{{"tun_addr", "10.231.0.9/24"}}, "TUN address 10.231.0.9/24 overlaps the host address 10.231.0.2/24"},
      {{{"mtu", 100}}, "mtu 100: expected 576 to 9000"},
      {{{"ssh_bypass_v4", {"224.0.0.1"}}}, "ssh_bypass_v4: 224.0.0.1 is not a unicast address"},
      {{{"mode", "local"}, {"local_cgroups", {"system.slice/x"}}},
       "not allowed to include cgroup outside the caller's user slice: system.slice/x"},
      {{{"dns_mode", "override"}, {"dns_servers", {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.1.4"}}},
       "dns_servers: at most 3 servers, got 4"},
      {{{"exclude_routes", {"0.0.0.0/0"}}}, "exclude_routes cannot contain the default route 0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    auto r = velmora::testing::raw_exchange(bed->socket_path(), bed->user_uid(), request(c.patch));
    EXPECT_THAT(r.reply, HasSubstr("\"ok\":false")) << r.reply;
    EXPECT_THAT(r.reply, HasSubstr(c.error)) << r.reply;
  }
  expect_restored();
}

TEST_F(NetdTunnel, KilledDaemonEndsTheTunnelAndTheNextDaemonCleansUp) {
  up_or_fail();
  auto daemon = bed->daemon_pid();
  ASSERT_TRUE(daemon);
  bed->stop_daemon(SIGKILL);
  auto st = bed->wait_up();
  ASSERT_TRUE(st) << bed->up_log();
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->up_log(), HasSubstr("tunnel lost: velmora-netd exited"));
  // The client's goodbye started a new daemon (as systemd would), which undid the records.
  expect_restored();
  EXPECT_THAT(bed->daemon_log(), HasSubstr("route changes of an earlier velmora-netd"));
}

TEST_F(NetdTunnel, StoppedDaemonReleasesItsSessionLikeDown) {
  up_or_fail();
  bed->stop_daemon(SIGTERM);
  EXPECT_THAT(bed->daemon_log(), HasSubstr("velmora-netd stopping (SIGTERM)"));
  EXPECT_THAT(bed->daemon_log(), HasSubstr("velmora-netd session closed; routes and DNS restored"));
  auto st = bed->wait_up();
  ASSERT_TRUE(st) << bed->up_log();
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(bed->up_log(), HasSubstr("tunnel lost: velmora-netd exited"));
  expect_restored();
}

TEST_F(NetdTunnel, VanishedClientsSessionIsReleased) {
  up_or_fail();
  ::kill(-bed->up_pid(), SIGKILL);
  ASSERT_TRUE(bed->wait_up());
  expect_session_closed();
  // The user's own runtime files of the killed run stay (the next `up` clears them); the host's
  // routes, addresses, links and resolver are back, and the ingress rules are gone.
  auto host_only = [](HostSnapshot s) {
    s.state_files.clear();
    return s;
  };
  EXPECT_EQ(host_only(bed->snapshot()), host_only(before));
}

// The client's link goes down for a few seconds under a session: the kernel deletes the
// daemon's bypass route to the server with it, the run drops ssh's segments that meet its TUN
// device meanwhile, and the daemon puts the route back once the link returns. The run lives on
// and the host ends as it was.
TEST_F(NetdTunnel, TheSessionOutlivesTheOuterLinkGoingDown) {
  const std::string link = bed->ssh().client_link();
  auto client = [&](std::vector<std::string> argv) { return bed->tunnel().client(std::move(argv)); };
  ASSERT_TRUE(client({"sysctl", "-qw", "net.ipv6.conf." + link + ".keep_addr_on_down=1"})
                  .status.success());
  before = bed->snapshot();
  up_or_fail();
  const std::string bypass = std::string(velmora::testing::SshTestBed::server_ip) + "/32";
  auto bypass_in_place = [&] {
    return client({"ip", "route", "show", "exact", bypass}).out.find(link) != std::string::npos;
  };
  ASSERT_TRUE(bypass_in_place());

  ASSERT_TRUE(client({"ip", "link", "set", link, "down"}).status.success());
  // Traffic meanwhile gives ssh segments to send, which meet the TUN device. No answer comes
  // within the echo's 3 s.
  EXPECT_EQ(bed->tunnel().udp_echo("while the link is down"), "");
  ASSERT_TRUE(client({"ip", "link", "set", link, "up"}).status.success());
  EXPECT_TRUE(velmora::testing::eventually(bypass_in_place, 5s)) << bed->daemon_log();
  EXPECT_EQ(bed->tunnel().download_sha256(), bed->tunnel().payload_sha256());
  EXPECT_FALSE(bed->wait_up(0s)) << bed->up_log();
  EXPECT_THAT(bed->daemon_log(), HasSubstr(fmt::format("bypass route for {} is back",
                                                      velmora::testing::SshTestBed::server_ip)));

  bed->signal_up(SIGTERM);
  auto st = bed->wait_up();
  ASSERT_TRUE(st) << bed->up_log();
  EXPECT_EQ(st->code, 0) << bed->up_log();
  expect_restored();
}

}  // namespace

namespace {

// Mode local, with cgroup v2 and the user's slice.
class NetdLocalTunnel : public NetdBedTest {
 protected:
  void SetUp() override { start({.mode = "local", .cgroup2 = true}); }
};

// Mode local through the daemon: the daemon installs the application filter for the session, so
// only the user's velmora.slice reaches the target through the tunnel; the filter goes with the
// session.
TEST_F(NetdLocalTunnel, OnlyTheUsersSliceTakesTheTunnelAndTheFilterGoesWithTheSession) {
  ASSERT_TRUE(bed->up()) << bed->up_log() << "\n--- daemon:\n" << bed->daemon_log();
  EXPECT_THAT(bed->daemon_log(), HasSubstr("mode local"));
  auto fetch = [&](const std::string& cgroup) {
    std::string join = cgroup.empty() ? "" : "echo $$ > /sys/fs/cgroup/" + cgroup + "/cgroup.procs && ";
    return bed->exec({"sh", "-c", join + "exec curl -s -m 5 -o /dev/null -w %{size_download} http://" +
                                    std::string(velmora::testing::kTargetIp) + ":8080/"},
                    false);
  };
  EXPECT_EQ(fetch(bed->velmora_slice()).out, std::to_string(4u << 20));
  EXPECT_NE(fetch("").out, std::to_string(4u << 20)) << "outside the slice, the host's own routes";
  EXPECT_TRUE(bed->exec({"nft", "list", "table", "inet", "velmora"}, false).status.success());

  // apply-apps reaches the daemon's filter through the run's control socket and the session.
  const std::string extra = fmt::format("user.slice/user-{}.slice/extra.scope", bed->user_uid());
  ASSERT_TRUE(bed->exec({"mkdir", "-p", "/sys/fs/cgroup/" + extra}, false).status.success());
  auto applied = bed->exec({VELMORA_BIN, "apply-apps", "--include", bed->velmora_slice() + "," + extra}, true);
  EXPECT_TRUE(applied.status.success()) << applied.out << applied.err << bed->daemon_log();
  EXPECT_THAT(bed->exec({"nft", "list", "table", "inet", "velmora"}, false).out, HasSubstr("extra.scope"));
  EXPECT_EQ(fetch(extra).out, std::to_string(4u << 20));
  // The state file's filter record follows, and so does the apps report.
  const std::string state_text = velmora::try_read_file(bed->state_root() + "/state.json").value_or("");
  EXPECT_EQ(velmora::parse_state(state_text).filter,
            (velmora::FilterState{"allow", {bed->velmora_slice(), extra}}))
      << state_text;
  EXPECT_THAT(bed->exec({VELMORA_BIN, "apps", "--profile-file", bed->profile_path()}, true).out,
              HasSubstr("filter: allow (2 cgroup(s), 2 active, 0 waiting)"));
  auto refused = bed->exec({VELMORA_BIN, "apply-apps", "--include", "system.slice/cron.service"}, true);
  EXPECT_FALSE(refused.status.success());
  EXPECT_THAT(refused.err + refused.out, HasSubstr("system.slice/cron.service"));
  bed->exec({"rmdir", "/sys/fs/cgroup/" + extra}, false);

  bed->signal_up(SIGTERM);
  auto st = bed->wait_up();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << bed->up_log();
  expect_restored();
  EXPECT_FALSE(bed->exec({"nft", "list", "table", "inet", "velmora"}, false).status.success())
      << "the filter's table is gone with the session";
}

}  // namespace

namespace {

// The user's own client of the socket opens a local-mode session and sends it app list updates:
// the real daemon's filter follows the one it allows, refuses the others by name with the
// filter unchanged, and the session goes on after each refusal until "down" ends it and takes
// the filter along.
TEST_F(NetdLocalTunnel, AppListUpdatesSentStraightToTheSocket) {
  const std::string extra = fmt::format("user.slice/user-{}.slice/extra.scope", bed->user_uid());
  ASSERT_TRUE(bed->exec({"mkdir", "-p", "/sys/fs/cgroup/" + extra}, false).status.success());
  auto table = [&] { return bed->exec({"nft", "list", "table", "inet", "velmora"}, false); };
  auto update = [](const std::string& list, const std::vector<std::string>& values) {
    return nlohmann::json{{"op", "update-apps"}, {"list", list}, {"values", values}}.dump();
  };
  auto error = [](const std::string& text) {
    return "{\"ok\":false,\"error\":" + nlohmann::json(text).dump() + ",\"version\":6,\"tun\":null}";
  };
  const std::string ok = "{\"ok\":true,\"error\":null,\"version\":6,\"tun\":null}";

  UniqueFd fd = velmora::testing::raw_connect(bed->socket_path(), bed->user_uid());
  ASSERT_TRUE(fd);
  send_json_text(fd.get(), nlohmann::json{{"op", "up"},
                                          {"tun_name", "velmora0"},
                                          {"tun_addr", "10.7.0.1/24"},
                                          {"tun_addr6", "fd00:7::1/64"},
                                          {"mtu", 1500},
                                          {"mode", "local"},
                                          {"local_cgroups", {bed->velmora_slice()}}}
                               .dump());
  ASSERT_EQ(read_json_line(fd.get()), "{\"ok\":true,\"error\":null,\"version\":6,\"tun\":\"velmora0\"}")
      << bed->daemon_log();
  auto tun = recv_fds(fd.get(), 1);
  ASSERT_EQ(tun.size(), 1u);
  ASSERT_THAT(table().out, HasSubstr(bed->velmora_slice()));
  EXPECT_THAT(table().out, Not(HasSubstr("extra.scope")));

  send_json_text(fd.get(), update("include", {bed->velmora_slice(), extra}));
  EXPECT_EQ(read_json_line(fd.get()), ok) << bed->daemon_log();
  const std::string applied = table().out;
  EXPECT_THAT(applied, HasSubstr("extra.scope"));

  const std::string theirs = "user.slice/user-65534.slice";
  const std::vector<std::string> over_limit(65, extra);
  struct Refused {
    std::string line, reply;
  } refused[] = {
      {update("include", {bed->velmora_slice(), theirs}),
       error("not allowed to use cgroup outside the caller's user slice: " + theirs)},
      {update("exclude", {extra}),
       error("exclude_apps cannot be applied to a running mode=local tunnel; reconnect to change it")},
      {update("include", over_limit), error("values: at most 64 entries, got 65")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line.substr(0, 120));
    send_json_text(fd.get(), c.line);
    EXPECT_EQ(read_json_line(fd.get()), c.reply);
    EXPECT_EQ(table().out, applied) << "a refused update leaves the filter as it was";
  }

  send_json_text(fd.get(), "{\"op\":\"down\"}");
  EXPECT_EQ(read_json_line(fd.get()), ok);
  fd.reset();
  tun.clear();
  expect_restored();
  EXPECT_FALSE(table().status.success()) << "the filter's table is gone with the session";
  bed->exec({"rmdir", "/sys/fs/cgroup/" + extra}, false);
}

}  // namespace
