#include "icmp/handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/run_both.hpp"
#include "common/strings.hpp"
#include "config/user.hpp"
#include "config/config.hpp"
#include "ssh/auth.hpp"

namespace velmora::icmp {

namespace {

constexpr auto kPingLimit = std::chrono::seconds(5);

bool same_address(const IcmpHandler& h, const EchoRequest& r) {
  const IpAddr destination = r.destination_address();
  return destination == h.config->tun_addr.addr() || destination == h.config->tun_addr6.addr();
}

// Everything a pipe delivers until its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  std::string data;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    data.append(buf, n);
    if (ec == asio::error::eof) co_return data;
    if (ec) throw asio::system_error(ec);
  }
}

struct PingRun {
  proc::ExitStatus status;
  std::string out, err;
  std::optional<std::string> failure;  // the wait failed
};

// Never throws: `||` below waits for the first branch that succeeds.
asio::awaitable<PingRun> finish(proc::Child& child) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  PingRun r;
  try {
    // When one read fails the other is stopped; the failure that came first is the one told.
    std::tie(r.out, r.err) =
        co_await run_both(read_all(*child.stdout_pipe()), read_all(*child.stderr_pipe()));
    r.status = co_await child.wait();
  } catch (...) {
    r.failure = current_error().message();
  }
  co_return r;
}

// The first line of standard error, trimmed.
std::string first_line(std::string_view err) {
  std::string text = lossy_utf8(err);
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return std::string(trim(text));
}

// Shared by the whole process, so the warning appears once however many handlers there are.
std::once_flag g_unusable_warning;

}  // namespace

bool PingPermits::try_acquire() noexcept {
  int n = free_.load(std::memory_order_acquire);
  while (n > 0) {
    // A failed exchange reloads n, so the loop tests the current count again. If two threads see
    // 1, one takes the permit and the other reads 0 and gives up; the count never drops below zero
    // here.
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

IcmpHandler new_icmp_handler(const Config& config, std::string control_path,
                             asio::any_io_executor runtime) {
  // The configuration is copied, so tasks still running do not depend on the caller's object.
  return IcmpHandler{std::make_shared<const Config>(config), std::move(control_path),
                     std::make_shared<PingPermits>(kPingPermits), std::move(runtime)};
}

bool handle_icmp_packet(IcmpHandler& handler, std::span<const uint8_t> packet,
                        std::shared_ptr<PacketQueue> sender) {
  auto request = parse_icmp_echo_request(packet);
  if (!request) return false;
  std::string destination = request->destination_text();

  // Nothing waits here: if the queue has no room the reply is lost, yet the packet still counts as
  // handled.
  if (same_address(handler, *request)) {
    if (!sender->try_send(build_icmp_echo_reply(*request, 64)))
      log::trace("velmora::icmp", "ICMP {}: TUN writer is busy, dropping local reply", destination);
    return true;
  }
  if (!handler.permits->try_acquire()) {
    log::debug("velmora::icmp", "ICMP {}: too many server-side pings in flight, dropping",
               destination);
    return true;
  }
  // Wraps the permit that was just taken, so its destructor gives it back on whichever path the
  // task ends. Creating one without a successful try_acquire would raise the count.
  PingPermit permit(handler.permits);
  asio::co_spawn(handler.runtime,
                 run_icmp_echo(handler.config, handler.control_path, std::move(*request),
                               std::move(permit), std::move(sender), std::move(destination)),
                 asio::detached);
  return true;
}

// Takes its arguments by value because it runs detached, after the caller's frame is gone.
asio::awaitable<void> run_icmp_echo(std::shared_ptr<const Config> config, std::string control_path,
                                    EchoRequest request, PingPermit permit,
                                    std::shared_ptr<PacketQueue> sender, std::string destination) {
  using namespace asio::experimental::awaitable_operators;
  auto no_reply = [&] {
    log::debug("velmora::icmp", "ICMP {}: no reply from the server-side ping", destination);
  };

  proc::Command cmd{.program = config->ssh_bin,
                    .args = {"-S", control_path, "-T", "-o", "BatchMode=yes"}};
  try {
    set_askpass_env(*config, cmd);
  } catch (...) {
    log::debug("velmora::ssh", "ICMP {}: {:#}", destination, current_error());
    no_reply();
    co_return;
  }
  // ssh takes its options first, then the destination, then the remote command, passed as one
  // string for the server's shell to split.
  cmd.args.push_back(config->ssh_destination);
  // The address text comes from the parsed request bytes alone, never from packet text.
  cmd.args.push_back("ping -n -c 1 -W 2 " + request.destination_text());
  cmd.in = proc::Stdio::null;
  cmd.out = proc::Stdio::pipe;
  cmd.err = proc::Stdio::pipe;
  // A Ctrl-C on the terminal must not reach the ping while the tunnel shuts down in order.
  cmd.new_process_group = true;
  run_as_target_user(cmd);

  auto ex = co_await asio::this_coro::executor;
  std::optional<proc::Child> child;
  try {
    child.emplace(proc::Child::spawn(ex, cmd));
  } catch (const Error& e) {
    std::string cause = e.chain().size() > 1 ? e.chain().back() : e.message();
    log::debug("velmora::ssh", "ICMP {}: cannot run ping on the server: {}", destination, cause);
    no_reply();
    co_return;
  }

  asio::steady_timer timer(ex, kPingLimit);
  // The first branch to succeed cancels the other. finish reports errors inside its result, so a
  // failed ping ends the wait at once instead of lasting until the timer.
  auto done = co_await (finish(*child) || timer.async_wait(asio::use_awaitable));
  if (done.index() == 1) {
    // Cancelling finish only stops the waiting; the ssh child still runs and has to be killed.
    child->kill();
    log::debug("velmora::ssh", "ICMP {}: server-side ping timed out", destination);
    no_reply();
    co_return;
  }
  PingRun run = std::move(std::get<0>(done));
  if (run.failure) {
    log::debug("velmora::ssh", "ICMP {}: server-side ping: {}", destination, *run.failure);
    no_reply();
    co_return;
  }

  if (run.status.success()) {
    // The reply carries the TTL that the server's ping saw, or 64 when its output shows none.
    uint8_t ttl = parse_ping_ttl(run.out).value_or(64);
    // Unlike the local reply, this send may wait for room, since it does not run on the packet
    // thread.
    if (!co_await sender->send(build_icmp_echo_reply(request, ttl)))
      log::debug("velmora::icmp", "ICMP {}: TUN writer is gone", destination);
    co_return;
  }

  std::string line = first_line(run.err);
  // The decision uses the whole error text, while the log shows only its first line.
  if (ping_unusable(run.status, run.err)) {
    std::call_once(g_unusable_warning, [&] {
      log::warn("velmora::ssh",
                "server-side `ping` is not usable ({}); `ping` through the tunnel will not work",
                line);
    });
  }
  log::debug("velmora::ssh", "ICMP {}: server-side ping failed ({}){}", destination,
             run.status.text(), line.empty() ? std::string() : ": " + line);
  no_reply();
}

}  // namespace velmora::icmp
