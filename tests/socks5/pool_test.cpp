#include "socks5/pool.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "common/asio_error.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common_support/eventually.hpp"
#include "helper/support/test_io.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::tcp;

struct ProxyScript {
  Bytes reply{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  bool silent_after_request = false;  // reads the CONNECT, then says nothing
  size_t refuse_first = 0;            // these connections are closed after the greeting arrives
  size_t bytes_before_reply = 0;      // reads this many flow bytes before it replies
  std::chrono::milliseconds greeting_delay{0};  // before it answers a greeting
  // Our own helper: the greeting offers username/password and this credential follows it.
  std::optional<Socks5Credential> credential;
};

// What one connection to the proxy carried.
struct Seen {
  Bytes greeting;
  Bytes request;            // the CONNECT request, when one came
  Bytes before_reply;       // flow bytes that came before the reply went out
  bool idle = false;        // greeted, waiting for a request
  bool ended_idle = false;  // the client closed it (or the test did) before any request
  bool ended_after_request = false;
};

// A SOCKS5 proxy on 127.0.0.1 serving any number of connections, one thread each: it answers
// the greeting, reads the CONNECT request, sends the reply and then "FLOW".
class FakeProxy {
 public:
  explicit FakeProxy(ProxyScript script = {}) : script_(std::move(script)) {
    listener_ = tcp_listen(endpoint, 128);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeProxy() {
    stopping_ = true;
    acceptor_.join();  // first: no connection may arrive after the shutdowns below
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : conns_) c->thread.join();
  }

  tcp::endpoint endpoint;

  size_t accepted() {
    std::lock_guard l(m_);
    return conns_.size();
  }
  Seen seen(size_t i) {
    std::lock_guard l(m_);
    return i < conns_.size() ? conns_[i]->seen : Seen{};
  }
  // Index of the connections that carried a CONNECT request.
  std::vector<size_t> requested() {
    std::lock_guard l(m_);
    std::vector<size_t> out;
    for (size_t i = 0; i < conns_.size(); ++i)
      if (!conns_[i]->seen.request.empty()) out.push_back(i);
    return out;
  }
  // The most connections at once that the proxy had accepted and not yet answered.
  size_t most_unanswered() {
    std::lock_guard l(m_);
    return most_unanswered_;
  }
  size_t ended_idle() {
    std::lock_guard l(m_);
    size_t n = 0;
    for (auto& c : conns_) n += c->seen.ended_idle;
    return n;
  }
  // Does `act` to every greeted connection that waits for its request; how many there were.
  size_t on_idle(const std::function<void(int fd)>& act) {
    std::lock_guard l(m_);
    size_t n = 0;
    for (auto& c : conns_)
      if (c->seen.idle) {
        act(c->fd);
        ++n;
      }
    return n;
  }

 private:
  struct Conn {
    Fd fd;
    Seen seen;
    std::thread thread;
  };

  void accept_loop() {
    while (!stopping_) {
      Fd c = accept_one(listener_, 20ms);
      if (c < 0) continue;
      std::lock_guard l(m_);
      auto conn = std::make_unique<Conn>();
      conn->fd = std::move(c);
      size_t index = conns_.size();
      Conn* raw = conn.get();
      conns_.push_back(std::move(conn));
      raw->thread = std::thread([this, index, raw] {
        try {
          serve(index, raw);
        } catch (const std::exception&) {
          // the client went away; what it sent is recorded
        }
      });
    }
  }

  template <class F>
  void record(Conn* c, F f) {
    std::lock_guard l(m_);
    f(c->seen);
  }

  void serve(size_t index, Conn* c) {
    const int fd = c->fd;
    const auto& cred = script_.credential;
    Bytes greeting =
        recv_upto(fd, cred ? 3 + 3 + cred->username.size() + cred->password.size() : 3, 3000ms);
    record(c, [&](Seen& s) { s.greeting = greeting; });
    if (script_.greeting_delay.count()) {
      record(c, [&](Seen&) { most_unanswered_ = std::max(most_unanswered_, ++unanswered_); });
      std::this_thread::sleep_for(script_.greeting_delay);
      record(c, [&](Seen&) { --unanswered_; });
    }
    if (index < script_.refuse_first) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    send_all(fd, cred ? Bytes{0x05, 0x02, 0x01, 0x00} : Bytes{0x05, 0x00});
    record(c, [](Seen& s) { s.idle = true; });
    Bytes request = recv_upto(fd, 4, 10000ms);
    if (request.size() == 4) {
      auto rest = recv_upto(fd, request[3] == 4 ? 18 : 6, 3000ms);
      request.insert(request.end(), rest.begin(), rest.end());
    }
    record(c, [&](Seen& s) {
      s.idle = false;
      s.request = request;
      s.ended_idle = request.empty();
    });
    if (request.empty()) return;
    if (script_.bytes_before_reply) {
      Bytes early = recv_upto(fd, script_.bytes_before_reply, 3000ms);
      record(c, [&](Seen& s) { s.before_reply = early; });
    }
    bool ended = false;
    if (!script_.silent_after_request) {
      try {
        send_all(fd, script_.reply);
        send_all(fd, std::string_view("FLOW"));
      } catch (const std::exception&) {
        ended = true;  // reset by the client, which left part of the reply unread
      }
    }
    ended = ended || drain_until_end(fd, 10000ms);
    record(c, [&](Seen& s) { s.ended_after_request = ended; });
  }

  ProxyScript script_;
  Fd listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex m_;
  std::deque<std::unique_ptr<Conn>> conns_;
  size_t unanswered_ = 0, most_unanswered_ = 0;
};

// True once `pred` holds, checked every few milliseconds for at most `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2000ms) {
  return velmora::testing::eventually(pred, limit, 2ms);
}

class Socks5PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool) pool->stop();
  }
  std::shared_ptr<Socks5Pool> start(FakeProxy& proxy, Socks5PoolOptions options = {}) {
    pool = Socks5Pool::start(loop.ex(), proxy.endpoint, options);
    return pool;
  }
  // A full pool, with exactly its connections made.
  void fill(FakeProxy& proxy, size_t size = 4) {
    ASSERT_TRUE(eventually([&] { return pool->ready() == size; })) << pool->ready();
    ASSERT_TRUE(eventually([&] { return proxy.on_idle([](int) {}) == size; }));
  }
  // The flow used one connection of the full pool, and that one is closed after its request.
  void expect_one_pooled_connection_closed(FakeProxy& proxy, const char* why) {
    auto used = proxy.requested();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_LT(used[0], 4u);
    EXPECT_TRUE(eventually([&] { return proxy.seen(used[0]).ended_after_request; })) << why;
  }
  // A flow through the pool: the first 4 bytes of its stream, or the error text.
  std::string flow(tcp::endpoint target, std::chrono::milliseconds limit = 3000ms) {
    return loop.run([&]() -> asio::awaitable<std::string> {
      try {
        tcp::socket s = co_await pool->connect(target, limit);
        std::string data(4, '\0');
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(data), use_nothrow_awaitable);
        co_return ec ? "read: " + ec.message() : "flow " + data;
      } catch (const Error& e) {
        co_return e.full();
      }
    }());
  }

  Loop loop{2};
  std::shared_ptr<Socks5Pool> pool;
  const tcp::endpoint v4_target{asio::ip::make_address("10.9.8.7"), 0x1F90};
  const tcp::endpoint v6_target{asio::ip::make_address("fd31::2:1"), 443};
};

TEST_F(Socks5PoolTest, FillsToItsSizeAndReplacesWhatIsTaken) {
  FakeProxy proxy;
  start(proxy);
  fill(proxy);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 4u) << "no more connections than the pool holds";
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(proxy.seen(i).greeting, (Bytes{0x05, 0x01, 0x00}));

  auto taken = pool->take();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(eventually([&] { return pool->ready() == 4 && proxy.accepted() == 5; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy.accepted(), 5u);
}

TEST_F(Socks5PoolTest, FlowOnPooledConnectionSendsExactlyTheRequest) {
  Bytes name_reply{0x05, 0x00, 0x00, 0x03, 20};
  name_reply.resize(name_reply.size() + 20, 'n');
  name_reply.insert(name_reply.end(), {0x00, 0x50});
  Bytes v6_reply{0x05, 0x00, 0x00, 0x04};
  v6_reply.resize(v6_reply.size() + 18, 0);
  struct Case {
    const char* name;
    tcp::endpoint target;
    Bytes reply;
    Bytes request;
  };
  const Bytes v4_request{0x05, 0x01, 0x00, 0x01, 10, 9, 8, 7, 0x1F, 0x90};
  const std::vector<Case> cases = {
      {"IPv4 target, IPv4 bound address", v4_target, {0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1},
       v4_request},
      {"host name of 20 bytes in the reply", v4_target, name_reply, v4_request},
      {"IPv6 target, IPv6 bound address", v6_target, v6_reply,
       {0x05, 0x01, 0x00, 0x04, 0xfd, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0x01, 0xBB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy({.reply = c.reply});
    start(proxy);
    fill(proxy);
    EXPECT_EQ(flow(c.target), "flow FLOW") << "no byte of the reply reaches the stream";
    auto used = proxy.requested();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_LT(used[0], 4u) << "the flow used a connection greeted before it started";
    EXPECT_EQ(proxy.seen(used[0]).greeting, (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(proxy.seen(used[0]).request, c.request);
    pool->stop();
  }
}

// The flow's bytes follow the CONNECT before the reply is back (written after it, or handed
// over to go out with it); the reply is then consumed whole, or its refusal reported with the
// connect texts.
TEST_F(Socks5PoolTest, RequestAheadLetsTheFlowsBytesGoBeforeTheReply) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string expect;
    bool with_request;  // the bytes go to request_ahead
  };
  const std::vector<Case> cases = {
      {"granted", {0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}, "flow FLOW", false},
      {"granted, bytes with the request", {0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}, "flow FLOW",
       true},
      {"refused", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, "failed with REP=5", false},
      {"refused, bytes with the request", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       "failed with REP=5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy({.reply = c.reply, .bytes_before_reply = 4});
    start(proxy);
    fill(proxy);
    std::string got = loop.run([&]() -> asio::awaitable<std::string> {
      try {
        const Bytes ping = {'P', 'I', 'N', 'G'};
        std::span<const uint8_t> first;
        if (c.with_request) first = ping;
        auto ahead = co_await pool->request_ahead(v4_target, kSocks5ConnectLimit, first);
        if (!ahead) co_return std::string("no connection");
        if (!c.with_request) {
          auto [wec, wn] =
              co_await asio::async_write(*ahead, asio::buffer(ping), use_nothrow_awaitable);
          if (wec) co_return "write: " + wec.message();
        }
        co_await socks5_reply(*ahead, proxy.endpoint, v4_target);
        std::string data(4, '\0');
        auto [ec, n] = co_await asio::async_read(*ahead, asio::buffer(data), use_nothrow_awaitable);
        co_return ec ? "read: " + ec.message() : "flow " + data;
      } catch (const Error& e) {
        co_return e.full();
      }
    }());
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    auto used = proxy.requested();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(proxy.seen(used[0]).request, (Bytes{0x05, 0x01, 0x00, 0x01, 10, 9, 8, 7, 0x1F, 0x90}));
    EXPECT_EQ(proxy.seen(used[0]).before_reply, (Bytes{'P', 'I', 'N', 'G'}))
        << "the flow's bytes went out before the reply came back";
    pool->stop();
  }
  // Nothing ready: nothing is sent, the caller makes the whole exchange.
  FakeProxy proxy;
  start(proxy);
  pool->stop();
  auto none = loop.run([&]() -> asio::awaitable<bool> {
    co_return (co_await pool->request_ahead(v4_target)).has_value();
  }());
  EXPECT_FALSE(none);
}

// For our own helper the credential is part of the pooled greeting: a flow on a ready
// connection still sends only its CONNECT request (and its bytes behind it).
TEST_F(Socks5PoolTest, PooledGreetingCarriesTheCredential) {
  const Socks5Credential credential{"velmora", "ffeeddccbbaa99887766554433221100"};
  Bytes hello{0x05, 0x01, 0x02, 0x01, 7, 'v', 'e', 'l', 'm', 'o', 'r', 'a', 32};
  hello.insert(hello.end(), credential.password.begin(), credential.password.end());
  FakeProxy proxy({.bytes_before_reply = 4, .credential = credential});
  Socks5PoolOptions options;
  options.credential = credential;
  start(proxy, options);
  fill(proxy);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(proxy.seen(i).greeting, hello);
  std::string got = loop.run([&]() -> asio::awaitable<std::string> {
    const Bytes ping = {'P', 'I', 'N', 'G'};
    auto ahead = co_await pool->request_ahead(v4_target, kSocks5ConnectLimit, ping);
    if (!ahead) co_return std::string("no connection");
    co_await socks5_reply(*ahead, proxy.endpoint, v4_target);
    std::string data(4, '\0');
    auto [ec, n] = co_await asio::async_read(*ahead, asio::buffer(data), use_nothrow_awaitable);
    co_return ec ? "read: " + ec.message() : "flow " + data;
  }());
  EXPECT_EQ(got, "flow FLOW");
  auto used = proxy.requested();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_LT(used[0], 4u);
  EXPECT_EQ(proxy.seen(used[0]).request, (Bytes{0x05, 0x01, 0x00, 0x01, 10, 9, 8, 7, 0x1F, 0x90}));
  EXPECT_EQ(proxy.seen(used[0]).before_reply, (Bytes{'P', 'I', 'N', 'G'}));

  // With nothing ready, the whole exchange gives the credential too.
  pool->stop();
  FakeProxy empty({.credential = credential});
  start(empty, {.size = 0, .credential = credential});
  EXPECT_EQ(flow(v4_target), "flow FLOW");
  ASSERT_EQ(empty.requested().size(), 1u);
  EXPECT_EQ(empty.seen(0).greeting, hello);
}

TEST_F(Socks5PoolTest, UnusableIdleConnectionsAreNeverHandedOut) {
  struct Case {
    const char* name;
    std::function<void(int)> spoil;
  };
  const std::vector<Case> cases = {
      {"closed by the proxy", [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
      {"an unexpected byte from the proxy", [](int fd) { send_all(fd, Bytes{0x00}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy;
    start(proxy);
    fill(proxy);
    EXPECT_EQ(proxy.on_idle(c.spoil), 4u);
    std::this_thread::sleep_for(20ms);  // for the close or the byte to arrive
    EXPECT_EQ(flow(v4_target), "flow FLOW");
    auto used = proxy.requested();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_GE(used[0], 4u) << "a fresh connection carried the flow";
    EXPECT_TRUE(eventually([&] { return proxy.ended_idle() == 4; }))
        << "the spoiled connections are closed";
    EXPECT_TRUE(eventually([&] { return pool->ready() == 4; })) << "and replaced";
    pool->stop();
  }
}

TEST_F(Socks5PoolTest, RefusedConnectThroughPooledConnection) {
  FakeProxy proxy({.reply = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}});
  start(proxy);
  fill(proxy);
  EXPECT_EQ(flow(v4_target), fmt::format("SOCKS5 {}: CONNECT 10.9.8.7:8080 failed with REP=5",
                                         to_text(proxy.endpoint)));
  expect_one_pooled_connection_closed(proxy, "the failed connection is closed");
}

TEST_F(Socks5PoolTest, ProxySilentAfterTheRequestTimesOut) {
  FakeProxy proxy({.silent_after_request = true});
  start(proxy);
  fill(proxy);
  auto begin = std::chrono::steady_clock::now();
  bool timed_out = false;
  std::string text = loop.run([&]() -> asio::awaitable<std::string> {
    try {
      co_await pool->connect(v4_target, 200ms);
    } catch (const Error& e) {
      timed_out = e.is(ErrorKind::timed_out);
      co_return e.full();
    }
    co_return "connected";
  }());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(text, fmt::format("SOCKS5 connect to 10.9.8.7:8080 via {} timed out",
                              to_text(proxy.endpoint)));
  EXPECT_TRUE(timed_out);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2000ms);
  expect_one_pooled_connection_closed(proxy, "the half-made connection is closed");
}

TEST_F(Socks5PoolTest, StopClosesIdleConnectionsAndEndsFilling) {
  FakeProxy proxy;
  start(proxy);
  fill(proxy);
  pool->stop();
  EXPECT_TRUE(eventually([&] { return proxy.ended_idle() == 4; }));
  EXPECT_EQ(pool->ready(), 0u);
  EXPECT_FALSE(pool->take());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 4u) << "no fill after stop";

  // Flows still work, each with the whole exchange of its own.
  EXPECT_EQ(flow(v4_target), "flow FLOW");
  EXPECT_EQ(proxy.requested(), (std::vector<size_t>{4}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy.accepted(), 5u);
}

TEST_F(Socks5PoolTest, EmptyPoolMeansWholeExchangeWithoutWaiting) {
  // The proxy refuses every pooled attempt; a flow never waits for the pool.
  FakeProxy proxy({.refuse_first = 1000});
  start(proxy, {.first_backoff = 50ms, .max_backoff = 200ms});
  std::this_thread::sleep_for(600ms);
  const size_t tries = proxy.accepted();
  EXPECT_GE(tries, 4u) << "the pool keeps trying";
  EXPECT_LE(tries, 14u) << "with a back-off between attempts";
  EXPECT_EQ(pool->ready(), 0u);
  // The flow's own connection is refused too: the whole exchange, with its own error.
  EXPECT_EQ(flow(v4_target), "SOCKS5 greeting reply: unexpected end of stream");
}

TEST_F(Socks5PoolTest, RecoversAfterFailedFills) {
  FakeProxy proxy({.refuse_first = 3});
  start(proxy, {.first_backoff = 10ms, .max_backoff = 40ms});
  fill(proxy);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy.accepted(), 7u) << "3 refused, then exactly the pool's size";
  EXPECT_EQ(flow(v4_target), "flow FLOW");
  EXPECT_GE(proxy.requested().at(0), 3u);
}

TEST_F(Socks5PoolTest, ConnectionsIdleTooLongAreReplaced) {
  FakeProxy proxy;
  start(proxy, {.idle_limit = 150ms});
  fill(proxy);
  EXPECT_TRUE(eventually([&] { return proxy.ended_idle() >= 4 && pool->ready() == 4; }))
      << "the first connections closed, new ones ready";
  EXPECT_EQ(flow(v4_target), "flow FLOW");
  EXPECT_GE(proxy.requested().at(0), 4u);
}

// One flow through the pool; true when its stream starts with "FLOW".
asio::awaitable<bool> flow_sees_stream(std::shared_ptr<Socks5Pool> pool, tcp::endpoint target) {
  try {
    tcp::socket s = co_await pool->connect(target, 3000ms);
    std::string data(4, '\0');
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(data), use_nothrow_awaitable);
    co_return !ec && data == "FLOW";
  } catch (const Error&) {
    co_return false;
  }
}

// `n` flows through the pool at once; each must see its stream.
void flows_at_once(Loop& loop, const std::shared_ptr<Socks5Pool>& pool, tcp::endpoint target,
                   size_t n) {
  std::vector<std::future<bool>> flows;
  for (size_t i = 0; i < n; ++i)
    flows.push_back(asio::co_spawn(loop.io, flow_sees_stream(pool, target), asio::use_future));
  for (auto& f : flows) {
    ASSERT_EQ(f.wait_for(5000ms), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST_F(Socks5PoolTest, ManyFlowsAtOnce) {
  FakeProxy proxy;
  start(proxy);
  fill(proxy);
  constexpr size_t kFlows = 24;
  flows_at_once(loop, pool, v4_target, kFlows);
  const auto used = proxy.requested();
  EXPECT_EQ(used.size(), kFlows);
  EXPECT_LT(used.front(), 4u) << "the first flows used pooled connections";
}

// A burst of new flows with no ready connection opens no more unanswered connections at once
// than the pool allows (the proxy's listen queue would drop the rest); the others wait their
// turn and all get through, and a flow whose time runs out while it waits fails as any other.
TEST_F(Socks5PoolTest, BurstOfFlowsKeepsTheUnansweredConnectionsBounded) {
  FakeProxy proxy({.greeting_delay = 50ms});
  start(proxy, {.size = 0, .max_unanswered = 3});
  constexpr size_t kFlows = 12;
  flows_at_once(loop, pool, v4_target, kFlows);
  EXPECT_EQ(proxy.requested().size(), kFlows);
  EXPECT_EQ(proxy.most_unanswered(), 3u);

  // A proxy that takes its time: a flow that finds every turn taken fails at its own time
  // limit, without a connection of its own.
  FakeProxy slow({.greeting_delay = 1000ms});
  auto slow_pool = Socks5Pool::start(loop.ex(), slow.endpoint, {.size = 0, .max_unanswered = 3});
  auto attempt = [&](std::chrono::milliseconds limit) {
    return asio::co_spawn(
        loop.io,
        [](std::shared_ptr<Socks5Pool> pool, tcp::endpoint target,
           std::chrono::milliseconds limit) -> asio::awaitable<std::string> {
          try {
            co_await pool->connect(target, limit);
            co_return "connected";
          } catch (const Error& e) {
            co_return e.full();
          }
        }(slow_pool, v4_target, limit),
        asio::use_future);
  };
  std::vector<std::future<std::string>> first;
  for (int i = 0; i < 3; ++i) first.push_back(attempt(600ms));
  ASSERT_TRUE(eventually([&] { return slow.accepted() == 3; }));
  auto late = attempt(100ms);
  const std::string timed_out =
      "SOCKS5 connect to 10.9.8.7:8080 via " + to_text(slow.endpoint) + " timed out";
  ASSERT_EQ(late.wait_for(5000ms), std::future_status::ready);
  EXPECT_EQ(late.get(), timed_out);
  for (auto& f : first) {
    ASSERT_EQ(f.wait_for(5000ms), std::future_status::ready);
    EXPECT_EQ(f.get(), timed_out);
  }
  EXPECT_EQ(slow.accepted(), 3u);
  slow_pool->stop();
}

}  // namespace
}  // namespace velmora
