// The client's side of a daemon session: what it sends, what it trusts, how it watches the
// session, and that supervision never waits behind an app-list update.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/jsonline.hpp"
#include "common_support/error_of.hpp"
#include "config/config.hpp"
#include "netd/client.hpp"
#include "ssh/session.hpp"

using namespace velmora;
using namespace std::chrono;
using ::testing::HasSubstr;

namespace {

// `ours` is handed to a session's UniqueFd, which closes it, so the destructor closes only
// `theirs`. Code that closes `theirs` earlier must set it to -1, or the number would be closed
// twice, possibly after being reused for another descriptor.
struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = sv[0];
    theirs = sv[1];
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
  }
};

TEST(NetdClient, TheRequestCarriesTheRunsSettings) {
  Config c;
  c.mode = RoutingMode::global;
  c.tun_name = "vm0";
  c.tun_addr = *IpNet::parse("10.7.0.1/24");
  c.tun_addr6 = *IpNet::parse("fd00:7::1/64");
  c.mtu = 1400;
  c.routes = {*IpNet::parse("10.0.0.0/8")};
  c.exclude_routes = {*IpNet::parse("10.9.0.0/16")};
  c.exclude_apps = {"user.slice/user-1000.slice/a.scope"};
  c.filter_cgroups = c.exclude_apps;
  c.dns_mode = DnsMode::override;
  c.dns_servers = {*IpAddr::parse("10.231.1.2"), *IpAddr::parse("fd31::53")};
  ServerAddresses server;
  server.ipv4_addrs = {*IpAddr::parse("203.0.113.5")};
  server.ipv6_addrs = {*IpAddr::parse("2001:db8::5")};
  UpRequest r = build_up_request(c, Ipv6Mode::block, &server);
  EXPECT_EQ(first_message_text(NetdFirstMessage{"up", r}),
            R"({"op":"up","tun_name":"vm0","tun_addr":"10.7.0.1/24","tun_addr6":"fd00:7::1/64","mtu":1400,)"
            R"("mode":"global","routes":["10.0.0.0/8"],"exclude_routes":["10.9.0.0/16"],)"
            R"("exclude_apps":["user.slice/user-1000.slice/a.scope"],"local_cgroups":["user.slice/user-1000.slice/a.scope"],)"
            R"("ipv6":"block","dns_mode":"override","dns_servers":["10.231.1.2","fd31::53"],)"
            R"("ssh_bypass_v4":["203.0.113.5"],"ssh_bypass_v6":["2001:db8::5"]})");
  c.dns_mode = DnsMode::off;
  r = build_up_request(c, Ipv6Mode::automatic, nullptr);
  EXPECT_EQ(r.ipv6, "off");
  EXPECT_EQ(r.dns_mode, "off");
  EXPECT_TRUE(r.ssh_bypass_v4.empty()) << "no ssh transport, no server addresses";
}

TEST(NetdClient, OnlyATunDeviceIsTaken) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // A pipe is not a character device at all, whereas /dev/null below is one and differs only in
  // its device number.
  EXPECT_EQ(error_of([&] { check_tun_descriptor(p[0], "velmora0"); }),
            "velmora-netd sent a descriptor that is not a TUN device");
  ::close(p[0]);
  ::close(p[1]);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  EXPECT_EQ(error_of([&] { check_tun_descriptor(null, "velmora0"); }),
            "velmora-netd sent a descriptor that is not a TUN device")
      << "a character device that is not 10:200";
  ::close(null);
}

TEST(NetdClient, LivenessIsAPeekThatNeverTakesAByte) {
  Pair pair;
  NetdSession s{"velmora0", UniqueFd(pair.ours), UniqueFd()};
  EXPECT_FALSE(check_netd_session(s));
  ASSERT_EQ(::write(pair.theirs, "{", 1), 1);
  // A waiting byte is no sign of trouble: the session counts as alive whether or not there is
  // something to read.
  EXPECT_FALSE(check_netd_session(s));
  char byte = 0;
  // Received without MSG_PEEK, so this really takes the byte. Had the checks consumed it, this
  // call would block, as the other end is still open.
  EXPECT_EQ(::recv(s.socket.get(), &byte, 1, 0), 1) << "the byte stays for the reader";
  EXPECT_EQ(byte, '{');
  ::close(pair.theirs);
  pair.theirs = -1;
  // With the buffer empty and the other end closed, the check sees the end of the stream and
  // reports it as the daemon's exit.
  auto e = check_netd_session(s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->full(), "velmora-netd exited");
}

// A daemon that answers an update late: the update gives up within its limit, supervision's
// checks meanwhile pass at once, and the late reply is not taken for the next update's.
TEST(NetdClient, AnUpdateHasATimeLimitAndChecksNeverWaitForIt) {
  Pair pair;
  SharedNetdSession shared(NetdSession{"velmora0", UniqueFd(pair.ours), UniqueFd()});
  std::string failure;
  auto t0 = steady_clock::now();
  // Nobody answers on the other end yet, so this update runs into its time limit. It needs a
  // thread of its own so that the check can be made meanwhile.
  std::thread update([&] { failure = error_of([&] { shared.update_apps("exclude", {"a"}); }); });
  // Gives the thread time to send its request and start waiting; checking sooner might find no
  // update in progress.
  std::this_thread::sleep_for(milliseconds(300));
  auto c0 = steady_clock::now();
  EXPECT_FALSE(shared.check());
  EXPECT_LT(steady_clock::now() - c0, milliseconds(100)) << "the check did not wait for the lock";
  // `failure` is written by the thread, so it may only be read after the join.
  update.join();
  // One second of slack below the limit; the point is that the update really waited and did not
  // fail early.
  EXPECT_GE(steady_clock::now() - t0, seconds(kNetdQuerySeconds - 1));
  EXPECT_THAT(failure, HasSubstr("read app filter update reply"));
  // The timed-out request is still in the socket. It must be read here, or the daemon thread below
  // would take it for the second update.
  EXPECT_EQ(read_json_line(pair.theirs), R"({"list":"exclude","op":"update-apps","values":["a"]})");

  // The late answer, then the answer to the next update.
  send_json_text(pair.theirs, R"({"ok":false,"error":"late","version":6,"tun":null})");
  // The late refusal is already queued when this thread answers the second request. The update
  // must discard the first reply and take the second; otherwise it would fail with `late` although
  // it was accepted.
  std::thread daemon([&] {
    read_json_line(pair.theirs);
    send_json_text(pair.theirs, R"({"ok":true,"error":null,"version":6,"tun":null})");
  });
  EXPECT_EQ(error_of([&] { shared.update_apps("exclude", {"b"}); }), "");
  daemon.join();

  std::thread refuse([&] {
    read_json_line(pair.theirs);
    send_json_text(pair.theirs, R"({"ok":false,"error":"not allowed to use cgroup outside the caller's user slice: x","version":6,"tun":null})");
  });
  // The daemon's own text reaches the caller unchanged behind a prefix that names where it came
  // from.
  EXPECT_EQ(error_of([&] { shared.update_apps("exclude", {"x"}); }),
            "velmora-netd: not allowed to use cgroup outside the caller's user slice: x");
  refuse.join();

  // Closing sends "down" and ends quietly when the daemon just goes.
  std::thread closer([&] {
    EXPECT_EQ(read_json_line(pair.theirs), R"({"op":"down"})");
    ::close(pair.theirs);
    pair.theirs = -1;
  });
  // The other end closes without replying to "down", and close() must return without an error. The
  // join afterwards makes sure that `theirs` is already -1 when the destructor of `pair` looks at
  // it.
  shared.close();
  closer.join();
}

}  // namespace
