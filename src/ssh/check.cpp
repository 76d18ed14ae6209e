#include "ssh/check.hpp"

#include <array>
#include <chrono>
#include <iostream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/asio_error.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "socks5/client.hpp"
#include "ssh/session.hpp"
#include "common/strings.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// The first line of `reply`, without "\n" and one "\r" before it.
std::string first_line(std::string_view reply) {
  std::string text = lossy_utf8(reply);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return text;
  text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

asio::awaitable<std::string> probe(tcp::endpoint proxy, tcp::endpoint target,
                                   Socks5Credential credential) {
  auto ex = co_await asio::this_coro::executor;
  auto connecting = connect_socks5(proxy, target, kSocks5ConnectLimit, std::move(credential));
  tcp::socket stream = co_await std::move(connecting);
  const std::string request =
      fmt::format("GET / HTTP/1.0\r\nHost: {}\r\n\r\n", target.address().to_string());
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(request), use_nothrow_awaitable);
  if (wec) throw error_of(wec);

  std::array<char, 256> buf{};
  // Ten seconds for the reply alone; connecting has its own limit above. Only one read is made, so
  // the printed line holds no more than that read brought, at most 256 bytes.
  asio::steady_timer read_limit(ex, std::chrono::seconds(10));
  auto r = co_await (stream.async_read_some(asio::buffer(buf), use_nothrow_awaitable) ||
                     read_limit.async_wait(use_nothrow_awaitable));
  // Index 1 means that the timer finished first.
  if (r.index() == 1) throw Error("deadline has elapsed");
  auto [ec, n] = std::get<0>(r);
  if (ec && ec != asio::error::eof) throw error_of(ec);  // the end of the stream reads as nothing
  co_return first_line(std::string_view(buf.data(), ec ? 0 : n));
}

}  // namespace

tcp::endpoint default_probe_target() {
  return {asio::ip::make_address_v4("1.1.1.1"), 80};
}

asio::awaitable<void> run_ssh_check(Config config) {
  co_await run_ssh_check(config, std::cout, default_probe_target());
}

asio::awaitable<void> run_ssh_check(Config config, std::ostream& out,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                    tcp::endpoint probe_target) {
  SshSession session = co_await connect_ssh(config);
  // Flushed before the probe begins, so the address can be seen while the probe runs and also when
  // it fails.
  out << "SOCKS5 " << to_text(session.socks_addr) << "\n" << std::flush;
  auto probing = probe(session.socks_addr, probe_target, session.socks_auth);
  std::string line = co_await std::move(probing);
  out << tr(std::string_view("probe:")) << " " << line << "\n" << std::flush;
  // The session is moved away only now because the probe's connection runs through it.
  co_await wait_ssh_children(std::move(session));
}

}  // namespace velmora
