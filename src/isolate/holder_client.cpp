#include "isolate/holder_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fdpass.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "config/config.hpp"
#include "isolate/files.hpp"
#include "isolate/holder_stop.hpp"
#include "isolate/records.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::isolate";

// The link leads to the program now running, so the holder is started from the same executable
// whatever PATH says.
std::string self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("locate velmora", Error::os(ec.value()));
  return p.string();
}

// SIGKILL cannot be caught, so the wait is not left to the holder's goodwill, and it leaves no
// zombie. Errors are swallowed because callers are either noexcept or about to throw the error
// that matters.
void kill_and_reap(proc::Child& child) noexcept {
  child.kill(SIGKILL);
  try {
    child.wait_blocking();
  } catch (...) {
  }
}

}  // namespace

NamespaceHolder::NamespaceHolder(std::string state_dir, std::string broker, std::string tun,
                                 std::string prefix, proc::Child child, UniqueFd control)
    : state_dir_(std::move(state_dir)),
      broker_(std::move(broker)),
      tun_(std::move(tun)),
      prefix_(std::move(prefix)),
      child_(std::make_unique<proc::Child>(std::move(child))),
      control_(std::move(control)) {}

NamespaceHolder::~NamespaceHolder() {
  // An object whose child was moved out has a null pointer here, so only the last owner stops the
  // holder.
  if (child_) stop();
}

uint32_t NamespaceHolder::pid() const { return child_ ? static_cast<uint32_t>(child_->pid()) : 0; }

// Needs an object that still has its child. A failed wait is returned as an error too, so none
// means that the holder was still running.
std::optional<Error> NamespaceHolder::check_alive() {
  try {
    if (auto status = child_->try_wait())
      return Error(fmt::format("isolate holder exited: {}", status->text()));
  } catch (...) {
    return current_error().context("wait isolate holder");
  }
  return std::nullopt;
}

void NamespaceHolder::stop() noexcept {
  if (stopped_ || !child_) return;
  stopped_ = true;
  kill_and_reap(*child_);
  remove_holder_leftovers(state_dir_, holder_instance(prefix_));
  control_.reset();
}

// The words for the IPv6 mode must stay as they are: run_namespace_holder compares the text with
// "on" and "block" and takes anything else as off.
std::vector<std::string> holder_command_args(const Config& config, Ipv6Mode ipv6,
                                             const std::string& broker, const std::string& prefix) {
  std::vector<std::string> a{"isolate-holder",
                             "--tun-name", config.tun_name,
                             "--tun-addr", config.tun_addr.to_string(),
                             "--tun-addr6", config.tun_addr6.to_string(),
                             "--mtu", std::to_string(config.mtu),
                             "--ipv6", ipv6 == Ipv6Mode::block ? "block" : ipv6 == Ipv6Mode::on ? "on" : "off"};
  // The option is repeated for each server. With none configured the holder refuses to start.
  for (const auto& server : config.dns_servers) {
    a.push_back("--dns-server");
    a.push_back(server.to_string());
  }
  // The control descriptor is given by its number in the child, not by the one it has in this
  // process.
  for (const std::string& s : {std::string("--broker"), broker, std::string("--state-dir"),
                               config.state_dir, std::string("--prefix"), prefix,
                               std::string("--control-fd"), std::to_string(kHolderControlFd)})
    a.push_back(s);
  return a;
}

SpawnedHolder spawn_namespace_holder(const asio::any_io_executor& ex, const Config& config,
                                     Ipv6Mode ipv6) {
  return spawn_namespace_holder(ex, config, ipv6, self_executable());
}

SpawnedHolder spawn_namespace_holder(const asio::any_io_executor& ex, const Config& config,
                                     Ipv6Mode ipv6, const std::string& executable) {
  // Make the state folder private, name the holder's files and remove a stale broker socket.
  const std::string& folder = config.state_dir;
  create_dirs(folder, 0700);
  // Root's state folder is also where velmora-netd listens and users read root's tunnel: it
  // keeps its mode, as the state file's writer leaves it too.
  if (::geteuid() != 0) ::chmod(folder.c_str(), 0700);
  const std::string prefix = holder_file_prefix(config.instance);
  const std::string broker = broker_socket_path(folder, config.instance);
  ::unlink(broker.c_str());

  // Open the control channel: both ends close-on-exec; the holder's end becomes its descriptor 3
  // in the child alone.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw Error("create holder socketpair", Error::os(errno));
  UniqueFd control(pair[0]), holder_end(pair[1]);

  proc::Command cmd{.program = executable,
                    .args = holder_command_args(config, ipv6, broker, prefix),
                    .in = proc::Stdio::null,
                    .out = proc::Stdio::null,
                    .err = proc::Stdio::inherit,
                    .fds = {{holder_end.get(), kHolderControlFd}},
                    // The terminal's Ctrl-C is for `up`, which stops the holder in order.
                    .new_process_group = true};
  std::optional<proc::Child> child;
  try {
    child.emplace(proc::Child::spawn(ex, cmd));
  } catch (const Error& e) {
    Error cause = e.chain().size() > 1 ? Error(e.chain().back()) : e;
    throw Error(fmt::format("spawn isolate holder {}", executable), cause);
  }
  // Only the holder holds its end now: a holder that dies before the hand-over ends the wait
  // at once instead of after the time-out.
  holder_end.reset();

  // Receive the TUN descriptor and the holder's Hello, each read bounded by 30 seconds.
  timeval tv{30, 0};
  ::setsockopt(control.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<UniqueFd> fds;
  try {
    fds = recv_fds(control.get(), 1);
  } catch (const Error& e) {
    kill_and_reap(*child);
    throw Error("receive TUN fd from namespace holder", e);
  }
  Hello hello;
  try {
    hello = recv_holder_hello(control.get());
  } catch (const Error& e) {
    kill_and_reap(*child);
    throw Error("read namespace holder hello", e);
  }
  if (!hello.ok) {
    kill_and_reap(*child);
    throw Error(fmt::format("isolate holder: {}",
                            reply_error_text(hello)));
  }
  if (fds.empty()) {
    kill_and_reap(*child);
    throw Error("isolate holder did not send a TUN fd");
  }
  log::info(kTarget, "isolate holder {} is ready (broker {})", hello.holder_pid, hello.broker);
  return SpawnedHolder{NamespaceHolder(folder, broker, hello.tun, prefix, std::move(*child),
                                       std::move(control)),
                       std::move(fds.front())};
}

}  // namespace velmora
