#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/support/dns_bed.hpp"
#include "instance/control.hpp"
#include "instance/support/processes.hpp"

namespace fs = std::filesystem;
using velmora::HostView;
using velmora::State;
using velmora::StateLocation;
using velmora::testing::run_sync;
using velmora::testing::TestProcess;

namespace {

// The record gets the current time as its start and new_state's defaults for the rest; the
// expected texts below rely on its default privilege being root.
State record(uint32_t pid, const std::string& tun = "velmora0") {
  State s = velmora::new_state(tun, {}, {});
  s.pid = pid;
  return s;
}

// A state root and a root-owned root (for "/run/velmora") in a temporary folder; the host view
// says which user we are.
class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::log::init_logging("info");
    char tmpl[] = "/tmp/velmora-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    loc_ = StateLocation{(dir_ / "user").string(), std::nullopt};
    host_.euid = 1000;
    host_.root_state_root = (dir_ / "root").string();
    host_.sys_class_net = (dir_ / "net").string();
    host_.cgroup_root = (dir_ / "cgroup").string();
    fs::create_directories(dir_ / "net");
    fs::create_directories(dir_ / "cgroup");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const State& s, std::optional<std::string> instance = std::nullopt) {
    velmora::write_state(s, StateLocation{loc_.root, std::move(instance)});
  }
  void write_root(const State& s) {
    velmora::write_state(s, StateLocation{host_.root_state_root, std::nullopt});
  }
  bool has_state() { return fs::exists(velmora::build_state_path(loc_.root, std::nullopt)); }

  std::string status() {
    std::ostringstream out;
    velmora::report_status(loc_, out, host_);
    return out.str();
  }
  // run_sync finishes the coroutine before this returns, so the local stream outlives its use. If
  // down fails, the exception passes through and the text printed so far is lost; use down_error
  // for such cases.
  std::string down(bool all = false) {
    std::ostringstream out;
    run_sync(velmora::run_down(loc_, all, out, host_));
    return out.str();
  }
  // Returns a fixed text when nothing was thrown, so that a missing failure shows up as a mismatch
  // in the caller's comparison. Exceptions of other types are not caught and fail the test.
  std::string down_error(bool all = false) {
    try {
      down(all);
    } catch (const velmora::Error& e) {
      return e.full();
    }
    return "no error";
  }

  fs::path dir_;
  // Names the default instance of the user's root. Tests of a named instance build their own
  // location from the same root.
  StateLocation loc_;
  HostView host_;
};

TEST(ProcessChecks, AliveAndDangerousPids) {
  TestProcess zombie(TestProcess::dies_on_term);
  ::kill(zombie.pid(), SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a zombie until reaped
  TestProcess reaped(TestProcess::dies_on_term);
  const uint32_t gone = static_cast<uint32_t>(reaped.pid());
  ::kill(reaped.pid(), SIGKILL);
  while (reaped.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const uint32_t own = static_cast<uint32_t>(::getpid());
  struct Case {
    uint32_t pid;
    bool alive, dangerous;
  };
  const Case cases[] = {
      {0, false, true},          {1, true, true},
      {own, true, true},         {2147483648u, false, true},
      {4294967295u, false, true}, {static_cast<uint32_t>(zombie.pid()), false, false},
      {gone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(velmora::is_pid_alive(c.pid), c.alive);
    EXPECT_EQ(velmora::is_dangerous_pid(c.pid), c.dangerous);
    EXPECT_FALSE(velmora::is_tunnel_alive(c.pid, 0));
  }
}

TEST(ProcessChecks, RecordedProcessIsOursAndNotYounger) {
  TestProcess ours;
  const uint32_t pid = static_cast<uint32_t>(ours.pid());
  State now = record(pid);
  EXPECT_TRUE(velmora::is_tunnel_alive(now));
  // A record written before the process started names some earlier process of that id.
  EXPECT_FALSE(velmora::is_tunnel_alive(pid, now.started - 3600));
  // Another program under the recorded id is not a tunnel.
  TestProcess other = TestProcess::exec("/bin/sleep", "30");
  EXPECT_TRUE(velmora::is_pid_alive(static_cast<uint32_t>(other.pid())));
  EXPECT_FALSE(velmora::is_tunnel_alive(record(static_cast<uint32_t>(other.pid()))));
}

TEST_F(Instances, EnsureNotRunning) {
  EXPECT_NO_THROW(velmora::ensure_not_running(loc_, host_));
  TestProcess live;
  write(record(static_cast<uint32_t>(live.pid()), "vm1"));
  try {
    velmora::ensure_not_running(loc_, host_);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), fmt::format("already running (pid {}, tun vm1)", live.pid()));
  }
  write(record(static_cast<uint32_t>(live.pid())), "t1");
  try {
    velmora::ensure_not_running(StateLocation{loc_.root, "t1"}, host_);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), fmt::format("temporary tunnel t1 is already running (pid {})", live.pid()));
  }
  // Stale records are removed.
  write(record(0));
  write(record(4294967295u), "t1");
  EXPECT_NO_THROW(velmora::ensure_not_running(loc_, host_));
  EXPECT_FALSE(has_state());
  EXPECT_NO_THROW(velmora::ensure_not_running(StateLocation{loc_.root, "t1"}, host_));
  EXPECT_TRUE(velmora::list_instances(loc_.root).empty());
  // An ordinary user is refused while root's tunnel runs.
  write_root(record(static_cast<uint32_t>(live.pid()), "vmr"));
  try {
    velmora::ensure_not_running(loc_, host_);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(),
              fmt::format("already running as root (pid {}, tun vmr); stop it with 'sudo velmora "
                          "down' first",
                          live.pid()));
  }
  // A broken file of our own stops `up`.
  fs::create_directories(loc_.root);
  std::ofstream(velmora::build_state_path(loc_.root, std::nullopt)) << "{";
  EXPECT_THROW(velmora::ensure_not_running(loc_, host_), velmora::Error);
}

TEST_F(Instances, StatusReports) {
  EXPECT_EQ(status(), "velmora is not running\n");

  State t = record(0, "vmt");
  t.started = 10;
  write(t, "t1");
  EXPECT_EQ(status(),
            "velmora is not running (temporary tunnels: 'velmora down --all')\n"
            "temporary tunnels: 1\n"
            "instance=t1 pid=0 tun=vmt running=false ready=false broker=-\n");
  fs::remove_all(fs::path(loc_.root) / "instances");

  TestProcess live;
  State s = record(static_cast<uint32_t>(live.pid()));
  s.started = 1700000000;
  s.started = velmora::new_state("x", {}, {}).started;
  s.mode = "global";
  s.dns = velmora::DnsState{"velmora0", "resolv.conf", "/b", "10.0.0.1", "/etc/resolv.conf"};
  s.filter = velmora::FilterState{"allow", {"user.slice/a.scope", "user.slice/b.scope", ""}};
  s.ready = true;
  fs::create_directories(dir_ / "cgroup/user.slice/a.scope");
  write(s);
  EXPECT_EQ(status(), fmt::format("pid={} tun=velmora0 started={} running=true mode=global "
                                  "dns=resolv.conf privilege=root profile=- ready=true\n"
                                  "apps=allow active=1/3 cgroups=user.slice/a.scope,user.slice/b.scope,\n"
                                  "  waiting: user.slice/b.scope\n"
                                  "  waiting: \n",
                                  live.pid(), s.started));

  s.filter->cgroups.clear();
  s.isolate.reset();
  s.privilege = "helper";
  s.profile = "work";
  write(s);
  EXPECT_NE(status().find("privilege=helper profile=work ready=true\napps=allow active=0/0 cgroups=-\n"),
            std::string::npos);

  s.isolate = velmora::IsolateState{"/run/user/1000/velmora/broker.sock", 42, "vmi"};
  write(s);
  EXPECT_NE(status().find("\nisolate holder=42 broker=/run/user/1000/velmora/broker.sock\n"
                          "apps=allow isolate (start apps with 'velmora run')\n"),
            std::string::npos)
      << status();

  // An ordinary user without a tunnel of its own sees root's.
  velmora::remove_state_file(loc_);
  write_root(record(0, "vmr"));
  EXPECT_NE(status().find("pid=0 tun=vmr started="), std::string::npos);
  EXPECT_NE(status().find("running=false mode=- dns=off privilege=root profile=- ready=false"),
            std::string::npos);
}

TEST_F(Instances, DownStopsAProcessThatEndsOnSigterm) {
  TestProcess live;
  write(record(static_cast<uint32_t>(live.pid())));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege root)\n", live.pid()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(live.running());
  EXPECT_EQ(live.term_signal(), SIGTERM);
  EXPECT_FALSE(has_state());
  EXPECT_EQ(down(), "velmora is not running\n");
}

TEST_F(Instances, DownKillsAProcessThatIgnoresSigtermAfterFiveSeconds) {
  TestProcess stubborn(TestProcess::ignores_term);
  write(record(static_cast<uint32_t>(stubborn.pid())));
  auto t0 = std::chrono::steady_clock::now();
  down();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stubborn.running());
  EXPECT_EQ(stubborn.term_signal(), SIGKILL);
  EXPECT_FALSE(has_state());
}

TEST_F(Instances, DownLeavesAStubbornHolderAliveAndRemovesItsSocket) {
  TestProcess tunnel;
  TestProcess holder(TestProcess::ignores_term);
  State s = record(static_cast<uint32_t>(tunnel.pid()));
  s.privilege = "isolate";
  s.isolate = velmora::IsolateState{(dir_ / "broker.sock").string(),
                                    static_cast<uint32_t>(holder.pid()), "vmi"};
  std::ofstream(dir_ / "broker.sock") << "";
  write(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege isolate)\n", tunnel.pid()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_FALSE(tunnel.running());
  EXPECT_TRUE(holder.running());  // SIGTERM only, never SIGKILL
  EXPECT_FALSE(fs::exists(dir_ / "broker.sock"));
  EXPECT_FALSE(has_state());
}

TEST_F(Instances, DownWaitsForADaemonDeviceAtMostFiveSeconds) {
  State s = record(0, "vmh");
  s.privilege = "helper";
  s.dns = velmora::DnsState{"vmh", "helper", std::nullopt, "10.0.0.1", std::nullopt};
  write(s);
  // A plain file in the folder of network devices makes vmh look present. Nothing removes it, so
  // the wait runs to its limit, and the record is cleared even though the device is still there.
  std::ofstream(dir_ / "net/vmh") << "";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(down(), "stopping pid 0 (tun vmh, privilege helper)\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_FALSE(has_state());
}

TEST_F(Instances, DownNeverSignalsADangerousOrForeignPid) {
  // An ordinary live process that holds no instance lock. It serves both as a foreign pid in the
  // loop and as a witness: a signal sent to pid -1 would reach it too.
  TestProcess canary = TestProcess::exec("/bin/sleep", "30");
  const uint32_t own = static_cast<uint32_t>(::getpid());
  for (uint32_t pid : {0u, 1u, own, 2147483648u, 4294967295u,
                       static_cast<uint32_t>(canary.pid())}) {
    SCOPED_TRACE(pid);
    State s = record(pid);
    // The same pid is also given as the isolate holder, so the second path that sends signals is
    // covered in each round.
    s.isolate = velmora::IsolateState{(dir_ / "sock").string(), pid, "vmi"};
    write(s);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege root)\n", pid));
    // No tunnel is found to wait for, so down must not spend the grace period either.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(canary.running());
    EXPECT_FALSE(has_state());
  }
}

TEST_F(Instances, DownAsOrdinaryUser) {
  // Nothing anywhere.
  EXPECT_EQ(down(), "velmora is not running\n");
  // Root's live tunnel.
  TestProcess live;
  write_root(record(static_cast<uint32_t>(live.pid()), "vmr"));
  EXPECT_EQ(down_error(), fmt::format("a root instance is running (pid {}, tun vmr); use 'sudo "
                                      "velmora down'",
                                      live.pid()));
  EXPECT_TRUE(live.running());
  // A stale record of a root tunnel with DNS: a warning, DNS untouched, the record removed.
  velmora::testing::DnsBed bed;
  State s = record(0);
  s.dns = velmora::DnsState{"velmora0", "resolv.conf", bed.dir() + "/saved", "1.1.1.1", bed.conf_path()};
  velmora::testing::DnsBed::write(bed.dir() + "/saved", "nameserver 9.9.9.9\n");
  write(s);
  ::testing::internal::CaptureStderr();
  down();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DNS state belongs to a root instance; run this command through sudo to "
                     "restore it"),
            std::string::npos)
      << err;
  EXPECT_EQ(bed.conf(), bed.original());
  EXPECT_FALSE(has_state());
}

TEST_F(Instances, DownAsRootRestoresDnsOfAStaleRecord) {
  host_.euid = 0;
  velmora::testing::DnsBed bed;
  auto st = velmora::override_dns("velmora0", false, {velmora::IpAddr::parse_or_throw("10.0.0.1")},
                                  loc_.root);
  ASSERT_TRUE(st);
  State s = record(0);
  s.dns = st;
  write(s);
  EXPECT_EQ(down(), "stopping pid 0 (tun velmora0, privilege root)\n");
  EXPECT_EQ(bed.conf(), bed.original());
  EXPECT_FALSE(has_state());

  // A restore that fails keeps the record for a later `down`.
  s.dns->backup = (dir_ / "missing.bak").string();
  write(s);
  EXPECT_EQ(down_error().rfind("restore " + bed.conf_path() + " from ", 0), 0u);
  EXPECT_TRUE(has_state());
  velmora::testing::DnsBed::write(*s.dns->backup, "nameserver 192.168.7.7\n");
  down();
  EXPECT_EQ(bed.conf(), "nameserver 192.168.7.7\n");
  EXPECT_FALSE(has_state());
}

TEST_F(Instances, DownAllStopsTemporaryTunnels) {
  TestProcess a, b;
  State sa = record(static_cast<uint32_t>(a.pid()), "vma");
  sa.started -= 1;
  write(sa, "t1");
  write(record(static_cast<uint32_t>(b.pid()), "vmb"), "t2");
  velmora::write_state(record(0, "vmr"), StateLocation{host_.root_state_root, "r1"});
  EXPECT_EQ(down(true), fmt::format("stopping temporary tunnel t1 (pid {}, tun vma)\n"
                                    "stopping temporary tunnel t2 (pid {}, tun vmb)\n"
                                    "stopping temporary tunnel r1 (pid 0, tun vmr)\n"
                                    "velmora is not running\n",
                                    a.pid(), b.pid()));
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(b.running());
  EXPECT_TRUE(velmora::list_instances(loc_.root).empty());
  EXPECT_TRUE(velmora::list_instances(host_.root_state_root).empty());
  EXPECT_EQ(velmora::list_state_roots("/run/velmora/"), std::vector<std::string>{"/run/velmora/"});
}

}  // namespace
