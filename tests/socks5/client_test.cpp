#include "socks5/client.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "common/asio_error.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "helper/support/test_io.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::tcp;

// A proxy that follows a script: answers the greeting, reads the request, sends its reply and
// then "FLOW", recording what it was sent.
struct Script {
  Bytes greeting_answer{0x05, 0x00};
  // Success with an IPv4 bound address: four header bytes, four of address and two of port.
  Bytes reply{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  bool silent = false;  // accept, then say nothing
};

class ScriptedProxy {
 public:
  explicit ScriptedProxy(Script s) : script_(std::move(s)) {
    // Listening starts before the thread does, so endpoint is filled in and can be connected to as
    // soon as the constructor returns.
    listener_ = tcp_listen(endpoint);
    thread_ = std::thread([this] {
      // An exception that left the thread function would end the whole test program.
      try {
        serve();
      } catch (const std::exception&) {
        // the client gave up on the connection; what it saw is what the test checks
      }
    });
  }
  ~ScriptedProxy() { join(); }
  // May be called more than once: a test can join early to read results, and the destructor then
  // finds nothing left to join.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  tcp::endpoint endpoint;
  Bytes greeting, before_answer, request;
  std::atomic<bool> peer_closed{false};

 private:
  void serve() {
    Fd c = accept_one(listener_);
    if (c < 0) return;
    if (script_.silent) {
      // The client's greeting is read but never answered, so only the client's own time limit can
      // end the wait.
      peer_closed = drain_until_end(c, 5000ms);
      return;
    }
    greeting = recv_upto(c, 3);
    // The client must wait for the answer before it sends anything else.
    before_answer = recv_upto(c, 1, 30ms);
    send_all(c, script_.greeting_answer);
    // Any answer other than "no authentication" ends the script here, since the client is expected
    // to give up without sending a request.
    if (script_.greeting_answer != Bytes{0x05, 0x00}) return;
    request = recv_upto(c, 4);
    if (request.size() == 4) {
      // The fourth byte is the address type: type 4 is followed by 16 address bytes and 2 of port,
      // 18 in all; IPv4 by 4 and 2, so 6.
      auto rest = recv_upto(c, request[3] == 4 ? 18 : 6);
      request.insert(request.end(), rest.begin(), rest.end());
    }
    send_all(c, script_.reply);
    // Follows the reply directly, so a client that reads one byte too many or too few of the reply
    // gets something other than "FLOW".
    send_all(c, std::string_view("FLOW"));
    sees_end(c, 2000ms);
  }
  Script script_;
  Fd listener_;
  std::thread thread_;
};

class Socks5ClientTest : public ::testing::Test {
 protected:
  // Connects through the proxy and reads 4 bytes of the flow; the error text on failure.
  std::string exchange(ScriptedProxy& proxy, tcp::endpoint target,
                       std::chrono::milliseconds limit = 3000ms) {
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // run returns.
    return loop.run([&]() -> asio::awaitable<std::string> {
      try {
        tcp::socket s = co_await connect_socks5(proxy.endpoint, target, limit);
        std::string flow(4, '\0');
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(flow), use_nothrow_awaitable);
        co_return ec ? "read: " + ec.message() : "flow " + flow;
      } catch (const Error& e) {
        co_return e.full();
      }
    }());
  }
  Loop loop{1};
  // 0x1F90 is 8080; its two bytes differ, so a port sent in the wrong byte order would show.
  const tcp::endpoint v4_target{asio::ip::make_address("10.9.8.7"), 0x1F90};
};

TEST_F(Socks5ClientTest, SendsExactGreetingAndRequestForBothFamilies) {
  {
    ScriptedProxy proxy({});
    EXPECT_EQ(exchange(proxy, v4_target), "flow FLOW");
    EXPECT_EQ(proxy.greeting, (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(proxy.before_answer, Bytes{}) << "the greeting goes out alone";
    EXPECT_EQ(proxy.request, (Bytes{0x05, 0x01, 0x00, 0x01, 10, 9, 8, 7, 0x1F, 0x90}));
  }
  {
    ScriptedProxy proxy({});
    // The address is written out as fd31:0:0:0:0:0:2:1, so the request ends in 0, 2, 0, 1 and then
    // port 443 as 0x01, 0xBB.
    tcp::endpoint v6(asio::ip::make_address("fd31::2:1"), 443);
    EXPECT_EQ(exchange(proxy, v6), "flow FLOW");
    EXPECT_EQ(proxy.before_answer, Bytes{});
    EXPECT_EQ(proxy.request, (Bytes{0x05, 0x01, 0x00, 0x04, 0xfd, 0x31, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 2, 0, 1, 0x01, 0xBB}));
  }
}

TEST_F(Socks5ClientTest, ConsumesExactlyTheReply) {
  struct Case {
    const char* name;
    Bytes reply;
  };
  // Type 3 carries a length byte: 5 bytes up to and including the 20, then 20 of name and 2 of
  // port, 27 in all.
  Bytes name_reply{0x05, 0x00, 0x00, 0x03, 20};
  name_reply.resize(name_reply.size() + 20, 'n');
  name_reply.insert(name_reply.end(), {0x00, 0x50});
  Bytes v6_reply{0x05, 0x00, 0x00, 0x04};
  v6_reply.resize(v6_reply.size() + 18, 0);
  // The last case shows that the client accepts a granted reply whatever its version byte says.
  const std::vector<Case> cases = {
      {"host name of 20 bytes", name_reply},
      {"IPv6 bound address", v6_reply},
      {"version byte not 5", {0x00, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({.reply = c.reply});
    EXPECT_EQ(exchange(proxy, v4_target), "flow FLOW");
  }
}

TEST_F(Socks5ClientTest, Refusals) {
  {
    ScriptedProxy proxy({.greeting_answer = {0x05, 0x02}});
    EXPECT_EQ(exchange(proxy, v4_target),
              fmt::format("SOCKS5 {}: server does not allow no-auth ([5, 2])", to_text(proxy.endpoint)));
  }
  {
    ScriptedProxy proxy({.reply = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(exchange(proxy, v4_target),
              fmt::format("SOCKS5 {}: CONNECT 10.9.8.7:8080 failed with REP=5", to_text(proxy.endpoint)));
  }
  {
    ScriptedProxy proxy({.reply = {0x05, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(exchange(proxy, v4_target), fmt::format("SOCKS5 {}: bad ATYP 9", to_text(proxy.endpoint)));
  }
  {
    // Nobody listens on the proxy's port any more.
    tcp::endpoint closed(asio::ip::address_v4::loopback(), 0);
    Fd held = refusing_port(closed);
    ASSERT_GE(held, 0);
    std::string got = loop.run([&]() -> asio::awaitable<std::string> {
      try {
        co_await connect_socks5(closed, v4_target, 3000ms);
      } catch (const Error& e) {
        co_return e.full();
      }
      co_return "connected";
    }());
    EXPECT_EQ(got, fmt::format("connect SOCKS5 {}: Connection refused", to_text(closed)));
  }
}

// Our own helper: the greeting offers username/password only and the credential follows it in
// the same write; the proxy's two answers are checked before the CONNECT goes out.
TEST_F(Socks5ClientTest, OurHelperGetsTheCredentialBehindTheGreeting) {
  const Socks5Credential credential{"velmora", "00112233445566778899aabbccddeeff"};
  // Three greeting bytes offering method 2, then the credential message: version 1, length 7 and
  // the name, length 32 and the password.
  Bytes hello{0x05, 0x01, 0x02, 0x01, 7, 'v', 'e', 'l', 'm', 'o', 'r', 'a', 32};
  hello.insert(hello.end(), credential.password.begin(), credential.password.end());
  const Bytes request{0x05, 0x01, 0x00, 0x01, 10, 9, 8, 7, 0x1F, 0x90};
  const Bytes granted{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  struct Case {
    // The first two bytes choose the method; the next two, if present, are the verdict on the
    // credential.
    Bytes answers;
    std::string outcome;  // "%s": the proxy's address
  } cases[] = {
      {{0x05, 0x02, 0x01, 0x00}, "flow FLOW"},
      {{0x05, 0x00}, "SOCKS5 %s: server does not allow username/password ([5, 0])"},
      {{0x05, 0xFF}, "SOCKS5 %s: server does not allow username/password ([5, 255])"},
      {{0x05, 0x02, 0x01, 0x01}, "SOCKS5 %s: the run's credential was refused ([1, 1])"},
  };
  for (const auto& c : cases) {
    tcp::endpoint at;
    Fd listener = tcp_listen(at);
    Bytes got_hello, early, got_request;
    std::thread proxy([&] {
      Fd conn = accept_one(listener);
      // Waits for greeting and credential together before answering, so a client that held the
      // credential back would leave this short.
      got_hello = recv_upto(conn, hello.size());
      early = recv_upto(conn, 1, 30ms);  // nothing more before the answers
      send_all(conn, c.answers);
      if (c.answers != Bytes{0x05, 0x02, 0x01, 0x00}) return;
      got_request = recv_upto(conn, request.size());
      send_all(conn, granted);
      send_all(conn, std::string_view("FLOW"));
      sees_end(conn, 2000ms);
    });
    std::string outcome = loop.run([&]() -> asio::awaitable<std::string> {
      try {
        tcp::socket s = co_await connect_socks5(at, v4_target, 3000ms, credential);
        std::string flow(4, '\0');
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(flow), use_nothrow_awaitable);
        co_return ec ? "read: " + ec.message() : "flow " + flow;
      } catch (const Error& e) {
        co_return e.full();
      }
    }());
    // The thread writes got_hello, early and got_request, so it must have ended before they are
    // compared.
    proxy.join();
    // The port is known only once the listener exists, so the address is put into the expected
    // text here.
    std::string want = c.outcome;
    if (auto at_pos = want.find("%s"); at_pos != std::string::npos)
      want.replace(at_pos, 2, to_text(at));
    EXPECT_EQ(outcome, want);
    EXPECT_EQ(got_hello, hello);
    EXPECT_EQ(early, Bytes{});
    if (outcome == "flow FLOW") EXPECT_EQ(got_request, request);
  }
}

TEST_F(Socks5ClientTest, SilentProxyTimesOutAndIsClosed) {
  ScriptedProxy proxy({.silent = true});
  auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  std::string text = loop.run([&]() -> asio::awaitable<std::string> {
    try {
      co_await connect_socks5(proxy.endpoint, v4_target, 200ms);
    } catch (const Error& e) {
      timed_out = e.is(ErrorKind::timed_out);
      co_return e.full();
    }
    co_return "connected";
  }());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, fmt::format("SOCKS5 connect to 10.9.8.7:8080 via {} timed out", to_text(proxy.endpoint)));
  EXPECT_TRUE(timed_out);
  // The lower bound leaves 10 ms of slack under the 200 ms limit; the upper one stays well below
  // the 5000 ms the silent proxy would wait.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2000ms);
  proxy.join();  // the proxy waits for the end of the half-made connection
  EXPECT_TRUE(proxy.peer_closed);
}

}  // namespace
}  // namespace velmora
