#include "tunnel/run_tunnel.hpp"

#include <chrono>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "config/config.hpp"
#include "icmp/handler.hpp"
#include "tunnel/data_runtime.hpp"
#include "tunnel/pumps.hpp"
#include "tunnel/tcp_flow.hpp"
#include "tunnel/udp_flow.hpp"
#include "tunnel/watch.hpp"
#include "netstack/stack.hpp"
#include "common/blocking_pool.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTick = std::chrono::seconds(1);

// `handed_over`: a clean exit is not a loss, because the process handed its work to the master
// (a multiplexing client that only asks for a forward leaves it with the master and exits 0).
std::optional<Error> check_child(const char* name, proc::Child& child, bool handed_over = false) {
  try {
    if (auto status = child.try_wait()) {
      if (handed_over && status->success()) return std::nullopt;
      return Error(fmt::format("{} exited: {}", name, status->text()));
    }
  } catch (...) {
    return current_error().context(fmt::format("wait {}", name));
  }
  return std::nullopt;
}

// The ssh child that ended, the master before the others: a dead master takes the helper, the
// forward and the UDP helper with it, and they can be seen to end first (its own exit is
// reported after its sockets have closed). When another child is found dead, the master has half
// a second to show as the cause.
asio::awaitable<std::optional<Error>> lost_child(SshSession* session, proc::Child* udp_helper) {
  auto lost = check_tunnel_children(session, udp_helper);
  if (!lost || !session || !session->master) co_return lost;
  try {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 10 && !session->master->try_wait(); ++i) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (session->master->try_wait()) co_return check_tunnel_children(session, udp_helper);
  } catch (...) {
  }
  co_return lost;
}

// Ticks once a second, the first tick at once, until a check fails; returns that failure.
asio::awaitable<Error> watch_transport(SshSession* session, proc::Child* udp_helper,
                                       std::function<std::optional<Error>()> liveness) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    if (auto lost = co_await lost_child(session, udp_helper)) co_return std::move(*lost);
    if (liveness) {
      if (auto lost = liveness()) co_return std::move(*lost);
    }
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The stack's own task; its end is the data path's loss.
asio::awaitable<void> run_stack(netstack::Runner runner, std::shared_ptr<DataPathWatch> watch) {
  try {
    co_await runner.run();
    watch->report("user-space stack has stopped");
  } catch (...) {
    watch->report(fmt::format("user-space stack: {:#}", current_error()));
  }
}

// The UDP dispatcher; an end before shutdown is the data path's loss.
asio::awaitable<void> run_udp_dispatcher(UdpDispatcher d) {
  auto token = d.token;
  auto watch = d.watch;
  co_await dispatch_udp(std::move(d));
  if (!token.cancelled()) watch->report("UDP dispatcher has ended");
}

// Kills and reaps the UDP helper session; never fails.
asio::awaitable<void> stop_udp_helper(proc::Child& child) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  child.kill();
  try {
    co_await child.wait();
  } catch (...) {
  }
}

}  // namespace

std::vector<asio::ip::tcp::endpoint> own_transport_endpoints(const ServerAddresses* server) {
  std::vector<asio::ip::tcp::endpoint> out;
  if (!server) return out;
  for (const auto& a : server->ipv4_addrs) out.emplace_back(a.to_asio(), server->port);
  for (const auto& a : server->ipv6_addrs) out.emplace_back(a.to_asio(), server->port);
  return out;
}

netstack::Settings tunnel_stack_settings(const Config& config, bool with_plan) {
  netstack::Settings s;
  s.mtu = config.mtu;
  s.input_queue = 1024;
  // A device queue full of SYNs finds room, half-open and waiting for the acceptor. The isolate
  // holder's device keeps the kernel's queue length (see create_tun).
  const unsigned queue =
      config.mode == RoutingMode::isolate ? kTunDefaultQueueLength : kTunQueueLength;
  s.accept_queue = kTunQueueLength;
  s.max_half_open = kTunQueueLength;
  s.udp_queue = 512;
  s.tcp_receive_buffer = 1048576;
  s.tcp_send_buffer = 262144;
  // Half of the device's queue in full segments: the other half holds the floors of the
  // connections, ACKs and new connections while the reader is held up.
  s.window_budget = queue / 2 * (config.mtu - 40);
  s.tcp = true;
  s.udp = config.udp || with_plan;
  s.icmp = false;
  return s;
}

std::unique_ptr<asio::signal_set> install_shutdown_signals(const asio::any_io_executor& ex) {
  auto set = std::make_unique<asio::signal_set>(ex);
  for (auto [sig, name] : {std::pair{SIGINT, "SIGINT handler"}, std::pair{SIGTERM, "SIGTERM handler"},
                           std::pair{SIGHUP, "SIGHUP handler"}}) {
    asio::error_code ec;
    set->add(sig, ec);
    if (ec) {
      log::error("velmora", "{}: {}", name, ec.message());
      std::abort();
    }
  }
  return set;
}

asio::awaitable<std::string> wait_shutdown_signal(asio::signal_set& signals) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto [ec, sig] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);  // our own `||`
  if (ec) co_return "SIGINT";
  switch (sig) {
    case SIGTERM:
      co_return "SIGTERM";
    case SIGHUP:
      co_return "SIGHUP";
    default:
      co_return "SIGINT";
  }
}

std::optional<Error> check_tunnel_children(SshSession* session, proc::Child* udp_helper) {
  if (session) {
    if (auto lost = check_ssh_children(*session)) return lost;
    if (session->forward) {
      if (auto lost = check_child("forward", *session->forward, true)) return lost;
    }
  }
  if (udp_helper) {
    if (auto lost = check_child("UDP helper", *udp_helper)) return lost;
  }
  return std::nullopt;
}

asio::awaitable<void> run_tunnel(TunnelParts parts, Config config,
                                 asio::signal_set& signals) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto ex = co_await asio::this_coro::executor;
  const bool with_plan = parts.plan.has_value();

  // The stack, its listener and its runner.
  auto stack = with_context("build netstack",
                            [&] { return netstack::build(tunnel_stack_settings(config, with_plan)); });
  if (!stack.tcp) throw Error("TCP listener is disabled");
  if (!stack.udp && (config.udp || with_plan))
    throw Error("UDP is enabled but the netstack did not create a UDP socket");

  auto watch = std::make_shared<DataPathWatch>(ex);
  // The packet path (stack, TUN device, TCP flows) runs on the data-path threads.
  auto dex = data_path_pool().get_executor();
  if (stack.runner) {
    asio::co_spawn(dex, run_stack(std::move(*stack.runner), watch), asio::detached);
  }

  // The TUN device's halves, the TUN queue and its writer; the stack writes its own
  // packets to the device (from the device writer's thread, a lone packet at once).
  auto [tun_sink, tun_stream] = std::move(parts.tun).split(dex);
  auto tun_queue = std::make_shared<PacketQueue>(dex, kTunQueueCapacity);
  with_context("attach the stack to the TUN device", [&, &sink = tun_sink] {
    attach_stack_output(stack.stream, sink, watch, device_writer_pool().get_executor());
  });
  asio::co_spawn(dex, write_tun_packets(std::move(tun_sink), tun_queue, watch), asio::detached);

  // The ICMP handler (built-in ssh transport only) and the TUN reader.
  std::optional<icmp::IcmpHandler> icmp_handler;
  if (parts.session) {
    icmp_handler = icmp::new_icmp_handler(config, parts.session->control_path, ex);
  } else if (config.socks) {
    log::debug("velmora", "ICMP echo needs the built-in SSH tunnel; ping stays unsupported");
  }
  asio::co_spawn(dex,
                 read_tun_packets(std::move(icmp_handler), parts.plan, std::move(tun_stream),
                                  std::move(stack.sink), tun_queue, watch,
                                  std::move(parts.own_transport)),
                 asio::detached);

  // The token, the UDP tasks and the TCP acceptor.
  CancelToken token(ex);
  asio::co_spawn(ex, return_idle_memory(token, stack.monitor), asio::detached);
  std::shared_ptr<proc::Child> udp_child = parts.udp ? parts.udp->child : nullptr;
  if (stack.udp) {
    auto replies = std::make_shared<ReplyQueue>(ex, kUdpReplyQueueCapacity);
    std::shared_ptr<UdpgwClient> gateway;
    if (parts.udp) {
      gateway = parts.udp->client;
      asio::co_spawn(ex, write_udp_replies(gateway, parts.udp->child, replies, watch),
                     asio::detached);
    }
    UdpDispatcher d{*stack.udp, token, replies, parts.plan,
                    with_plan ? std::make_shared<DirectUdpTable>() : nullptr, gateway, watch};
    asio::co_spawn(ex, run_udp_dispatcher(std::move(d)), asio::detached);
  }
  parts.udp.reset();
  // With the built-in transport the SOCKS5 server is our own helper, which takes a flow's first
  // bytes right behind its CONNECT request.
  // It admits only connections that give the run's credential.
  const bool helper_proxy = parts.session.has_value();
  std::optional<Socks5Credential> credential;
  if (parts.session) credential = parts.session->socks_auth;
  asio::co_spawn(dex,
                 accept_tcp_flows(token, std::move(*stack.tcp), parts.plan, parts.socks_addr,
                                  watch, helper_proxy, std::move(credential)),
                 asio::detached);

  // The state file says the tunnel is ready (a failure there only warns), then the log does.
  if (parts.mark_ready) {
    try {
      MarkReady& m = *parts.mark_ready;
      co_await offload([&] { mark_state_ready(m.state, m.location); });
    } catch (...) {
      log::warn("velmora", "cannot mark tunnel ready: {:#}", current_error());
    }
  }
  log::info("velmora", "tunnel is up");

  // Supervision: whichever comes first of a lost transport, a lost data path and a signal.
  std::optional<Error> result;
  SshSession* session = parts.session ? &*parts.session : nullptr;
  auto outcome = co_await (watch_transport(session, udp_child.get(), parts.liveness) ||
                           watch->wait() || wait_shutdown_signal(signals));
  if (outcome.index() == 0) {
    result = std::move(std::get<0>(outcome));
  } else if (outcome.index() == 1) {
    // A dead ssh process takes the data path with it, and so does the end of the flow's own
    // liveness (the daemon deletes its device when its session ends); the data path often
    // notices first: name the cause.
    result = Error(std::get<1>(outcome));
    asio::steady_timer pause(ex);
    for (int i = 0; i < 10; ++i) {
      if (auto lost = co_await lost_child(session, udp_child.get())) {
        result = std::move(*lost);
        break;
      }
      if (auto lost = parts.liveness ? parts.liveness() : std::nullopt) {
        result = std::move(*lost);
        break;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (result) {
    log::error("velmora", "tunnel lost: {:#}", *result);
  } else {
    log::info("velmora", "{}; shutting down", std::get<2>(outcome));
  }

  // Shutdown: no new flows, then the ssh children.
  watch->shutting_down();
  token.cancel();
  if (udp_child) co_await stop_udp_helper(*udp_child);
  if (parts.session) {
    co_await wait_ssh_children(std::move(*parts.session));
    parts.session.reset();
  }
  if (result) throw std::move(*result);
}

}  // namespace velmora
