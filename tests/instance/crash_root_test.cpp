// A root tunnel killed with SIGKILL leaves its routes, its resolv.conf override and its state
// file behind; `down` (or the next `up`) must give the host back as it was before. The host is a
// network namespace of the test's own and the resolver file a private one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common_support/shell.hpp"
#include "dns/dns.hpp"
#include "dns/support/dns_bed.hpp"
#include "routes/operations.hpp"
#include "routes/plan.hpp"
#include "instance/control.hpp"
#include "instance/support/processes.hpp"

namespace fs = std::filesystem;
using velmora::IpAddr;

using velmora::testing::capture;
using velmora::testing::sh;

namespace {

class KilledTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ns_ = "vm-crash-" + std::to_string(::getpid());
    peer_ = ns_ + "-b";
    char tmpl[] = "/tmp/velmora-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string A = "ip -n " + ns_ + " ";
    sh("ip netns add " + ns_ + " && ip netns add " + peer_);
    sh(A + "link set lo up && " + A + "link add vth0 type veth peer name vth1 netns " + peer_);
    sh(A + "addr add 10.231.2.2/24 dev vth0 && " + A + "link set vth0 up");
    sh("ip -n " + peer_ + " link set vth1 up");
    sh(A + "route add default via 10.231.2.1");
    sh(A + "tuntap add dev vtun0 mode tun && " + A + "addr add 10.231.9.1/24 dev vtun0 && " + A +
       "link set vtun0 up");
    const std::string wrapper = dir_ + "/ip";
    std::ofstream(wrapper) << "#!/bin/sh\nexec nsenter --net=/run/netns/" + ns_ + " ip \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    velmora::set_ip_program(wrapper);
    loc_ = velmora::StateLocation{dir_ + "/state", std::nullopt};
    host_ = velmora::HostView::current();
    host_.root_state_root = dir_ + "/state";
    bed_.emplace();
    bed_->no_resolvectl();
  }
  void TearDown() override {
    bed_.reset();
    velmora::set_ip_program("ip");
    if (!ns_.empty()) {
      std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
      std::system(("ip netns del " + peer_ + " 2>/dev/null").c_str());
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string snapshot() {
    std::string s;
    for (const char* q : {"-j route show table all", "-6 -j route show table all", "-j rule", "-j addr"})
      s += capture("ip -n " + ns_ + " " + q) + "\n";
    return s;
  }

  // A tunnel process that changes the host as `up` does and is killed without shutting down.
  // `write_record`: whether it got as far as writing its state file.
  void run_and_kill(bool write_record) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      char ok = 'x';
      try {
        velmora::RouteGuard guard(velmora::build_route_journal_path(loc_.root, loc_.instance));
        velmora::bypass_server_addresses(guard, {IpAddr::parse_or_throw("10.231.50.5")}, {},
                                         velmora::Ipv6Mode::block);
        auto plan = velmora::build_route_plan({}, {velmora::net_from_text("10.231.60.0/24")},
                                              velmora::DnsMode::override,
                                              {IpAddr::parse_or_throw("10.231.70.53")},
                                              velmora::Ipv6Mode::block);
        velmora::apply_route_plan(plan, guard, "vtun0");
        auto dns = velmora::override_dns("vtun0", false, {IpAddr::parse_or_throw("10.231.70.53")},
                                         loc_.root);
        if (write_record) {
          velmora::State s = velmora::with_privilege(velmora::new_state("vtun0", dns, {}), "root");
          velmora::write_state(s, loc_);
        }
        ok = 'r';
        (void)!::write(p[1], &ok, 1);
        for (;;) ::pause();
      } catch (...) {
        (void)!::write(p[1], &ok, 1);
        ::_exit(1);
      }
    }
    ::close(p[1]);
    char c = 0;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    ASSERT_EQ(c, 'r');
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::string ns_, peer_, dir_;
  velmora::StateLocation loc_;
  velmora::HostView host_;
  std::optional<velmora::testing::DnsBed> bed_;
};

TEST_F(KilledTunnel, DownGivesTheHostBack) {
  const std::string before = snapshot();
  run_and_kill(true);
  ASSERT_NE(snapshot(), before);
  ASSERT_NE(bed_->conf(), bed_->original());
  std::ostringstream out;
  velmora::testing::run_sync(velmora::run_down(loc_, false, out, host_));
  EXPECT_EQ(out.str().rfind("stopping pid ", 0), 0u) << out.str();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bed_->conf(), bed_->original());
  EXPECT_FALSE(fs::exists(loc_.root + "/state.json"));
  EXPECT_FALSE(fs::exists(loc_.root + "/routes.undo"));
}

TEST_F(KilledTunnel, KilledBeforeItsRecordDownStillCleansUp) {
  const std::string before = snapshot();
  run_and_kill(false);
  std::ostringstream out;
  velmora::testing::run_sync(velmora::run_down(loc_, false, out, host_));
  EXPECT_EQ(out.str(), "velmora is not running\n");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bed_->conf(), bed_->original());
}

TEST_F(KilledTunnel, NextUpCleansUpAndOverridesOnTopOfTheOriginal) {
  const std::string before = snapshot();
  run_and_kill(true);
  EXPECT_NO_THROW(velmora::ensure_not_running(loc_, host_));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bed_->conf(), bed_->original());
  EXPECT_FALSE(fs::exists(loc_.root + "/state.json"));
}

}  // namespace
