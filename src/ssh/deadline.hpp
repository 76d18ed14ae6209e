// A time limit around one asynchronous operation.
//
//   std::string line = co_await within(15s, read_first_line(out), Error("helper start timeout"));
//
// The operation's own failure passes through as soon as it happens; the time limit only decides
// when the operation is still running. (A plain `op || timer` would wait for the timer after a
// failure, since `||` waits for the first success.)
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace velmora {

namespace deadline_detail {

struct Done {};

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, Done, T>;

// The operation's result or its failure (a struct, not a variant: `||` would flatten that).
template <class T>
struct Settled {
  std::optional<Value<T>> value;
  std::exception_ptr error;
};

// Never throws: the failure is kept in the result.
template <class T>
asio::awaitable<Settled<T>> settle(asio::awaitable<T> op) {
  Settled<T> s;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      s.value.emplace();
    } else {
      s.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    s.error = std::current_exception();
  }
  co_return s;
}

}  // namespace deadline_detail

template <class T>
asio::awaitable<T> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op,
                          Error on_timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (deadline_detail::settle(std::move(op)) ||
                     timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) throw on_timeout;
  auto& settled = std::get<0>(r);
  if (settled.error) std::rethrow_exception(settled.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*settled.value);
}

}  // namespace velmora
