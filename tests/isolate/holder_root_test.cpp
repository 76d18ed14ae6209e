// The namespace holder as the isolate flow starts it (here as root, so with a network namespace
// of its own and no user namespace): what it builds, and how each way of ending it cleans up.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/net.hpp"
#include "common_support/system_standin.hpp"
#include "config/config.hpp"
#include "isolate/broker.hpp"
#include "isolate/holder_client.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// Every file under `dir` (folders left out), relative to it.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload gives an end iterator when `dir` can't be opened, so a folder that is
  // already gone yields an empty list and no exception. Sockets and lock files are listed too,
  // since just folders are skipped.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

// Waits up to 50 × 100 ms, about 5 s, for the pid to vanish. Signal 0 only probes and delivers
// nothing. A process that has exited but hasn't been reaped still answers the probe, so true also
// means that its parent has collected it.
bool gone(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Tests change `config` before calling spawn(), which passes it on as it stands at that moment.
// The io_context only lends its executor here: no test runs it, so whatever these tests rely on
// must work without a running event loop.
class Holder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time out of each other's folder. The
    // folder is only named here, not created, so a plain spawn() starts without one; remove_all in
    // TearDown accepts a missing path.
    dir = (fs::temp_directory_path() / fmt::format("velmora-holder-{}", ::getpid())).string();
    config.tun_name = "velmora0";
    config.tun_addr = *IpNet::parse("10.7.0.1/24");
    config.tun_addr6 = *IpNet::parse("fd00:7::1/64");
    config.state_dir = dir;
    config.instance = "work";
    config.dns_servers = {*IpAddr::parse("10.231.1.2")};
  }
  void TearDown() override { fs::remove_all(dir); }
  SpawnedHolder spawn(Ipv6Mode ipv6 = Ipv6Mode::on) {
    return spawn_namespace_holder(io.get_executor(), config, ipv6, VELMORA_BIN);
  }
  // A command in the holder's network namespace.
  std::string in_holder(pid_t pid, std::vector<std::string> argv) {
    // Joins the network namespace alone, so the `ip` program still comes from the test's own file
    // system. {"ip", "-4", "route"} becomes `nsenter --net=/proc/PID/ns/net ip -4 route`. The
    // holder must still be alive, because the namespace is reached through its /proc entry.
    argv.insert(argv.begin(), {"nsenter", fmt::format("--net=/proc/{}/ns/net", pid)});
    proc::Command cmd{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
    return proc::run_output_blocking(cmd).out;
  }

  asio::io_context io;
  Config config;
  std::string dir;
};

TEST_F(Holder, BuildsItsNamespaceWithTheTunnelAsTheOnlyRoute) {
  auto spawned = spawn();
  const pid_t pid = static_cast<pid_t>(spawned.holder.pid());
  EXPECT_EQ(spawned.holder.tun(), "velmora0");
  EXPECT_EQ(spawned.holder.broker(), dir + "/isolate-work.sock");
  // The whole list must match, so an extra file left by the start fails the test as well. The
  // `instances` folder shows up only through the lock inside it.
  EXPECT_THAT(files_in(dir), UnorderedElementsAre("isolate-work.sock", "isolate-work-resolv.conf",
                                                  "isolate-work-nsswitch.conf", "instances/work.holder.lock"));
  // The folder didn't exist before spawn(), so this is the mode it gets when the start creates it:
  // exactly 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(in_holder(pid, {"ip", "-4", "route"}), HasSubstr("default dev velmora0"));
  EXPECT_THAT(in_holder(pid, {"ip", "-6", "route"}), HasSubstr("default dev velmora0"));
  EXPECT_THAT(in_holder(pid, {"ip", "-6", "addr", "show", "dev", "velmora0"}), HasSubstr("fd00:7::1/64"));
  EXPECT_THAT(in_holder(pid, {"ip", "link", "show", "lo"}), HasSubstr("UP"));
  EXPECT_GE(spawned.tun_fd.get(), 0);

  // Applications run inside: the namespace's own routes, the private resolver.
  EXPECT_EQ(run_via_broker(spawned.holder.broker(), {"sh", "-c", "ip -4 route | grep -q 'default dev velmora0' && grep -q 10.231.1.2 /etc/resolv.conf"},
                           BrokerServer{static_cast<uint32_t>(pid), 0}),
            0);
}

// The host replaces its resolver file while the namespace runs; applications inside go on
// seeing the namespace's own. The host's /etc here is the stand-in's overlay, never the real one.
TEST_F(Holder, ItsResolverFileSurvivesTheHostReplacingItsOwn) {
  velmora::testing::SystemStandIn standin;
  auto spawned = spawn();
  const pid_t pid = static_cast<pid_t>(spawned.holder.pid());
  auto seen_inside = [&] {
    proc::Command cmd{.program = "nsenter",
                      .args = {fmt::format("--mount=/proc/{}/ns/mnt", pid), "cat", "/etc/resolv.conf"}};
    return proc::run_output_blocking(cmd).out;
  };
  // Until the namespace shows its own file again; the holder looks at once when /etc changes
  // and once a second in any case.
  auto settles_on_own = [&] {
    for (int i = 0; i < 50; ++i) {
      if (seen_inside().find("10.231.1.2") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(settles_on_own());
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  const Case cases[] = {
      {"rename over it",
       [] {
         std::ofstream("/etc/resolv.conf.new") << "nameserver 10.231.99.1\n";
         ASSERT_EQ(::rename("/etc/resolv.conf.new", "/etc/resolv.conf"), 0);
       }},
      {"remove and write anew",
       [] {
         ASSERT_EQ(::unlink("/etc/resolv.conf"), 0);
         std::ofstream("/etc/resolv.conf") << "nameserver 10.231.99.2\n";
       }},
      {"rename over it twice in a row",
       [] {
         for (const char* server : {"10.231.99.3", "10.231.99.4"}) {
           std::ofstream("/etc/resolv.conf.new") << "nameserver " << server << "\n";
           ASSERT_EQ(::rename("/etc/resolv.conf.new", "/etc/resolv.conf"), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    EXPECT_TRUE(settles_on_own()) << seen_inside();
    EXPECT_EQ(read_file("/etc/resolv.conf").find("10.231.1.2"), std::string::npos)
        << "the host's file was changed";
  }
  EXPECT_EQ(run_via_broker(spawned.holder.broker(), {"grep", "-q", "10.231.1.2", "/etc/resolv.conf"},
                           BrokerServer{static_cast<uint32_t>(pid), 0}),
            0);
}

TEST_F(Holder, SigtermEndsItInOrder) {
  auto spawned = spawn(Ipv6Mode::block);
  const pid_t pid = static_cast<pid_t>(spawned.holder.pid());
  // Block mode keeps an IPv6 default route, but an unreachable one, so IPv6 traffic is refused
  // instead of going into the tunnel. It has to be read before the signal, while the namespace can
  // still be entered by pid.
  EXPECT_THAT(in_holder(pid, {"ip", "-6", "route"}), HasSubstr("unreachable default"));
  ::kill(pid, SIGTERM);
  auto st = spawned.holder.check_alive();
  // check_alive() holds no value while the holder runs. The loop asks again for about 5 s and
  // stops at the first value.
  for (int i = 0; i < 50 && !st; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = spawned.holder.check_alive();
  }
  ASSERT_TRUE(st);
  // Exit status 0 shows that the holder handled the signal and left by itself; death by the signal
  // would not be reported as an exit status.
  EXPECT_EQ(st->message(), "isolate holder exited: exit status: 0");
  // stop() was not called and `spawned` is still in scope, so its destructor can't be what emptied
  // the folder.
  EXPECT_THAT(files_in(dir), IsEmpty());
}

TEST_F(Holder, StopKillsItAndRemovesItsFiles) {
  auto spawned = spawn(Ipv6Mode::off);
  const pid_t pid = static_cast<pid_t>(spawned.holder.pid());
  // Off differs from block: there is no IPv6 default route at all, not even an unreachable one.
  EXPECT_THAT(in_holder(pid, {"ip", "-6", "route"}), ::testing::Not(HasSubstr("default")));
  spawned.holder.stop();
  EXPECT_TRUE(gone(pid));
  EXPECT_THAT(files_in(dir), IsEmpty());
}

TEST_F(Holder, AHolderThatCannotStartFailsAtOnce) {
  // The missing DNS server is the only change from the fixture's working config, so it alone makes
  // the start fail.
  config.dns_servers.clear();
  const auto t0 = std::chrono::steady_clock::now();
  try {
    spawn();
    ADD_FAILURE() << "started without a DNS server";
  } catch (const Error& e) {
    // The starting side sees just the closed connection where it expected the TUN descriptor, so
    // the text doesn't name the DNS servers.
    EXPECT_EQ(e.full(), "receive TUN fd from namespace holder: peer closed the connection");
  }
  // The bound shows that the failure is noticed promptly. The steady clock keeps a change of the
  // system time from distorting the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Root's state folder is shared (velmora-netd's socket, root's tunnel that users may look at):
// a holder started as root leaves its mode alone.
TEST_F(Holder, AsRootTheStateFolderKeepsItsMode) {
  fs::create_directories(dir);
  // Set explicitly because the umask limits what create_directories grants. 0755 differs from the
  // 0700 of a folder that the start creates itself, so any tightening of an existing folder would
  // show below.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  config.dns_servers.clear();  // the holder fails at once; the folder was prepared before
  EXPECT_THROW(spawn(), Error);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace
