// The asynchronous handles on a multi-threaded runtime, with the test playing the application's
// TCP by hand through the packet sink and stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "netstack/stack.hpp"
#include "netstack/support/segments.hpp"

namespace velmora::netstack::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr std::uint8_t F = 0x01, S = 0x02, R = 0x04, A = 0x10;

// Runs `body` as a coroutine on four threads and waits for it (bounded).
template <class Body>
void run_async(Body body) {
  asio::io_context io;
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
    io.stop();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  bool finished = fut.wait_for(20s) == std::future_status::ready;
  io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(finished) << "timed out";
  fut.get();
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Stack, BuildRejectsSettingsItCannotRunWith) {
  Settings s;
  s.mtu = 500;
  EXPECT_THROW(build(s), Error);
  s = Settings{};
  s.icmp = true;
  EXPECT_THROW(build(s), Error);
  s = Settings{};
  s.udp = false;
  Stack st = build(s);
  EXPECT_TRUE(st.tcp);
  EXPECT_FALSE(st.udp);
  EXPECT_TRUE(st.runner);
}

// The stack lives inside the coroutine: its handles must not outlive their runtime.
TEST(Stack, ConnectionAndDatagramsThroughTheHandles) {
  Endpoint app = ep("10.99.0.1", 40000), dst = ep("10.99.0.2", 8080);
  run_async([&]() -> asio::awaitable<void> {
    Stack st = build(Settings{});
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, st.runner->run(), asio::detached);
    auto next = [&]() -> asio::awaitable<OutPacket> {
      auto p = co_await st.stream.next();
      EXPECT_TRUE(p);
      co_return decode(*p);
    };
    // Handshake by hand.
    Seg syn;
    syn.seq = 7;
    syn.flags = S;
    syn.mss = 1460;
    co_await st.sink.send(tcp_packet(app, dst, syn));
    OutPacket sa = co_await next();
    EXPECT_EQ(sa.tcp.flags, S | A);
    std::uint32_t isn = sa.tcp.seq;
    // accept() waits until the third ACK arrives.
    auto accepting = asio::co_spawn(ex, st.tcp->accept(), asio::use_awaitable);
    co_await sleep(20ms);
    Seg ack;
    ack.seq = 8;
    ack.ack = isn + 1;
    ack.flags = A;
    co_await st.sink.send(tcp_packet(app, dst, ack));
    std::optional<Accepted> a = co_await std::move(accepting);
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_EQ(a->source.port(), 40000);
    EXPECT_EQ(a->destination.address().to_string(), "10.99.0.2");
    EXPECT_EQ(a->destination.port(), 8080);

    // A read waits for data pushed later from another task.
    std::uint8_t buf[64];
    auto reading = asio::co_spawn(ex, a->stream.read(asio::buffer(buf)), asio::use_awaitable);
    co_await sleep(20ms);
    Seg data = ack;
    data.payload = bytes("ping");
    co_await st.sink.send(tcp_packet(app, dst, data));
    std::size_t n = co_await std::move(reading);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ping");
    OutPacket data_ack = co_await next();
    EXPECT_EQ(data_ack.tcp.ack, 12u);

    co_await a->stream.write(asio::buffer(std::string_view("pong")));
    OutPacket out = co_await next();
    EXPECT_EQ(out.tcp.payload, bytes("pong"));

    // Cancellation: a read raced against a timer gives way.
    auto r = co_await (a->stream.read(asio::buffer(buf)) || sleep(30ms));
    EXPECT_EQ(r.index(), 1u);

    // UDP both ways.
    co_await st.sink.send(udp_packet(app, dst, bytes("q")));
    auto d = co_await st.udp->receive();
    EXPECT_TRUE(d);
    EXPECT_EQ(d->payload, bytes("q"));
    EXPECT_EQ(st.udp->send(bytes("answer"), d->destination, d->source), UdpSend::sent);
    OutPacket reply = co_await next();
    EXPECT_EQ(reply.udp_payload, bytes("answer"));
    EXPECT_EQ(st.udp->send(bytes("x"), asio::ip::udp::endpoint(asio::ip::make_address("fd99::1"), 1),
                           d->source),
              UdpSend::family_mismatch);

    // The peer resets: a waiting reader hears it.
    auto reading2 = asio::co_spawn(ex, a->stream.read(asio::buffer(buf)), asio::use_awaitable);
    co_await sleep(20ms);
    Seg rst = ack;
    rst.seq = 12;
    rst.flags = R;
    co_await st.sink.send(tcp_packet(app, dst, rst));
    bool reset = false;
    try {
      co_await std::move(reading2);
    } catch (const Error& e) {
      reset = std::string(e.what()) == "connection reset by peer";
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(st.monitor.counters().resets_received, 1u);
    co_return;
  });
}

TEST(Stack, ReleasingTheRunnerEndsEveryWaiter) {
  run_async([&]() -> asio::awaitable<void> {
    Stack st = build(Settings{});
    auto ex = co_await asio::this_coro::executor;
    auto running = asio::co_spawn(ex, st.runner->run(), asio::use_awaitable);
    auto accepting = asio::co_spawn(ex, st.tcp->accept(), asio::use_awaitable);
    auto receiving = asio::co_spawn(ex, st.udp->receive(), asio::use_awaitable);
    auto streaming = asio::co_spawn(ex, st.stream.next(), asio::use_awaitable);
    co_await sleep(20ms);
    st.runner.reset();
    co_await std::move(running);  // the runner's task ends too
    auto a = co_await std::move(accepting);
    auto d = co_await std::move(receiving);
    auto p = co_await std::move(streaming);
    EXPECT_FALSE(a);
    EXPECT_FALSE(d);
    EXPECT_FALSE(p);
    bool gone = false;
    try {
      std::vector<std::uint8_t> junk(1, 0x45);
      co_await st.sink.send(std::move(junk));
    } catch (const Error&) {
      gone = true;
    }
    EXPECT_TRUE(gone);
    std::vector<std::uint8_t> x(1);
    UdpSend late = st.udp->send(x, {}, {});
    EXPECT_EQ(late, UdpSend::stack_gone);
  });
}


// A packet device stand-in: a datagram socket pair keeps one packet per write, as TUN does.
struct FakeDevice {
  int ours = -1, theirs = -1;
  FakeDevice() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~FakeDevice() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  // The next packet the stack wrote, waiting at most 2 s.
  std::optional<OutPacket> next() {
    pollfd p{theirs, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    ssize_t n = ::recv(theirs, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return decode(buf);
  }
};

// Input handed over with deliver() and output written by the stack itself: the handshake, data
// both ways in order, and a device that fails for good stops the output after one report.
TEST(Stack, DeliveredInputAndOutputWrittenToTheDevice) {
  std::signal(SIGPIPE, SIG_IGN);
  Endpoint app = ep("10.99.0.1", 40001), dst = ep("10.99.0.2", 8080);
  run_async([&]() -> asio::awaitable<void> {
    Stack st = build(Settings{});
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, st.runner->run(), asio::detached);
    FakeDevice dev;
    std::atomic<int> errors{0};
    std::atomic<int> last_error{0};
    // The writer's own thread, started once the test has seen what the reader's calls wrote
    // by themselves.
    struct Writer {
      asio::io_context io;
      asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
      std::thread thread;
      ~Writer() {
        work.reset();
        if (thread.joinable()) thread.join();
      }
    } writer;
    // Several packets are written by a task on the writer, a lone one at once unless it
    // answers a full-sized segment.
    st.stream.write_directly(
        dev.ours,
        [&](int err) {
          ++errors;
          last_error = err;
          return false;
        },
        writer.io.get_executor());
    auto deliver = [&](const std::vector<std::uint8_t>& p) {
      std::span<const std::uint8_t> one(p);
      st.sink.deliver(std::span<const std::span<const std::uint8_t>>(&one, 1));
    };

    Seg syn;
    syn.seq = 7;
    syn.flags = S;
    syn.mss = 1460;
    deliver(tcp_packet(app, dst, syn));
    pollfd written{dev.theirs, POLLIN, 0};
    EXPECT_EQ(::poll(&written, 1, 0), 1) << "the SYN-ACK, a lone packet, is on the device already";
    auto sa = dev.next();
    EXPECT_TRUE(sa && sa->tcp.flags == (S | A));
    if (!sa) co_return;
    Seg ack;
    ack.seq = 8;
    ack.ack = sa->tcp.seq + 1;
    ack.flags = A;
    ack.window = 65535;
    // Two packets in one batch: the third ACK and the first data; one ACK answers both.
    Seg data = ack;
    data.payload = bytes("ping");
    auto p1 = tcp_packet(app, dst, ack), p2 = tcp_packet(app, dst, data);
    std::span<const std::uint8_t> both[] = {p1, p2};
    st.sink.deliver(both);
    pollfd answered{dev.theirs, POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 0), 1) << "the lone answer to short data is on the device already";
    std::optional<Accepted> a = co_await st.tcp->accept();
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto data_ack = dev.next();
    EXPECT_TRUE(data_ack && data_ack->tcp.ack == 12u);
    std::uint8_t buf[2048];
    std::size_t n = co_await a->stream.read(asio::buffer(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ping");
    // A full-sized segment, a bulk sender's, even alone: its ACK is left to the writer's task.
    Seg full = ack;
    full.seq = 12;
    full.payload.assign(1460, 'f');
    deliver(tcp_packet(app, dst, full));
    EXPECT_EQ(::poll(&answered, 1, 0), 0) << "the ACK of a full segment is left to the writer";
    writer.thread = std::thread([&writer] { writer.io.run(); });
    auto full_ack = dev.next();
    EXPECT_TRUE(full_ack && full_ack->tcp.ack == 12u + 1460);
    std::size_t taken = 0;
    while (taken < 1460) taken += co_await a->stream.read(asio::buffer(buf));
    EXPECT_EQ(taken, 1460u);

    // 20 segments' worth of data leaves in order, one packet per write.
    std::string big(20 * 1400, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    co_await a->stream.write(asio::buffer(big));
    std::string got;
    std::uint32_t expect_seq = sa->tcp.seq + 1;
    while (got.size() < big.size()) {
      auto seg = dev.next();
      EXPECT_TRUE(seg);
      if (!seg) break;
      EXPECT_EQ(seg->tcp.seq, expect_seq);
      expect_seq += static_cast<std::uint32_t>(seg->tcp.payload.size());
      got.append(seg->tcp.payload.begin(), seg->tcp.payload.end());
      if (got.size() < big.size() && seg->tcp.payload.size() > 0) {
        // Keep the window open.
        Seg more = ack;
        more.seq = 12 + 1460;
        more.ack = expect_seq;
        deliver(tcp_packet(app, dst, more));
      }
    }
    EXPECT_EQ(got, big);
    EXPECT_EQ(errors.load(), 0);

    // The device goes away: one report, then nothing more is tried.
    ::close(dev.theirs);
    dev.theirs = -1;
    co_await a->stream.write(asio::buffer(std::string_view("lost")));
    co_await a->stream.write(asio::buffer(std::string_view("again")));
    asio::steady_timer pause(ex);
    for (int i = 0; i < 200 && errors.load() == 0; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    pause.expires_after(50ms);  // and no second report
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(last_error.load(), EPIPE);
  });
}

}  // namespace
}  // namespace velmora::netstack::testing
