// The stack's synchronous core: packets in, packets out, timers driven by the time the caller
// passes in. It does no I/O, takes no locks and never throws on the per-packet path; the
// asynchronous adapters (stack.hpp) own one core and serialise every call into it.
//
//   core.on_packet(bytes, now);   // any number of times: one input batch
//   core.end_batch(now);          // the ACKs owed for the batch
//   core.poll(now);               // timers due by `now`; next_deadline() says when to call again
//   while (auto p = core.pop_output(now)) tun.write(*p);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "netstack/buffer.hpp"
#include "netstack/packet.hpp"
#include "netstack/types.hpp"

namespace velmora::netstack {

// A handle to a connection record: slot index plus generation, so a stale handle never reaches
// the state of a later connection.
struct ConnId {
  std::uint32_t index = 0;
  std::uint32_t gen = 0;
  bool operator==(const ConnId&) const = default;
};

struct AcceptedConn {
  ConnId id;
  Endpoint source;       // the application's end
  Endpoint destination;  // the address and port it connected to
};

struct Datagram {
  std::vector<std::uint8_t> payload;
  Endpoint source;
  Endpoint destination;
};

enum class IoStatus : std::uint8_t {
  ok,           // n bytes moved (0 from read means the peer's FIN)
  would_block,  // nothing to read or no buffer space: wait for the wake-up
  reset,        // the peer reset the connection
  timed_out,    // retransmissions gave up
  closed,       // the operation does not fit the state (write after shutdown, after abort)
};

struct IoResult {
  IoStatus status;
  std::size_t n = 0;
};

enum class UdpSendStatus : std::uint8_t { sent, too_large, family_mismatch, bad_address };

// What the core asks its adapter to wake: a reader or writer of a connection, the acceptor, the
// UDP receiver, the packet stream. Each is raised only after an operation said would_block.
struct Wake {
  enum Kind : std::uint8_t { read, write, accept, udp, output } kind;
  ConnId id;
};

class Core {
 public:
  explicit Core(const Settings& settings);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Settings& settings() const noexcept { return s_; }

  // --- packets
  void on_packet(const std::uint8_t* data, std::size_t len, TimePoint now);
  void end_batch(TimePoint now);
  void poll(TimePoint now);
  TimePoint next_deadline() const noexcept;  // TimePoint::max() when no timer runs
  // The next packet towards the application, or nothing (then a Wake::output follows).
  std::optional<std::vector<std::uint8_t>> pop_output(TimePoint now);
  std::size_t output_size() const noexcept { return out_.size(); }
  // Full-sized data segments taken in so far: a call that took one in has a bulk sender
  // behind it.
  std::uint64_t full_segments_in() const noexcept { return full_segments_in_; }
  // Gives a spent packet buffer back for reuse.
  void recycle(std::vector<std::uint8_t>&& buffer);
  // Frees what the core keeps for reuse (buffer chunks, packet buffers, the tables' room beyond
  // what they hold), for a stack that has gone quiet after a burst.
  void trim();

  // --- TCP
  std::optional<AcceptedConn> accept();
  IoResult read(ConnId id, std::uint8_t* dst, std::size_t len, TimePoint now);
  IoResult write(ConnId id, const std::uint8_t* src, std::size_t len, TimePoint now);
  void shutdown_write(ConnId id, TimePoint now);
  void abort(ConnId id, TimePoint now);
  // The handle is gone: graceful when both directions finished and nothing is left unread,
  // a reset otherwise.
  void release(ConnId id, TimePoint now);
  std::optional<TcpState> state(ConnId id) const;

  // --- UDP
  std::optional<Datagram> udp_receive();
  UdpSendStatus udp_send(const std::uint8_t* payload, std::size_t len, const Endpoint& source,
                         const Endpoint& destination, TimePoint now);

  // Wake-ups raised since the last call.
  std::vector<Wake>& wakes() noexcept { return wakes_; }

  Counters counters() const;

  struct Conn;
  struct Key {
    std::uint8_t a[32];  // remote address, local address (IPv4 in the first 4 bytes of each)
    std::uint16_t rport, lport;
    std::uint8_t v6;
    bool operator==(const Key& o) const noexcept;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct TimeWait {
    std::uint32_t snd_nxt, rcv_nxt, ts_recent;
    std::uint32_t expires_ms;
    std::uint8_t ts_ok;
    std::uint8_t dead;  // a new connection took the tuple; the entry waits for its expiry
  };

 private:
  // Input paths.
  void tcp_input(const IpView& ip, const TcpView& seg, std::int64_t now);
  void udp_input(const IpView& ip, const UdpView& dg);
  void listen_input(const Key& key, const IpView& ip, const TcpView& seg, std::int64_t now);
  void syn_received_input(Conn& c, const Key& key, const IpView& ip, const TcpView& seg,
                          std::int64_t now);
  bool time_wait_input(const Key& key, const IpView& ip, const TcpView& seg, std::int64_t now);
  void synchronised_input(Conn& c, const TcpView& seg, std::int64_t now);
  bool process_ack(Conn& c, const TcpView& seg, std::int64_t now);
  void process_data(Conn& c, const TcpView& seg, std::int64_t now);
  void process_fin(Conn& c, std::int64_t now);

  // Output.
  bool send_segment(Conn& c, std::uint32_t seq, std::size_t len, std::uint8_t flags,
                    std::int64_t now, bool control);
  void send_ack(Conn& c, std::int64_t now);
  void owe_ack(Conn& c);
  void try_send(Conn& c, std::int64_t now);
  void send_reset_reply(const IpView& ip, const TcpView& seg);
  void emit_bare(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack,
                 std::uint8_t flags, std::uint16_t window, const TimeWait* ts, std::int64_t now);
  void retransmit_first(Conn& c, std::int64_t now);
  void send_reset(Conn& c, std::int64_t now);
  std::vector<std::uint8_t> new_packet();
  bool room_for_data() const noexcept { return out_.size() < s_.output_queue; }
  bool room_for_control() const noexcept { return out_.size() < 2 * s_.output_queue + 64; }
  void push_output(std::vector<std::uint8_t>&& p);
  std::uint16_t window_field(Conn& c);

  // Timers and life cycle.
  void arm(Conn& c, std::int64_t at, std::uint8_t kind);
  void disarm(Conn& c);
  void on_timer(Conn& c, std::int64_t now);
  void retransmit_timeout(Conn& c, std::int64_t now);
  void set_state(Conn& c, TcpState to) noexcept;
  void enter_time_wait(Conn& c, std::int64_t now);
  void finish(Conn& c);                  // leaves the tuple table; frees when nobody holds it
  void fail(Conn& c, IoStatus why);      // reset or time-out: wakes the handle
  void free_conn(Conn& c);
  void wake(Conn& c, Wake::Kind kind);
  Conn* find(ConnId id) const noexcept;
  std::uint32_t rcv_space(const Conn& c) const noexcept;
  std::uint32_t window_limit(const Conn& c) const noexcept;
  void count_window(Conn& c) noexcept;
  std::uint32_t isn(const Key& key, std::int64_t now) const noexcept;
  void expire_time_wait(std::int64_t now);

  Settings s_;
  std::uint16_t mss4_, mss6_;
  std::uint8_t rcv_wscale_;
  ChunkPool pool_;
  std::vector<std::unique_ptr<Conn>> slots_;
  std::vector<std::uint32_t> gens_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0, half_open_ = 0, orphans_ = 0;
  std::size_t window_counted_ = 0;  // over all connections (Settings::window_budget)
  std::size_t window_holders_ = 0;  // connections with a share of it
  std::uint64_t full_segments_in_ = 0;
  std::unordered_map<Key, std::uint32_t, KeyHash> table_;
  std::unordered_map<Key, TimeWait, KeyHash> time_wait_;
  std::deque<std::pair<std::uint32_t, const Key*>> time_wait_order_;  // (expiry in ms, entry)
  std::deque<ConnId> accept_q_;
  std::deque<Datagram> udp_q_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<ConnId> owed_acks_;
  std::vector<ConnId> blocked_;  // connections with data held back by a full output queue
  struct TimerEntry {
    std::int64_t at;
    std::uint32_t index, gen;
    bool operator>(const TimerEntry& o) const noexcept { return at > o.at; }
  };
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timers_;
  std::vector<Wake> wakes_;
  bool want_accept_ = false, want_udp_ = false, want_output_ = false;
  std::uint16_t ip_id_ = 0;
  mutable Counters c_;
};

}  // namespace velmora::netstack
