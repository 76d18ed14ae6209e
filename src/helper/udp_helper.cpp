#include "helper/udp_helper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/channel.hpp>

#include "common/asio_error.hpp"
#include "common/batched_write.hpp"
#include "common/cloexec.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/process_setup.hpp"
#include "udpgw_proto/frame.hpp"
#include "udpgw_proto/frame_reader.hpp"

namespace velmora {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using FrameQueue = asio::experimental::channel<void(std::error_code, std::vector<uint8_t>)>;
constexpr std::string_view kTarget = "velmora::helper";
constexpr size_t kQueueFrames = 1024;

// Held by shared pointer because the reply task and handle_data keep using a flow across waits,
// during which its map entry may be erased.
struct Flow {
  Flow(udp::socket s, udp::endpoint d, Clock::time_point now)
      : socket(std::move(s)), destination(d), last_active(now) {}
  udp::socket socket;
  udp::endpoint destination;
  Clock::time_point last_active;
};

// Everything of one gateway; all of it lives on one strand.
struct Gateway {
  Gateway(const asio::any_io_executor& ex, asio::posix::stream_descriptor out,
          std::function<Clock::time_point()> clock)
      : output(std::move(out)),
        queue(ex, kQueueFrames),
        sweep_timer(ex),
        receive_buffer(65535),
        now(clock ? std::move(clock) : [] { return Clock::now(); }) {}
  asio::posix::stream_descriptor output;
  FrameQueue queue;
  asio::steady_timer sweep_timer;
  std::unordered_map<uint16_t, std::shared_ptr<Flow>> flows;
  // Shared by the reply tasks: they receive only after a readiness wait, on the strand.
  std::vector<uint8_t> receive_buffer;
  std::function<Clock::time_point()> now;
};

// Works on a duplicate, so closing the result leaves the caller's descriptor open. A descriptor
// that the event loop refuses is an error here, with no fallback.
asio::posix::stream_descriptor adopt_fd(const asio::any_io_executor& ex, int fd, const char* what) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw_os_error(what);
  asio::posix::stream_descriptor d(ex);
  std::error_code ec;
  d.assign(copy, ec);
  if (ec) {
    ::close(copy);
    throw error_of(ec).context(what);
  }
  return d;
}

// Writes queued frames to standard output, several at a time when they are ready together.
asio::awaitable<void> write_helper_frames(std::shared_ptr<Gateway> gw) {
  auto add = [](std::vector<uint8_t> frame, std::vector<std::vector<uint8_t>>& batch) {
    batch.push_back(std::move(frame));
    return batch.back().size();
  };
  co_await write_in_batches(gw->queue, gw->output, add);
  // A write failed (or the queue is closed already): senders stop here.
  gw->queue.close();
}

// Turns the datagrams that arrive on one id's socket into frames.
asio::awaitable<void> forward_helper_udp_replies(std::shared_ptr<Gateway> gw,
                                                 std::shared_ptr<Flow> flow, uint16_t id) {
  for (;;) {
    auto [wec] = co_await flow->socket.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
    // A close during the wait normally aborts it; the is_open test covers a wait that had already
    // completed when the socket was closed.
    if (wec == asio::error::operation_aborted || !flow->socket.is_open()) co_return;
    for (;;) {
      std::error_code ec;
      // There is no co_await between this receive and the encoding below, so no other reply task
      // can overwrite the shared buffer in between. The socket is non-blocking, and would_block
      // means that it is drained.
      size_t n = flow->socket.receive(asio::buffer(gw->receive_buffer), 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        log::debug(kTarget, "UDP recv from {}: {}", to_text(flow->destination), ec.message());
        co_return;
      }
      flow->last_active = gw->now();
      log::debug(kTarget, "UDP reply {} <- {} ({} bytes)", id, to_text(flow->destination), n);
      std::vector<uint8_t> frame;
      try {
        frame = encode_udp_frame(FLAG_DATA, id, flow->destination,
                                 std::span<const uint8_t>(gw->receive_buffer.data(), n));
      } catch (const Error& e) {
        log::debug(kTarget, "UDP encode: {:#}", e);
        continue;
      }
      if (!gw->queue.try_send(std::error_code{}, std::move(frame))) {
        auto [sec] = co_await gw->queue.async_send(std::error_code{}, std::move(frame),  // NOLINT(bugprone-use-after-move): try_send takes the item only when it succeeds
                                                   use_nothrow_awaitable);
        if (sec) co_return;
        // While this task waited for room, a close frame or the sweep may have closed the socket.
        if (!flow->socket.is_open()) co_return;
      }
    }
  }
}

// Closes the ids that saw no datagram in either direction for `idle`.
asio::awaitable<void> sweep_idle_flows(std::shared_ptr<Gateway> gw, Clock::duration idle,
                                       Clock::duration every) {
  // A quarter of idle, held between 10 ms and 10 s: 20 s gives 5 s, 60 s gives 15 s and so 10 s,
  // 20 ms gives 5 ms and so 10 ms.
  if (every <= Clock::duration{0})
    every = std::min<Clock::duration>(
        std::max<Clock::duration>(idle / 4, std::chrono::milliseconds(10)), std::chrono::seconds(10));
  for (;;) {
    gw->sweep_timer.expires_after(every);
    auto [ec] = co_await gw->sweep_timer.async_wait(use_nothrow_awaitable);
    if (ec) co_return;
    // Ages are measured with the gateway's clock, which options may replace, while the timer
    // itself runs on real time. An id can outlive its idle limit by up to one sweep interval.
    const auto now = gw->now();
    for (auto it = gw->flows.begin(); it != gw->flows.end();) {
      if (now - it->second->last_active > idle) {
        log::debug(kTarget, "UDP flow {} idle, closed", it->first);
        std::error_code ignored;
        // Closing aborts the reply task's wait, so that task ends and gives up its reference to
        // the flow.
        it->second->socket.close(ignored);
        it = gw->flows.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Awaited by the frame loop, so datagrams leave in the order their frames arrived. The frame must
// carry an address.
asio::awaitable<void> handle_data(std::shared_ptr<Gateway> gw, UdpFrame frame) {
  auto ex = co_await asio::this_coro::executor;
  const udp::endpoint& to = *frame.address;
  auto it = gw->flows.find(frame.id);
  std::shared_ptr<Flow> flow;
  // A known id keeps its first destination: if id 7 was opened towards A, a later frame for 7 that
  // names B is still sent to A.
  if (it != gw->flows.end()) {
    flow = it->second;
  } else {
    udp::socket s(ex);
    std::error_code ec;
    try {
      s = open_udp_socket(ex, to.protocol());
      s.non_blocking(true);  // the reply task drains it with plain receives
      s.bind(udp::endpoint(to.protocol(), 0), ec);
    } catch (const Error& e) {
      // An error without a system code becomes EINVAL, since a zero code would read as success
      // below.
      ec = std::error_code(e.os_error() ? e.os_error() : EINVAL, std::system_category());
    }
    if (ec) {
      log::debug(kTarget, "UDP bind for {}: {}", to_text(to), ec.message());
      co_return;
    }
    // On a connected socket the kernel delivers only datagrams from this peer, which is why the
    // reply task can label each one with the stored destination.
    s.connect(to, ec);
    if (ec) {
      log::debug(kTarget, "UDP connect {}: {}", to_text(to), ec.message());
      co_return;
    }
    flow = std::make_shared<Flow>(std::move(s), to, gw->now());
    gw->flows.emplace(frame.id, flow);
    asio::co_spawn(ex, forward_helper_udp_replies(gw, flow, frame.id), asio::detached);
    log::info(kTarget, "UDP flow {} -> {}", frame.id, to_text(to));
  }
  flow->last_active = gw->now();
  for (;;) {
    std::error_code ec;
    flow->socket.send(asio::buffer(frame.payload), 0, ec);
    if (ec == asio::error::would_block) {
      // The socket's send buffer is full: the frames behind this one wait with it.
      auto [wec] = co_await flow->socket.async_wait(udp::socket::wait_write, use_nothrow_awaitable);
      if (!wec && flow->socket.is_open()) continue;
      // If the wait succeeded but the socket was closed meanwhile, this clears the error and the
      // datagram is dropped without a log line.
      ec = wec;
    }
    if (ec) log::debug(kTarget, "UDP send to {}: {}", to_text(flow->destination), ec.message());
    break;
  }
}

asio::awaitable<void> serve_gateway(UdpHelperOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto input = adopt_fd(ex, options.stdin_fd, "watch standard input");
  auto gw = std::make_shared<Gateway>(ex, adopt_fd(ex, options.stdout_fd, "watch standard output"),
                                      options.now);
  {
    // The handshake is written before the writer task exists, so no frame can get ahead of it.
    auto [ec, n] = co_await asio::async_write(gw->output, asio::buffer(kUdpgwHandshake),
                                              use_nothrow_awaitable);
    if (ec) throw error_of(ec).context("write UDP gateway handshake");
  }
  log::info(kTarget, "UDP gateway ready");
  asio::co_spawn(ex, write_helper_frames(gw), asio::detached);
  asio::co_spawn(ex, sweep_idle_flows(gw, options.idle_timeout, options.sweep_every),
                 asio::detached);

  // The detached tasks hold the Gateway themselves, so each has to be woken to end: closed sockets
  // stop the reply tasks, the cancelled timer stops the sweep, and closing queue and output stops
  // the writer.
  auto shut = [&] {
    std::error_code ignored;
    for (auto& [id, flow] : gw->flows) flow->socket.close(ignored);
    gw->flows.clear();
    gw->sweep_timer.cancel();
    gw->queue.close();
    gw->output.close(ignored);
  };
  try {
    UdpFrameReader reader(input);
    while (auto frame = co_await reader.next()) {
      if (frame->is_data()) {
        co_await handle_data(gw, std::move(*frame));
      } else if (frame->is_close()) {
        if (auto it = gw->flows.find(frame->id); it != gw->flows.end()) {
          std::error_code ignored;
          it->second->socket.close(ignored);
          gw->flows.erase(it);
        }
      }
    }
  } catch (...) {
    shut();
    throw;
  }
  shut();
}

}  // namespace

asio::awaitable<void> run_udp_helper(UdpHelperOptions options) {
  raise_nofile_limit();
  ignore_sigpipe();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // serve_gateway takes its executor from the coroutine it runs in, so spawning it on the strand
  // puts its sockets, timer and tasks there too. Its exceptions come back through this await.
  co_await asio::co_spawn(strand, serve_gateway(options), asio::use_awaitable);
}

}  // namespace velmora
