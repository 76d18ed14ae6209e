// Runs one coroutine to completion on a fresh io_context of the calling thread.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velmora::testing {

template <class T>
T run_coro(std::function<asio::awaitable<T>()> make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace velmora::testing
