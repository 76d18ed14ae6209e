// Two tasks that must both finish, such as the two directions of a relay.
#pragma once

#include <exception>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace velmora {

// Runs both to their end. When one fails the other is cancelled, and the failure that came
// first in time is thrown: the cancelled task's own failure ("Operation aborted") only follows
// it. (`a && b` throws the first task's failure whichever came first.)
inline asio::awaitable<void> run_both(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, fa, fb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  std::exception_ptr first = order[0] == 0 ? fa : fb;
  std::exception_ptr second = order[0] == 0 ? fb : fa;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
}

}  // namespace velmora
