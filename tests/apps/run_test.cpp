// `velmora run` (the real binary) against a shared tunnel that runs but is not ready yet: the
// application starts only once the tunnel's record says ready, and finds it so. The tunnel is a
// stand-in process that holds the tunnel's lock, with the state file it would write; the user's
// service manager is the systemd-run stand-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common_support/systemd_run_standin.hpp"
#include "common_support/temp_dir.hpp"
#include "instance/support/processes.hpp"
#include "proc/child.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::SystemdRunStandIn;
using velmora::testing::TestProcess;
using ::testing::HasSubstr;

namespace {

TEST(RunIntoSharedTunnel, WaitsUntilTheTunnelIsReady) {
  const TempDir temp;
  const std::string dir = temp.path();
  ::chmod(dir.c_str(), 0755);
  const StateLocation loc{dir + "/state", std::nullopt};
  fs::create_directory(loc.root);
  ::chmod(loc.root.c_str(), 0700);
  const std::string profile = dir + "/shared.toml";
  std::ofstream(profile) << "host = \"nobody@10.231.255.1\"\nmode = \"global\"\nstate_dir = \"" << loc.root
                         << "\"\n";

  // The tunnel runs (it holds its lock) and has written its record, not ready yet.
  TestProcess tunnel = TestProcess::holding(build_lock_path(loc));
  State state = with_mode(new_state("velmora0", std::nullopt, std::nullopt), "global");
  state.pid = static_cast<uint32_t>(tunnel.pid());
  write_state(state, loc);

  SystemdRunStandIn systemd_run(dir, ::geteuid());
  const std::string log = dir + "/run.log";
  const std::string app = "grep -q '\"ready\": true' " + loc.root + "/state.json && exit 3; exit 9";
  asio::io_context io;
  proc::Command cmd{.program = "env",
                    .args = {systemd_run.path(), "HOME=" + dir, "NO_COLOR=1", VELMORA_BIN, "run", "--profile-file",
                             profile, "sh", "-c", app},
                    .env_clear = true};
  cmd.err = proc::Stdio::inherit;
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  cmd.fds = {{log_fd, 2}};
  proc::Child run = proc::Child::spawn(io.get_executor(), cmd);
  ::close(log_fd);

  // A second of polling rounds: nothing starts while the tunnel is not ready.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(run.try_wait()) << try_read_file(log).value_or("");
  EXPECT_TRUE(systemd_run.take_calls().empty()) << "launched into a tunnel that is not ready";

  state.ready = true;
  write_state(state, loc);
  std::optional<proc::ExitStatus> ended;
  for (int i = 0; i < 100 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = run.try_wait();
  }
  if (!ended) {
    run.kill(SIGKILL);
    ended = run.wait_blocking();
  }
  const std::string err = try_read_file(log).value_or("");
  EXPECT_EQ(ended->code, 3) << err;
  EXPECT_THAT(err, HasSubstr(fmt::format("(tunnel pid {})", tunnel.pid())));
  EXPECT_EQ(systemd_run.take_calls().size(), 1u);
}

}  // namespace
