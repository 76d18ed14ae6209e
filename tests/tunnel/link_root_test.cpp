// Real applications over a real link's troubles, as root against a real sshd in namespaces of
// the test's own: the outer link going down and coming back under a running download and an
// echo connection, a refused port, and datagrams larger than the MTU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/support/tunnel_bed.hpp"

using namespace velmora;
using velmora::testing::HostSnapshot;
using velmora::testing::in_netns;
using velmora::testing::kTargetIp;
using velmora::testing::SshTestBed;
using velmora::testing::TunnelBed;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A TCP connection of an application in the client namespace; reads and writes give up after
// `limit`.
int connect_from(const std::string& ns, const std::string& address, uint16_t port, seconds limit) {
  return in_netns(ns, [&] {
    sockaddr_storage sa{};
    socklen_t len = velmora::testing::socket_address(address, port, sa);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// Sends `text` and reads as many bytes back; what came back.
std::string echo_through(int fd, const std::string& text) {
  if (fd < 0 || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return "";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, text.size() - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads `want` bytes at most (everything to the end when 0).
std::string read_from(int fd, size_t want = 0) {
  std::string got;
  std::vector<char> buf(65536);
  while (want == 0 || got.size() < want) {
    size_t ask = want == 0 ? buf.size() : std::min(buf.size(), want - got.size());
    ssize_t n = ::read(fd, buf.data(), ask);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// An application's download, 256 KiB of it read, and its echo connection that said `hello`,
// both open from `ns` while a test troubles the link.
struct Running {
  int download = -1, talk = -1;
  std::string body;  // what the download gave so far
};
void start_running(const std::string& ns, seconds patience, const std::string& hello,
                   Running& r) {
  r.download = connect_from(ns, kTargetIp, velmora::testing::kWebPort, patience);
  ASSERT_GE(r.download, 0);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(r.download, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  r.body = read_from(r.download, 256u << 10);
  ASSERT_EQ(r.body.size(), 256u << 10);
  r.talk = connect_from(ns, kTargetIp, velmora::testing::kManyEchoPort, patience);
  ASSERT_EQ(echo_through(r.talk, hello), hello);
}

class Link : public velmora::testing::TunnelBedTest {
 protected:
  // SIGTERM ends the run with 0, and the host is as it was.
  void end_and_expect_restored() {
    bed->signal(SIGTERM);
    auto st = bed->wait_exit();
    ASSERT_TRUE(st) << bed->log_text();
    EXPECT_EQ(st->code, 0) << bed->log_text();
    expect_restored();
  }
};

// The client's only link goes down under a download and an echo connection, for a few seconds
// and for a minute, on one tunnel: the kernel deletes the server's bypass route (and the
// default route) with it, so ssh's segments meet the tunnel's own device until the route is
// back. The tunnel lives, both connections go on once the link returns, a connection opened
// while it was down completes, new ones work, and the host ends exactly as it was.
TEST_F(Link, TheTunnelOutlivesTheOuterLinkGoingDown) {
  TunnelBed::Options options;
  options.payload_bytes = 16u << 20;
  options.router = true;  // the server behind the client's gateway, as on a real link
  start(options);
  velmora::testing::ManyEcho echo(bed->ssh().target_ns());
  const std::string link = bed->ssh().client_link();
  const std::string ns = bed->ssh().client_ns();
  // The link's IPv6 address stays while it is down, as an IPv4 one does; the default route is
  // one a DHCP client makes (metric 100), which the tunnel's own default route takes precedence
  // over.
  ASSERT_TRUE(bed->client({"sysctl", "-qw", "net.ipv6.conf." + link + ".keep_addr_on_down=1"})
                  .status.success());
  const std::vector<std::string> host_default = {"ip", "route", "replace", "default", "via",
                                                 SshTestBed::router_ip, "metric", "100"};
  ASSERT_TRUE(bed->client({"ip", "route", "del", "default"}).status.success());
  ASSERT_TRUE(bed->client(host_default).status.success());
  before = bed->snapshot();
  ASSERT_TRUE(bed->up()) << bed->log_text();
  const std::string bypass = std::string(SshTestBed::server_ip) + "/32";
  ASSERT_THAT(bed->client({"ip", "route", "show", "exact", bypass}).out, HasSubstr(link));

  for (seconds down : {seconds(3), seconds(60)}) {
    SCOPED_TRACE(fmt::format("link down for {} s", down.count()));
    // Long enough for TCP's backed-off retransmission after a minute's outage.
    const seconds patience = down * 2 + seconds(30);
    Running r;
    ASSERT_NO_FATAL_FAILURE(start_running(ns, patience, "before the flap", r));
    const int download = r.download, talk = r.talk;
    std::string& body = r.body;

    ASSERT_TRUE(bed->client({"ip", "link", "set", link, "down"}).status.success());
    ASSERT_THAT(bed->client({"ip", "route", "show", "exact", bypass}).out, IsEmpty());
    // Opened while the link is down: the stack takes it at once, its CONNECT waits for the
    // transport as long as a direct connect would wait.
    auto opened_while_down = std::async(std::launch::async, [&] {
      int fd = connect_from(ns, kTargetIp, velmora::testing::kManyEchoPort, patience);
      std::string got = echo_through(fd, "opened while down");
      if (fd >= 0) ::close(fd);
      return got;
    });
    std::this_thread::sleep_for(down);
    // The link returns with its default route, as the host's network manager puts it back.
    ASSERT_TRUE(bed->client({"ip", "link", "set", link, "up"}).status.success());
    ASSERT_TRUE(bed->client(host_default).status.success());
    ASSERT_TRUE(bed->client({"ip", "-6", "route", "replace", "default", "via", SshTestBed::router_ip6})
                    .status.success());

    EXPECT_EQ(echo_through(talk, "after the flap"), "after the flap");
    body += read_from(download);
    EXPECT_EQ(velmora::testing::sha256_hex(body.substr(body.find("\r\n\r\n") + 4)),
              bed->payload_sha256())
        << body.size() << " bytes";
    EXPECT_EQ(opened_while_down.get(), "opened while down");
    ::close(download);
    ::close(talk);

    EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
    EXPECT_EQ(bed->udp_echo("a new datagram"), "a new datagram");
    EXPECT_THAT(bed->client({"ip", "route", "show", "exact", bypass}).out, HasSubstr(link));
    EXPECT_FALSE(bed->wait_exit(seconds(0))) << bed->log_text();
  }
  const std::string log = bed->log_text();
  EXPECT_THAT(log, Not(HasSubstr("tunnel lost")));
  EXPECT_THAT(log, HasSubstr("the SSH connection's own packets reach the TUN device"));
  EXPECT_EQ(count_of(log, fmt::format("bypass route for {} is back", SshTestBed::server_ip)), 2u)
      << log;
  end_and_expect_restored();
}

// A host with two uplinks to one router roams from the first to the second under a download
// and an echo connection, and back: the first link goes down (the kernel deletes the server's
// bypass route and that link's default route with it) and the network learns the host's new
// place, so the second uplink's default route is the host's way to the server. The bypass route
// follows it there, ssh's connection carries on, and when the first link's default route is the
// better one again, the bypass goes back over it. The host ends exactly as it was.
TEST_F(Link, TheBypassRouteFollowsARoamToAnotherUplink) {
  TunnelBed::Options options;
  options.payload_bytes = 16u << 20;
  options.router = true;
  start(options);
  velmora::testing::ManyEcho echo(bed->ssh().target_ns());
  const std::string first = bed->ssh().client_link();
  const std::string ns = bed->ssh().client_ns();
  const std::string router = bed->ssh().router_ns();
  const std::string base = first.substr(0, first.size() - 1);
  const std::string second = base + "h", router_second = base + "i";
  constexpr const char* kSecondIp = "10.231.4.2";
  constexpr const char* kSecondGateway = "10.231.4.1";
  auto in_router = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "-n", router});
    return velmora::testing::run(std::move(argv)).status.success();
  };
  // The second uplink, less preferred than the first (metrics as a network manager gives them).
  ASSERT_TRUE(velmora::testing::run({"ip", "link", "add", second, "netns", ns, "type", "veth",
                                     "peer", "name", router_second, "netns", router})
                  .status.success());
  ASSERT_TRUE(in_router({"addr", "add", std::string(kSecondGateway) + "/24", "dev", router_second}));
  ASSERT_TRUE(in_router({"link", "set", router_second, "up"}));
  ASSERT_TRUE(bed->client({"sysctl", "-qw", "net.ipv6.conf." + second + ".accept_dad=0"})
                  .status.success());
  ASSERT_TRUE(bed->client({"sysctl", "-qw", "net.ipv6.conf." + first + ".keep_addr_on_down=1"})
                  .status.success());
  ASSERT_TRUE(bed->client({"ip", "addr", "add", std::string(kSecondIp) + "/24", "dev", second})
                  .status.success());
  ASSERT_TRUE(bed->client({"ip", "link", "set", second, "up"}).status.success());
  const std::vector<std::string> first_default = {"ip", "route", "replace", "default", "via",
                                                  SshTestBed::router_ip, "dev", first,
                                                  "metric", "100"};
  // The first link once down and up, as it will be in the roam: the kernel lists the links'
  // IPv6 routes in the order they came, and the host's routes must compare equal at the end.
  ASSERT_TRUE(bed->client({"ip", "link", "set", first, "down"}).status.success());
  ASSERT_TRUE(bed->client({"ip", "link", "set", first, "up"}).status.success());
  ASSERT_TRUE(bed->client({"ip", "-6", "route", "replace", "default", "via", SshTestBed::router_ip6})
                  .status.success());
  bed->client({"ip", "route", "del", "default"});
  ASSERT_TRUE(bed->client(first_default).status.success());
  ASSERT_TRUE(bed->client({"ip", "route", "add", "default", "via", kSecondGateway, "dev", second,
                           "metric", "200"})
                  .status.success());
  before = bed->snapshot();
  ASSERT_TRUE(bed->up()) << bed->log_text();
  const std::string bypass = std::string(SshTestBed::server_ip) + "/32";
  auto bypass_route = [&] { return bed->client({"ip", "route", "show", "exact", bypass}).out; };
  ASSERT_THAT(bypass_route(), HasSubstr("dev " + first));

  const seconds patience(60);
  Running r;
  ASSERT_NO_FATAL_FAILURE(start_running(ns, patience, "on the first uplink", r));
  const int download = r.download, talk = r.talk;
  std::string& body = r.body;

  // The roam: the first link goes, the host's address is reached over the second one.
  ASSERT_TRUE(bed->client({"ip", "link", "set", first, "down"}).status.success());
  ASSERT_TRUE(in_router({"route", "replace", std::string(bed->ssh().client_address()) + "/32",
                         "via", kSecondIp, "dev", router_second}));
  EXPECT_EQ(echo_through(talk, "on the second uplink"), "on the second uplink");
  EXPECT_THAT(bypass_route(), HasSubstr("via " + std::string(kSecondGateway) + " dev " + second));

  // Back: the first link returns with its better default route, and the network with it.
  ASSERT_TRUE(bed->client({"ip", "link", "set", first, "up"}).status.success());
  ASSERT_TRUE(bed->client(first_default).status.success());
  ASSERT_TRUE(bed->client({"ip", "-6", "route", "replace", "default", "via", SshTestBed::router_ip6})
                  .status.success());
  ASSERT_TRUE(in_router({"route", "del", std::string(bed->ssh().client_address()) + "/32"}));
  EXPECT_TRUE(velmora::testing::eventually(
      [&] { return bypass_route().find("dev " + first) != std::string::npos; }, seconds(10)))
      << bypass_route();
  EXPECT_EQ(echo_through(talk, "on the first uplink again"), "on the first uplink again");
  body += read_from(download);
  EXPECT_EQ(velmora::testing::sha256_hex(body.substr(body.find("\r\n\r\n") + 4)),
            bed->payload_sha256())
      << body.size() << " bytes";
  ::close(download);
  ::close(talk);
  // New connections (the web server serves one at a time: after the first download's end).
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->udp_echo("a new datagram"), "a new datagram");
  EXPECT_FALSE(bed->wait_exit(seconds(0))) << bed->log_text();
  const std::string log = bed->log_text();
  EXPECT_THAT(log, Not(HasSubstr("tunnel lost")));
  EXPECT_THAT(log, HasSubstr(fmt::format("bypass route for {} now goes via {} dev {}",
                                         SshTestBed::server_ip, SshTestBed::router_ip, first)))
      << log;
  end_and_expect_restored();
}

// Datagrams larger than the tunnel's MTU are lost in either direction; the log says so once per
// flow at INFO, and the rest of them at DEBUG.
TEST_F(Link, OversizedDatagramsAreToldOncePerFlow) {
  constexpr uint16_t kBigPort = 5353;
  TunnelBed::Options options;
  options.payload_bytes = 1024;
  start(options);
  velmora::testing::UdpEcho big(bed->ssh().target_ns(), kTargetIp, kBigPort, 3000);
  ASSERT_TRUE(bed->up()) << bed->log_text();
  const std::string ns = bed->ssh().client_ns();
  // Two flows each way, three datagrams per flow.
  struct Flow {
    uint16_t port;     // destination
    size_t size;       // sent
    std::string source = {};  // the application's end, as the tunnel sees it
  } flows[] = {{velmora::testing::kEchoPort, 2000}, {velmora::testing::kEchoPort, 4000},
               {kBigPort, 10}, {kBigPort, 10}};
  for (auto& f : flows) {
    in_netns(ns, [&] {
      sockaddr_storage sa{};
      socklen_t len = velmora::testing::socket_address(kTargetIp, f.port, sa);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
      sockaddr_in me{};
      socklen_t me_len = sizeof me;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len);
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &me.sin_addr, ip, sizeof ip);
      f.source = fmt::format("{}:{}", ip, ntohs(me.sin_port));
      std::string payload(f.size, 'd');
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::send(fd, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 300), 0) << "a datagram beyond the MTU arrived";
      }
      ::close(fd);
    });
  }
  // The datagrams that fit still pass.
  EXPECT_EQ(bed->udp_echo("small"), "small");
  const std::string log = bed->log_text();
  for (const auto& f : flows) {
    const std::string& app = f.source;
    const std::string target = fmt::format("{}:{}", kTargetIp, f.port);
    const std::string info =
        f.port == kBigPort
            ? fmt::format("UDP reply {} -> {}: a datagram of 3000 bytes is larger than the tunnel's MTU", target, app)
            : fmt::format("UDP {} -> {}: a datagram larger than the tunnel's MTU is lost", app, target);
    const std::string debug = f.port == kBigPort
                                  ? fmt::format("UDP reply {} -> {}: datagram too large for the MTU; datagram dropped", target, app)
                                  : fmt::format("UDP {} -> {}: fragmented datagram dropped", app, target);
    EXPECT_EQ(count_of(log, info), 1u) << info << "\n" << log;
    EXPECT_EQ(count_of(log, debug), 2u) << debug;
  }
  bed->signal(SIGTERM);
  ASSERT_TRUE(bed->wait_exit());
}

}  // namespace
