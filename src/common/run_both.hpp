// Two tasks that must both finish, such as the two directions of a relay or the two output
// streams of a child.
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace velmora {

namespace detail {
// `first`: the index of the task that ended first.
inline void rethrow_first(std::size_t first, const std::exception_ptr& a,
                          const std::exception_ptr& b) {
  const std::exception_ptr& earlier = first == 0 ? a : b;
  const std::exception_ptr& later = first == 0 ? b : a;
  if (earlier) std::rethrow_exception(earlier);
  if (later) std::rethrow_exception(later);
}
}  // namespace detail

// Runs both to their end. When one fails the other is cancelled, and the failure that came
// first in time is thrown: the cancelled task's own failure ("Operation aborted") only follows
// it. (`a && b` throws the first task's failure whichever came first, and when both fail it
// throws "multiple exceptions".)
inline asio::awaitable<void> run_both(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, fa, fb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  detail::rethrow_first(order[0], fa, fb);
}

// The same for two tasks with results (default-constructible ones), given back as a pair.
template <class A, class B>
  requires(!std::is_void_v<A> && !std::is_void_v<B>)
asio::awaitable<std::pair<A, B>> run_both(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, fa, ra, fb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  detail::rethrow_first(order[0], fa, fb);
  co_return std::pair<A, B>(std::move(ra), std::move(rb));
}

}  // namespace velmora
