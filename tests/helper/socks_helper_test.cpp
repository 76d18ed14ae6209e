#include "helper/socks_helper.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common_support/eventually.hpp"
#include "common_support/temp_dir.hpp"
#include "helper/socks_request.hpp"
#include "helper/support/test_io.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::tcp;

// Splits at the last colon because an IPv6 address has colons of its own: "LISTEN [::1]:4000"
// gives host "[::1]" and port 4000. The brackets are then removed, as make_address takes the bare
// address.
tcp::endpoint parse_listen_line(const std::string& line) {
  EXPECT_EQ(line.rfind("LISTEN ", 0), 0u) << line;
  std::string addr = line.substr(7);
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return tcp::endpoint(asio::ip::make_address(host), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
}

// Address type 1 means IPv4, so an IPv6 endpoint makes to_v4 throw. The port goes high byte first:
// 1080 becomes 0x04 0x38. Commands are 1 for CONNECT, 2 for BIND and 3 for UDP ASSOCIATE.
Bytes request(uint8_t cmd, const tcp::endpoint& to) {
  Bytes r{0x05, cmd, 0x00, 0x01};
  auto b = to.address().to_v4().to_bytes();
  r.insert(r.end(), b.begin(), b.end());
  r.push_back(static_cast<uint8_t>(to.port() >> 8));
  r.push_back(static_cast<uint8_t>(to.port() & 0xff));
  return r;
}

// The bound address and port are all zero, which makes each reply ten bytes long; the tests read
// exactly that many.
Bytes reply(uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// The run's credential as the client hands it to the helper, and as a client gives it back.
const Socks5Credential kCredential{"velmora", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
const std::string kCredentialLine = "SOCKS5-AUTH velmora 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
// Each field has a one-byte length in front, so neither may exceed 255 bytes. The version is a
// parameter only so that a test can send a wrong one.
Bytes auth(std::string_view user, std::string_view password, uint8_t version = 0x01) {
  Bytes b{version, static_cast<uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The greeting that offers username/password with the credential behind it, as our client
// sends it, and the helper's two answers.
const Bytes kHello = concat({0x05, 0x01, 0x02}, auth(kCredential.username, kCredential.password));
// Two answers in a row: 05 02 picks the username/password method, and 01 00 reports that
// authentication succeeded.
const Bytes kGranted{0x05, 0x02, 0x01, 0x00};

// The helper running in this process with pipes for its standard input and output.
class SocksHelperTest : public ::testing::Test {
 protected:
  // The credential can be written before the helper runs because the pipe holds it. The loop's
  // threads then run the helper while this thread blocks until the LISTEN line arrives, so each
  // test starts with a listener that is ready.
  void SetUp() override {
    send_all(in.write, kCredentialLine);
    SocksHelperOptions o;
    // Short enough to keep the hanging connect in ConnectFailures brief; that test's lower time
    // bound depends on this value.
    o.connect_timeout = 300ms;
    o.stdin_fd = in.read;
    o.stdout_fd = out.write;
    // Replaces the helper's own reaction to the end of input, which in the forked tests is to exit
    // with status 0 and here would take the test process with it.
    o.on_stdin_end = [this] { stdin_ended = true; };
    asio::co_spawn(loop.io, run_socks_helper(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o),
                   [this](std::exception_ptr e) {
                     if (e) helper_failed = true;
                   });
    listen_line = read_line(out.read);
    helper = parse_listen_line(listen_line);
  }

  // Connects and completes the greeting with the run's credential.
  Fd greeted() {
    Fd c = tcp_connect(helper);
    send_all(c, kHello);
    EXPECT_EQ(recv_upto(c, 4), kGranted);
    return c;
  }

  // Declared before the loop, so the loop is destroyed first and the helper's descriptors stay
  // open until then.
  Pipe in = make_pipe(), out = make_pipe();
  Loop loop{2};
  // Atomic because callbacks on the loop's threads set them while the test thread reads them.
  std::atomic<bool> stdin_ended{false}, helper_failed{false};
  std::string listen_line;
  tcp::endpoint helper;
};

TEST(SocksListenAddress, OnlyLoopbackIsAccepted) {
  struct Case {
    const char* address;
    bool ok;
  };
  for (auto c : {Case{"127.0.0.1", true}, Case{"127.5.6.7", true}, Case{"::1", true},
                 Case{"0.0.0.0", false}, Case{"::ffff:127.0.0.1", false}, Case{"::", false},
                 Case{"10.0.0.1", false}}) {
    SCOPED_TRACE(c.address);
    tcp::endpoint e(asio::ip::make_address(c.address), 1080);
    if (c.ok) {
      EXPECT_NO_THROW(check_socks_listen_address(e));
      continue;
    }
    try {
      check_socks_listen_address(e);
      ADD_FAILURE() << "accepted";
    } catch (const Error& err) {
      EXPECT_EQ(err.full(), "helper SOCKS5 must listen on loopback, got " + to_text(e));
    }
  }
}

TEST(SocksListenAddress, RefusedBeforeAnythingIsWritten) {
  Pipe in = make_pipe(), out = make_pipe();
  Loop loop(1);
  SocksHelperOptions o;
  o.stdin_fd = in.read;
  o.stdout_fd = out.write;
  o.on_stdin_end = [] {};
  try {
    // No credential was written and the input is still open, so a helper that read its input
    // before checking the address would wait here instead of throwing.
    loop.run(run_socks_helper(tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0), o));
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "helper SOCKS5 must listen on loopback, got 0.0.0.0:0");
  }
  // Closing the last write end lets the read below finish at end of file; a byte written earlier
  // would still be returned.
  out.write.reset();
  EXPECT_TRUE(recv_upto(out.read, 1, 100ms).empty());
}

TEST(SocksListenAddress, IPv6LoopbackListenLine) {
  Pipe in = make_pipe(), out = make_pipe();
  send_all(in.write, kCredentialLine);
  Loop loop(1);
  SocksHelperOptions o;
  o.stdin_fd = in.read;
  o.stdout_fd = out.write;
  o.on_stdin_end = [] {};
  asio::co_spawn(loop.io, run_socks_helper(tcp::endpoint(asio::ip::address_v6::loopback(), 0), o),
                 [](std::exception_ptr) {});
  std::string line = read_line(out.read);
  tcp::endpoint at = parse_listen_line(line);
  // Comparing the whole line pins the bracketed form, which parse_listen_line alone would not
  // insist on.
  EXPECT_EQ(line, "LISTEN [::1]:" + std::to_string(at.port()));
  EXPECT_NE(at.port(), 0);
  Fd c = tcp_connect(at);
  send_all(c, kHello);
  EXPECT_EQ(recv_upto(c, 4), kGranted);
}

// The helper learns the credential from the first line of its standard input, before it
// listens; without a good one it never listens.
TEST(SocksCredentialLine, NoListenerWithoutIt) {
  struct Case {
    const char* name;
    std::string input;
    // When false, the input stays open, so the helper must reject the line from the bytes it has;
    // waiting for more would hang the test.
    bool close;
    std::string error;
  } cases[] = {
      {"input ends first", "", true, "helper: standard input ended before the credential"},
      {"input ends inside the line", "SOCKS5-AUTH velmora abc", true,
       "helper: standard input ended before the credential"},
      {"another first line", "hello\n", false, "helper: bad credential line"},
      {"no password", "SOCKS5-AUTH velmora\n", false, "helper: bad credential line"},
      {"empty password", "SOCKS5-AUTH velmora \n", false, "helper: bad credential line"},
      {"a blank too many", "SOCKS5-AUTH velmora a b\n", false, "helper: bad credential line"},
      {"a field of 256 bytes", "SOCKS5-AUTH velmora " + std::string(256, 'x') + "\n", false,
       "helper: bad credential line"},
      {"a line without end", std::string(600, 'x'), false,
       "first line of standard input is longer than 524 bytes"},
  };
  // The 256-byte field makes a line of 20 + 256 + 1 = 277 bytes, well under 524, so it is refused
  // for the field and not for the line's length. The 600 bytes without a newline hit the line
  // limit instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in = make_pipe(), out = make_pipe();
    send_all(in.write, c.input);
    if (c.close) in.write.reset();
    Loop loop(1);
    SocksHelperOptions o;
    o.stdin_fd = in.read;
    o.stdout_fd = out.write;
    o.on_stdin_end = [] {};
    try {
      loop.run(run_socks_helper(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o));
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
    out.write.reset();
    EXPECT_TRUE(recv_upto(out.read, 1, 100ms).empty()) << "a LISTEN line";
  }
  // Ties the client's formatter to the literal that the helper is tested with, so the two sides
  // cannot drift apart unnoticed.
  EXPECT_EQ(socks5_credential_line(kCredential), kCredentialLine);
}

TEST_F(SocksHelperTest, ListenLineNamesTheChosenPort) {
  EXPECT_EQ(listen_line, "LISTEN 127.0.0.1:" + std::to_string(helper.port()));
  EXPECT_NE(helper.port(), 0);
}

// Any other local user of the server can reach the listener: only a client that gives the
// run's credential gets further than the greeting.
TEST_F(SocksHelperTest, Greetings) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes answer;  // then the connection is closed unless it is kGranted
  };
  const std::string& pw = kCredential.password;
  // 05 FF means no offered method is acceptable, and a final 01 01 means the credential was
  // refused. The wrong authentication version ends the connection after the method choice, and
  // SOCKS4 ends it without a byte. The two bad passwords differ in kind: one has the right length
  // but another first byte, the other is a byte shorter.
  const std::vector<Case> cases = {
      {"no methods", {0x05, 0x00}, {0x05, 0xFF}},
      {"only no-auth", {0x05, 0x01, 0x00}, {0x05, 0xFF}},
      {"no-auth and GSSAPI", {0x05, 0x02, 0x00, 0x01}, {0x05, 0xFF}},
      {"user/password among others", concat({0x05, 0x02, 0x00, 0x02}, auth("velmora", pw)),
       kGranted},
      {"the credential in pieces", kHello, kGranted},
      {"wrong password", concat({0x05, 0x01, 0x02}, auth("velmora", "x" + pw.substr(1))),
       {0x05, 0x02, 0x01, 0x01}},
      {"password one byte short", concat({0x05, 0x01, 0x02}, auth("velmora", pw.substr(1))),
       {0x05, 0x02, 0x01, 0x01}},
      {"wrong user", concat({0x05, 0x01, 0x02}, auth("root", pw)), {0x05, 0x02, 0x01, 0x01}},
      {"empty credential", concat({0x05, 0x01, 0x02}, auth("", "")), {0x05, 0x02, 0x01, 0x01}},
      {"authentication version 5", concat({0x05, 0x01, 0x02}, auth("velmora", pw, 0x05)),
       {0x05, 0x02}},
      {"SOCKS4", {0x04, 0x01, 0x00, 0x50}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd s = tcp_connect(helper);
    if (std::string_view(c.name) == "the credential in pieces") {
      // A client that waits for the method choice before it sends the credential.
      send_all(s, Bytes(c.sent.begin(), c.sent.begin() + 3));
      EXPECT_EQ(recv_upto(s, 2, 2000ms), (Bytes{0x05, 0x02}));
      send_all(s, Bytes(c.sent.begin() + 3, c.sent.end()));
      EXPECT_EQ(recv_upto(s, 2, 2000ms), (Bytes{0x01, 0x00}));
      continue;
    }
    // Greeting and credential go out together, so the helper must keep bytes that it read beyond
    // the greeting.
    send_all(s, c.sent);
    // Four bytes is the longest answer; a shorter one is returned when the helper closes the
    // connection.
    EXPECT_EQ(recv_upto(s, 4, 2000ms), c.answer);
    if (c.answer != kGranted) {
      EXPECT_TRUE(sees_end(s));
    } else {
      // BIND is refused with reply 7 without any connect, which shows that the helper has moved on
      // to requests and needs no target for it.
      send_all(s, request(2, helper));  // and the request is read as a request
      EXPECT_EQ(recv_upto(s, 10, 2000ms), reply(7));
    }
  }
}

TEST_F(SocksHelperTest, RequestRefusals) {
  const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 9);
  struct Case {
    const char* name;
    Bytes sent;
    Bytes answer;
  };
  // Reply 7 means an unsupported command and 8 an unsupported address type. A wrong version gets
  // no reply, only the close. The endpoint is filler, as no case here gets as far as connecting.
  const std::vector<Case> cases = {
      {"BIND", request(2, any), reply(7)},
      {"UDP ASSOCIATE", request(3, any), reply(7)},
      {"address type 2", {0x05, 0x01, 0x00, 0x02, 1, 2, 3, 4, 0, 80}, reply(8)},
      {"request version 4", {0x04, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd s = greeted();
    send_all(s, c.sent);
    EXPECT_EQ(recv_upto(s, 10, 2000ms), c.answer);
    EXPECT_TRUE(sees_end(s));
  }
}

TEST_F(SocksHelperTest, ConnectFailures) {
  tcp::endpoint closed(asio::ip::address_v4::loopback(), 0);
  Fd held = refusing_port(closed);
  ASSERT_GE(held, 0);
  Fd s = greeted();
  send_all(s, request(1, closed));
  EXPECT_EQ(recv_upto(s, 10), reply(5));
  EXPECT_TRUE(sees_end(s));

  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  tcp::endpoint full;
  Fd backlog = tcp_listen(full, 0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    socklen_t len;
    auto ss = to_sockaddr(full, len);
    [[maybe_unused]] int rc = ::connect(f, reinterpret_cast<sockaddr*>(&ss), len);  // the backlog decides
    fillers.push_back(std::move(f));
  }
  std::this_thread::sleep_for(50ms);
  Fd t = greeted();
  auto start = std::chrono::steady_clock::now();
  send_all(t, request(1, full));
  EXPECT_EQ(recv_upto(t, 10, 3000ms), reply(6));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(sees_end(t));
}

TEST_F(SocksHelperTest, RelaysAndPassesHalfClosesBothWays) {
  tcp::endpoint target;
  Fd listener = tcp_listen(target);
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client closes first" : "target closes first");
    Fd c = greeted();
    send_all(c, request(1, target));
    EXPECT_EQ(recv_upto(c, 10), reply(0));
    Fd t = accept_one(listener);
    ASSERT_GE(t, 0);
    Bytes big(300000);
    // The pattern makes lost or reordered bytes visible: index 37 holds 259 mod 256 = 3.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    // Sending needs its own thread, since a blocking send of this size can fill the socket buffers
    // before anyone reads at the other end.
    std::thread feeder([&] { send_all(c, big); });
    EXPECT_EQ(recv_upto(t, big.size()), big);
    // Joined before the shutdown, so the half-close follows the last byte.
    feeder.join();
    Fd& first = client_first ? c : t;
    Fd& second = client_first ? t : c;
    ::shutdown(first, SHUT_WR);
    EXPECT_TRUE(sees_end(second));
    // The other direction still carries data after the half-close.
    send_all(second, std::string_view("late reply"));
    auto late = recv_upto(first, 10);
    EXPECT_EQ(std::string(late.begin(), late.end()), "late reply");
    second.reset();
    EXPECT_TRUE(sees_end(first));
  }
}

TEST_F(SocksHelperTest, HostNamesUseTheFirstAddressOnly) {
  // "localhost" gives 127.0.0.1 first and ::1 second.
  tcp::endpoint v4;
  Fd l4 = tcp_listen(v4);
  Bytes name{0x05, 0x01, 0x00, 0x03, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
             static_cast<uint8_t>(v4.port() >> 8), static_cast<uint8_t>(v4.port() & 0xff)};
  Fd c = greeted();
  send_all(c, name);
  EXPECT_EQ(recv_upto(c, 10), reply(0));
  EXPECT_GE(accept_one(l4), 0);

  // Only ::1 listens: the first address is refused, the second is never tried. The same port on
  // 127.0.0.1 is held by a socket that is bound and does not listen, so that no listener of a
  // test running beside this one can answer there in its place.
  tcp::endpoint v6;
  Fd l6, held;
  for (int tries = 0; tries < 50 && held < 0; ++tries) {
    l6 = tcp_listen(v6, 16, asio::ip::address_v6::loopback());
    tcp::endpoint v4(asio::ip::address_v4::loopback(), v6.port());
    held = refusing_port(v4);
  }
  ASSERT_GE(held, 0) << "no port free on both loopback addresses";
  name[14] = static_cast<uint8_t>(v6.port() >> 8);
  name[15] = static_cast<uint8_t>(v6.port() & 0xff);
  Fd d = greeted();
  send_all(d, name);
  EXPECT_EQ(recv_upto(d, 10), reply(5));
}

TEST_F(SocksHelperTest, EndOfStandardInputIsReported) {
  EXPECT_FALSE(stdin_ended);
  in.write.reset();
  // Waits up to 200 × 10 ms = 2 s, as the callback runs on another thread.
  for (int i = 0; i < 200 && !stdin_ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stdin_ended);
  EXPECT_FALSE(helper_failed);
}

// The relay on its own, in both of its ways of copying, on a strand of a two-thread loop as the
// helper runs each connection.
class RelayTest : public ::testing::TestWithParam<RelayCopy> {
 protected:
  // A connected loopback pair: the test's blocking end and the relay's end.
  std::pair<Fd, tcp::socket> pair() {
    tcp::endpoint at;
    Fd l = tcp_listen(at);
    Fd mine = tcp_connect(at);
    Fd theirs = accept_one(l);
    // release hands the descriptor to the asio socket, so only one owner closes it. The listener
    // closes on return, which leaves the accepted connection untouched.
    return {std::move(mine), tcp::socket(loop.io, tcp::v4(), theirs.release())};
  }
  Loop loop{2};
};

TEST_P(RelayTest, BothWaysWithHalfClosesAndResets) {
  auto [client, a] = pair();
  auto [target, b] = pair();
  auto done = asio::co_spawn(asio::make_strand(loop.io), relay_streams(a, b, GetParam()), asio::use_future);
  Bytes big(500000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
  std::thread feeder([&, fd = client.fd] { send_all(fd, big); });
  EXPECT_EQ(recv_upto(target, big.size()), big);
  feeder.join();
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(sees_end(target));
  std::thread back([&, fd = target.fd] { send_all(fd, big); });
  EXPECT_EQ(recv_upto(client, big.size()), big);
  back.join();
  target.reset();
  EXPECT_TRUE(sees_end(client));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());

  // A reset on one side ends both directions with an error.
  auto [c2, a2] = pair();
  auto [t2, b2] = pair();
  auto failed = asio::co_spawn(asio::make_strand(loop.io), relay_streams(a2, b2, GetParam()), asio::use_future);
  linger hard{1, 0};
  ::setsockopt(t2, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  send_all(c2, std::string_view("x"));
  EXPECT_EQ(recv_upto(t2, 1), Bytes{'x'});
  t2.reset();  // RST
  send_all(c2, std::string_view("more"));
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  // The reset is what is reported (its read or the write into the reset socket), never the
  // "Operation aborted" of the direction that was cancelled because of it.
  try {
    failed.get();
    ADD_FAILURE() << "the relay ended without an error";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), ::testing::AnyOf(std::string(std::strerror(ECONNRESET)),
                                              std::string(std::strerror(EPIPE))));
  }
}

// A bulk stream whose reader stalls: the pipe fills, the relay waits on the writer's side and
// (past its first megabyte) the pipe is enlarged with bytes in it; every byte still arrives, in
// order, and the end follows.
TEST_P(RelayTest, BulkStreamThroughAStalledReader) {
  auto [client, a] = pair();
  auto [target, b] = pair();
  auto done = asio::co_spawn(asio::make_strand(loop.io), relay_streams(a, b, GetParam()), asio::use_future);
  Bytes big(6 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 7919) >> 8);
  std::thread feeder([&, fd = client.fd] {
    send_all(fd, big);
    ::shutdown(fd, SHUT_WR);
  });
  std::this_thread::sleep_for(200ms);  // the reader stalls while the relay's pipe fills
  EXPECT_EQ(recv_upto(target, big.size()), big);
  feeder.join();
  EXPECT_TRUE(sees_end(target));
  target.reset();
  EXPECT_TRUE(sees_end(client));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
}

INSTANTIATE_TEST_SUITE_P(Copies, RelayTest, ::testing::Values(RelayCopy::splice, RelayCopy::buffer),
                         [](const auto& info) {
                           return info.param == RelayCopy::splice ? std::string("splice")
                                                                  : std::string("buffer");
                         });

// The helper as a process of its own, as ssh starts it.
class SocksHelperProcess : public ::testing::Test {
 protected:
  // `log`: where its log goes (none: nowhere).
  void start(rlim_t nofile = 0, SocksHelperOptions o = {}, const std::string& log = "") {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      in.write.reset();
      out.read.reset();
      if (nofile) {
        rlimit lim{nofile, nofile};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (!log.empty()) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        log::init_logging("info");
      }
      asio::io_context io;
      o.stdin_fd = in.read;
      o.stdout_fd = out.write;
      asio::co_spawn(io, run_socks_helper(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o),
                     [](std::exception_ptr e) { ::_exit(e ? 1 : 2); });
      io.run();
      ::_exit(3);
    }
    in.read.reset();
    out.write.reset();
    send_all(in.write, kCredentialLine);
    helper = parse_listen_line(read_line(out.read));
  }
  // The exit status, or -1 when the process is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  Pipe in = make_pipe(), out = make_pipe();
  pid_t pid = -1;
  tcp::endpoint helper;
};

TEST_F(SocksHelperProcess, ExitsZeroWhenStandardInputEndsWhileRelaying) {
  tcp::endpoint target;
  Fd listener = tcp_listen(target);
  start();
  Fd c = tcp_connect(helper);
  send_all(c, kHello);
  EXPECT_EQ(recv_upto(c, 4), kGranted);
  send_all(c, request(1, target));
  EXPECT_EQ(recv_upto(c, 10), reply(0));
  Fd t = accept_one(listener);
  send_all(c, std::string_view("x"));
  EXPECT_EQ(recv_upto(t, 1), Bytes{'x'});
  // Both ends of the relayed connection are still open, so the helper must exit without waiting
  // for them to finish.
  in.write.reset();
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(SocksHelperProcess, SurvivesRunningOutOfDescriptors) {
  start(48);
  std::vector<Fd> flood;
  // 80 connections exceed the limit of 48 descriptors, yet the connects succeed because the kernel
  // completes them in the listen queue before the helper accepts.
  for (int i = 0; i < 80; ++i) flood.push_back(tcp_connect(helper));
  std::this_thread::sleep_for(300ms);  // the helper meets EMFILE while these wait
  flood.clear();
  std::this_thread::sleep_for(300ms);
  Fd c = tcp_connect(helper);
  send_all(c, kHello);
  EXPECT_EQ(recv_upto(c, 4, 3000ms), kGranted);
  // Here -1 is the wanted result: the process is still running.
  EXPECT_EQ(wait_exit(10ms), -1) << "the helper ended";
}

int count_lines_with(const std::string& path, std::string_view text) {
  std::ifstream f(path);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) n += line.find(text) != std::string::npos;
  return n;
}

// Connections that never authenticate, in every state a handshake can stall in.
const struct Stall {
  const char* name;
  Bytes sent;
} kStalls[] = {
    {"silent", {}},
    {"half a greeting", {0x05, 0x01}},
    {"greeting, no credential", {0x05, 0x01, 0x02}},
    {"half a credential", {0x05, 0x01, 0x02, 0x01, 0x07, 'v', 'e'}},
};

// Opens `n` connections that stall as `stall` does.
std::vector<Fd> stalled(const tcp::endpoint& helper, const Stall& stall, int n) {
  std::vector<Fd> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(tcp_connect(helper));
    if (!stall.sent.empty()) send_all(out.back(), stall.sent);
  }
  return out;
}

// Whether the run's own client gets in at once: granted within 1 s, and its request served.
void expect_client_gets_in(const tcp::endpoint& helper, const tcp::endpoint& target) {
  const auto t0 = std::chrono::steady_clock::now();
  Fd c = tcp_connect(helper);
  send_all(c, kHello);
  EXPECT_EQ(recv_upto(c, 4, 1000ms), kGranted) << "the run's client was kept out";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  send_all(c, request(1, target));
  EXPECT_EQ(recv_upto(c, 10, 1000ms), reply(0));
}

// Whoever reaches the loopback port may hold connections open without the credential: past the
// cap the oldest go at once, the rest at the deadline, and the run's own client gets in
// throughout, though the helper has fewer descriptors than the flood has connections.
TEST_F(SocksHelperProcess, ConnectionsWithoutCredentialAreBoundedAndEndAtTheDeadline) {
  for (const Stall& stall : kStalls) {
    SCOPED_TRACE(stall.name);
    tcp::endpoint target;
    Fd listener = tcp_listen(target, 64);
    SocksHelperOptions o;
    o.auth_deadline = 1500ms;
    o.max_unauthenticated = 8;
    in = make_pipe();
    out = make_pipe();
    start(64, o);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Fd> flood = stalled(helper, stall, 80);
    expect_client_gets_in(helper, target);
    // The newest of the flood waits for its deadline, and then goes.
    Fd& newest = flood.back();
    EXPECT_FALSE(drain_until_end(newest, 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0)))
        << "closed long before the deadline";
    EXPECT_TRUE(drain_until_end(newest, 2000ms)) << "still open after the deadline";
    for (size_t i = 0; i < flood.size(); ++i)
      EXPECT_TRUE(drain_until_end(flood[i], 500ms)) << "connection " << i << " is still open";
    // The client that authenticated is no longer bound by the deadline.
    expect_client_gets_in(helper, target);
    TearDown();
  }
}

// Out of descriptors, the helper says so once in a while, not at every retry.
TEST_F(SocksHelperProcess, TheAcceptFailureIsWarnedAboutRarely) {
  const TempDir temp;
  const std::string log = temp.path() + "/helper.log";
  SocksHelperOptions o;
  o.max_unauthenticated = 1000;  // more than its descriptors: accept fails
  start(48, o, log);
  std::vector<Fd> flood;
  for (int i = 0; i < 80; ++i) flood.push_back(tcp_connect(helper));
  // The first failed accept is told (when it comes depends on the machine), the next 15 retries
  // at 100 ms are not.
  EXPECT_TRUE(velmora::testing::eventually([&] { return count_lines_with(log, "accept: ") > 0; }, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_lines_with(log, "accept: "), 1);
}

// The built helper with its own limits (10 s, 256 connections): a flood past the cap, of more
// connections than a usual server's 1,024 descriptors, never keeps the run's client out, and
// the connections that stay idle end at 10 s.
TEST(SocksHelperBinary, DefaultDeadlineAndCap) {
  tcp::endpoint target;
  Fd listener = tcp_listen(target, 64);
  Pipe in = make_pipe(), out = make_pipe();
  const TempDir temp;
  const std::string log_path = temp.path() + "/helper.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in.read, 0);
    ::dup2(out.write, 1);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(log, 2);
    rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::execl(VELMORA_BIN, VELMORA_BIN, "helper", "socks", "--listen", "127.0.0.1:0", nullptr);
    ::_exit(127);
  }
  in.read.reset();
  out.write.reset();
  send_all(in.write, kCredentialLine);
  const tcp::endpoint helper = parse_listen_line(read_line(out.read));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Fd> flood = stalled(helper, kStalls[1], 1100);
  expect_client_gets_in(helper, target);
  Fd& newest = flood.back();
  const auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  };
  EXPECT_FALSE(drain_until_end(newest, 9500ms - since())) << "closed at " << since().count() << " ms";
  EXPECT_TRUE(drain_until_end(newest, 2500ms)) << "still open at " << since().count() << " ms";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_LE(count_lines_with(log_path, "accept: "), 1);
  std::filesystem::remove_all(temp.path());
}

}  // namespace
}  // namespace velmora
