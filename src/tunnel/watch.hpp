// How the forwarding tasks tell supervision that a part of the data path has ended: a tunnel
// must never look alive while it cannot carry traffic.
#pragma once

#include <atomic>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora {

class DataPathWatch {
 public:
  explicit DataPathWatch(const asio::any_io_executor& ex) : ch_(ex, 1) {}

  // A task ended before shutdown; `what` says which and why ("TUN reader: ..."). The first
  // report is kept; reports after shutdown has begun are ignored.
  void report(std::string what) {
    if (shutting_down_.load(std::memory_order_acquire)) return;
    ch_.try_send(asio::error_code{}, std::move(what));
  }
  // Shutdown has begun: tasks that end from now on end on purpose.
  void shutting_down() { shutting_down_.store(true, std::memory_order_release); }
  bool is_shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // The first report.
  asio::awaitable<std::string> wait() {
    auto [ec, what] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw asio::system_error(ec);
    co_return what;
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, std::string)> ch_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace velmora
