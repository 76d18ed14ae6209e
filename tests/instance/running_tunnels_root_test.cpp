// `down` run by an ordinary user against a tunnel of root: the signal is refused and the record
// stays. The ordinary user is a forked child that dropped to nobody.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/error.hpp"
#include "common_support/temp_dir.hpp"
#include "instance/running_tunnels.hpp"
#include "routes/route_guard.hpp"
#include "instance/support/processes.hpp"

namespace fs = std::filesystem;
using velmora::testing::TestProcess;

namespace {

constexpr uid_t kNobody = 65534;

TEST(DownAsOrdinaryUser, RootTunnelCannotBeStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const TempDir temp;
  const std::string dir = temp.path();
  ::chmod(dir.c_str(), 0755);
  const velmora::StateLocation loc{dir + "/state", std::nullopt};

  velmora::write_state(velmora::new_state("velmora0", {}, {}), loc);
  // Runs as root and holds the tunnel's lock.
  TestProcess tunnel = TestProcess::holding(velmora::build_lock_path(loc));
  velmora::State s = velmora::new_state("velmora0", {}, {});
  s.pid = static_cast<uint32_t>(tunnel.pid());
  velmora::write_state(s, loc);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    std::string result;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      result = "cannot drop privileges";
    } else {
      velmora::HostView host = velmora::HostView::current();
      host.root_state_root = dir + "/none";
      std::ostringstream out;
      try {
        velmora::testing::run_sync(velmora::run_down(loc, false, out, host));
        result = "no error: " + out.str();
      } catch (const velmora::Error& e) {
        result = out.str() + e.full();
      }
    }
    (void)!::write(p[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string result;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(result, fmt::format("stopping pid {} (tun velmora0, privilege root)\nneed root to stop pid {}",
                                tunnel.pid(), tunnel.pid()));
  EXPECT_TRUE(tunnel.running());
  EXPECT_TRUE(fs::exists(loc.root + "/state.json"));
}

// As root, a state folder that another user could change is never used: whatever its record,
// journal or DNS backup say, `up`, `down` and `status` refuse it with an error that names it,
// and nothing in it is run or copied.
TEST(StateFolderAsRoot, RefusesAFolderAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const TempDir temp;
  const std::string dir = temp.path();
  ::chmod(dir.c_str(), 0755);
  const std::string marker = dir + "/ran";
  const std::string ip = dir + "/ip";
  std::ofstream(ip) << "#!/bin/sh\necho \"$*\" >> " << marker << "\n";
  ::chmod(ip.c_str(), 0755);
  velmora::set_ip_program(ip);
  velmora::HostView host = velmora::HostView::current();
  host.root_state_root = dir + "/none";
  host.control_base = dir + "/control";

  // What a user who may run only velmora prepares: a record with a DNS backup to copy onto any
  // file, and a journal whose entries are what `down` would run.
  auto prepare = [&](const std::string& state) {
    fs::create_directories(state);
    std::ofstream(state + "/routes.undo") << R"({"undo":[["route","del","default","dev","x","metric","1"]]})";
    std::ofstream(state + "/state.json")
        << R"({"pid":0,"tun":"x","started":0,"dns":{"tun":"x","method":"resolv.conf",)"
        << R"("backup":")" << state << R"(/resolv.conf.bak","server":"1.2.3.4","path":")" << dir
        << R"(/victim"},"ready":false})";
    std::ofstream(state + "/resolv.conf.bak") << "chosen text\n";
  };
  std::ofstream(dir + "/victim") << "precious\n";
  struct Case {
    const char* what;
    std::string state;
    std::function<void()> make_unsafe;
    std::string why;
  };
  const std::string user_home = dir + "/home";
  const Case cases[] = {
      {"owned by the user", dir + "/owned", [&] { ::chown((dir + "/owned").c_str(), kNobody, kNobody); },
       "belongs to uid 65534"},
      {"writable by others", dir + "/open", [&] { ::chmod((dir + "/open").c_str(), 0777); },
       "may be written by group or others"},
      {"below the user's folder", user_home + "/state",
       [&] { ::chown(user_home.c_str(), kNobody, kNobody); }, user_home + " belongs to uid 65534"},
      {"reached through the user's link", dir + "/link",
       [&] {
         fs::create_directories(dir + "/real");
         prepare(dir + "/real");
         fs::remove_all(dir + "/link");
         fs::create_directory_symlink(dir + "/real", dir + "/link");
         ::lchown((dir + "/link").c_str(), kNobody, kNobody);
       },
       "belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(c.state);
    c.make_unsafe();
    const velmora::StateLocation loc{c.state, std::nullopt};
    auto refused = [&](const std::function<void()>& f) {
      try {
        f();
      } catch (const velmora::Error& e) {
        EXPECT_EQ(e.full().rfind("unsafe state folder " + c.state + ": ", 0), 0u) << e.full();
        EXPECT_NE(e.full().find(c.why), std::string::npos) << e.full();
        return;
      }
      ADD_FAILURE() << "the folder was used";
    };
    std::ostringstream out;
    refused([&] { (void)velmora::ensure_not_running(loc, host); });
    refused([&] { velmora::testing::run_sync(velmora::run_down(loc, false, out, host)); });
    refused([&] { velmora::report_status(loc, out, host); });
    EXPECT_FALSE(fs::exists(marker)) << "a journal entry ran";
    std::ifstream victim(dir + "/victim");
    std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious\n");
  }
  // A folder only root can change is used, under /tmp's sticky bit too.
  const velmora::StateLocation safe{dir + "/safe", std::nullopt};
  fs::create_directories(safe.root);
  EXPECT_TRUE(velmora::ensure_not_running(safe, host).held());
  velmora::set_ip_program("ip");
  fs::remove_all(dir);
}

}  // namespace
