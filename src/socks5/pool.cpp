#include "socks5/pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/asio_error.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace velmora {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// An idle greeted connection is usable while the proxy has neither closed it nor sent anything:
// a peek that would block. End of stream, an error or an unexpected byte all make it unusable.
bool looks_open(tcp::socket& s) {
  uint8_t byte;
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

struct Socks5Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : turn(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> turn;
  bool given = false;  // guarded by the pool's mutex
};

Socks5Pool::Socks5Pool(asio::any_io_executor ex, tcp::endpoint proxy, Socks5PoolOptions options)
    : ex_(std::move(ex)), proxy_(std::move(proxy)), options_(options), stopping_(ex_) {}

std::shared_ptr<Socks5Pool> Socks5Pool::start(asio::any_io_executor ex, tcp::endpoint proxy,
                                              Socks5PoolOptions options) {
  std::shared_ptr<Socks5Pool> pool(new Socks5Pool(std::move(ex), std::move(proxy), options));
  asio::co_spawn(pool->ex_, sweep(pool), asio::detached);
  pool->refill();
  return pool;
}

// The age is tested first, which spares an expired connection the system call.
bool Socks5Pool::usable(Idle& idle, Clock::time_point now) const {
  return now - idle.since <= options_.idle_limit && looks_open(idle.socket);
}

std::optional<tcp::socket> Socks5Pool::take() {
  std::optional<tcp::socket> found;
  std::vector<Idle> dropped;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!stopped_ && !idle_.empty()) {
      // The front is the oldest, since fills append at the back; using it first leaves the fresher
      // ones for later.
      Idle idle = std::move(idle_.front());
      idle_.pop_front();
      if (usable(idle, now)) {
        found.emplace(std::move(idle.socket));
        break;
      }
      dropped.push_back(std::move(idle));
    }
  }
  if (!dropped.empty())
    log::debug("velmora", "SOCKS5 pool {}: dropped {} idle connection(s) no longer usable",
               to_text(proxy_), dropped.size());
  // The caller is a flow about to send its request: the replacement starts after that, not
  // in front of it.
  asio::post(ex_, [self = shared_from_this()] { self->refill(); });
  return found;
}

asio::awaitable<tcp::socket> Socks5Pool::connect(tcp::endpoint target, Clock::duration limit) {
  if (auto ready = take()) {
    auto request = socks5_request(std::move(*ready), proxy_, target, limit);
    co_return co_await std::move(request);
  }
  const auto deadline = Clock::now() + limit;
  auto turn = co_await wait_turn(deadline);
  if (!turn)
    throw Error(fmt::format("SOCKS5 connect to {} via {} timed out", to_text(target),
                            to_text(proxy_)),
                ErrorKind::timed_out);
  auto whole = connect_socks5(proxy_, target, deadline - Clock::now(), options_.credential);
  co_return co_await std::move(whole);
}

asio::awaitable<std::optional<Socks5Pool::Turn>> Socks5Pool::wait_turn(Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (unanswered_ < options_.max_unanswered) {
      ++unanswered_;
      co_return Turn(shared_from_this());
    }
    waiting_.push_back(waiter);
  }
  asio::steady_timer timer(waiter->turn.get_executor(), deadline);
  co_await (waiter->turn.async_receive(use_nothrow_awaitable) ||
            timer.async_wait(use_nothrow_awaitable));
  bool given;
  {
    std::lock_guard lock(mutex_);
    given = waiter->given;
    if (!given) std::erase(waiting_, waiter);
  }
  if (given && Clock::now() < deadline) co_return Turn(shared_from_this());
  if (given) pass_turn();
  co_return std::nullopt;
}

void Socks5Pool::pass_turn() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --unanswered_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->given = true;
  }
  next->turn.try_send(asio::error_code{}, true);
}

asio::awaitable<std::optional<tcp::socket>> Socks5Pool::request_ahead(
    tcp::endpoint target, Clock::duration limit, std::span<const uint8_t> first) {
  auto ready = take();
  // Nothing has been sent in this case, so the caller still has to deliver `first` itself.
  // Otherwise the reply is left unread, for socks5_reply.
  if (!ready) co_return std::nullopt;
  auto sending = socks5_send_request(*ready, proxy_, target, limit, first);
  co_await std::move(sending);
  co_return std::move(ready);
}

void Socks5Pool::stop() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // The sockets move out under the lock and close when `closing` goes out of scope, after it is
    // released.
    closing.swap(idle_);
  }
  // Comes after stopped_ is set, so that a fill woken by it sees the flag and keeps nothing.
  stopping_.cancel();
}

size_t Socks5Pool::ready() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Socks5Pool::refill() {
  size_t starts = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || backing_off_) return;
    // Fills under way count as connections, so repeated calls do not overshoot. With size 4, one
    // idle, one filling and max_fills 2, one more is started and the second limit ends the loop.
    while (idle_.size() + filling_ < options_.size && filling_ < options_.max_fills) {
      ++filling_;
      ++starts;
    }
  }
  for (size_t i = 0; i < starts; ++i) asio::co_spawn(ex_, fill(shared_from_this()), asio::detached);
}

void Socks5Pool::prune() {
  std::vector<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (usable(*it, now)) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = idle_.erase(it);
    }
  }
  if (!dropped.empty())
    log::debug("velmora", "SOCKS5 pool {}: closed {} idle connection(s)", to_text(proxy_),
               dropped.size());
}

asio::awaitable<std::optional<tcp::socket>> Socks5Pool::greet_once() {
  // A failure becomes an empty result: nobody awaits a fill, and as an exception it would leave
  // the race in `fill` waiting for stop().
  try {
    auto greeting = socks5_greet(proxy_, options_.greeting_limit, options_.credential);
    co_return co_await std::move(greeting);
  } catch (...) {
    Error e = current_error();
    log::debug("velmora", "SOCKS5 pool {}: {:#}", to_text(proxy_), e);
  }
  co_return std::nullopt;
}

asio::awaitable<void> Socks5Pool::fill(std::shared_ptr<Socks5Pool> self) {
  auto greeting = self->greet_once();
  auto outcome = co_await (self->stopping_.wait() || std::move(greeting));
  std::optional<tcp::socket> got;
  if (outcome.index() == 1) got = std::move(std::get<1>(outcome));

  Clock::duration pause{0};
  bool stopped = false;
  {
    std::lock_guard lock(self->mutex_);
    // Balances the count raised in refill() on every outcome; a missed one would block a fill slot
    // for good.
    --self->filling_;
    stopped = self->stopped_;
    if (stopped) {
      // nothing is kept: `got`, if any, closes below
    } else if (got) {
      self->backoff_ = Clock::duration{0};
      self->idle_.push_back({std::move(*got), Clock::now()});
    } else if (!self->backing_off_) {
      // Only the first of several fills failing together gets here, so one outage lengthens the
      // pause once. With first_backoff 100 ms and max_backoff 1 s, failures in a row pause 100,
      // 200, 400, 800 and then 1000 ms.
      const auto& o = self->options_;
      self->backoff_ = self->backoff_ == Clock::duration{0}
                           ? o.first_backoff
                           : std::min(self->backoff_ * 2, o.max_backoff);
      self->backing_off_ = true;
      pause = self->backoff_;
    }
  }
  if (stopped) co_return;
  if (pause > Clock::duration{0}) {
    log::debug("velmora", "SOCKS5 pool {}: next attempt in {} ms", to_text(self->proxy_),
               millis(pause));
    asio::steady_timer timer(self->ex_, pause);
    // stop() cuts the pause short; the refill below then returns at once.
    co_await (self->stopping_.wait() || timer.async_wait(use_nothrow_awaitable));
    std::lock_guard lock(self->mutex_);
    self->backing_off_ = false;
  }
  self->refill();
}

asio::awaitable<void> Socks5Pool::sweep(std::shared_ptr<Socks5Pool> self) {
  // A limit of 30 s gives a sweep every 10 s, so a connection outstays it by about a third at
  // most. The floor of 10 ms keeps a tiny limit from making this a busy loop.
  const auto every = std::max<Clock::duration>(self->options_.idle_limit / 3,
                                               std::chrono::milliseconds(10));
  asio::steady_timer timer(self->ex_);
  for (;;) {
    timer.expires_after(every);
    auto woke = co_await (self->stopping_.wait() || timer.async_wait(use_nothrow_awaitable));
    if (woke.index() == 0) co_return;
    self->prune();
    self->refill();
  }
}

}  // namespace velmora
