// `down` run by an ordinary user against a tunnel of root: the signal is refused and the record
// stays. The ordinary user is a forked child that dropped to nobody.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "common/error.hpp"
#include "instance/control.hpp"
#include "instance/support/processes.hpp"

namespace fs = std::filesystem;
using velmora::testing::TestProcess;

namespace {

constexpr uid_t kNobody = 65534;

TEST(DownAsOrdinaryUser, RootTunnelCannotBeStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/velmora-ctlroot-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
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
  fs::remove_all(dir);
}

}  // namespace
