#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common_support/temp_dir.hpp"
#include "config/config.hpp"
#include "dns/support/dns_bed.hpp"
#include "dns/dns.hpp"
#include "instance/running_tunnels.hpp"
#include "isolate/holder_stop.hpp"
#include "state/lock.hpp"
#include "routes/route_guard.hpp"
#include "instance/support/processes.hpp"

namespace fs = std::filesystem;
using velmora::HostView;
using velmora::State;
using velmora::StateLocation;
using velmora::testing::run_sync;
using velmora::testing::TestProcess;
using namespace std::chrono_literals;

namespace {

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
    loc_ = StateLocation{(dir_ / "user").string(), std::nullopt};
    host_.euid = 1000;
    host_.root_state_root = (dir_ / "root").string();
    host_.sys_class_net = (dir_ / "net").string();
    host_.cgroup_root = (dir_ / "cgroup").string();
    host_.control_base = (dir_ / "control").string();
    fs::create_directories(dir_ / "net");
    fs::create_directories(dir_ / "cgroup");
  }

  void write(const State& s, std::optional<std::string> instance = std::nullopt) {
    velmora::write_state(s, StateLocation{loc_.root, std::move(instance)});
  }
  void write_root(const State& s) {
    velmora::write_state(s, StateLocation{host_.root_state_root, std::nullopt});
  }
  static std::string down_text_of(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool has_state() { return fs::exists(velmora::build_state_path(loc_.root, std::nullopt)); }
  // A running tunnel of the instance (of `root`, default: ours) as other processes see it.
  TestProcess tunnel(std::optional<std::string> instance = std::nullopt,
                     TestProcess::Kind kind = TestProcess::dies_on_term,
                     std::optional<std::string> root = std::nullopt) {
    const std::string r = root.value_or(loc_.root);
    fs::create_directories(fs::path(r) / "instances");
    return TestProcess::holding(velmora::build_lock_path(r, instance), kind);
  }

  std::string status() {
    std::ostringstream out;
    velmora::report_status(loc_, out, host_);
    return out.str();
  }
  std::string down(bool all = false) {
    std::ostringstream out;
    run_sync(velmora::run_down(loc_, all, out, host_));
    return out.str();
  }
  std::string down_error(bool all = false) {
    try {
      down(all);
    } catch (const velmora::Error& e) {
      return e.full();
    }
    return "no error";
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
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
  }
}

// A tunnel runs while it holds its instance lock. Its record's start time plays no part, so a
// wall clock stepped after the start (NTP at boot, by hours or years) leaves it running; and a
// process that merely has the recorded pid, even another velmora process, is not the tunnel.
TEST_F(Instances, LiveMeansTheInstanceLockIsHeldWhateverTheClockSays) {
  TestProcess live = tunnel();
  const uint64_t now = velmora::new_state("x", {}, {}).started;
  for (int64_t step : {-400LL * 86400, -3600LL, 3600LL, 400LL * 86400}) {
    SCOPED_TRACE(step);
    State s = record(static_cast<uint32_t>(live.pid()));
    s.started = now + static_cast<uint64_t>(step);
    write(s);
    EXPECT_NE(status().find(" running=true "), std::string::npos) << status();
    EXPECT_THROW((void)velmora::ensure_not_running(loc_, host_), velmora::Error);
    EXPECT_TRUE(has_state());
    EXPECT_TRUE(live.running());
  }
  EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege root)\n", live.pid()));
  EXPECT_FALSE(live.running());
  EXPECT_EQ(live.term_signal(), SIGTERM);

  // The pid of a record whose tunnel is gone, now held by a velmora process that started before
  // the record was written: reported as not running, never signalled, the record cleared.
  TestProcess impostor;
  State stale = record(static_cast<uint32_t>(impostor.pid()));
  write(stale);
  EXPECT_NE(status().find(" running=false "), std::string::npos) << status();
  EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege root)\n", impostor.pid()));
  EXPECT_TRUE(impostor.running());
  EXPECT_FALSE(has_state());
  write(stale);
  EXPECT_TRUE(velmora::ensure_not_running(loc_, host_).held());
  EXPECT_TRUE(impostor.running());
  EXPECT_FALSE(has_state());
}

// A tunnel still setting up holds its lock before its first change of the host and has no
// record yet: a second `up` (as root) must neither start nor replay the first one's journal.
TEST_F(Instances, SecondUpLeavesTheJournalOfATunnelStillSettingUp) {
  host_.euid = 0;
  const std::string ip_log = (dir_ / "ip.log").string();
  const std::string ip = (dir_ / "ip").string();
  std::ofstream(ip) << "#!/bin/sh\necho \"$*\" >> " << ip_log << "\n";
  fs::permissions(ip, fs::perms::owner_all);
  velmora::set_ip_program(ip);
  TestProcess first = tunnel();
  const std::string journal = velmora::build_route_journal_path(loc_.root, std::nullopt);
  const std::string text = R"({"undo":[["route","del","default","dev","velmora0","metric","1"]]})";
  std::ofstream(journal) << text;
  try {
    (void)velmora::ensure_not_running(loc_, host_);
    ADD_FAILURE() << "a second tunnel started";
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), fmt::format("already running (pid {}, tun -)", first.pid()));
  }
  EXPECT_EQ(down_text_of(ip_log), "");
  EXPECT_EQ(down_text_of(journal), text);
  // Once the first is gone, its journal is replayed by the next `up`.
  ::kill(first.pid(), SIGKILL);
  while (first.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(velmora::ensure_not_running(loc_, host_).held());
  EXPECT_EQ(down_text_of(ip_log), "route del default dev velmora0 metric 1\n");
  EXPECT_FALSE(fs::exists(journal));
  velmora::set_ip_program("ip");
}

// What a dead run left belongs to its own instance: a root `down` or `up` of the default
// instance leaves the resolv.conf override of a live named instance alone.
TEST_F(Instances, DefaultInstanceLeavesANamedInstancesOverrideAlone) {
  host_.euid = 0;
  velmora::testing::DnsBed bed;
  velmora::Config c;
  c.state_dir = loc_.root;
  c.instance = "t1";
  c.dns_mode = velmora::DnsMode::override;
  c.dns_servers = {velmora::IpAddr::parse_or_throw("10.0.0.1")};
  TestProcess named = tunnel("t1");
  auto dns = velmora::apply_dns_settings(c, "vmt");
  ASSERT_TRUE(dns);
  State s = record(static_cast<uint32_t>(named.pid()), "vmt");
  s.dns = dns;
  write(s, "t1");
  const std::string overridden = bed.conf();
  ASSERT_NE(overridden, bed.original());

  EXPECT_EQ(down(), "velmora is not running\n");
  EXPECT_EQ(bed.conf(), overridden);
  EXPECT_TRUE(velmora::ensure_not_running(loc_, host_).held());
  EXPECT_EQ(bed.conf(), overridden);
  EXPECT_TRUE(named.running());

  // Killed, its own instance's next start puts the resolver back.
  ::kill(named.pid(), SIGKILL);
  while (named.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(velmora::ensure_not_running(StateLocation{loc_.root, "t1"}, host_).held());
  EXPECT_EQ(bed.conf(), bed.original());
}

TEST_F(Instances, EnsureNotRunning) {
  {
    velmora::RunLock lock = velmora::ensure_not_running(loc_, host_);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(velmora::is_instance_alive(loc_));
    // While the first holds it, a second start of the same instance is refused.
    EXPECT_THROW((void)velmora::ensure_not_running(loc_, host_), velmora::Error);
  }
  EXPECT_FALSE(velmora::is_instance_alive(loc_));
  TestProcess live = tunnel();
  TestProcess live_t1 = tunnel("t1");
  write(record(static_cast<uint32_t>(live.pid()), "vm1"));
  try {
    (void)velmora::ensure_not_running(loc_, host_);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), fmt::format("already running (pid {}, tun vm1)", live.pid()));
  }
  write(record(static_cast<uint32_t>(live_t1.pid())), "t1");
  try {
    (void)velmora::ensure_not_running(StateLocation{loc_.root, "t1"}, host_);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), fmt::format("temporary tunnel t1 is already running (pid {})", live_t1.pid()));
  }
  // Records whose tunnel is gone are removed, whatever pid they name.
  ::kill(live.pid(), SIGKILL);
  ::kill(live_t1.pid(), SIGKILL);
  while (live.running() || live_t1.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write(record(0));
  write(record(static_cast<uint32_t>(::getpid())), "t1");
  EXPECT_TRUE(velmora::ensure_not_running(loc_, host_).held());
  EXPECT_FALSE(has_state());
  EXPECT_TRUE(velmora::ensure_not_running(StateLocation{loc_.root, "t1"}, host_).held());
  EXPECT_TRUE(velmora::list_instances(loc_.root).empty());
  // An ordinary user is refused while root's tunnel runs.
  TestProcess root_tunnel = tunnel(std::nullopt, TestProcess::dies_on_term, host_.root_state_root);
  write_root(record(static_cast<uint32_t>(root_tunnel.pid()), "vmr"));
  try {
    (void)velmora::ensure_not_running(loc_, host_);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(),
              fmt::format("already running as root (pid {}, tun vmr); stop it with 'sudo velmora "
                          "down' first",
                          root_tunnel.pid()));
  }
  // A broken file of our own stops `up`.
  fs::create_directories(loc_.root);
  std::ofstream(velmora::build_state_path(loc_.root, std::nullopt)) << "{";
  EXPECT_THROW((void)velmora::ensure_not_running(loc_, host_), velmora::Error);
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

  TestProcess live = tunnel();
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
  TestProcess live = tunnel();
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
  TestProcess stubborn = tunnel(std::nullopt, TestProcess::ignores_term);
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
  TestProcess tunnel = this->tunnel();
  TestProcess holder = TestProcess::holding(
      velmora::holder_lock_path_of_state_file(velmora::build_state_path(loc_.root, std::nullopt)),
      TestProcess::ignores_term);
  State s = record(static_cast<uint32_t>(tunnel.pid()));
  s.privilege = "isolate";
  // The socket that the state folder gives goes; a path the record names is never touched.
  s.isolate = velmora::IsolateState{(dir_ / "broker.sock").string(),
                                    static_cast<uint32_t>(holder.pid()), "vmi"};
  std::ofstream(dir_ / "broker.sock") << "";
  const fs::path derived = fs::path(loc_.root) / "isolate.sock";
  std::ofstream(derived) << "";
  std::ofstream(fs::path(loc_.root) / "isolate-resolv.conf") << "";
  write(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege isolate)\n", tunnel.pid()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_FALSE(tunnel.running());
  EXPECT_TRUE(holder.running());  // SIGTERM only, never SIGKILL
  EXPECT_FALSE(fs::exists(derived));
  EXPECT_FALSE(fs::exists(fs::path(loc_.root) / "isolate-resolv.conf"));
  EXPECT_TRUE(fs::exists(dir_ / "broker.sock"));
  EXPECT_FALSE(has_state());
}

// Each caller's way of stopping a namespace holder, against a holder that ends on SIGTERM and
// one that ignores it: who is signalled with what, how long the stop waits, and what it leaves
// in the state folder (the broker socket and private files always go, the lock file once no one
// holds it).
TEST_F(Instances, HolderStopsSignalWaitAndRemoveAsEachCallerAsks) {
  using velmora::HolderStop;
  using velmora::SignalOutcome;
  struct Case {
    const char* name;
    HolderStop how;
    TestProcess::Kind kind;
    int want_signal;  // what ended the holder, 0: it still runs
    std::chrono::milliseconds least;
  } cases[] = {
      {"down, obedient", velmora::kDownHolderStop, TestProcess::dies_on_term, SIGTERM, {}},
      {"down, stubborn", velmora::kDownHolderStop, TestProcess::ignores_term, 0, 4500ms},
      {"down --all, stubborn", velmora::kTemporaryHolderStop, TestProcess::ignores_term, SIGKILL,
       4500ms},
      {"run, stubborn", velmora::kRunHolderStop, TestProcess::ignores_term, SIGKILL, 1800ms},
      {"run after a crash, stubborn", velmora::kCrashedHolderStop, TestProcess::ignores_term, 0, {}},
  };
  const std::string instance = "t1";
  const fs::path root = loc_.root;
  fs::create_directories(root / "instances");
  const fs::path lock = velmora::holder_lock_path_of_state_file(velmora::build_state_path(root, instance));
  const fs::path left[] = {root / "isolate-t1.sock", root / "isolate-t1-resolv.conf",
                           root / "isolate-t1-passwd"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& f : left) std::ofstream(f) << "";
    TestProcess holder = TestProcess::holding(lock.string(), c.kind);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora::stop_holder(root, instance, c.how), SignalOutcome::sent);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, c.least);
    if (c.want_signal == 0) {
      EXPECT_TRUE(holder.running());
      EXPECT_TRUE(fs::exists(lock));  // still its lock
    } else {
      for (int i = 0; i < 100 && holder.running(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(holder.running());
      EXPECT_EQ(holder.term_signal(), c.want_signal);
      EXPECT_FALSE(fs::exists(lock));
    }
    for (const fs::path& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  }
}

// A holder we may not signal (here: this very process holds its lock) keeps its files and lock.
TEST_F(Instances, HolderStopLeavesAHolderItMayNotSignalAlone) {
  const std::string instance = "t1";
  const fs::path root = loc_.root;
  fs::create_directories(root / "instances");
  const fs::path lock = velmora::holder_lock_path_of_state_file(velmora::build_state_path(root, instance));
  std::optional<velmora::RunLock> ours = velmora::RunLock::try_take(lock.string());
  ASSERT_TRUE(ours);
  std::ofstream(root / "isolate-t1.sock") << "";
  EXPECT_EQ(velmora::stop_holder(root, instance, velmora::kTemporaryHolderStop),
            velmora::SignalOutcome::denied);
  EXPECT_TRUE(fs::exists(root / "isolate-t1.sock"));
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(Instances, DownWaitsForADaemonDeviceAtMostFiveSeconds) {
  State s = record(0, "vmh");
  s.privilege = "helper";
  s.dns = velmora::DnsState{"vmh", "helper", std::nullopt, "10.0.0.1", std::nullopt};
  write(s);
  std::ofstream(dir_ / "net/vmh") << "";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(down(), "stopping pid 0 (tun vmh, privilege helper)\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_FALSE(has_state());
}

// A run that takes the instance's lock after `down` found it free (here while `down` waits for
// the daemon's device) owns the record: an ordinary user's `down` leaves it and says why.
TEST_F(Instances, DownLeavesTheRecordOfARunThatTookTheLockMeanwhile) {
  State s = record(0, "vmh");
  s.privilege = "helper";
  write(s);
  std::ofstream(dir_ / "net/vmh") << "";
  const std::string lock_path = velmora::build_lock_path(loc_);
  std::ofstream(lock_path) << "";  // a killed run's file: no one holds it
  const int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, lock_path.c_str(), IN_CLOSE_NOWRITE), 0);
  std::optional<velmora::RunLock> next;
  std::thread next_up([&] {
    // `down` has looked at the lock (and found it free) once it closes the file it read.
    alignas(inotify_event) char buf[4096];
    if (::read(in, buf, sizeof buf) > 0) next = velmora::RunLock::try_take(lock_path);
    fs::remove(dir_ / "net/vmh");
  });
  const std::string err = down_error();
  next_up.join();
  ::close(in);
  ASSERT_TRUE(next && next->held());
  EXPECT_EQ(err, fmt::format("another tunnel of this instance started meanwhile (pid {})", ::getpid()));
  EXPECT_TRUE(has_state()) << "the record of the run that holds the lock was removed";
}

TEST_F(Instances, DownNeverSignalsADangerousOrForeignPid) {
  TestProcess canary = TestProcess::exec("/bin/sleep", "30");
  const uint32_t own = static_cast<uint32_t>(::getpid());
  for (uint32_t pid : {0u, 1u, own, 2147483648u, 4294967295u,
                       static_cast<uint32_t>(canary.pid())}) {
    SCOPED_TRACE(pid);
    State s = record(pid);
    s.isolate = velmora::IsolateState{(dir_ / "sock").string(), pid, "vmi"};
    write(s);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(down(), fmt::format("stopping pid {} (tun velmora0, privilege root)\n", pid));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(canary.running());
    EXPECT_FALSE(has_state());
  }
}

TEST_F(Instances, DownAsOrdinaryUser) {
  // Nothing anywhere.
  EXPECT_EQ(down(), "velmora is not running\n");
  // Root's live tunnel.
  TestProcess live = tunnel(std::nullopt, TestProcess::dies_on_term, host_.root_state_root);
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

// A root run killed before it wrote its record leaves only its lock file (with its pid) and its
// ssh control folder: `down` and the next `up` remove that folder all the same.
TEST_F(Instances, ControlFolderOfARunKilledBeforeItsRecordGoes) {
  host_.euid = 0;
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"down", [&] { EXPECT_EQ(down(), "velmora is not running\n"); }},
      {"the next up", [&] { EXPECT_TRUE(velmora::ensure_not_running(loc_, host_).held()); }},
  };
  for (const auto& [name, way] : ways) {
    SCOPED_TRACE(name);
    TestProcess killed = tunnel();
    const fs::path folder = fs::path(host_.control_base) / std::to_string(killed.pid());
    fs::create_directories(folder);
    std::ofstream(folder / "control") << "";
    ::kill(killed.pid(), SIGKILL);
    while (killed.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(has_state());
    way();
    EXPECT_FALSE(fs::exists(folder)) << "control folder of the killed run left";
  }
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
  const std::string backup = *s.dns->backup;
  fs::rename(backup, dir_ / "kept.bak");
  write(s);
  EXPECT_EQ(down_error().rfind("restore " + bed.conf_path() + " from ", 0), 0u);
  EXPECT_TRUE(has_state());
  velmora::testing::DnsBed::write(backup, "nameserver 192.168.7.7\n");
  down();
  EXPECT_EQ(bed.conf(), "nameserver 192.168.7.7\n");
  EXPECT_FALSE(has_state());
}

// A record is only a description: root copies back only this instance's own backup, and only
// onto the resolver file that the override writes.
TEST_F(Instances, DownAsRootRestoresOnlyTheOverridesOwnFiles) {
  host_.euid = 0;
  velmora::testing::DnsBed bed;
  const std::string outside = (dir_ / "elsewhere.bak").string();
  const std::string victim = (dir_ / "victim").string();
  velmora::testing::DnsBed::write(outside, "nameserver 203.0.113.66\n");
  velmora::testing::DnsBed::write(victim, "precious\n");
  velmora::testing::DnsBed::write(loc_.root + "/resolv.conf.bak", "nameserver 203.0.113.67\n");
  const velmora::DnsState records[] = {
      {"velmora0", "resolv.conf", outside, "10.0.0.1", bed.conf_path()},
      {"velmora0", "resolv.conf", loc_.root + "/resolv.conf.bak", "10.0.0.1", victim},
      {"velmora0", "resolv.conf", outside, "10.0.0.1", std::nullopt},
  };
  for (const auto& dns : records) {
    SCOPED_TRACE(*dns.backup);
    State s = record(0);
    s.dns = dns;
    write(s);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(down(), "stopping pid 0 (tun velmora0, privilege root)\n");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ignoring the DNS record"),
              std::string::npos);
    EXPECT_EQ(bed.conf(), bed.original());
    EXPECT_EQ(velmora::testing::DnsBed::read(victim), "precious\n");
    EXPECT_FALSE(has_state());
  }
}

TEST_F(Instances, DownAllStopsTemporaryTunnels) {
  TestProcess a = tunnel("t1"), b = tunnel("t2");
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
