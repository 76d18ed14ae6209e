// A root tunnel killed with SIGKILL leaves its routes, its resolv.conf override and its record
// behind: the real `velmora down`, or the next real `velmora up`, gives the host back exactly as
// it was, and nothing of the killed run is left (no ssh process, no control folder). The tunnel
// is the built `velmora up` against a real sshd, in namespaces of the test's own.
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/support/tunnel_bed.hpp"

using ::testing::HasSubstr;

namespace {

class KilledTunnel : public velmora::testing::TunnelBedTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    start({.payload_bytes = 1u << 20});
  }

  // `velmora ARGS --profile-file PROFILE` in the client namespace, as a user runs it.
  velmora::proc::Output velmora(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_BIN);
    args.push_back("--profile-file");
    args.push_back(bed->profile_path());
    return bed->client(std::move(args));
  }

  // A tunnel that is up and carries traffic, then SIGKILL: it undoes nothing.
  pid_t kill_running_tunnel() {
    EXPECT_TRUE(bed->up()) << bed->log_text();
    EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
    EXPECT_TRUE(bed->master_pid().has_value());
    const pid_t pid = bed->pid();
    bed->signal(SIGKILL);
    EXPECT_TRUE(bed->wait_exit());
    return pid;
  }

  // The host as before, and nothing of the runs `pids` left. The ssh children of a killed run
  // die with it; the kernel is given a moment to reap them.
  void expect_restored(std::vector<pid_t> pids) {
    for (int i = 0; i < 50 && !bed->live_ssh_processes().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TunnelBedTest::expect_restored(std::move(pids));
  }
};

TEST_F(KilledTunnel, DownGivesTheHostBack) {
  const pid_t pid = kill_running_tunnel();
  ASSERT_NE(bed->snapshot(), before) << "the killed run left nothing to clean up";

  auto down = velmora({"down"});
  EXPECT_EQ(down.status.code, 0) << down.err;
  EXPECT_EQ(down.out, fmt::format("stopping pid {} (tun velmora0, privilege root)\n", pid));
  expect_restored({pid});

  down = velmora({"down"});
  EXPECT_EQ(down.status.code, 0) << down.err;
  EXPECT_EQ(down.out, "velmora is not running\n");
  auto status = velmora({"status"});
  EXPECT_EQ(status.out, "velmora is not running\n");
}

TEST_F(KilledTunnel, NextUpCleansUpAndRuns) {
  const pid_t killed = kill_running_tunnel();
  ASSERT_TRUE(bed->up()) << bed->log_text();
  EXPECT_THAT(bed->log_text(), HasSubstr("undoing "));
  EXPECT_EQ(bed->download_sha256(), bed->payload_sha256());
  EXPECT_EQ(bed->udp_echo("after a crash"), "after a crash");

  auto status = velmora({"status"});
  EXPECT_THAT(status.out, HasSubstr(fmt::format("pid={} tun=velmora0", bed->pid())));
  EXPECT_THAT(status.out, HasSubstr("running=true"));
  const pid_t second = bed->pid();
  auto down = velmora({"down"});
  EXPECT_EQ(down.status.code, 0) << down.err;
  EXPECT_EQ(down.out, fmt::format("stopping pid {} (tun velmora0, privilege root)\n", second));
  ASSERT_TRUE(bed->wait_exit());
  EXPECT_THAT(bed->log_text(), HasSubstr("SIGTERM; shutting down"));
  expect_restored({killed, second});
}

}  // namespace
