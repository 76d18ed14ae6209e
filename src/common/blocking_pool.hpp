// The pool of plain threads for blocking work (host changes, `ip` and `nft`, files, a child
// waited for), and offload(), which runs a function there from a coroutine without blocking
// the runtime's threads:
//
//   co_await offload([&] { apply_route_plan(plan, guard, tun); });
//
// The function runs on one of the pool's threads; its exception, if any, is rethrown in the
// awaiting coroutine, which resumes on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora {

// The pool that offload() uses (two threads, created on first use).
asio::thread_pool& blocking_pool();

namespace detail {
// The coroutine that runs on the pool; it owns the function object.
template <class R, class F>
asio::awaitable<R> call_offloaded(F fn) {
  if constexpr (std::is_void_v<R>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// Not a coroutine itself: `f` moves straight into the spawned one, which owns it. A function
// object with owning captures is named before the co_await: g++ 12 may destroy a temporary
// that is an argument inside a co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(blocking_pool().get_executor(), detail::call_offloaded<R>(std::move(f)),
                        asio::use_awaitable);
}

}  // namespace velmora
