#include "ssh/check.hpp"

#include <array>
#include <chrono>
#include <iostream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "ssh/deadline.hpp"
#include "ssh/endpoint.hpp"
#include "ssh/session.hpp"
#include "ssh/text.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// No-auth SOCKS5 CONNECT to an address; the stream once the proxy granted it.
asio::awaitable<tcp::socket> socks5_connect(tcp::endpoint proxy, tcp::endpoint target) {
  tcp::socket s(co_await asio::this_coro::executor);
  try {
    co_await s.async_connect(proxy, asio::use_awaitable);
  } catch (...) {
    throw current_error().context(fmt::format("connect SOCKS5 {}", endpoint_text(proxy)));
  }
  asio::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  const uint8_t hello[3] = {5, 1, 0};
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  uint8_t method[2];
  co_await asio::async_read(s, asio::buffer(method), asio::use_awaitable);
  if (method[0] != 5 || method[1] != 0) {
    throw Error(fmt::format("SOCKS5 {}: server does not allow no-auth ([{}, {}])",
                            endpoint_text(proxy), method[0], method[1]));
  }
  std::vector<uint8_t> req = {5, 1, 0};
  if (target.address().is_v4()) {
    req.push_back(1);
    for (uint8_t b : target.address().to_v4().to_bytes()) req.push_back(b);
  } else {
    req.push_back(4);
    for (uint8_t b : target.address().to_v6().to_bytes()) req.push_back(b);
  }
  req.push_back(static_cast<uint8_t>(target.port() >> 8));
  req.push_back(static_cast<uint8_t>(target.port() & 0xff));
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  uint8_t head[4];
  co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
  if (head[1] != 0) {
    throw Error(fmt::format("SOCKS5 {}: CONNECT {} failed with REP={}", endpoint_text(proxy),
                            endpoint_text(target), head[1]));
  }
  size_t rest = 0;
  if (head[3] == 1) {
    rest = 6;
  } else if (head[3] == 4) {
    rest = 18;
  } else if (head[3] == 3) {
    uint8_t len;
    co_await asio::async_read(s, asio::buffer(&len, 1), asio::use_awaitable);
    rest = len + 2u;
  } else {
    throw Error(fmt::format("SOCKS5 {}: bad ATYP {}", endpoint_text(proxy), head[3]));
  }
  std::vector<uint8_t> skip(rest);
  co_await asio::async_read(s, asio::buffer(skip), asio::use_awaitable);
  co_return s;
}

// The first line of `reply`, without "\n" and one "\r" before it.
std::string first_line(std::string_view reply) {
  std::string text = ssh_text::lossy_utf8(reply);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return text;
  text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

asio::awaitable<std::string> probe(tcp::endpoint proxy, tcp::endpoint target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket stream = co_await within(
      std::chrono::seconds(10), socks5_connect(proxy, target),
      Error(fmt::format("SOCKS5 connect to {} via {} timed out", endpoint_text(target),
                        endpoint_text(proxy))));
  const std::string request =
      fmt::format("GET / HTTP/1.0\r\nHost: {}\r\n\r\n", target.address().to_string());
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);

  std::array<char, 256> buf{};
  asio::steady_timer read_limit(ex, std::chrono::seconds(10));
  auto r = co_await (stream.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable)) ||
                     read_limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) throw Error("deadline has elapsed");
  auto [ec, n] = std::get<0>(r);
  if (ec && ec != asio::error::eof) throw Error(ec.message());
  co_return first_line(std::string_view(buf.data(), ec ? 0 : n));
}

}  // namespace

tcp::endpoint default_probe_target() {
  return {asio::ip::make_address_v4("1.1.1.1"), 80};
}

asio::awaitable<void> run_ssh_check(const Config& config) {
  co_await run_ssh_check(config, std::cout, default_probe_target());
}

asio::awaitable<void> run_ssh_check(const Config& config, std::ostream& out,
                                    tcp::endpoint probe_target) {
  SshSession session = co_await connect_ssh(config);
  out << "SOCKS5 " << endpoint_text(session.socks_addr) << "\n" << std::flush;
  std::string line = co_await probe(session.socks_addr, probe_target);
  out << tr(std::string_view("probe:")) << " " << line << "\n" << std::flush;
  co_await wait_ssh_children(std::move(session));
}

}  // namespace velmora
