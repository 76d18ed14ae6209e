// A bounded queue with many senders and one receiver, and a cancellation token, both usable
// from any thread of the runtime.
//
//   auto q = std::make_shared<BoundedQueue<Packet>>(ex, 256);
//   bool ok = co_await q->send(std::move(p));   // waits while full; false once closed
//   bool queued = q->try_send(std::move(p));    // never waits
//   std::optional<Packet> p = co_await q->receive();   // nothing once closed
//   q->close();                                 // the receiver is gone: later sends fail
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora {

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(const asio::any_io_executor& ex, std::size_t capacity) : ch_(ex, capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False once the receiver has closed the queue (the item is
  // then dropped).
  asio::awaitable<bool> send(T item) {
    if (ch_.try_send(asio::error_code{}, std::move(item))) co_return true;
    if (!ch_.is_open()) co_return false;
    auto [ec] = co_await ch_.async_send(asio::error_code{}, std::move(item),  // NOLINT(bugprone-use-after-move): try_send takes the item only when it succeeds
                                        asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Never waits: false when the queue is full or closed.
  bool try_send(T item) { return ch_.try_send(asio::error_code{}, std::move(item)); }

  // The next item; nothing once the queue is closed.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, item] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  // Never waits: the next item when one is queued (tests and drains).
  bool try_receive(T& out) {
    bool got = false;
    ch_.try_receive([&](asio::error_code ec, T item) {
      if (!ec) {
        out = std::move(item);
        got = true;
      }
    });
    return got;
  }

  // The receiver gives up: senders waiting now are woken with a failure, later sends fail at
  // once, queued items are dropped.
  void close() {
    ch_.cancel();
    ch_.close();
  }
  bool is_open() const { return ch_.is_open(); }
  asio::any_io_executor get_executor() { return ch_.get_executor(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, T)> ch_;
};

// Fired once by shutdown; every holder of a copy sees it. Copies share one state.
class CancelToken {
 public:
  explicit CancelToken(const asio::any_io_executor& ex)
      : ch_(std::make_shared<Channel>(ex, 1)) {}
  void cancel() const { ch_->close(); }
  bool cancelled() const { return !ch_->is_open(); }
  // Completes once the token is cancelled (at once when it already is).
  asio::awaitable<void> wait() const {
    auto ch = ch_;
    for (;;) {
      auto [ec, unused] =
          co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::experimental::error::channel_closed || !ch->is_open()) co_return;
      if (ec) throw asio::system_error(ec);  // cancelled by the caller's own `||`
    }
  }

 private:
  // Nothing is ever sent; closing is the signal. (A bare void(error_code) channel does not
  // compile with this Asio version.)
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  std::shared_ptr<Channel> ch_;
};

}  // namespace velmora
