#include "ssh/udp_session.hpp"

#include <array>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "ssh/helper.hpp"
#include "ssh/mux.hpp"
#include "ssh/session.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<UdpHelperProcess>> spawn_udp_helper(Config config,
                                                                  const SshSession* session) {
  if (!config.udp) co_return std::nullopt;
  if (!session) throw Error("UDP gateway needs the built-in SSH tunnel");

  proc::Command cmd = mux_command(config, session->control_path, {"-T"});
  cmd.args.push_back(udp_helper_command(session->helper_path));
  cmd.in = proc::Stdio::pipe;
  cmd.out = proc::Stdio::pipe;
  cmd.err = proc::Stdio::inherit;
  auto ex = co_await asio::this_coro::executor;
  proc::Child child =
      with_context("spawn UDP helper", [&] { return proc::Child::spawn(ex, cmd); });
  std::unique_ptr<asio::posix::stream_descriptor> out = child.take_stdout();
  if (!out) throw Error("UDP helper stdout");

  // Exactly the handshake's bytes: whatever follows belongs to the gateway client.
  std::array<uint8_t, udp_handshake.size()> hello{};
  asio::steady_timer timer(ex, std::chrono::seconds(10));
  // Both operations report errors as values, so the first to finish wins and the other is
  // cancelled. A helper that dies early ends the wait at once with an end-of-file error in `ec`,
  // not after ten seconds.
  auto r = co_await (asio::async_read(*out, asio::buffer(hello), use_nothrow_awaitable) ||
                     timer.async_wait(use_nothrow_awaitable));
  if (r.index() == 1) throw Error("UDP helper handshake timeout");
  auto [ec, n] = std::get<0>(r);
  if (ec) throw error_of(ec);
  // A read without an error has filled all ten bytes, so the comparison never sees a partial
  // greeting.
  if (std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()) != udp_handshake) {
    child.kill();
    throw Error(fmt::format("UDP helper: bad handshake [{}]", fmt::join(hello, ", ")));
  }
  std::unique_ptr<asio::posix::stream_descriptor> in = child.take_stdin();
  if (!in) throw Error("UDP helper stdin");
  log::info("velmora::ssh", "UDP gateway is ready");
  co_return UdpHelperProcess{std::move(child), std::move(in), std::move(out)};
}

}  // namespace velmora
