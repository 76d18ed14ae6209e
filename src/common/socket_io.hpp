// Socket writes that cost no trip through the runtime when the socket is ready.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/asio_error.hpp"

namespace velmora {

// Writes all of `data` to a socket in non-blocking mode: at once while the socket takes it,
// waiting for room only when it does not. Returns the first error, or none.
inline asio::awaitable<std::error_code> write_now(asio::ip::tcp::socket& s,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                                  std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::error_code ec;
    std::size_t n = s.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block) {
      auto [wec] = co_await s.async_wait(asio::ip::tcp::socket::wait_write, use_nothrow_awaitable);
      if (wec) co_return wec;
      continue;
    }
    if (ec) co_return ec;
    data = data.subspan(n);
  }
  co_return std::error_code{};
}

}  // namespace velmora
