// What a local user can hold of the real daemon, tried as that user would: the TUN descriptor
// it was handed (made persistent and its own), packets written into it with forged sources, and
// connections that trickle or crowd the daemon's slots.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netd/support/netd_bed.hpp"
#include "netd/support/raw_client.hpp"
#include "netd/support/user_clients.hpp"
#include "netstack/support/segments.hpp"
#include "ssh/support/testbed.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::NetdBed;
using velmora::testing::SshTestBed;
using velmora::testing::UserTunSession;
using ::testing::HasSubstr;

namespace {

const std::string kVersionOk = "{\"ok\":true,\"error\":null,\"version\":6,\"tun\":null}\n";

// A session of device velmora{n} on 10.7.{n}.1/24 that routes 10.99.{n}.0/24.
std::string up_request(const NetdBed& bed, const std::string& mode, int n = 0) {
  nlohmann::json r = {{"op", "up"},
                      {"tun_name", fmt::format("velmora{}", n)},
                      {"tun_addr", fmt::format("10.7.{}.1/24", n)},
                      {"tun_addr6", "fd00:7::1/64"},
                      {"mtu", 1500},
                      {"mode", mode},
                      {"routes", {fmt::format("10.99.{}.0/24", n)}}};
  if (mode == "local") r["local_cgroups"] = {bed.velmora_slice()};
  return r.dump();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NetdBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { bed.stop(); }

  unsigned link_index(const std::string& name) {
    return velmora::testing::in_netns(bed.ssh().client_ns(), [&] { return ::if_nametoindex(name.c_str()); });
  }

  NetdBed bed;
};

// However the session ends, and whatever the client did to the descriptor it still holds, the
// device is gone: a persistent device would keep root's prefix route black-holed, give the user
// root's packets when it attaches again, and block the next "up" with the same name.
TEST_F(NetdBoundary, TheSessionsDeviceIsGoneHoweverItEnds) {
  bed.start();
  enum class End { down, client_eof, daemon_sigterm, daemon_sigkill_restart };
  struct Case {
    End end;
    bool persist;
    const char* name;
  } cases[] = {
      {End::down, false, "down"},
      {End::down, true, "down, persistent"},
      {End::client_eof, false, "client EOF"},
      {End::client_eof, true, "client EOF, persistent"},
      {End::daemon_sigterm, false, "daemon SIGTERM"},
      {End::daemon_sigterm, true, "daemon SIGTERM, persistent"},
      {End::daemon_sigkill_restart, false, "daemon SIGKILL + restart"},
      {End::daemon_sigkill_restart, true, "daemon SIGKILL + restart, persistent"},
  };
  size_t closed = 0;  // sessions the daemon reported released
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own per row, so that a row's leftover never decides the next one.
    const std::string tun = fmt::format("velmora{}", row);
    UserTunSession client(bed.socket_path(), bed.user_uid(), up_request(bed, "global", row++), c.persist);
    ASSERT_TRUE(client.holds_tun()) << client.failure() << "\n--- daemon:\n" << bed.daemon_log();
    ASSERT_NE(link_index(tun), 0u);
    switch (c.end) {
      case End::down:
        EXPECT_TRUE(client.send_down());
        break;
      case End::client_eof:
        EXPECT_TRUE(client.close_connection());
        break;
      case End::daemon_sigterm:
        bed.stop_daemon(SIGTERM);
        break;
      case End::daemon_sigkill_restart: {
        bed.stop_daemon(SIGKILL);
        // The next connection starts the daemon again (as the socket unit does).
        auto r = velmora::testing::raw_exchange(bed.socket_path(), 0, "{\"op\":\"version\"}");
        EXPECT_EQ(r.reply, kVersionOk);
        break;
      }
    }
    EXPECT_TRUE(velmora::testing::eventually([&] { return link_index(tun) == 0; }, 5s))
        << "the client still holds the descriptor\n--- daemon:\n" << bed.daemon_log();
    // The next session waits until the daemon has finished with this one.
    if (c.end != End::daemon_sigkill_restart) ++closed;
    EXPECT_TRUE(velmora::testing::eventually(
        [&] { return count_of(bed.daemon_log(), "velmora-netd session closed") == closed; }, 5s));
  }
  EXPECT_THAT(bed.daemon_log(), HasSubstr("deleted TUN velmora7 of an earlier velmora-netd"));
  // Root's own session takes a name whose device a user made persistent.
  UserTunSession root(bed.socket_path(), 0, up_request(bed, "global", 1), false);
  EXPECT_TRUE(root.holds_tun()) << root.failure();
}

// Packets the client writes into the descriptor: one whose source could come from the tunnel
// reaches a host socket; one forging a source of the host, its loopback or a network connected
// on another interface does not. Each forged packet is followed by a legit marker: packets of
// one device are taken in order, so once the marker is in, the forged one had its chance.
class NetdIngress : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(NetdIngress, ForgedSourcesNeverReachAHostSocket) {
  const std::string mode = GetParam();
  NetdBed bed(NetdBed::Options{.mode = mode, .cgroup2 = mode == "local"});
  bed.start();
  // A host that takes local and loopback sources from its links (as some do, for local port
  // forwarding): the kernel's own martian checks then let such packets through.
  for (const char* key : {"net.ipv4.conf.all.accept_local=1", "net.ipv4.conf.all.route_localnet=1"})
    ASSERT_TRUE(bed.exec({"sysctl", "-qw", key}, false).status.success()) << key;
  constexpr uint16_t kPort = 40123;
  // One socket of both families, as a host service listens.
  int sock = velmora::testing::in_netns(bed.ssh().client_ns(), [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
  });
  ASSERT_GE(sock, 0);
  // A DNS server on the LAN whose queries take the tunnel: its host route goes through the device.
  nlohmann::json request = nlohmann::json::parse(up_request(bed, mode));
  request["dns_mode"] = "override";
  request["dns_servers"] = {"10.231.0.53"};
  request["ipv6"] = "on";  // the device gets fd00:7::1/64
  UserTunSession client(bed.socket_path(), bed.user_uid(), request.dump(), false);
  ASSERT_TRUE(client.holds_tun()) << client.failure() << "\n--- daemon:\n" << bed.daemon_log();

  // Every payload that reaches the socket, up to `marker`.
  auto received_until = [&](const std::string& marker) {
    std::vector<std::string> got;
    for (;;) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) {
        got.push_back("(timed out)");
        return got;
      }
      char buf[256];
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n < 0) continue;
      got.emplace_back(buf, static_cast<size_t>(n));
      if (got.back() == marker) return got;
    }
  };
  struct Case {
    std::string source;
    bool reaches;
    const char* what;
  } cases[] = {
      {"10.99.0.5", true, "a tunnel peer of a routed network"},
      {"10.7.0.9", true, "a peer in the device's own network"},
      {"10.231.0.53", true, "the LAN's DNS server, routed through the device"},
      {SshTestBed::server_ip, false, "the gateway of the connected network"},
      {"10.231.0.77", false, "another host of the connected network"},
      {SshTestBed::client_ip, false, "the host's own address"},
      {"127.0.0.1", false, "loopback"},
      {"fd00:7::9", true, "an IPv6 peer in the device's own network"},
      {SshTestBed::server_ip6, false, "the IPv6 gateway of the connected network"},
      {"fd31::2", false, "the host's own IPv6 address"},
      {"::1", false, "IPv6 loopback"},
  };
  // Whether a packet from `source` reaches the socket (its marker always must).
  int n = 0;
  auto udp = [](const std::string& source, const std::string& payload) {
    namespace nt = velmora::netstack::testing;
    const bool v6 = source.find(':') != std::string::npos;
    return nt::udp_packet(nt::ep(source, 5000), nt::ep(v6 ? "fd00:7::1" : "10.7.0.1", kPort), nt::bytes(payload));
  };
  auto delivered = [&](const std::string& source) {
    const std::string payload = fmt::format("probe {}", n), marker = fmt::format("marker {}", n);
    ++n;
    EXPECT_TRUE(client.write_packet(udp(source, payload)));
    EXPECT_TRUE(client.write_packet(udp(source.find(':') != std::string::npos ? "fd00:7::2" : "10.99.0.1", marker)));
    auto got = received_until(marker);
    EXPECT_EQ(got.back(), marker) << "the legit marker did not arrive";
    return std::count(got.begin(), got.end(), payload) == 1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({})", c.source, c.what));
    EXPECT_EQ(delivered(c.source), c.reaches);
  }
  // A network connected while the session runs counts as soon as the daemon has seen it.
  const std::string link = bed.ssh().client_link();
  ASSERT_TRUE(bed.exec({"ip", "addr", "add", "10.232.5.1/24", "dev", link}, false).status.success());
  EXPECT_TRUE(velmora::testing::eventually(
      [&] {
        return bed.exec({"nft", "list", "set", "inet", "velmora_netd", "connected4"}, false).out.find(
                   "10.232.5.0/24") != std::string::npos;
      },
      5s))
      << bed.daemon_log();
  EXPECT_FALSE(delivered("10.232.5.9")) << "a host of a network connected during the session";
  EXPECT_FALSE(delivered("10.232.5.1")) << "an address the host gained during the session";
  bed.exec({"ip", "addr", "del", "10.232.5.1/24", "dev", link}, false);
  ::close(sock);
  EXPECT_TRUE(client.send_down());
  EXPECT_TRUE(velmora::testing::eventually(
      [&] { return !bed.exec({"nft", "list", "table", "inet", "velmora_netd"}, false).status.success(); }, 5s))
      << "the ingress rules go with the session";
  bed.stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, NetdIngress, ::testing::Values("global", "local"));

// The daemon's slots: the first line has one deadline however slowly it trickles in, a user
// holds a bounded share of the slots, a refused user none at all, and their warnings come once
// per period, while root's query is answered throughout.
TEST_F(NetdBoundary, SlotsAndTheFirstLineHoldAgainstACrowd) {
  bed.start();
  // The daemon runs (socket activation starts it on the first connection).
  ASSERT_EQ(velmora::testing::raw_exchange(bed.socket_path(), 0, "{\"op\":\"version\"}").reply, kVersionOk);
  const std::string refusal =
      "{\"ok\":false,\"error\":\"uid 65534 is not allowed to use velmora-netd\",\"version\":6,\"tun\":null}\n";
  struct Case {
    const char* what;
    uid_t uid;
    size_t count;
    std::chrono::milliseconds trickle, watch;
    size_t cut_at_once;          // closed long before the deadline: no slot
    size_t cut_at_deadline;      // closed at the deadline, 10 seconds after connecting
    std::string reply;           // what every connection read
    std::string warning;         // logged once for the whole crowd
  } cases[] = {
      {"the allowed user trickling a blank every 2 s", bed.user_uid(), 32, 2000ms, 14000ms,
       32 - 8, 8, "", "connections are open (8 of uid " + std::to_string(bed.user_uid()) + ")"},
      {"a refused user", 65534, 40, 0ms, 3000ms, 40, 0, refusal,
       "velmora-netd refused a connection of uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log_before = bed.daemon_log();
    auto crowd = std::async(std::launch::async, [&] {
      return velmora::testing::connection_crowd(bed.socket_path(), c.uid, c.count, c.trickle, c.watch);
    });
    // Root is answered at once while the crowd holds what it can.
    std::this_thread::sleep_for(2s);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora::testing::raw_exchange(bed.socket_path(), 0, "{\"op\":\"version\"}").reply, kVersionOk);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    auto r = crowd.get();
    ASSERT_TRUE(r.connected);
    ASSERT_EQ(r.closed_after.size(), c.count);
    size_t at_once = 0, at_deadline = 0;
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(r.replies[i], c.reply);
      if (!r.closed_after[i]) continue;
      if (*r.closed_after[i] < 5s) ++at_once;
      if (*r.closed_after[i] >= 9500ms && *r.closed_after[i] <= 12s) ++at_deadline;
    }
    EXPECT_EQ(at_once, c.cut_at_once);
    EXPECT_EQ(at_deadline, c.cut_at_deadline);
    const std::string log = bed.daemon_log().substr(log_before.size());
    EXPECT_EQ(count_of(log, c.warning), 1u) << log;
  }
}

}  // namespace
