#include "cli/dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "apps/listing.hpp"
#include "config/user.hpp"
#include "control/client.hpp"
#include "config/config.hpp"
#include "config/profile_cmd.hpp"
#include "config/values.hpp"
#include "helper/socks_helper.hpp"
#include "helper/udp_helper.hpp"
#include "tunnel/data_runtime.hpp"
#include "apps/namespace_apps.hpp"
#include "apps/run.hpp"
#include "isolate/files.hpp"
#include "up/up_isolate.hpp"
#include "up/up_netd.hpp"
#include "up/up_root.hpp"
#include "common/blocking_pool.hpp"
#include "service/service.hpp"
#include "instance/running_tunnels.hpp"
#include "state/state.hpp"
#include "ssh/check.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

// A command whose module this build does not contain fails plainly instead of pretending.
// Reports go to standard output in one piece; a failed write is the command's failure.
void write_stdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw Error("write standard output", Error::os(errno));
}

[[noreturn]] void not_available(std::string_view what) {
  throw Error(fmt::format("{} is not available in this build", what));
}

// --run-as (absent or blank: nothing) and the configuration of the run. Both read files.
asio::awaitable<Config> configure_run(UpArgs args) {
  co_return co_await offload([&] {
    set_target_user(args.run_as);
    return load_config(args);
  });
}

// down, status and apps see the same profile, state folder, instance and log level as an `up`
// with the same profile.
asio::awaitable<Config> configure_profile_only(ProfileArgs profile) {
  UpArgs args = UpArgs::profile_only(profile);
  co_return co_await offload([&] { return load_config(args); });
}

asio::awaitable<int> up(UpArgs args) {
  Config config = co_await configure_run(args);
  log::init_logging(config.log);
  UpFlow flow = choose_up_flow(config.mode, ::geteuid());
  log::info("velmora", "privilege mode: {}", privilege_mode_text(flow));
  std::optional<Error> failure;
  try {
    if (flow == UpFlow::netd)
      co_await up_via_netd(std::move(config));
    else if (flow == UpFlow::isolate)
      co_await up_isolate(std::move(config));
    else
      co_await up_root(std::move(config));
  } catch (...) {
    failure = current_error();
  }
  if (failure) co_return report_up_failure(*failure);
  co_return 0;
}

asio::awaitable<int> ssh_check(UpArgs args) {
  Config config = co_await configure_run(args);
  log::init_logging(config.log);
  co_await run_ssh_check(config);
  co_return 0;
}

asio::awaitable<int> down(DownArgs args) {
  Config config = co_await configure_profile_only(args.profile_args);
  log::init_logging(config.log);
  // --restore-dns changes nothing: DNS is restored from the state file whenever it records it.
  try {
    co_await run_down(config, args.all);
  } catch (...) {
    std::cout.flush();
    throw;
  }
  std::cout.flush();
  co_return 0;
}

asio::awaitable<int> status(StatusArgs args) {
  Config config = co_await configure_profile_only(args.profile_args);
  log::init_logging(config.log);
  co_await offload([&] { report_status(config); });
  std::cout.flush();
  co_return 0;
}

// The user whose applications `apps` lists: none (everybody), the target user for a bare
// --user, else the account of that name or uid.
std::optional<UserAccount> apps_user(const std::optional<std::string>& user) {
  if (!user) return std::nullopt;
  if (user->empty()) return target_user();
  if (auto account = lookup_user(*user)) return account;
  throw Error(fmt::format("{} {}", tr(std::string_view("unknown user")), *user));
}

// The host's applications against the running tunnel's filter, or, without a live tunnel,
// against the profile's.
void report_host_apps(const Config& config, bool all, const std::optional<UserAccount>& user,
                      std::ostream& out) {
  AppsMode mode = config.apps_mode;
  std::vector<std::string> cgroups = config.filter_cgroups;
  std::string described;
  if (auto running = load_running_filter()) {
    described = fmt::format("{} (pid {})", tr(std::string_view("running daemon")), running->pid);
    mode = running->apps_mode;
    cgroups = running->cgroups;
  } else if (config.profile_name) {
    described = fmt::format("{} {}", tr(std::string_view("profile")), *config.profile_name);
  } else {
    described = std::string(tr(std::string_view("profile")));
  }
  out << tr(std::string_view("config:")) << " " << described << "\n";
  list_apps(mode, cgroups, all, user, out);
}

// The report of a running isolate tunnel, when the first state file found names one; false when
// the report is not about a namespace. An error reading the state ends the command.
bool report_namespace_apps(const Config& config, bool all, const std::optional<UserAccount>& user,
                           std::ostream& out) {
  std::vector<std::string> roots{config.state_dir};
  if (::geteuid() != 0) roots.push_back(kRootStateRoot);
  for (const auto& root : roots) {
    std::optional<State> s = load_state_from_root(root);
    if (!s) continue;
    if (!s->isolate || !is_instance_alive(StateLocation{root, std::nullopt})) return false;
    out << fmt::format("{} {} (pid {})\n", tr(std::string_view("config:")),
                       tr(std::string_view("running daemon")), s->pid);
    list_namespace_apps(*s->isolate, broker_socket_path(root, std::nullopt), all, user, out);
    return true;
  }
  return false;
}

asio::awaitable<int> apps(AppsArgs args) {
  Config config = co_await configure_profile_only(args.profile_args);
  log::init_logging(config.log);
  std::optional<UserAccount> user = co_await offload([&] { return apps_user(args.user); });
  std::ostringstream out;
  const bool isolate = co_await offload([&] { return report_namespace_apps(config, args.all, user, out); });
  if (!isolate) co_await offload([&] { report_host_apps(config, args.all, user, out); });
  write_stdout(out.str());
  co_return 0;
}

asio::awaitable<int> apply_apps(ApplyAppsArgs args) {
  log::init_logging("info");
  if (args.include.has_value() == args.exclude.has_value())
    throw Error(std::string(tr(std::string_view("pass exactly one of --include LIST or --exclude LIST"))));
  std::string_view list = args.include ? "include" : "exclude";
  std::vector<std::string> values = split_list(args.include ? *args.include : *args.exclude);
  std::string text = co_await offload(
      [&] { return request_app_list_update(args.socket, args.state_dir, std::string(list), values); });
  write_stdout(text + "\n");
  co_return 0;
}

// `run` is one blocking sequence for the application's whole life, on a thread of its own.
asio::awaitable<int> run(RunArgs args) {
  set_target_user(args.up.run_as);
  co_return run_exit_status(co_await offload([&] { return run_app(args); }));
}

// `profile list` and `profile show`: reports on standard output; nothing is ever written.
std::string profile_report(const ProfileCommandArgs& args) {
  if (auto* list = std::get_if<ProfileCommandArgs::List>(&args.command))
    return profile_list_report(list->profiles_dir);
  const auto& show = std::get<ProfileCommandArgs::Show>(args.command);
  return profile_show_report(show.name, show.profiles_dir, show.path);
}

asio::awaitable<int> profile(ProfileCommandArgs args) {
  std::string report = co_await offload([&] { return profile_report(args); });
  write_stdout(report);
  co_return 0;
}

// The service commands block on files and child processes (sudo among them, which may ask for
// a password on the terminal): they run on the blocking pool.
void run_service_command(const ServiceArgs& args) {
  if (auto* install = std::get_if<ServiceArgs::Install>(&args.command))
    install_service(install->profile, install->profile_file, install->profiles_dir, install->user);
  else if (std::holds_alternative<ServiceArgs::List>(args.command))
    list_services();
  else if (std::holds_alternative<ServiceArgs::UpdateAll>(args.command))
    update_all_services();
  else
    uninstall_service(std::get<ServiceArgs::Uninstall>(args.command).name);
}

asio::awaitable<int> service(ServiceArgs args) {
  co_await offload([&] { run_service_command(args); });
  co_return 0;
}

// What ends `helper socks`: the end of its standard input (status 0, through main instead of
// leaving the process from a worker thread) or a failure of the server. Either may come from
// any thread, at any time, also before the dispatcher waits.
class SocksHelperEnd {
 public:
  explicit SocksHelperEnd(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ~SocksHelperEnd() {
    std::lock_guard lock(state_->mutex);
    state_->live = false;
  }
  SocksHelperEnd(const SocksHelperEnd&) = delete;
  SocksHelperEnd& operator=(const SocksHelperEnd&) = delete;

  // For the helper's on_stdin_end.
  std::function<void()> stdin_ended() const {
    return [state = state_] { finish(*state, nullptr); };
  }
  // For the server task's completion (it only ever ends by failing).
  auto server_ended() const {
    return [state = state_](std::exception_ptr e) { finish(*state, e); };
  }
  // Returns at the end of standard input; rethrows the server's failure.
  asio::awaitable<void> wait() {
    auto state = state_;
    auto [ec, failure] = co_await state->events.async_receive(
        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw Error("wait for the helper", Error(ec.message()));
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : events(ex, 2) {}
    std::mutex mutex;
    bool live = true;
    asio::experimental::concurrent_channel<void(asio::error_code, std::exception_ptr)> events;
  };
  static void finish(State& state, std::exception_ptr failure) {
    std::lock_guard lock(state.mutex);
    if (state.live) state.events.try_send(asio::error_code(), failure);
  }
  std::shared_ptr<State> state_;
};

asio::awaitable<int> helper(HelperArgs args) {
  log::init_logging("info");
  if (auto* socks = std::get_if<SocksArgs>(&args.command)) {
    auto ex = co_await asio::this_coro::executor;
    SocksHelperEnd end(ex);
    SocksHelperOptions options;
    options.on_stdin_end = end.stdin_ended();
    // The relays run on the data-path threads, as the tunnel's flows do on the client.
    asio::co_spawn(data_path_pool(kHelperDataPathThreads).get_executor(),
                   run_socks_helper(socks->listen, std::move(options)), end.server_ended());
    co_await end.wait();
    co_return 0;
  }
  co_await run_udp_helper();
  co_return 0;
}

}  // namespace

UpFlow choose_up_flow(RoutingMode mode, unsigned effective_uid) {
  if (mode == RoutingMode::isolate) return UpFlow::isolate;
  return effective_uid == 0 ? UpFlow::root : UpFlow::netd;
}

std::string_view privilege_mode_text(UpFlow flow) {
  switch (flow) {
    case UpFlow::isolate: return "rootless network namespace";
    case UpFlow::root: return "root";
    case UpFlow::netd: return "velmora-netd helper";
  }
  return "root";
}

int report_up_failure(const Error& e) {
  log::error("velmora", "{:#}", e);
  return e.is(ErrorKind::password_required) ? 3 : 1;
}

int run_exit_status(int status) {
  if (status >= 0 && status <= 255) return status;
  int low = status & 0xff;
  return low != 0 ? low : 1;
}

asio::awaitable<int> run_command(Command command) {
  if (auto* c = std::get_if<UpCommand>(&command)) co_return co_await up(c->args);
  if (auto* c = std::get_if<SshCheckCommand>(&command)) co_return co_await ssh_check(c->args);
  if (auto* c = std::get_if<DownArgs>(&command)) co_return co_await down(*c);
  if (auto* c = std::get_if<StatusArgs>(&command)) co_return co_await status(*c);
  if (auto* c = std::get_if<AppsArgs>(&command)) co_return co_await apps(*c);
  if (auto* c = std::get_if<ApplyAppsArgs>(&command)) co_return co_await apply_apps(*c);
  if (auto* c = std::get_if<RunArgs>(&command)) co_return co_await run(*c);
  if (auto* c = std::get_if<ProfileCommandArgs>(&command)) co_return co_await profile(*c);
  if (auto* c = std::get_if<ServiceArgs>(&command)) co_return co_await service(*c);
  if (auto* c = std::get_if<HelperArgs>(&command)) co_return co_await helper(*c);
  throw Error(fmt::format("{} does not run on the asynchronous runtime", command_name(command)));
}

}  // namespace velmora
