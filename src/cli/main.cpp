// The process entry: chooses the role (an application's gate, askpass answer, namespace holder,
// daemon or a command on the asynchronous runtime) and turns the outcome into the exit status.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "apps/app_gate.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/process_setup.hpp"
#include "cli/askpass.hpp"
#include "cli/command_line.hpp"
#include "tunnel/data_runtime.hpp"
#include "cli/dispatch.hpp"
#include "isolate/holder.hpp"
#include "netd/serve.hpp"
#include "common/blocking_pool.hpp"
#include "text/text.hpp"

namespace {

using namespace velmora;

void write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(const Error& e) {
  std::fflush(stdout);
  write_all(stderr, format_error_block(e) + "\n");
  return 1;
}

// Runs the command on the runtime and waits for its status. The runtime has one thread: the
// control tasks race their branches with `||` (an operation against its time limit, set-up
// against a signal), and those branches must never run at once. The packet path has threads
// of its own, and blocking work goes to the pool of offload().
int run_on_runtime(Command command) {
  const unsigned workers = 1;
  std::optional<asio::io_context> io;
  try {
    io.emplace(static_cast<int>(workers));
  } catch (...) {
    throw Error("build the asynchronous runtime", current_error());
  }
  std::exception_ptr failure;
  int status = 1;
  asio::co_spawn(*io, run_command(std::move(command)), [&](std::exception_ptr e, int code) {
    failure = e;
    status = code;
    io->stop();
  });
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&] { io->run(); });
  } catch (...) {
    io->stop();
    for (auto& t : pool) t.join();
    throw Error("build the asynchronous runtime", current_error());
  }
  for (auto& t : pool) t.join();
  // The threads for blocking work end here, while the process is whole, not during exit.
  stop_data_path_pool();
  blocking_pool().stop();
  blocking_pool().join();
  if (failure) std::rethrow_exception(failure);
  return status;
}

int run_role(Cli cli) {
  if (auto* holder = std::get_if<HolderArgs>(&cli.command)) {
    // On this thread, before any other exists: the holder's namespaces need a single thread.
    log::init_logging("info");
    run_namespace_holder(*holder);
    return 0;
  }
  if (auto* netd = std::get_if<NetdArgs>(&cli.command)) {
    log::init_logging("info");
    run_netd(*netd);
    return 0;
  }
  return run_on_runtime(std::move(cli.command));
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  // Every role holds descriptors per flow or connection (the tunnel, its ssh children, which
  // inherit the limit, and the helpers), and many hosts start processes with a soft limit of
  // 1,024.
  raise_nofile_limit();
  std::vector<std::string> args(argv, argv + argc);

  // The gate of an application that `run` starts in the tunnel's slice: it becomes the
  // application once the tunnel covers its cgroup.
  if (auto status = run_app_gate_if_selected(
          std::vector<std::string>(args.begin() + std::min<std::size_t>(1, args.size()), args.end())))
    return *status;

  if (std::getenv("ASKPASS_MODE") != nullptr) {
    set_current_lang(detect_lang(load_ui_lang()));
    try {
      run_askpass(std::vector<std::string>(args.begin() + std::min<std::size_t>(1, args.size()),
                                           args.end()));
      return 0;
    } catch (...) {
      return fail(current_error());
    }
  }

  Lang lang = settle_lang(args);
  set_current_lang(lang);
  ParseOutcome parsed = parse_command_line(lang, args);
  if (auto* stop = std::get_if<CliExit>(&parsed)) {
    write_all(stdout, stop->out);
    write_all(stderr, stop->err);
    return stop->status;
  }
  try {
    int status = run_role(std::move(std::get<Cli>(parsed)));
    std::fflush(stdout);
    return status;
  } catch (...) {
    return fail(current_error());
  }
}
