#include "udpgw/client.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/asio_error.hpp"
#include "common/batched_write.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/process_setup.hpp"
#include "udpgw_proto/frame.hpp"
#include "udpgw_proto/frame_reader.hpp"

namespace velmora {

namespace detail {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "velmora::udpgw";
constexpr size_t kQueueItems = 1024;
// Ids run from 1 to 65535; 0 is never assigned and marks a queued frame that has no id yet.
constexpr size_t kMaxIds = 65535;

struct Pair {
  udp::endpoint source, destination;
  bool operator==(const Pair&) const = default;
};

struct PairHash {
  static size_t of(const udp::endpoint& e) {
    size_t h = std::hash<unsigned>()(e.port());
    if (e.address().is_v4()) {
      h ^= std::hash<uint32_t>()(e.address().to_v4().to_uint()) * 0x9E3779B97F4A7C15ull;
    } else {
      // The bytes leave out the IPv6 scope id, which equality does compare. Endpoints that differ
      // only there share a hash but stay separate keys.
      auto b = e.address().to_v6().to_bytes();
      for (uint8_t c : b) h = h * 131 + c;
    }
    return h;
  }
  // The factor makes the order count; with a plain sum, (a, b) and (b, a) would always collide.
  size_t operator()(const Pair& p) const { return of(p.source) * 31 + of(p.destination); }
};

// An item for the writer: a datagram's frame (id still 0) with its pair, or a request to close
// idle pairs (empty frame).
struct Outgoing {
  Pair pair;
  std::vector<uint8_t> frame;
};

}  // namespace

// Both maps and the list describe the same set of pairs and must change together. The methods take
// no lock themselves: the caller holds `mutex`.
struct FlowTable {
  struct Entry {
    Pair pair;
    Clock::time_point last_active;
    // List iterators survive splicing and the removal of other elements, so an entry can be moved
    // or erased without searching the list.
    std::list<uint16_t>::iterator lru_at;
  };
  mutable std::mutex mutex;
  std::unordered_map<Pair, uint16_t, PairHash> by_key;
  std::unordered_map<uint16_t, Entry> by_id;
  std::list<uint16_t> lru;  // least recently used first
  uint16_t next_id = 0;

  void touch(Entry& e, Clock::time_point now) {
    e.last_active = now;
    lru.splice(lru.end(), lru, e.lru_at);
  }
  // Unknown ids are ignored. The entry itself goes last because the other two erasures read the
  // pair and the list position from it.
  void remove(uint16_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    by_key.erase(it->second.pair);
    lru.erase(it->second.lru_at);
    by_id.erase(it);
  }
  // The id of `pair`, assigning one when it has none. `evicted` receives the id of a pair that
  // had to be closed to make room (then it is also the returned id).
  uint16_t assign(const Pair& pair, Clock::time_point now, std::optional<uint16_t>& evicted) {
    // A known pair counts as used again, which moves it to the back of the list and puts off its
    // closing.
    if (auto it = by_key.find(pair); it != by_key.end()) {
      touch(by_id.at(it->second), now);
      return it->second;
    }
    uint16_t id = 0;
    if (by_id.size() >= kMaxIds) {
      id = lru.front();
      remove(id);
      evicted = id;
    } else {
      // At least one id is free, so this ends within 65,535 steps.
      do {
        // The search goes on from the last id given out, so a freed id rests until the counter
        // comes round. After 65535 it continues with 1, skipping 0.
        next_id = static_cast<uint16_t>(next_id == kMaxIds ? 1 : next_id + 1);
      } while (by_id.contains(next_id));
      id = next_id;
    }
    // The list node must exist first, since the entry stores an iterator to it.
    lru.push_back(id);
    by_id.emplace(id, Entry{pair, now, std::prev(lru.end())});
    by_key.emplace(pair, id);
    return id;
  }
};

// Owned jointly by the client and its coroutines, so it outlives the client until the last of them
// has finished.
struct UdpgwState {
  UdpgwState(const asio::any_io_executor& ex, asio::posix::stream_descriptor out,
             asio::posix::stream_descriptor in, UdpgwOptions opts)
      : writer_strand(asio::make_strand(ex)),
        reader_strand(asio::make_strand(ex)),
        to_helper(std::move(out)),
        from_helper(std::move(in)),
        frames(ex, kQueueItems),
        replies(ex, kQueueItems),
        sweep_timer(writer_strand),
        options(std::move(opts)) {
    // Later code calls the clock without checking, so an empty function is replaced here.
    if (!options.now) options.now = [] { return Clock::now(); };
  }

  asio::strand<asio::any_io_executor> writer_strand, reader_strand;
  asio::posix::stream_descriptor to_helper;    // writer strand only
  asio::posix::stream_descriptor from_helper;  // reader strand only
  asio::experimental::concurrent_channel<void(std::error_code, Outgoing)> frames;
  // The reader's last message carries asio::error::eof.
  asio::experimental::concurrent_channel<void(std::error_code, UdpgwReply)> replies;
  asio::steady_timer sweep_timer;  // writer strand only
  UdpgwOptions options;
  FlowTable table;
  // The eof message arrives once and leaves the channel open; without this flag, a further receive
  // would wait for a message that never comes.
  std::atomic<bool> replies_ended{false};
};

namespace {

// Always 5 bytes: id 258 gives 00 03 (body length), 04 (flags), 01 02 (id).
std::vector<uint8_t> close_frame(uint16_t id) {
  return encode_udp_frame(FLAG_CLOSE, id, std::nullopt, {});
}

// Puts the frames for `item` into `batch`: a close frame first when an id had to be taken from
// another pair, or the close frames of every idle pair for a sweep request.
void prepare(UdpgwState& st, Outgoing& item, std::vector<std::vector<uint8_t>>& batch,
             size_t& total) {
  const auto now = st.options.now();
  if (item.frame.empty()) {
    // Ids are collected under the lock, while logging and encoding happen after it, so the reader
    // is not held up.
    std::vector<uint16_t> idle;
    {
      std::lock_guard lock(st.table.mutex);
      while (!st.table.lru.empty()) {
        uint16_t id = st.table.lru.front();
        // The list starts with the longest unused pair, so the first one still fresh ends the
        // search. With a timeout of 300 s, a pair unused for 299 s stays and one unused for
        // exactly 300 s is closed.
        if (now - st.table.by_id.at(id).last_active < st.options.idle_timeout) break;
        st.table.remove(id);
        idle.push_back(id);
      }
    }
    for (uint16_t id : idle) {
      log::debug(kTarget, "UDP flow {} idle, closed", id);
      batch.push_back(close_frame(id));
      total += batch.back().size();
    }
    return;
  }
  std::optional<uint16_t> evicted;
  uint16_t id;
  {
    std::lock_guard lock(st.table.mutex);
    id = st.table.assign(item.pair, now, evicted);
  }
  // The close frame enters the batch before the data frame with the same id; in reverse order it
  // would close the new pair.
  if (evicted) {
    log::debug(kTarget, "UDP flow {} closed to make room", *evicted);
    batch.push_back(close_frame(*evicted));
    total += batch.back().size();
  }
  set_udp_frame_id(item.frame, id);
  // The size is added before the move, which leaves the item's frame without its bytes.
  total += item.frame.size();
  batch.push_back(std::move(item.frame));
}

asio::awaitable<void> write_udpgw_frames(std::shared_ptr<UdpgwState> st) {
  auto add = [st](Outgoing item, std::vector<std::vector<uint8_t>>& batch) {
    size_t bytes = 0;
    prepare(*st, item, batch, bytes);
    return bytes;
  };
  co_await write_in_batches(st->frames, st->to_helper, add);
  // Senders now fail with "UDP gateway is gone"; the helper reads the end of its input.
  st->frames.close();
  st->sweep_timer.cancel();
  std::error_code ignored;
  st->to_helper.close(ignored);
}

asio::awaitable<void> sweep_udpgw_flows(std::shared_ptr<UdpgwState> st) {
  const auto idle = st->options.idle_timeout;
  // The default is a quarter of the timeout, kept between 10 ms and 10 s: 300 s gives 75 s, cut to
  // 10 s; 20 ms gives 5 ms, raised to 10 ms.
  const auto every =
      st->options.sweep_every > Clock::duration{0}
          ? st->options.sweep_every
          : std::min<Clock::duration>(
                std::max<Clock::duration>(idle / 4, std::chrono::milliseconds(10)),
                std::chrono::seconds(10));
  for (;;) {
    st->sweep_timer.expires_after(every);
    auto [ec] = co_await st->sweep_timer.async_wait(use_nothrow_awaitable);
    // The channel is checked as well, because a wait that had already expired is not turned into
    // an error by cancelling.
    if (ec || !st->frames.is_open()) co_return;
    // Skipped when the queue is full: the writer is busy and the next round comes soon.
    st->frames.try_send(std::error_code{}, Outgoing{});
  }
}

asio::awaitable<void> read_udpgw_frames(std::shared_ptr<UdpgwState> st) {
  try {
    UdpFrameReader reader(st->from_helper);
    while (auto frame = co_await reader.next()) {
      if (!frame->is_data()) continue;
      // The source is copied out so that the lock is released before the coroutine can suspend.
      std::optional<udp::endpoint> local;
      {
        std::lock_guard lock(st->table.mutex);
        if (auto it = st->table.by_id.find(frame->id); it != st->table.by_id.end()) {
          local = it->second.pair.source;
          st->table.touch(it->second, st->options.now());
        }
      }
      // The id belongs to no pair now, for example when a reply arrives after its pair was closed,
      // so the frame is dropped.
      if (!local) continue;
      UdpgwReply reply{*local, *frame->address, std::move(frame->payload)};
      if (st->replies.try_send(std::error_code{}, std::move(reply))) continue;
      if (!st->replies.is_open()) co_return;
      // A full queue suspends the reader here, which leaves further frames in the pipe until a
      // consumer catches up.
      auto [ec] = co_await st->replies.async_send(std::error_code{}, std::move(reply),  // NOLINT(bugprone-use-after-move): try_send takes the item only when it succeeds
                                                  use_nothrow_awaitable);
      if (ec) co_return;
    }
  } catch (...) {
    if (st->replies.is_open()) log::debug(kTarget, "UDP gateway read failed: {:#}", current_error());
  }
  // Sent after the try block because a coroutine cannot await inside a catch handler. It queues
  // behind the earlier replies, so these are still delivered first.
  co_await st->replies.async_send(asio::error::eof, UdpgwReply{}, use_nothrow_awaitable);
}

}  // namespace
}  // namespace detail

UdpgwClient::UdpgwClient(const asio::any_io_executor& ex, asio::posix::stream_descriptor to_helper,
                         asio::posix::stream_descriptor from_helper, UdpgwOptions options,
                         std::shared_ptr<void> child)
    : state_(std::make_shared<detail::UdpgwState>(ex, std::move(to_helper),
                                                  std::move(from_helper), options)),
      child_(std::move(child)) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; the
  // writer expects an error code instead.
  ignore_sigpipe();
  asio::co_spawn(state_->writer_strand, detail::write_udpgw_frames(state_), asio::detached);
  asio::co_spawn(state_->writer_strand, detail::sweep_udpgw_flows(state_), asio::detached);
  asio::co_spawn(state_->reader_strand, detail::read_udpgw_frames(state_), asio::detached);
}

UdpgwClient::~UdpgwClient() {
  // The posted handlers run after this object may be gone, so they hold the state themselves.
  // Timer and descriptors are touched only on their strands, whereas the channels are concurrent
  // and can be closed from here.
  auto st = state_;
  st->frames.close();
  st->replies.close();
  asio::post(st->writer_strand, [st] {
    st->sweep_timer.cancel();
    std::error_code ignored;
    st->to_helper.close(ignored);
  });
  asio::post(st->reader_strand, [st] {
    std::error_code ignored;
    st->from_helper.close(ignored);
  });
}

asio::awaitable<void> UdpgwClient::send(asio::ip::udp::endpoint source,
                                        asio::ip::udp::endpoint destination,
                                        std::span<const uint8_t> payload) {
  // The payload is copied before any suspension. Even an empty datagram gives a frame of at least
  // 12 bytes, so it cannot be taken for a sweep request.
  detail::Outgoing item{{source, destination}, encode_udp_frame(FLAG_DATA, 0, destination, payload)};
  if (!state_->frames.is_open()) throw Error("UDP gateway is gone", Error("channel closed"));
  if (state_->frames.try_send(std::error_code{}, std::move(item))) co_return;
  auto [ec] = co_await state_->frames.async_send(std::error_code{}, std::move(item),  // NOLINT(bugprone-use-after-move): try_send takes the item only when it succeeds
                                                 use_nothrow_awaitable);
  if (ec) throw Error("UDP gateway is gone", error_of(ec));
}

asio::awaitable<std::optional<UdpgwReply>> UdpgwClient::receive() {
  if (state_->replies_ended) co_return std::nullopt;
  auto [ec, reply] = co_await state_->replies.async_receive(use_nothrow_awaitable);
  if (ec) {
    state_->replies_ended = true;
    co_return std::nullopt;
  }
  co_return std::move(reply);
}

std::optional<UdpgwReply> UdpgwClient::try_receive() {
  std::optional<UdpgwReply> out;
  if (state_->replies_ended) return out;
  // The handler runs inside this call, and only if a message is ready; otherwise `out` stays
  // empty.
  state_->replies.try_receive([&](std::error_code ec, UdpgwReply reply) {
    if (ec) {
      state_->replies_ended = true;
      return;
    }
    out = std::move(reply);
  });
  return out;
}

size_t UdpgwClient::flow_count() const {
  std::lock_guard lock(state_->table.mutex);
  return state_->table.by_id.size();
}

asio::awaitable<void> read_udpgw_handshake(asio::posix::stream_descriptor& from_helper,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                           std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Sized to the handshake exactly, so the read cannot swallow the start of the first frame.
  std::array<uint8_t, 10> got{};
  asio::steady_timer timer(from_helper.get_executor(), limit);
  // Errors come back as values, so a failed read also wins the race and is reported at once
  // instead of after the time limit.
  auto r = co_await (asio::async_read(from_helper, asio::buffer(got), use_nothrow_awaitable) ||
                     timer.async_wait(use_nothrow_awaitable));
  if (r.index() == 1) throw Error("UDP helper handshake timeout", ErrorKind::timed_out);
  auto [ec, n] = std::get<0>(r);
  if (ec == asio::error::eof) throw Error("unexpected end of stream");
  if (ec) throw error_of(ec);
  if (std::string_view(reinterpret_cast<const char*>(got.data()), got.size()) != kUdpgwHandshake)
    throw Error(fmt::format("UDP helper: bad handshake [{}]", fmt::join(got, ", ")));
}

}  // namespace velmora
