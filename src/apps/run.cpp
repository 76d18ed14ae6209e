#include "apps/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "apps/run_slice.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/private_files.hpp"
#include "config/config.hpp"
#include "config/profiles.hpp"
#include "config/values.hpp"
#include "isolate/broker.hpp"
#include "isolate/files.hpp"
#include "isolate/holder_stop.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyWait = std::chrono::seconds(180);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kUpGrace = std::chrono::seconds(5);

void say(const std::string& line) {
  // Flushing stdout first keeps earlier output ahead of this line when both streams go to the same
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string self_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("locate velmora", Error::os(ec.value()));
  return p.string();
}


// The process that must serve the broker: the one that holds the holder's lock (the record's
// pid only while the lock has none written yet).
BrokerServer expected_holder(const std::string& root, const std::optional<std::string>& instance,
                             const IsolateState& isolate, uint32_t uid) {
  auto held = lock_holder(holder_lock_path_of_state_file(build_state_path(root, instance)));
  return BrokerServer{held && *held != 0 ? *held : isolate.holder_pid, uid};
}

std::string up_exited_text(const proc::ExitStatus& status) {
  return fmt::format("velmora up exited with {}; refusing to start the application without a tunnel",
                     status.text());
}

// The exit status of the background `up` once it has ended. A child that cannot be waited for
// is let go: Error "wait velmora up".
std::optional<proc::ExitStatus> try_wait_up(proc::Child& up) {
  try {
    return up.try_wait();
  } catch (const Error& e) {
    up.release();
    throw Error("wait velmora up", e);
  }
}

// SIGKILL cannot be caught or ignored, so the blocking wait is not left to the child's goodwill. A
// failed wait is swallowed because callers are already cleaning up or about to report another
// error.
void kill_and_reap(proc::Child& child) {
  child.kill(SIGKILL);
  try {
    child.wait_blocking();
  } catch (...) {
  }
}

// Clears what crashed temporary runs of this user left: their state files, holders, broker
// sockets and holder files.
void clear_dead_instances(const std::string& root) {
  std::vector<std::pair<std::string, State>> found;
  try {
    found = list_instances(root);
  } catch (...) {
    return;
  }
  for (const auto& [path, state] : found) {
    if (is_lock_held(lock_path_of_state_file(path))) continue;
    const std::string name = instance_name(path);
    if (state.isolate) (void)stop_holder(root, name, kCrashedHolderStop);
    ::unlink(path.c_str());
  }
}

int temporary_tunnel(const RunArgs& args, const Config& loaded) {
  // The instance is named after this process.
  const std::string name = std::to_string(::getpid());
  UpArgs up_args = args.up;
  up_args.instance = name;
  const std::string root = loaded.state_dir;

  // What crashed temporary runs left goes; then `velmora up` starts in the background.
  clear_dead_instances(root);
  asio::io_context io;
  proc::Child up = spawn_background_up(io.get_executor(), up_args);

  // Ready within 180 seconds of the start.
  const std::string state_path = build_state_path(root, name);
  const auto deadline = Clock::now() + kReadyWait;
  State state;
  for (;;) {
    std::optional<State> s;
    try {
      s = load_state_file(state_path);
    } catch (...) {
      kill_and_reap(up);
      throw;
    }
    if (s && s->pid == static_cast<uint32_t>(up.pid()) && s->ready) {
      state = std::move(*s);
      break;
    }
    std::optional<proc::ExitStatus> ended;
    try {
      ended = up.try_wait();
    } catch (const Error& e) {
      kill_and_reap(up);
      throw Error("wait velmora up", e);
    }
    if (ended) throw Error(up_exited_text(*ended));
    if (Clock::now() >= deadline) {
      kill_and_reap(up);
      throw Error("timed out waiting for the temporary tunnel to become ready");
    }
    std::this_thread::sleep_for(kPoll);
  }

  // The command runs in the tunnel through its namespace broker; its exit status is ours.
  say(fmt::format("velmora: launching {} in temporary tunnel {} (pid {})", args.command.front(),
                  name, state.pid));
  std::optional<Error> failure;
  int code = 1;
  if (!state.isolate) {
    failure = Error("the temporary tunnel did not register a namespace broker");
  } else {
    try {
      code = run_via_broker(broker_socket_path(root, name), args.command,
                            expected_holder(root, name, *state.isolate, ::geteuid()));
    } catch (const Error& e) {
      failure = Error("the temporary tunnel broker is not accepting applications", e);
    }
  }

  // The tunnel goes with the application, whatever happened.
  up.kill(SIGTERM);
  bool ended = false;
  for (auto until = Clock::now() + kUpGrace; Clock::now() < until;) {
    try {
      if (up.try_wait()) {
        ended = true;
        break;
      }
    } catch (...) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (!ended) kill_and_reap(up);
  if (state.isolate) (void)stop_holder(root, name, kRunHolderStop);
  remove_state_file(StateLocation{root, name});

  if (failure) throw std::move(*failure);
  return code;
}

struct Found {
  State state;
  std::string root;
};

std::optional<Found> find_shared_tunnel(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    std::optional<State> s;
    try {
      s = load_state_file(build_state_path(root, std::nullopt));
    } catch (...) {
      continue;
    }
    // A crashed tunnel can leave its state file behind, so the instance lock must be held as well.
    // The roots are tried in order, which puts the user's own tunnel before root's; an unreadable
    // state file only skips that root.
    if (s && is_lock_held(build_lock_path(root, std::nullopt))) return Found{std::move(*s), root};
  }
  return std::nullopt;
}

int shared_tunnel(const RunArgs& args, const Config& loaded) {
  std::vector<std::string> roots{loaded.state_dir};
  if (!same_path(loaded.state_dir, kRootStateRoot)) roots.push_back(kRootStateRoot);

  const auto start = Clock::now();
  asio::io_context io;
  std::optional<proc::Child> up;
  std::optional<Found> found;
  for (;;) {
    found = find_shared_tunnel(roots);
    if (found && found->state.ready) break;
    if (!found && !up) {
      say("velmora: no tunnel is running; starting it first");
      up.emplace(spawn_background_up(io.get_executor(), args.up));
    }
    if (up) {
      if (std::optional<proc::ExitStatus> ended = try_wait_up(*up))
        throw Error(up_exited_text(*ended));
    }
    if (Clock::now() - start >= kReadyWait) {
      if (up) kill_and_reap(*up);
      throw Error("timed out waiting for the tunnel to become ready");
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (up) {
    std::optional<proc::ExitStatus> ended = try_wait_up(*up);
    if (ended && found->state.pid == static_cast<uint32_t>(up->pid()))
      throw Error(up_exited_text(*ended));
    // A background `up` that runs on is the shared tunnel now.
    up->release();
  }

  const State& state = found->state;
  if (args.up.mode && state.mode) {
    RoutingMode running = parse_routing_mode(*state.mode, "state mode");
    if (running != *args.up.mode) {
      throw Error(fmt::format("a tunnel is already running in mode={}; stop it with 'velmora down' "
                              "or omit --mode to use the running tunnel",
                              to_text(running)));
    }
  }
  if (state.isolate) {
    const std::string broker = broker_socket_path(found->root, std::nullopt);
    say(fmt::format("velmora: launching {} in the rootless tunnel namespace ({})",
                    args.command.front(), broker));
    // The holder runs as the tunnel's user: ours, or root for root's tunnel.
    const uint32_t owner = same_path(found->root, loaded.state_dir) ? ::geteuid() : 0;
    try {
      return run_via_broker(broker, args.command,
                            expected_holder(found->root, std::nullopt, *state.isolate, owner));
    } catch (const Error& e) {
      throw Error("the tunnel namespace broker is not accepting applications; stop it with "
                  "'velmora down' and try again",
                  e);
    }
  }
  return launch_in_slice(args.command, state, found->root);
}

// The canonical form of a path, or the path as given when that fails.
std::string canonical_or_given(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

}  // namespace

std::vector<std::string> background_up_args(const UpArgs& a) {
  std::vector<std::string> out{"up"};
  auto add = [&](const char* option, const std::optional<std::string>& value) {
    if (value) {
      out.push_back(option);
      out.push_back(*value);
    }
  };
  // Only options that were given are passed on, so the child works out the others itself. A given
  // host makes the profile options unnecessary, and a profile file takes precedence over a named
  // profile.
  if (!a.host) {
    if (a.profile_args.profile_file) {
      out.push_back("--profile-file");
      out.push_back(canonical_or_given(*a.profile_args.profile_file));
    } else {
      try {
        const std::string dir = profiles_dir_or_default(a.profile_args.profiles_dir);
        // The resolved name and folder are passed on, so the child does not have to choose the
        // profile again. If none is found, neither option is added.
        if (auto p = resolve_profile_path(dir, a.profile_args.profile)) {
          out.insert(out.end(), {"--profile", p->name, "--profiles-dir", canonical_or_given(dir)});
        }
      } catch (...) {
        // The started `up` reports the problem itself.
      }
    }
  }
  add("--run-as", a.run_as);
  add("--host", a.host);
  add("--password-file", a.password_file);
  if (a.socks) out.insert(out.end(), {"--socks", to_text(*a.socks)});
  if (a.mode) out.insert(out.end(), {"--mode", std::string(to_text(*a.mode))});
  if (a.dns_mode) out.insert(out.end(), {"--dns-mode", std::string(to_text(*a.dns_mode))});
  add("--dns-server", a.dns_server);
  add("--exclude-routes", a.exclude_routes);
  add("--exclude-apps", a.exclude_apps);
  add("--include-apps", a.include_apps);
  add("--log", a.log);
  add("--instance", a.instance);
  return out;
}

proc::Child spawn_background_up(const asio::any_io_executor& ex, const UpArgs& args) {
  // Starts the running executable itself, not whatever `velmora` the search path would find.
  const std::string exe = self_executable();
  // A session of its own and no terminal input: Ctrl-C in the terminal is for the application.
  proc::Command cmd{.program = exe,
                    .args = background_up_args(args),
                    .in = proc::Stdio::null,
                    .out = proc::Stdio::null,
                    .err = proc::Stdio::inherit,
                    .new_session = true};
  if (args.instance)
    say(fmt::format("velmora: starting temporary tunnel {}", *args.instance));
  else
    say(fmt::format("velmora: starting tunnel with '{} up'", exe));
  try {
    return proc::Child::spawn(ex, cmd);
  } catch (const Error& e) {
    throw Error("start velmora up", e);
  }
}

int run_app(const RunArgs& args) {
  // Must come first: both kinds of run read command.front(), which is undefined for an empty list.
  if (args.command.empty()) throw Error("usage: velmora run <program> [args...]");
  Config config = load_config(args.up);
  if (args.persist && config.mode != RoutingMode::isolate)
    throw Error("--persist is only supported in isolate mode");
  // After the check above, `persist` implies isolate mode. Isolate with --persist and the other
  // modes therefore both take the shared path.
  if (config.mode == RoutingMode::isolate && !args.persist) return temporary_tunnel(args, config);
  return shared_tunnel(args, config);
}

}  // namespace velmora
