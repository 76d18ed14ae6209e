// Connections to a SOCKS5 proxy made ready ahead of the flows that use them. Each pooled
// connection has been opened and greeted already (no authentication accepted, or for our own
// helper the run's credential accepted), so a new flow pays only for its CONNECT request and the
// reply. Through the ssh forward that saves a round
// trip for the channel and one for the greeting on every new flow.
//
// The pool keeps a few ready connections and refills in the background as they are taken. It
// never waits for anything on behalf of a flow: with no ready connection, a flow makes the whole
// exchange itself. Failing fills back off and are logged at DEBUG only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/bounded_queue.hpp"
#include "socks5/client.hpp"

namespace velmora {

struct Socks5PoolOptions {
  size_t size = 4;       // ready connections kept
  size_t max_fills = 2;  // greetings in progress at once
  // A ready connection older than this is closed instead of handed out.
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30);
  // After a failed fill the next one waits, doubling from the first to the last value.
  std::chrono::steady_clock::duration first_backoff = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(5);
  std::chrono::steady_clock::duration greeting_limit = kSocks5ConnectLimit;
  // New connections that flows open to the proxy and that it has not answered yet. Those it
  // has not taken from its listen queue are among them: OpenSSH listens for a forward with a
  // queue of 128, and a connection beyond that loses its SYN and waits a second for the next.
  // Flows beyond this wait for a turn (within their time limit) instead.
  size_t max_unanswered = 64;
  // Given to the proxy in the greeting (our own helper); none: no authentication.
  std::optional<Socks5Credential> credential;
};

class Socks5Pool : public std::enable_shared_from_this<Socks5Pool> {
 public:
  // A pool for `proxy` that begins to fill at once. Its tasks run on `ex`; the connections it
  // hands out belong to `ex` too.
  static std::shared_ptr<Socks5Pool> start(asio::any_io_executor ex, asio::ip::tcp::endpoint proxy,
                                           Socks5PoolOptions options = {});

  Socks5Pool(const Socks5Pool&) = delete;
  Socks5Pool& operator=(const Socks5Pool&) = delete;

  // A greeted connection that still looks usable, or nothing; never waits. Connections found
  // closed by the proxy, holding unexpected bytes or idle for too long are dropped on the way.
  // Replacements are started afterwards, from the pool's executor.
  std::optional<asio::ip::tcp::socket> take();

  // The CONNECT to `target` through a ready connection when there is one, otherwise the whole
  // exchange on a new connection (`connect_socks5`), once fewer than `max_unanswered` such
  // exchanges are in progress. Bounded by `limit` either way, the wait for a turn included,
  // with the texts of `connect_socks5`.
  asio::awaitable<asio::ip::tcp::socket> connect(
      asio::ip::tcp::endpoint target,
      std::chrono::steady_clock::duration limit = kSocks5ConnectLimit);

  // For a proxy that is our own helper: a ready connection with the CONNECT to `target` written
  // and its reply still to be read with socks5_reply; nothing when no connection is ready.
  // `first` (the flow's bytes at hand) is written together with the request.
  asio::awaitable<std::optional<asio::ip::tcp::socket>> request_ahead(
      asio::ip::tcp::endpoint target,
      std::chrono::steady_clock::duration limit = kSocks5ConnectLimit,
      std::span<const uint8_t> first = {});

  // Stops filling and closes the idle connections; `take` finds nothing from now on. Fills in
  // progress are abandoned. Safe to call more than once.
  void stop();

  size_t ready() const;
  const asio::ip::tcp::endpoint& proxy() const { return proxy_; }

 private:
  struct Idle {
    asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };
  struct Waiter;
  // A turn for one new connection; passed on to the next waiter when released.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<Socks5Pool> pool) : pool_(std::move(pool)) {}
    Turn(Turn&&) = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (pool_) pool_->pass_turn();
    }

   private:
    std::shared_ptr<Socks5Pool> pool_;
  };

  Socks5Pool(asio::any_io_executor ex, asio::ip::tcp::endpoint proxy, Socks5PoolOptions options);

  // Starts as many fills as the pool lacks, within the cap; none while backing off or stopped.
  void refill();
  // Drops the idle connections that are too old or no longer usable.
  void prune();
  bool usable(Idle& idle, std::chrono::steady_clock::time_point now) const;

  static asio::awaitable<void> fill(std::shared_ptr<Socks5Pool> self);
  static asio::awaitable<void> sweep(std::shared_ptr<Socks5Pool> self);
  asio::awaitable<std::optional<asio::ip::tcp::socket>> greet_once();
  // A turn by `deadline`, or nothing.
  asio::awaitable<std::optional<Turn>> wait_turn(std::chrono::steady_clock::time_point deadline);
  void pass_turn();

  const asio::any_io_executor ex_;
  const asio::ip::tcp::endpoint proxy_;
  const Socks5PoolOptions options_;
  CancelToken stopping_;

  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // oldest first
  size_t filling_ = 0;
  bool backing_off_ = false;
  std::chrono::steady_clock::duration backoff_{0};  // zero after a success
  bool stopped_ = false;
  size_t unanswered_ = 0;                      // turns taken
  std::deque<std::shared_ptr<Waiter>> waiting_;  // for a turn, oldest first
};

}  // namespace velmora
