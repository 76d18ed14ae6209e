// Isolate mode end to end, as an ordinary user against a real sshd: `up` with the built-in
// settings changes nothing on the host, `run` starts applications inside the tunnel namespace
// (through a temporary tunnel of its own or the shared one), and every way a run ends leaves no
// process, socket or state file behind.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "up/support/isolate_bed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::IsolateBed;
using velmora::testing::IsolateSnapshot;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace velmora::testing {
void PrintTo(const IsolateSnapshot& s, std::ostream* os) {
  *os << "\nroutes4:\n" << s.host.routes4 << "routes6:\n" << s.host.routes6 << "rules4:\n"
      << s.host.rules4 << "rules6:\n" << s.host.rules6 << "addresses:\n" << s.host.addresses
      << "links:\n" << s.host.links << "resolv.conf:\n" << s.host.resolv_conf << "nft:\n" << s.nft
      << "state files:\n" << s.state_files << "user processes:\n" << s.user_processes;
}
}  // namespace velmora::testing

namespace {

std::string url() { return fmt::format("http://{}:{}/", velmora::testing::kTargetIp, velmora::testing::kWebPort); }

class Isolate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void start(IsolateBed::Options options = {}) {
    bed.emplace(std::move(options));
    bed->start();
    before = bed->snapshot();
  }
  void TearDown() override {
    if (bed) bed->stop();
  }
  void up_or_fail(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(bed->up(std::move(extra))) << bed->log_text();
  }
  // `velmora run --persist ARGS` in the running shared tunnel.
  proc::Output in_tunnel(std::vector<std::string> command) {
    std::vector<std::string> args{"run", "--persist", "--profile-file", bed->profile_path()};
    args.insert(args.end(), command.begin(), command.end());
    return bed->velmora(args);
  }
  // Nothing of the run is left once its processes are gone.
  void expect_restored() {
    IsolateSnapshot now;
    for (int i = 0; i < 40; ++i) {
      now = bed->snapshot();
      if (now == before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(now, before);
  }

  std::optional<IsolateBed> bed;
  IsolateSnapshot before;
};

TEST_F(Isolate, BuiltInProfileChangesNothingOnTheHostAndCarriesApplications) {
  start();
  struct stat passwd {};
  ::stat("/etc/passwd", &passwd);
  const ino_t passwd_inode = passwd.st_ino;
  up_or_fail();
  const std::string log = bed->log_text();
  EXPECT_THAT(log, HasSubstr("privilege mode: rootless network namespace"));
  EXPECT_THAT(log, HasSubstr("isolate holder: user/net namespace ready"));
  EXPECT_THAT(log, HasSubstr("TUN velmora0 is up in a rootless network namespace"));

  // While the tunnel runs the host is as it was: only the user's own state and processes exist.
  IsolateSnapshot during = bed->snapshot();
  EXPECT_EQ(during.host, before.host);
  EXPECT_EQ(during.nft, before.nft);

  // A target that only the server reaches.
  proc::Output curl = in_tunnel({"curl", "-sS", "--max-time", "20", url()});
  ASSERT_TRUE(curl.status.success()) << curl.err;
  EXPECT_EQ(velmora::testing::sha256_hex(curl.out), bed->tunnel().payload_sha256());
  EXPECT_THAT(curl.err, HasSubstr("in the rootless tunnel namespace"));

  // Names resolve through the private resolver: the server's DNS, asked through the tunnel.
  proc::Output name = in_tunnel({"getent", "hosts", velmora::testing::kDnsName});
  EXPECT_THAT(name.out, HasSubstr(velmora::testing::kDnsAnswer)) << name.err;
  proc::Output resolv = in_tunnel({"cat", "/etc/resolv.conf"});
  EXPECT_EQ(resolv.out, fmt::format("nameserver {}\noptions edns0\n", velmora::testing::kTargetIp));
  // The user is uid 0 inside, under its own name. (Another test's useradd replaces
  // /etc/passwd, which takes the namespace's bind mount over it away: then the name is root.)
  proc::Output id = in_tunnel({"sh", "-c", "id -u; id -un"});
  struct stat now {};
  ::stat("/etc/passwd", &now);
  if (now.st_ino == passwd_inode)
    EXPECT_EQ(id.out, "0\n" + bed->ssh().key_user() + "\n");
  else
    EXPECT_THAT(id.out, ::testing::StartsWith("0\n"));

  // The server has global IPv6, so IPv6 is on: both default routes lead into the tunnel.
  EXPECT_THAT(in_tunnel({"ip", "-4", "route"}).out, HasSubstr("default dev velmora0"));
  EXPECT_THAT(in_tunnel({"ip", "-6", "route"}).out, HasSubstr("default dev velmora0"));

  // The application's exit status is run's.
  EXPECT_EQ(in_tunnel({"sh", "-c", "exit 7"}).status.code, 7);
  EXPECT_EQ(in_tunnel({"sh", "-c", "kill -TERM $$"}).status.code, 1);

  proc::Output down = bed->velmora({"down", "--profile-file", bed->profile_path()});
  EXPECT_TRUE(down.status.success()) << down.err;
  auto st = bed->wait_up_exit(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->text() << "\n" << bed->log_text();
  expect_restored();
}

TEST_F(Isolate, TemporaryTunnelEndsWithTheApplicationAndLeavesNothing) {
  start();
  proc::Output o = bed->velmora({"run", "--profile-file", bed->profile_path(), "sh", "-c",
                                 fmt::format("curl -sS --max-time 20 {} | sha256sum; exit 5", url())});
  EXPECT_EQ(o.status.code, 5) << o.err;
  EXPECT_THAT(o.out, HasSubstr(bed->tunnel().payload_sha256()));
  EXPECT_THAT(o.err, HasSubstr("velmora: starting temporary tunnel"));
  EXPECT_THAT(o.err, HasSubstr("in temporary tunnel"));
  expect_restored();
}

TEST_F(Isolate, BlockedIpv6GetsAnUnreachableRouteInside) {
  start({.extra_profile = "ipv6 = \"block\"\n"});
  proc::Output o = bed->velmora({"run", "--profile-file", bed->profile_path(), "ip", "-6", "route"});
  ASSERT_TRUE(o.status.success()) << o.err;
  EXPECT_THAT(o.out, HasSubstr("unreachable default"));
  EXPECT_THAT(o.out, Not(HasSubstr("default dev velmora0")));
  expect_restored();
}

}  // namespace
