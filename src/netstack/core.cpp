#include "netstack/core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "netstack/checksum.hpp"
#include "netstack/congestion.hpp"
#include "netstack/rtt.hpp"
#include "netstack/tcp_options.hpp"

namespace velmora::netstack {

namespace {

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t ms = 1000;
constexpr std::int64_t initial_rto = RttEstimator::initial_rto;
constexpr std::int64_t min_rto = RttEstimator::min_rto;
constexpr std::int64_t max_rto = RttEstimator::max_rto;
constexpr std::int64_t give_up_after = 120000 * ms;
constexpr int max_retries = 10;
constexpr int max_synack_retries = 5;
constexpr int max_unanswered_probes = 15;
constexpr std::int64_t orphan_idle_limit = 60000 * ms;
constexpr std::int64_t fin_wait_2_limit = 60000 * ms;
constexpr std::uint32_t time_wait_ms = 10000;
constexpr std::size_t max_ooo = 8;
constexpr std::uint32_t window_reserve = 1024;  // room for windows rounded up by scaling
constexpr std::uint32_t window_floor_segments = 10;  // never held back by the window budget
// What one ACK covers at most of a batch's full segments: 32 segments, and no more than
// 64 KiB (as a receiver that coalesces arriving segments into one of up to 64 KiB), so that
// the ACKs of a large MTU still come several times per window.
constexpr std::uint32_t max_stretch_segments = 32;
constexpr std::uint32_t max_stretch_bytes = 65536;

// A connection has one timer, and the kind says what its expiry means. Arming one kind therefore
// replaces another.
enum TimerKind : std::uint8_t { t_none, t_synack, t_rto, t_persist, t_fin_wait_2 };

// Sequence numbers wrap at 2^32, so order is the sign of the difference. With a = 0xfffffffb and b
// = 5, a - b is -10 and a counts as earlier. This holds while the two are less than 2^31 apart.
inline bool lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
inline bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }

std::int64_t micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Wraps after about 49.7 days, so results must be compared with lt() and le(), not with plain
// operators.
inline std::uint32_t now_ms(std::int64_t now) { return static_cast<std::uint32_t>(now / ms); }

// The finishing step of splitmix64: one changed input bit spreads over the whole result, and no
// two inputs share an output.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace

struct Core::Conn {
  Key key;
  Endpoint remote, local;
  TcpState state = TcpState::closed;  // set_state() alone changes it
  IoStatus error = IoStatus::ok;  // reset, timed_out or closed once the connection failed
  bool in_table = false, accepted = false, released = false, orphan = false;
  bool ws_ok = false, ts_ok = false, sack_ok = false;
  bool fin_received = false, fin_queued = false;
  bool ack_owed = false, blocked = false, want_read = false, want_write = false;
  std::uint8_t snd_ws = 0, rcv_ws = 0, retries = 0, synack_tries = 0;
  std::uint8_t persist_backoff = 0, unanswered = 0, full_unacked = 0, ooo_n = 0;
  std::uint8_t timer_kind = t_none;
  std::uint8_t ooo_last = 0;  // index of the span that took the latest segment
  std::uint16_t mss = 536;
  std::uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0, tx_end = 0;
  std::uint32_t snd_wnd = 0, snd_wl1 = 0, snd_wl2 = 0, max_wnd = 0;
  std::uint32_t irs = 0, rcv_nxt = 0, rx_head = 0, rcv_adv = 0, ts_recent = 0;
  std::uint32_t window_counted = 0;  // this connection's share of Core::window_counted_
  RttEstimator rtt;
  NewReno cc;
  std::int64_t first_retx = -1, last_progress = 0, last_ack_rx = 0;
  std::int64_t timer_at = never, heap_at = never;
  struct Span {
    std::uint32_t b, e;
  } ooo[max_ooo];
  SeqRing rx, tx;
  std::uint32_t index = 0;

  // A received FIN uses up a sequence number without being a byte of data, so it is taken off
  // again.
  std::uint32_t data_end() const { return fin_received ? rcv_nxt - 1 : rcv_nxt; }
  // The end of the bytes the receive ring must keep, including those still waiting beyond a hole.
  std::uint32_t rx_live_end() const { return ooo_n ? ooo[ooo_n - 1].e : rcv_nxt; }
  // Once our FIN is acknowledged, snd_una is tx_end + 1. Without the limit, tx_end - tx_begin()
  // would wrap to a huge amount of used buffer.
  std::uint32_t tx_begin() const { return gt(snd_una, tx_end) ? tx_end : snd_una; }
  // The closing states are included because queued data and the FIN may still have to go out, or
  // go out again, after shutdown_write().
  bool may_send() const {
    return state == TcpState::established || state == TcpState::close_wait ||
           state == TcpState::fin_wait_1 || state == TcpState::last_ack ||
           state == TcpState::closing;
  }
  bool receiving() const {
    return state == TcpState::established || state == TcpState::fin_wait_1 ||
           state == TcpState::fin_wait_2;
  }
};

bool Core::Key::operator==(const Key& o) const noexcept {
  // Every key is built from a zeroed object (tcp_input, udp_input), so its padding is zero too,
  // and the hash reads the same bytes.
  return std::memcmp(this, &o, sizeof(Key)) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
}

std::size_t Core::KeyHash::operator()(const Key& k) const noexcept {
  // The words start at zero so that any tail the key does not fill adds the same value each time.
  // A Key must fit in these 40 bytes.
  std::uint64_t w[5] = {};
  std::memcpy(w, &k, sizeof(Key));
  return mix(w[0] ^ mix(w[1] ^ mix(w[2] ^ mix(w[3] ^ mix(w[4])))));
}

Core::Core(const Settings& settings) : s_(settings), pool_(settings.buffer_budget) {
  // Room left after the fixed headers: 20 bytes for IPv4 or 40 for IPv6, plus 20 for TCP. An MTU
  // of 1500 gives 1460 and 1440.
  mss4_ = static_cast<std::uint16_t>(s_.mtu - 40);
  mss6_ = static_cast<std::uint16_t>(s_.mtu - 60);
  // Finds the smallest shift that lets a 16-bit window cover the receive buffer, up to the
  // protocol limit of 14. For 1048576 bytes, a shift of 4 reaches 1048560, just short, so the
  // result is 5.
  rcv_wscale_ = 0;
  while (rcv_wscale_ < 14 && (65535ull << rcv_wscale_) < s_.tcp_receive_buffer) ++rcv_wscale_;
  // The same number that recycle() accepts, so returning a buffer does not make this vector grow.
  spare_.reserve(1024);
  owed_acks_.reserve(256);
}

Core::~Core() {
  for (auto& c : slots_) {
    if (!c) continue;
    // The rings take pool_ as an argument to give memory back, so they are emptied here by hand
    // while the pool still exists.
    c->rx.clear(pool_);
    c->tx.clear(pool_);
  }
}

// ------------------------------------------------------------------------------------------
// Input

void Core::on_packet(const std::uint8_t* data, std::size_t len, TimePoint now) {
  // Counted before any check, so packets_in includes the packets that are dropped below.
  ++c_.packets_in;
  IpView ip;
  Drop why;
  if (!parse_ip(data, len, ip, why)) {
    ++c_.drops[static_cast<std::size_t>(why)];
    return;
  }
  if (ip.proto == proto_tcp) {
    if (!s_.tcp) {
      ++c_.drops[static_cast<std::size_t>(Drop::tcp_disabled)];
      return;
    }
    TcpView seg;
    if (!parse_tcp(ip, seg, why)) {
      ++c_.drops[static_cast<std::size_t>(why)];
      return;
    }
    tcp_input(ip, seg, micros(now));
  } else {
    if (!s_.udp) {
      ++c_.drops[static_cast<std::size_t>(Drop::udp_disabled)];
      return;
    }
    UdpView dg;
    if (!parse_udp(ip, dg, why)) {
      ++c_.drops[static_cast<std::size_t>(why)];
      return;
    }
    udp_input(ip, dg);
  }
}

void Core::udp_input(const IpView& ip, const UdpView& dg) {
  // A full queue drops the newest datagram and keeps the older ones.
  if (udp_q_.size() >= s_.udp_queue) {
    ++c_.drops[static_cast<std::size_t>(Drop::udp_queue_full)];
    return;
  }
  Datagram d;
  // The payload is copied because the datagram waits in the queue after the caller's packet buffer
  // may be gone.
  d.payload.assign(dg.payload, dg.payload + dg.len);
  d.source = ip.v6 ? Endpoint::v6_of(ip.src, dg.sport) : Endpoint::v4_of(ip.src, dg.sport);
  d.destination = ip.v6 ? Endpoint::v6_of(ip.dst, dg.dport) : Endpoint::v4_of(ip.dst, dg.dport);
  udp_q_.push_back(std::move(d));
  ++c_.udp_received;
  if (want_udp_) {
    want_udp_ = false;
    wakes_.push_back({Wake::udp, {}});
  }
}

void Core::tcp_input(const IpView& ip, const TcpView& seg, std::int64_t now) {
  Key key;
  std::memset(&key, 0, sizeof key);
  std::size_t alen = ip.v6 ? 16 : 4;
  std::memcpy(key.a, ip.src, alen);
  std::memcpy(key.a + 16, ip.dst, alen);
  key.rport = seg.sport;
  key.lport = seg.dport;
  key.v6 = ip.v6;

  auto it = table_.find(key);
  if (it == table_.end()) {
    if (time_wait_input(key, ip, seg, now)) return;
    if (seg.flags & tcp_rst) {
      ++c_.drops[static_cast<std::size_t>(Drop::no_connection)];
      return;
    }
    if ((seg.flags & (tcp_syn | tcp_ack | tcp_fin)) == tcp_syn) {
      listen_input(key, ip, seg, now);
      return;
    }
    ++c_.drops[static_cast<std::size_t>(Drop::no_connection)];
    send_reset_reply(ip, seg);
    return;
  }
  Conn& c = *slots_[it->second];
  if (c.state == TcpState::syn_received) {
    syn_received_input(c, key, ip, seg, now);
  } else {
    synchronised_input(c, seg, now);
  }
}

// The third ACK of the handshake (with or without data and FIN), a lost SYN-ACK asked for
// again, a new attempt on the same tuple, or a reset of the half-open entry.
void Core::syn_received_input(Conn& c, const Key& key, const IpView& ip, const TcpView& seg,
                              std::int64_t now) {
  if (seg.flags & tcp_rst) {
    if (ge(seg.seq, c.rcv_nxt) && lt(seg.seq, c.rcv_adv)) free_conn(c);
    return;
  }
  if (seg.flags & tcp_syn) {
    if (seg.seq == c.irs && !(seg.flags & tcp_ack)) {
      send_segment(c, c.iss, 0, tcp_syn | tcp_ack, now, true);  // the SYN-ACK was lost
    } else if (!(seg.flags & tcp_ack)) {
      free_conn(c);  // a new attempt with a new sequence number replaces the old one
      listen_input(key, ip, seg, now);
    } else {
      send_reset_reply(ip, seg);
    }
    return;
  }
  if (!(seg.flags & tcp_ack)) return;
  if (seg.ack != c.iss + 1) {
    send_reset_reply(ip, seg);
    return;
  }
  std::uint32_t seg_len = static_cast<std::uint32_t>(seg.len) + ((seg.flags & tcp_fin) ? 1 : 0);
  bool in_window = seg_len == 0 ? (ge(seg.seq, c.rcv_nxt) && le(seg.seq, c.rcv_adv))
                                : (ge(seg.seq, c.rcv_nxt) && lt(seg.seq, c.rcv_adv));
  if (!in_window) {
    ++c_.drops[static_cast<std::size_t>(Drop::unacceptable)];
    send_ack(c, now);
    return;
  }
  if (accept_q_.size() >= s_.accept_queue) {
    ++c_.drops[static_cast<std::size_t>(Drop::accept_queue_full)];
    return;  // the SYN-ACK timer asks the peer for its ACK again
  }
  set_state(c, TcpState::established);
  c.snd_una = c.iss + 1;
  c.snd_wnd = static_cast<std::uint32_t>(seg.window) << c.snd_ws;
  c.max_wnd = c.snd_wnd;
  c.snd_wl1 = seg.seq;
  c.snd_wl2 = seg.ack;
  c.cc.start(c.mss, c.iss);
  c.rtt.on_ack(seg.ack, now);  // the SYN-ACK's round trip, unless it went out again on its timer
  c.last_progress = c.last_ack_rx = now;
  disarm(c);
  if (c.ts_ok && seg.opt.timestamps) c.ts_recent = seg.opt.ts_val;
  accept_q_.push_back({c.index, gens_[c.index]});
  ++c_.connections_accepted;
  if (want_accept_) {
    want_accept_ = false;
    wakes_.push_back({Wake::accept, {}});
  }
  if (seg.len) process_data(c, seg, now);
  if ((seg.flags & tcp_fin) && seg.seq + static_cast<std::uint32_t>(seg.len) == c.rcv_nxt)
    process_fin(c, now);
}

void Core::listen_input(const Key& key, const IpView& ip, const TcpView& seg, std::int64_t now) {
  if (live_ >= s_.max_connections) {
    ++c_.drops[static_cast<std::size_t>(Drop::connection_limit)];
    send_reset_reply(ip, seg);
    return;
  }
  if (half_open_ >= s_.max_half_open || accept_q_.size() >= s_.accept_queue) {
    ++c_.drops[static_cast<std::size_t>(Drop::syn_queue_full)];
    return;
  }
  std::uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
    gens_.push_back(1);
  }
  slots_[index] = std::make_unique<Conn>();
  Conn& c = *slots_[index];
  ++live_;
  c.index = index;
  set_state(c, TcpState::syn_received);
  c.key = key;
  c.remote = ip.v6 ? Endpoint::v6_of(ip.src, seg.sport) : Endpoint::v4_of(ip.src, seg.sport);
  c.local = ip.v6 ? Endpoint::v6_of(ip.dst, seg.dport) : Endpoint::v4_of(ip.dst, seg.dport);
  c.rx.set_capacity(s_.tcp_receive_buffer);
  c.tx.set_capacity(s_.tcp_send_buffer);
  c.irs = seg.seq;
  c.rcv_nxt = c.rx_head = seg.seq + 1;  // data in the SYN is not taken: the peer sends it again
  c.iss = isn(key, now);
  c.snd_una = c.iss;
  c.snd_nxt = c.snd_max = c.tx_end = c.iss + 1;
  std::uint16_t ours = ip.v6 ? mss6_ : mss4_;
  std::uint16_t peer = seg.opt.mss ? seg.opt.mss : (ip.v6 ? 1220 : 536);
  c.mss = std::min(ours, peer);
  if (seg.opt.wscale >= 0) {
    c.ws_ok = true;
    c.snd_ws = static_cast<std::uint8_t>(seg.opt.wscale);
    c.rcv_ws = rcv_wscale_;
  }
  c.sack_ok = seg.opt.sack_permitted;
  if (seg.opt.timestamps) {
    c.ts_ok = true;
    c.ts_recent = seg.opt.ts_val;
    c.mss = c.mss > 12 ? static_cast<std::uint16_t>(c.mss - 12) : 0;  // the floor below applies
  }
  if (c.mss < 64) c.mss = 64;
  c.snd_wnd = seg.window;
  table_.emplace(key, index);
  c.in_table = true;
  c.rtt.start(now, c.iss + 1);
  send_segment(c, c.iss, 0, tcp_syn | tcp_ack, now, true);
  arm(c, now + initial_rto, t_synack);
}

bool Core::time_wait_input(const Key& key, const IpView& ip, const TcpView& seg, std::int64_t now) {
  auto it = time_wait_.find(key);
  if (it == time_wait_.end() || it->second.dead) return false;
  TimeWait& tw = it->second;
  if (seg.flags & tcp_rst) {
    // The entry is marked, not erased, because time_wait_order_ holds a pointer to the key inside
    // it. expire_time_wait() removes it later.
    tw.dead = 1;
    return true;
  }
  if ((seg.flags & (tcp_syn | tcp_ack)) == tcp_syn) {
    tw.dead = 1;  // the peer reuses the port: a new connection starts
    return false;
  }
  // A segment with data or a FIN is acknowledged, since the peer may have missed our last ACK. A
  // bare ACK gets no answer, which avoids an endless exchange. The expiry time is not extended.
  if ((seg.flags & tcp_fin) || seg.len) {
    Endpoint src = ip.v6 ? Endpoint::v6_of(ip.dst, seg.dport) : Endpoint::v4_of(ip.dst, seg.dport);
    Endpoint dst = ip.v6 ? Endpoint::v6_of(ip.src, seg.sport) : Endpoint::v4_of(ip.src, seg.sport);
    emit_bare(src, dst, tw.snd_nxt, tw.rcv_nxt, tcp_ack, 0, tw.ts_ok ? &tw : nullptr, now);
  }
  return true;
}

void Core::synchronised_input(Conn& c, const TcpView& seg, std::int64_t now) {
  std::uint32_t seg_len = static_cast<std::uint32_t>(seg.len) + ((seg.flags & tcp_syn) ? 1 : 0) +
                          ((seg.flags & tcp_fin) ? 1 : 0);
  // Zero when the peer has used up the whole promised window.
  std::uint32_t wnd = gt(c.rcv_adv, c.rcv_nxt) ? c.rcv_adv - c.rcv_nxt : 0;
  bool ok;
  if (seg_len == 0) {
    ok = wnd == 0 ? seg.seq == c.rcv_nxt
                  : (ge(seg.seq, c.rcv_nxt) && lt(seg.seq, c.rcv_nxt + wnd));
  } else if (wnd == 0) {
    ok = false;
  } else {
    // A segment counts if its first or its last number lies in the window. With rcv_nxt 1000 and a
    // window of 500, a segment of 200 at 900 ends at 1099 and passes; process_data() cuts off the
    // old part.
    std::uint32_t last = seg.seq + seg_len - 1;
    ok = (ge(seg.seq, c.rcv_nxt) && lt(seg.seq, c.rcv_nxt + wnd)) ||
         (ge(last, c.rcv_nxt) && lt(last, c.rcv_nxt + wnd));
  }
  // A FIN or a RST exactly at the edge of a closed window still counts.
  if (!ok && wnd == 0 && seg.seq == c.rcv_nxt && seg.len == 0) ok = true;
  if (!ok) {
    ++c_.drops[static_cast<std::size_t>(Drop::unacceptable)];
    // A repeated FIN ends up here too, because its last number is below rcv_nxt, and this ACK is
    // the answer it needs.
    if (!(seg.flags & tcp_rst)) send_ack(c, now);
    return;
  }
  if (seg.flags & tcp_rst) {
    ++c_.resets_received;
    fail(c, IoStatus::reset);
    return;
  }
  if (seg.flags & tcp_syn) {
    send_ack(c, now);  // challenge ACK
    return;
  }
  if (!(seg.flags & tcp_ack)) return;
  // A segment beyond a hole does not change the value to echo, so the peer measures its round trip
  // from the segment that moved the window.
  if (c.ts_ok && seg.opt.timestamps && le(seg.seq, c.rcv_nxt)) c.ts_recent = seg.opt.ts_val;
  // On false the connection is off the network and c may already have been freed, so nothing may
  // touch it afterwards.
  if (!process_ack(c, seg, now)) return;
  if (seg.len) {
    if (c.receiving() && !c.fin_received) {
      process_data(c, seg, now);
    }
  }
  // A FIN behind missing data is ignored and not remembered. It takes effect when the peer sends
  // it again after the hole is filled.
  if ((seg.flags & tcp_fin) && !c.fin_received &&
      seg.seq + static_cast<std::uint32_t>(seg.len) == c.rcv_nxt)
    process_fin(c, now);
}

// Returns false when the segment must not be processed further.
bool Core::process_ack(Conn& c, const TcpView& seg, std::int64_t now) {
  std::uint32_t ack = seg.ack;
  if (gt(ack, c.snd_max)) {
    send_ack(c, now);  // acknowledges data we never sent
    return false;
  }
  c.last_ack_rx = now;
  c.unanswered = 0;
  bool window_changed = false;
  std::uint32_t wnd = static_cast<std::uint32_t>(seg.window) << c.snd_ws;
  if (lt(c.snd_wl1, seg.seq) || (c.snd_wl1 == seg.seq && le(c.snd_wl2, ack))) {
    window_changed = wnd != c.snd_wnd;
    c.snd_wnd = wnd;
    c.snd_wl1 = seg.seq;
    c.snd_wl2 = ack;
    if (wnd > c.max_wnd) c.max_wnd = wnd;
  }
  if (c.snd_wnd) c.persist_backoff = 0;
  bool progress = false;
  if (gt(ack, c.snd_una)) {
    progress = true;
    std::uint32_t acked = ack - c.snd_una;
    c.rtt.on_ack(ack, now);
    c.snd_una = ack;
    if (lt(c.snd_nxt, c.snd_una)) c.snd_nxt = c.snd_una;
    c.retries = 0;
    c.first_retx = -1;
    c.last_progress = now;
    std::uint32_t flight = c.snd_max - c.snd_una;
    if (c.cc.on_ack(ack, acked, flight, c.mss)) retransmit_first(c, now);  // a partial ACK
    c.tx.keep_only(c.tx_begin(), c.tx_end, pool_);
    if (c.fin_queued && gt(ack, c.tx_end)) {
      switch (c.state) {
        case TcpState::fin_wait_1:
          set_state(c, TcpState::fin_wait_2);
          disarm(c);
          if (c.orphan) arm(c, now + fin_wait_2_limit, t_fin_wait_2);
          break;
        case TcpState::closing:
          enter_time_wait(c, now);
          return false;
        case TcpState::last_ack:
          set_state(c, TcpState::closed);
          finish(c);
          return false;
        default:
          break;
      }
    }
    if (c.timer_kind == t_rto || c.timer_kind == t_none) {
      if (c.snd_una == c.snd_max) {
        disarm(c);
      } else {
        arm(c, now + c.rtt.rto(), t_rto);
      }
    }
    if (c.want_write) {
      std::uint32_t used = c.tx_end - c.tx_begin();
      if (s_.tcp_send_buffer - used >= s_.tcp_send_buffer / 4) wake(c, Wake::write);
    }
  } else if (ack == c.snd_una && seg.len == 0 && !(seg.flags & (tcp_syn | tcp_fin)) &&
             (!window_changed || seg.opt.sack) && c.snd_max != c.snd_una) {
    // A receiver that reports SACK blocks is sending duplicates even when its window grew
    // (Linux autotunes its buffer while it waits for the hole).
    if (c.cc.on_duplicate_ack(ack, c.snd_max, c.mss)) {
      c.rtt.cancel();
      ++c_.fast_retransmits;
      retransmit_first(c, now);
    }
  }
  if (progress || window_changed || c.cc.in_recovery() || c.timer_kind == t_persist) {
    if (c.timer_kind == t_persist && c.snd_wnd) disarm(c);
    try_send(c, now);
  }
  return c.in_table;
}

void Core::process_data(Conn& c, const TcpView& seg, std::int64_t now) {
  std::uint32_t seq = seg.seq;
  const std::uint8_t* data = seg.payload;
  std::uint32_t len = static_cast<std::uint32_t>(seg.len);
  if (lt(seq, c.rcv_nxt)) {
    std::uint32_t d = c.rcv_nxt - seq;
    if (d >= len) {
      send_ack(c, now);  // a duplicate
      return;
    }
    data += d;
    len -= d;
    seq = c.rcv_nxt;
  }
  std::uint32_t limit = c.rcv_adv;
  std::uint32_t cap_edge = c.rx_head + static_cast<std::uint32_t>(s_.tcp_receive_buffer);
  if (lt(cap_edge, limit)) limit = cap_edge;
  if (ge(seq, limit)) {
    send_ack(c, now);
    return;
  }
  if (gt(seq + len, limit)) len = limit - seq;

  if (seq == c.rcv_nxt) {
    if (!c.rx.write(seq, data, len, pool_)) {
      send_ack(c, now);  // out of buffer memory: the peer sends it again
      return;
    }
    c.rcv_nxt += len;
    bool filled = false;
    while (c.ooo_n && le(c.ooo[0].b, c.rcv_nxt)) {
      if (gt(c.ooo[0].e, c.rcv_nxt)) c.rcv_nxt = c.ooo[0].e;
      std::memmove(c.ooo, c.ooo + 1, (c.ooo_n - 1) * sizeof(c.ooo[0]));
      --c.ooo_n;
      if (c.ooo_last) --c.ooo_last;
      filled = true;
    }
    count_window(c);
    wake(c, Wake::read);
    if (filled) {
      send_ack(c, now);
    } else {
      // In-order data is acknowledged at the end of the batch it came in, as a receiver that
      // coalesces the segments that arrived together: one ACK for all of them, and one at
      // least every so many full segments of a longer batch (max_stretch_*). Fewer ACKs into
      // the device are less of the sender's work done on the writer's thread.
      if (len >= c.mss) {
        ++c.full_unacked;
        ++full_segments_in_;
      }
      const std::uint32_t stretch =
          std::clamp<std::uint32_t>(max_stretch_bytes / c.mss, 2, max_stretch_segments);
      if (c.full_unacked >= stretch) {
        send_ack(c, now);
      } else {
        owe_ack(c);
      }
    }
    return;
  }

  // Out of order: keep it at its place in the window, merged into the list of spans.
  Conn::Span spans[max_ooo + 1];
  std::size_t n = 0;
  std::uint32_t b = seq, e = seq + len;
  bool placed = false;
  for (std::size_t i = 0; i < c.ooo_n; ++i) {
    const auto& s = c.ooo[i];
    if (lt(s.e, b)) {
      spans[n++] = s;
    } else if (lt(e, s.b)) {
      if (!placed) {
        spans[n++] = {b, e};
        placed = true;
      }
      spans[n++] = s;
    } else {
      if (lt(s.b, b)) b = s.b;
      if (gt(s.e, e)) e = s.e;
    }
    if (n > max_ooo) break;
  }
  if (!placed && n <= max_ooo) spans[n++] = {b, e};
  if (n > max_ooo) {
    send_ack(c, now);
    return;
  }
  if (!c.rx.write(seq, data, len, pool_)) {
    send_ack(c, now);
    return;
  }
  std::memcpy(c.ooo, spans, n * sizeof(spans[0]));
  c.ooo_n = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i)
    if (le(spans[i].b, seq) && lt(seq, spans[i].e)) c.ooo_last = static_cast<std::uint8_t>(i);
  send_ack(c, now);  // duplicate ACK: tells the peer about the hole
}

void Core::process_fin(Conn& c, std::int64_t now) {
  c.rcv_nxt += 1;
  c.fin_received = true;
  count_window(c);
  wake(c, Wake::read);
  send_ack(c, now);
  switch (c.state) {
    case TcpState::established:
      set_state(c, TcpState::close_wait);
      break;
    case TcpState::fin_wait_1:
      set_state(c, TcpState::closing);
      break;
    case TcpState::fin_wait_2:
      enter_time_wait(c, now);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------------------------------------
// Output

std::vector<std::uint8_t> Core::new_packet() {
  // A reused buffer keeps its old bytes. Whoever fills it must set its size and write every header
  // byte, including those that stay zero.
  if (!spare_.empty()) {
    std::vector<std::uint8_t> p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  std::vector<std::uint8_t> p;
  p.reserve(s_.mtu);
  return p;
}

void Core::recycle(std::vector<std::uint8_t>&& buffer) {
  // Buffers too small for a full packet are not kept, so new_packet() can count on room for one
  // MTU.
  if (spare_.size() < 1024 && buffer.capacity() >= s_.mtu) spare_.push_back(std::move(buffer));
}

void Core::trim() {
  pool_.trim();
  spare_.clear();  // its own room stays: recycle() must not allocate
  table_.rehash(0);
  time_wait_.rehash(0);
  time_wait_order_.shrink_to_fit();
  accept_q_.shrink_to_fit();
  udp_q_.shrink_to_fit();
  out_.shrink_to_fit();
}

void Core::push_output(std::vector<std::uint8_t>&& p) {
  // There is no limit here: callers ask room_for_data() or room_for_control() before they build a
  // packet.
  out_.push_back(std::move(p));
  ++c_.packets_out;
  if (want_output_) {
    want_output_ = false;
    wakes_.push_back({Wake::output, {}});
  }
}

std::optional<std::vector<std::uint8_t>> Core::pop_output(TimePoint now) {
  if (out_.empty()) {
    want_output_ = true;
    return std::nullopt;
  }
  std::vector<std::uint8_t> p = std::move(out_.front());
  out_.pop_front();
  // Waiting connections resume when the queue is half empty, not at the first free place, so they
  // can send several segments in a row.
  if (!blocked_.empty() && out_.size() <= s_.output_queue / 2) {
    std::vector<ConnId> list;
    // try_send() may put a connection back into blocked_, so the loop runs over a separate list.
    // The blocked flag is cleared first for the same reason.
    list.swap(blocked_);
    std::int64_t t = micros(now);
    for (ConnId id : list) {
      Conn* c = find(id);
      if (!c) continue;
      c->blocked = false;
      if (c->in_table) try_send(*c, t);
    }
  }
  return p;
}

std::uint32_t Core::rcv_space(const Conn& c) const noexcept {
  std::uint32_t limit = static_cast<std::uint32_t>(s_.tcp_receive_buffer) - window_reserve;
  std::uint32_t used = c.rcv_nxt - c.rx_head;
  std::uint32_t free = used < limit ? limit - used : 0;
  std::size_t budget = pool_.available_bytes() + c.rx.chunks() * ChunkPool::chunk_size;
  if (free > budget) free = static_cast<std::uint32_t>(budget);
  return std::min(free, window_limit(c));
}

// The largest window the connection may advertise under the window budget: its floor, what it
// holds of the budget already, and half of what is left (so that a busy connection cannot take
// all of it from the others), but never more than an even share among the connections holding
// part of it: the first of several parallel senders to grow does not keep the others at their
// floors.
std::uint32_t Core::window_limit(const Conn& c) const noexcept {
  if (!s_.window_budget) return std::numeric_limits<std::uint32_t>::max();
  std::size_t left = s_.window_budget > window_counted_ ? s_.window_budget - window_counted_ : 0;
  std::size_t holders = window_holders_ + (c.window_counted ? 0 : 1);
  std::uint64_t share = std::min<std::uint64_t>(c.window_counted + left / 2, s_.window_budget / holders);
  std::uint64_t limit = std::uint64_t{window_floor_segments} * c.mss + share;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xffffffffu));
}

// Brings the connection's share of the window budget up to date after rcv_nxt or rcv_adv moved.
void Core::count_window(Conn& c) noexcept {
  std::uint32_t counted = 0;
  if (s_.window_budget && c.in_table && !c.fin_received && gt(c.rcv_adv, c.rcv_nxt)) {
    std::uint32_t open = c.rcv_adv - c.rcv_nxt;
    std::uint32_t floor = window_floor_segments * c.mss;
    counted = open > floor ? open - floor : 0;
  }
  window_counted_ = window_counted_ - c.window_counted + counted;
  window_holders_ = window_holders_ - (c.window_counted ? 1 : 0) + (counted ? 1 : 0);
  c.window_counted = counted;
}

std::uint16_t Core::window_field(Conn& c) {
  std::uint32_t cur = gt(c.rcv_adv, c.rcv_nxt) ? c.rcv_adv - c.rcv_nxt : 0;
  std::uint32_t space = rcv_space(c);
  std::uint32_t threshold =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(s_.tcp_receive_buffer / 2), c.mss);
  std::uint32_t wnd = cur;
  if (space > cur && space - cur >= threshold) wnd = space;  // receiver silly-window avoidance
  std::uint32_t field = std::min<std::uint32_t>(wnd >> c.rcv_ws, 65535);
  if ((field << c.rcv_ws) < cur) {
    // Rounding down would move the right edge left: round the old edge up instead, as long
    // as the buffer really holds it (the reserve below the buffer size absorbs this).
    std::uint32_t up = std::min<std::uint32_t>((cur + (1u << c.rcv_ws) - 1) >> c.rcv_ws, 65535);
    std::uint32_t cap_edge = c.rx_head + static_cast<std::uint32_t>(s_.tcp_receive_buffer);
    if (le(c.rcv_nxt + (up << c.rcv_ws), cap_edge)) field = up;
  }
  std::uint32_t edge = c.rcv_nxt + (field << c.rcv_ws);
  if (gt(edge, c.rcv_adv)) c.rcv_adv = edge;
  count_window(c);
  return static_cast<std::uint16_t>(field);
}

bool Core::send_segment(Conn& c, std::uint32_t seq, std::size_t len, std::uint8_t flags,
                        std::int64_t now, bool control) {
  if (control ? !room_for_control() : !room_for_data()) {
    ++c_.drops[static_cast<std::size_t>(Drop::output_queue_full)];
    return false;
  }
  bool syn = flags & tcp_syn;
  OutOptions opt;
  if (syn) {
    opt.mss = c.remote.v6 ? mss6_ : mss4_;
    if (c.ws_ok) opt.wscale = static_cast<std::int8_t>(c.rcv_ws);
    opt.sack_permitted = c.sack_ok;
  }
  if (c.ts_ok) {
    opt.timestamps = true;
    opt.ts_val = now_ms(now);
    opt.ts_ecr = c.ts_recent;
  }
  // SACK blocks on pure ACKs while data waits beyond a hole (RFC 2018): the span that holds the
  // latest segment first, then the others from the highest down.
  if (!syn && len == 0 && c.sack_ok && (flags & tcp_ack) && c.ooo_n) {
    std::size_t blocks = std::min<std::size_t>(c.ooo_n, max_sack_blocks);
    std::size_t first = c.ooo_last < c.ooo_n ? c.ooo_last : c.ooo_n - 1;
    opt.sack[0] = {c.ooo[first].b, c.ooo[first].e};
    for (std::size_t i = c.ooo_n, k = 1; i-- > 0 && k < blocks;) {
      if (i == first) continue;
      opt.sack[k++] = {c.ooo[i].b, c.ooo[i].e};
    }
    opt.sack_blocks = static_cast<std::uint8_t>(blocks);
  }
  std::size_t ipl = ip_header_len(c.remote.v6);
  std::size_t thl = 20 + opt.length();
  std::vector<std::uint8_t> pkt = new_packet();
  pkt.resize(ipl + thl + len);
  std::uint8_t* p = pkt.data();
  write_ip_header(p, c.local, c.remote, proto_tcp, thl + len, ip_id_++);
  std::uint8_t* t = p + ipl;
  store16(t, c.local.port);
  store16(t + 2, c.remote.port);
  store32(t + 4, seq);
  store32(t + 8, (flags & tcp_ack) ? c.rcv_nxt : 0);
  t[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  t[13] = flags;
  std::uint16_t window;
  if (syn) {
    std::uint32_t w = std::min<std::uint32_t>(rcv_space(c), 65535);
    window = static_cast<std::uint16_t>(w);
    if (gt(c.rcv_nxt + w, c.rcv_adv) || c.rcv_adv == 0) c.rcv_adv = c.rcv_nxt + w;
    count_window(c);
  } else {
    window = window_field(c);
  }
  store16(t + 14, window);
  t[16] = t[17] = t[18] = t[19] = 0;
  opt.write(t + 20);
  std::uint64_t acc = pseudo_header_sum(c.local, c.remote, proto_tcp, thl + len);
  acc = sum_bytes(t, thl, acc);
  if (len) acc = c.tx.read_sum(seq, t + thl, len, acc);
  store_checksum(t + 16, acc);
  if (flags & tcp_ack) {
    c.ack_owed = false;
    c.full_unacked = 0;
  }
  push_output(std::move(pkt));
  return true;
}

void Core::emit_bare(const Endpoint& src, const Endpoint& dst, std::uint32_t seq,
                     std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
                     const TimeWait* ts, std::int64_t now) {
  if (!room_for_control()) {
    ++c_.drops[static_cast<std::size_t>(Drop::output_queue_full)];
    return;
  }
  OutOptions opt;
  if (ts) {
    opt.timestamps = true;
    opt.ts_val = now_ms(now);
    opt.ts_ecr = ts->ts_recent;
  }
  std::size_t ipl = ip_header_len(src.v6);
  std::size_t thl = 20 + opt.length();
  std::vector<std::uint8_t> pkt = new_packet();
  pkt.resize(ipl + thl);
  std::uint8_t* p = pkt.data();
  write_ip_header(p, src, dst, proto_tcp, thl, ip_id_++);
  std::uint8_t* t = p + ipl;
  store16(t, src.port);
  store16(t + 2, dst.port);
  store32(t + 4, seq);
  store32(t + 8, ack);
  t[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  t[13] = flags;
  store16(t + 14, window);
  t[16] = t[17] = t[18] = t[19] = 0;
  opt.write(t + 20);
  std::uint64_t acc = pseudo_header_sum(src, dst, proto_tcp, thl);
  store_checksum(t + 16, sum_bytes(t, thl, acc));
  push_output(std::move(pkt));
}

void Core::send_reset_reply(const IpView& ip, const TcpView& seg) {
  Endpoint src = ip.v6 ? Endpoint::v6_of(ip.dst, seg.dport) : Endpoint::v4_of(ip.dst, seg.dport);
  Endpoint dst = ip.v6 ? Endpoint::v6_of(ip.src, seg.sport) : Endpoint::v4_of(ip.src, seg.sport);
  ++c_.resets_sent;
  // The reset must carry numbers the sender accepts. If the segment had an ACK, its value becomes
  // our sequence number; otherwise the reset acknowledges all of the segment, so a bare SYN at 100
  // is answered with 101.
  if (seg.flags & tcp_ack) {
    emit_bare(src, dst, seg.ack, 0, tcp_rst, 0, nullptr, 0);
  } else {
    std::uint32_t ack = seg.seq + static_cast<std::uint32_t>(seg.len) +
                        ((seg.flags & tcp_syn) ? 1 : 0) + ((seg.flags & tcp_fin) ? 1 : 0);
    emit_bare(src, dst, 0, ack, tcp_rst | tcp_ack, 0, nullptr, 0);
  }
}

void Core::send_reset(Conn& c, std::int64_t now) {
  ++c_.resets_sent;
  // Uses snd_max because snd_nxt may have been moved back by a timeout.
  emit_bare(c.local, c.remote, c.snd_max, c.rcv_nxt, tcp_rst | tcp_ack, 0, nullptr, now);
}

void Core::send_ack(Conn& c, std::int64_t now) {
  send_segment(c, c.snd_nxt, 0, tcp_ack, now, true);
}

void Core::owe_ack(Conn& c) {
  if (c.ack_owed) return;
  c.ack_owed = true;
  owed_acks_.push_back({c.index, gens_[c.index]});
}

void Core::end_batch(TimePoint now) {
  std::int64_t t = micros(now);
  for (std::size_t i = 0; i < owed_acks_.size(); ++i) {
    Conn* c = find(owed_acks_[i]);
    // An id may be stale or listed twice. find() sorts out the first case, and the second is
    // skipped because send_ack() clears ack_owed.
    if (c && c->ack_owed && c->in_table) send_ack(*c, t);
  }
  owed_acks_.clear();
}

// Resends one segment from snd_una without moving snd_nxt, so new data continues where it was. It
// goes out as control traffic and is not held up by the limit for data.
void Core::retransmit_first(Conn& c, std::int64_t now) {
  std::uint32_t avail = ge(c.snd_una, c.tx_end) ? 0 : c.tx_end - c.snd_una;
  std::uint32_t len = std::min<std::uint32_t>(avail, c.mss);
  std::uint8_t flags = tcp_ack;
  // The FIN is repeated only if it had been sent before, which snd_max beyond tx_end shows.
  if (c.fin_queued && c.snd_una + len == c.tx_end && gt(c.snd_max, c.tx_end)) flags |= tcp_fin;
  if (len == 0 && !(flags & tcp_fin)) return;
  if (len == avail) flags |= tcp_psh;
  if (send_segment(c, c.snd_una, len, flags, now, true)) ++c_.retransmissions;
}

void Core::try_send(Conn& c, std::int64_t now) {
  if (!c.may_send() || c.error != IoStatus::ok) return;
  for (;;) {
    if (!room_for_data()) {
      if (!c.blocked) {
        c.blocked = true;
        blocked_.push_back({c.index, gens_[c.index]});
      }
      return;
    }
    std::uint32_t in_flight = c.snd_nxt - c.snd_una;
    std::uint32_t wnd = std::min(c.cc.cwnd(), c.snd_wnd);
    std::uint32_t usable = wnd > in_flight ? wnd - in_flight : 0;
    std::uint32_t avail = le(c.tx_end, c.snd_nxt) ? 0 : c.tx_end - c.snd_nxt;
    std::uint32_t len = std::min<std::uint32_t>({avail, c.mss, usable});
    bool fin_now = c.fin_queued && le(c.snd_nxt, c.tx_end) && c.snd_nxt + len == c.tx_end;
    if (len == 0 && !fin_now) {
      if (avail && c.snd_wnd == 0 && c.snd_una == c.snd_max && c.timer_kind != t_persist) {
        std::int64_t d = std::min<std::int64_t>(std::max(c.rtt.rto(), min_rto), max_rto);
        arm(c, now + d, t_persist);
      }
      return;
    }
    if (len < avail && len < c.mss && in_flight > 0 && len < c.max_wnd / 2) return;  // sender SWS
    std::uint8_t flags = tcp_ack;
    if (len == avail) flags |= tcp_psh;
    if (fin_now) flags |= tcp_fin;
    bool retransmission = lt(c.snd_nxt, c.snd_max);
    if (!send_segment(c, c.snd_nxt, len, flags, now, false)) return;
    if (retransmission) {
      ++c_.retransmissions;
    } else if (len) {
      c.rtt.start(now, c.snd_nxt + len);
    }
    c.snd_nxt += len + (fin_now ? 1 : 0);
    if (gt(c.snd_nxt, c.snd_max)) c.snd_max = c.snd_nxt;
    if (c.timer_kind != t_rto) arm(c, now + c.rtt.rto(), t_rto);
    if (fin_now) return;
  }
}

// ------------------------------------------------------------------------------------------
// Timers

void Core::arm(Conn& c, std::int64_t at, std::uint8_t kind) {
  c.timer_at = at;
  c.timer_kind = kind;
  // The heap gets a new entry only when the deadline moves earlier. If 1000 ms becomes 1200, the
  // old entry stays, and poll() replaces it when it comes up. This spares a heap operation on most
  // ACKs.
  if (at < c.heap_at) {
    timers_.push({at, c.index, gens_[c.index]});
    c.heap_at = at;
  }
}

void Core::disarm(Conn& c) {
  // The heap entry stays behind, and poll() discards it when its time comes.
  c.timer_at = never;
  c.timer_kind = t_none;
}

// The result can be earlier than any real deadline, because the heap may still hold entries of
// stopped timers. A poll() then finds nothing to do.
TimePoint Core::next_deadline() const noexcept {
  std::int64_t at = never;
  if (!timers_.empty()) at = timers_.top().at;
  if (!time_wait_order_.empty()) {
    std::int64_t tw = static_cast<std::int64_t>(time_wait_order_.front().first) * ms;
    if (tw < at) at = tw;
  }
  if (at == never) return TimePoint::max();
  return TimePoint(std::chrono::microseconds(at));
}

void Core::poll(TimePoint now) {
  std::int64_t t = micros(now);
  expire_time_wait(t);
  while (!timers_.empty() && timers_.top().at <= t) {
    TimerEntry e = timers_.top();
    timers_.pop();
    Conn* c = find({e.index, e.gen});
    // Skips entries of freed connections and those replaced by an earlier one; only the entry that
    // matches heap_at counts.
    if (!c || e.at != c->heap_at) continue;
    c->heap_at = never;
    if (c->timer_at <= t) {
      c->timer_at = never;
      on_timer(*c, t);  // reads timer_kind and clears it
    } else if (c->timer_at != never) {
      // The deadline has moved later since this entry was made, so it goes back with the current
      // time.
      timers_.push({c->timer_at, e.index, e.gen});
      c->heap_at = c->timer_at;
    }
  }
}

void Core::on_timer(Conn& c, std::int64_t now) {
  std::uint8_t kind = c.timer_kind;
  c.timer_kind = t_none;
  switch (kind) {
    case t_synack:
      if (c.synack_tries >= max_synack_retries) {
        free_conn(c);  // forget the half-open entry
        return;
      }
      ++c.synack_tries;
      ++c_.retransmissions;
      c.rtt.cancel();  // Karn's rule
      send_segment(c, c.iss, 0, tcp_syn | tcp_ack, now, true);
      arm(c, now + (initial_rto << c.synack_tries), t_synack);
      return;
    case t_rto:
      retransmit_timeout(c, now);
      return;
    case t_persist: {
      if (c.snd_wnd) {
        try_send(c, now);
        return;
      }
      if (++c.unanswered > max_unanswered_probes) {
        send_reset(c, now);
        fail(c, IoStatus::timed_out);
        return;
      }
      send_segment(c, c.snd_una - 1, 0, tcp_ack, now, true);  // answered with an ACK
      if (c.persist_backoff < 16) ++c.persist_backoff;
      std::int64_t d = std::max(c.rtt.rto(), min_rto) << c.persist_backoff;
      arm(c, now + std::min(d, max_rto), t_persist);
      return;
    }
    case t_fin_wait_2:
      free_conn(c);
      return;
    default:
      return;
  }
}

void Core::retransmit_timeout(Conn& c, std::int64_t now) {
  if (c.snd_una == c.snd_max) return;
  ++c_.timeouts;
  if (c.first_retx < 0) c.first_retx = now;
  bool peer_alive = c.snd_wnd == 0 && now - c.last_ack_rx < max_rto;
  bool idle_orphan = c.orphan && now - c.last_progress > orphan_idle_limit;
  if (!peer_alive && (c.retries >= max_retries || now - c.first_retx >= give_up_after || idle_orphan)) {
    send_reset(c, now);
    fail(c, IoStatus::timed_out);
    return;
  }
  if (!peer_alive) ++c.retries;
  c.cc.on_timeout(c.snd_max - c.snd_una, c.snd_max, c.mss);
  c.rtt.back_off();
  c.snd_nxt = c.snd_una;
  arm(c, now + c.rtt.rto(), t_rto);
  try_send(c, now);
}

void Core::expire_time_wait(std::int64_t now) {
  std::uint32_t t = now_ms(now);
  // Entries are added with the same lifetime, so the front one expires first and the loop can stop
  // there.
  while (!time_wait_order_.empty() && le(time_wait_order_.front().first, t)) {
    auto [at, key] = time_wait_order_.front();
    time_wait_order_.pop_front();
    auto it = time_wait_.find(*key);
    // An entry that was used again has a newer expiry and a second record in the queue. The older
    // record must leave it alone, as the newer one still points to its key.
    if (it != time_wait_.end() && it->second.expires_ms == at) time_wait_.erase(it);
  }
}

// ------------------------------------------------------------------------------------------
// Life cycle

// Every change of a connection's state comes through here. A record starts closed and enters
// SYN-RECEIVED at once; leaving SYN-RECEIVED gives back its place among the half-open entries
// (free_conn() does the same for one forgotten there). The counts by (from, to) are the trace.
void Core::set_state(Conn& c, TcpState to) noexcept {
  TcpState from = c.state;
  if (to == TcpState::syn_received) ++half_open_;
  if (from == TcpState::syn_received) --half_open_;
  ++c_.state_changes[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
  c.state = to;
}

void Core::enter_time_wait(Conn& c, std::int64_t now) {
  set_state(c, TcpState::time_wait);
  std::uint32_t expires = now_ms(now) + time_wait_ms;
  auto it = time_wait_.find(c.key);
  bool fresh = false;
  if (it == time_wait_.end() && time_wait_.size() < s_.max_time_wait) {
    it = time_wait_.emplace(c.key, TimeWait{}).first;
    fresh = true;
  }
  if (it != time_wait_.end()) {  // else the table is full: close directly
    TimeWait& tw = it->second;
    tw.snd_nxt = c.snd_max;
    tw.rcv_nxt = c.rcv_nxt;
    tw.ts_recent = c.ts_recent;
    tw.ts_ok = c.ts_ok;
    tw.dead = 0;
    if (fresh || tw.expires_ms != expires) {
      tw.expires_ms = expires;
      time_wait_order_.emplace_back(expires, &it->first);
    }
  }
  finish(c);
}

void Core::finish(Conn& c) {
  if (c.in_table) {
    table_.erase(c.key);
    c.in_table = false;
  }
  count_window(c);
  disarm(c);
  c.tx.clear(pool_);
  wake(c, Wake::read);
  wake(c, Wake::write);
  if (c.released) free_conn(c);
}

void Core::fail(Conn& c, IoStatus why) {
  c.error = why;
  c.rx.clear(pool_);
  c.ooo_n = 0;
  // Nobody has been given the id yet, so no release() would ever free the connection.
  if (!c.accepted) {
    free_conn(c);  // still in the accept queue: accept() skips it
    return;
  }
  finish(c);
}

void Core::free_conn(Conn& c) {
  if (c.in_table) {
    table_.erase(c.key);
    c.in_table = false;
  }
  count_window(c);
  if (c.state == TcpState::syn_received) --half_open_;
  if (c.orphan) --orphans_;
  c.rx.clear(pool_);
  c.tx.clear(pool_);
  std::uint32_t index = c.index;
  ++gens_[index];
  --live_;
  slots_[index].reset();
  free_slots_.push_back(index);
}

void Core::wake(Conn& c, Wake::Kind kind) {
  bool& want = kind == Wake::read ? c.want_read : c.want_write;
  if (!want) return;
  want = false;
  wakes_.push_back({kind, {c.index, gens_[c.index]}});
}

Core::Conn* Core::find(ConnId id) const noexcept {
  // The generation must match as well, since the slot may hold a newer connection by now.
  if (id.index >= slots_.size() || gens_[id.index] != id.gen) return nullptr;
  return slots_[id.index].get();
}

std::uint32_t Core::isn(const Key& key, std::int64_t now) const noexcept {
  // The initial number is a keyed hash of the addresses and ports plus a clock that ticks every 4
  // microseconds. The same pair of endpoints starts 250000 higher one second later, which keeps
  // old segments apart from new ones.
  std::uint64_t h = KeyHash{}(key) ^ s_.isn_key[0];
  h = mix(h + s_.isn_key[1]);
  return static_cast<std::uint32_t>(h) + static_cast<std::uint32_t>(now / 4);
}

// ------------------------------------------------------------------------------------------
// Socket operations

std::optional<AcceptedConn> Core::accept() {
  while (!accept_q_.empty()) {
    ConnId id = accept_q_.front();
    accept_q_.pop_front();
    Conn* c = find(id);
    // Skips connections that failed or were reset while they waited in the queue.
    if (!c || c->accepted) continue;
    c->accepted = true;
    return AcceptedConn{id, c->remote, c->local};
  }
  want_accept_ = true;
  return std::nullopt;
}

std::optional<TcpState> Core::state(ConnId id) const {
  Conn* c = find(id);
  if (!c) return std::nullopt;
  return c->state;
}

IoResult Core::read(ConnId id, std::uint8_t* dst, std::size_t len, TimePoint now) {
  Conn* cp = find(id);
  if (!cp) return {IoStatus::closed};
  Conn& c = *cp;
  // A failure comes before any data, and fail() has already dropped what was unread.
  if (c.error != IoStatus::ok) return {c.error};
  std::uint32_t avail = c.data_end() - c.rx_head;
  // With nothing to read there are three outcomes: zero bytes with ok is the peer's end of stream,
  // closed means that no more can come, and otherwise the caller waits for a wake-up.
  if (avail == 0) {
    if (c.fin_received) return {IoStatus::ok, 0};
    if (!c.in_table) return {IoStatus::closed};
    c.want_read = true;
    return {IoStatus::would_block};
  }
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(len, avail));
  c.rx.read(c.rx_head, dst, n);
  c.rx_head += n;
  // Frees what has been read but keeps data beyond a hole, which is why the end is rx_live_end()
  // and not rcv_nxt.
  c.rx.keep_only(c.rx_head, c.rx_live_end(), pool_);
  if (c.in_table && c.receiving() && !c.fin_received) {
    // A window that had closed below one segment reopens at once, not at the peer's probe.
    std::uint32_t cur = gt(c.rcv_adv, c.rcv_nxt) ? c.rcv_adv - c.rcv_nxt : 0;
    // With an MSS of 1460, a window of 0 and 1500 bytes free, the ACK goes out. With 1000 free it
    // does not.
    if (cur < c.mss && rcv_space(c) >= cur + c.mss) send_ack(c, micros(now));
  }
  return {IoStatus::ok, n};
}

IoResult Core::write(ConnId id, const std::uint8_t* src, std::size_t len, TimePoint now) {
  Conn* cp = find(id);
  if (!cp) return {IoStatus::closed};
  Conn& c = *cp;
  if (c.error != IoStatus::ok) return {c.error};
  if (c.fin_queued || !c.in_table ||
      (c.state != TcpState::established && c.state != TcpState::close_wait))
    return {IoStatus::closed};
  // Data that was sent but not acknowledged still occupies the buffer, since it may have to be
  // sent again.
  std::uint32_t used = c.tx_end - c.tx_begin();
  std::uint32_t space = static_cast<std::uint32_t>(s_.tcp_send_buffer) - used;
  // A write may take only part of the data; the caller learns how much from n.
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(len, space));
  if (n == 0 || !c.tx.write(c.tx_end, src, n, pool_)) {
    c.want_write = true;
    return {IoStatus::would_block};
  }
  // tx_end moves after the bytes are in the ring, because try_send() sends whatever lies before
  // it.
  c.tx_end += n;
  try_send(c, micros(now));
  return {IoStatus::ok, n};
}

void Core::shutdown_write(ConnId id, TimePoint now) {
  Conn* c = find(id);
  if (!c || c->error != IoStatus::ok || c->fin_queued || !c->in_table) return;
  if (c->state == TcpState::established) {
    set_state(*c, TcpState::fin_wait_1);
  } else if (c->state == TcpState::close_wait) {
    set_state(*c, TcpState::last_ack);
  } else {
    return;
  }
  c->fin_queued = true;
  try_send(*c, micros(now));
}

void Core::abort(ConnId id, TimePoint now) {
  Conn* c = find(id);
  if (!c || c->error != IoStatus::ok) return;
  // Once the connection is off the network there is nothing left to reset, and only the local
  // state is cleared.
  if (c->in_table) send_reset(*c, micros(now));
  fail(*c, IoStatus::closed);
}

void Core::release(ConnId id, TimePoint now) {
  Conn* cp = find(id);
  if (!cp) return;
  Conn& c = *cp;
  c.released = true;
  c.want_read = c.want_write = false;
  if (!c.in_table) {
    free_conn(c);
    return;
  }
  // Closing with unread data would make the peer believe it had been consumed, so that case ends
  // in a reset.
  bool unread = c.data_end() != c.rx_head || c.ooo_n;
  // The connection may finish on its own only if both directions have ended and nothing is unread.
  // Otherwise, or with too many orphans, it is reset.
  if (c.fin_received && c.fin_queued && !unread && orphans_ < s_.max_orphans) {
    c.orphan = true;  // runs to completion: queued data and FIN still go out
    ++orphans_;
    // The idle limit for orphans in retransmit_timeout() counts from the release, not from the
    // last ACK before it.
    c.last_progress = micros(now);
    return;
  }
  send_reset(c, micros(now));
  // released is already set, so this frees the connection.
  fail(c, IoStatus::closed);
}

// ------------------------------------------------------------------------------------------
// UDP

std::optional<Datagram> Core::udp_receive() {
  if (udp_q_.empty()) {
    want_udp_ = true;
    return std::nullopt;
  }
  Datagram d = std::move(udp_q_.front());
  udp_q_.pop_front();
  return d;
}

UdpSendStatus Core::udp_send(const std::uint8_t* payload, std::size_t len, const Endpoint& source,
                             const Endpoint& destination, TimePoint now) {
  if (source.v6 != destination.v6) return UdpSendStatus::family_mismatch;
  if (source.port == 0 || destination.port == 0 || !unicast_address(source.v6, source.addr.data()) ||
      !unicast_address(destination.v6, destination.addr.data()))
    return UdpSendStatus::bad_address;
  std::size_t ipl = ip_header_len(source.v6);
  // Datagrams are not split into fragments: header and payload must fit into one packet.
  if (ipl + 8 + len > s_.mtu) return UdpSendStatus::too_large;
  if (!room_for_control()) {
    ++c_.drops[static_cast<std::size_t>(Drop::output_queue_full)];
    return UdpSendStatus::sent;  // lost like any datagram on a full link
  }
  std::vector<std::uint8_t> pkt = new_packet();
  pkt.resize(ipl + 8 + len);
  std::uint8_t* p = pkt.data();
  write_ip_header(p, source, destination, proto_udp, 8 + len, ip_id_++);
  std::uint8_t* u = p + ipl;
  store16(u, source.port);
  store16(u + 2, destination.port);
  store16(u + 4, static_cast<std::uint16_t>(8 + len));
  u[6] = u[7] = 0;
  std::uint64_t acc = pseudo_header_sum(source, destination, proto_udp, 8 + len);
  acc = sum_bytes(u, 8, acc);
  acc = copy_and_sum(u + 8, payload, len, acc);
  std::uint16_t folded = static_cast<std::uint16_t>(~fold(acc));
  // Both values stand for zero in ones' complement arithmetic, so the receiver's check still
  // succeeds.
  if (folded == 0) folded = 0xffff;  // 0 means "no checksum"
  std::memcpy(u + 6, &folded, 2);
  push_output(std::move(pkt));
  ++c_.udp_sent;
  (void)now;
  return UdpSendStatus::sent;
}

Counters Core::counters() const {
  Counters r = c_;
  for (auto& slot : slots_) {
    if (!slot) continue;
    if (slot->in_table) {
      ++r.connections[static_cast<std::size_t>(slot->state)];
    } else {
      ++r.connections[static_cast<std::size_t>(TcpState::closed)];
    }
  }
  std::uint64_t tw = 0;
  for (auto& [k, v] : time_wait_)
    if (!v.dead) ++tw;
  r.time_wait_entries = tw;
  r.connections[static_cast<std::size_t>(TcpState::time_wait)] += tw;
  r.orphans = orphans_;
  r.buffer_bytes = pool_.in_use_bytes();
  r.window_bytes = window_counted_;
  r.chunks_pooled = pool_.pooled();
  r.packet_buffers_pooled = spare_.size();
  return r;
}

}  // namespace velmora::netstack
