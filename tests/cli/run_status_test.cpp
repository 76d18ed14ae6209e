// `run`'s exit status is the application's, as the tunnel's broker reports it, and a status
// that the process could not carry as is never reads as success: a shared isolate tunnel of
// the test's own (its state file, its locks, and a broker socket served by the test process,
// which reports the status under test) and the real executable's `run --persist`.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/support/run_binary.hpp"
#include "common/error.hpp"
#include "common/fdpass.hpp"
#include "common_support/temp_dir.hpp"
#include "isolate/files.hpp"
#include "isolate/holder.hpp"
#include "isolate/records.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

TEST(RunStatus, TheApplicationsStatusNeverTurnsIntoSuccess) {
  const TempDir temp;
  const std::string dir = temp.path();
  const std::string root = dir + "/state";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all);
  const std::string profile = dir + "/p.toml";
  std::ofstream(profile) << "host = \"nobody@127.0.0.1\"\nmode = \"isolate\"\nstate_dir = \"" << root << "\"\n";

  // This process is the tunnel and its holder.
  auto run_lock = RunLock::try_take(build_lock_path(root, std::nullopt));
  auto holder_lock = RunLock::try_take(holder_lock_path_of_state_file(build_state_path(root, std::nullopt)));
  ASSERT_TRUE(run_lock && holder_lock);
  const std::string broker = broker_socket_path(root, std::nullopt);
  UniqueFd listener = bind_broker_listener(broker);
  State state = with_mode(new_state("velmora0", std::nullopt, std::nullopt), "isolate");
  state.ready = true;
  state.isolate = IsolateState{broker, static_cast<uint32_t>(::getpid()), "velmora0"};
  write_state(state, StateLocation{root, std::nullopt});

  const std::pair<int32_t, int> cases[] = {{0, 0}, {7, 7}, {255, 255}, {256, 1}, {512, 1}, {-1, 255}};
  for (auto [reported, status] : cases) {
    SCOPED_TRACE(reported);
    std::string served;
    std::thread server([&] {
      try {
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        RunRequest request = recv_run_request(conn.get());
        served = request.command.front();
        auto stdio = recv_fds(conn.get(), 3);
        send_run_reply(conn.get(), RunReply{true, std::nullopt, static_cast<uint32_t>(::getpid())});
        send_run_done(conn.get(), RunDone{reported});
      } catch (const Error& e) {
        served = e.full();
      }
    });
    auto r = velmora::test::run_velmora({"run", "--persist", "--profile-file", profile, "true"});
    server.join();
    EXPECT_EQ(served, "true");
    EXPECT_EQ(r.status, status) << r.err;
  }
  listener.reset();
  run_lock->release();
  holder_lock->release();
}

}  // namespace
