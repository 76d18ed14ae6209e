// Plain value types shared by the stack's core and its asynchronous adapters: addresses, build
// settings, counters and the reasons a packet is dropped. Nothing here allocates or throws.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora::netstack {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// An IPv4 or IPv6 address with a port. IPv4 addresses use the first four bytes.
struct Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool v6 = false;

  static Endpoint v4_of(const std::uint8_t* a, std::uint16_t port);
  static Endpoint v6_of(const std::uint8_t* a, std::uint16_t port);
  std::size_t addr_len() const noexcept { return v6 ? 16 : 4; }
  bool operator==(const Endpoint& o) const noexcept {
    return v6 == o.v6 && port == o.port && std::memcmp(addr.data(), o.addr.data(), addr_len()) == 0;
  }
  // "10.0.0.1:80" or "[fd00::1]:80".
  std::string to_string() const;
};

struct Settings {
  std::size_t mtu = 1500;
  std::size_t input_queue = 1024;   // packets waiting to enter the core
  std::size_t accept_queue = 1024;  // established connections waiting for accept()
  std::size_t udp_queue = 512;      // datagrams waiting for receive()
  std::size_t tcp_receive_buffer = 262144;
  std::size_t tcp_send_buffer = 262144;
  bool tcp = true;
  bool udp = true;
  bool icmp = false;  // not supported: must stay off
  // Limits with working defaults; tests lower them.
  std::size_t output_queue = 512;      // packets the core may hold for the packet stream
  std::size_t max_connections = 65536;  // full connection records, orphans included
  std::size_t max_half_open = 1024;
  std::size_t max_time_wait = 32768;
  std::size_t max_orphans = 8192;
  std::size_t buffer_budget = 256u << 20;  // bytes of buffer chunks over all connections
  // Bytes of receive window that all connections together may have advertised beyond what has
  // arrived, not counting a floor of ten segments per connection: what the queue in front of
  // the stack (the TUN device's) holds. Above it windows stop growing, so a slow reader of the
  // device means smaller windows rather than packets lost in that queue. 0: no such limit.
  std::size_t window_budget = 0;
  // Secret of the initial sequence numbers (RFC 6528). build() draws one when it is left at
  // zero; a core made directly keeps it, so scripted tests are repeatable.
  std::uint64_t isn_key[2] = {0, 0};
};

enum class Drop : std::uint8_t {
  malformed_ip,       // version, lengths, extension headers
  bad_ip_checksum,
  bad_address,        // non-unicast source or destination, or port 0
  fragment,
  protocol,           // neither TCP nor UDP (ICMP included)
  malformed_tcp,      // header or option lengths
  bad_tcp_checksum,
  malformed_udp,
  bad_udp_checksum,
  tcp_disabled,
  udp_disabled,
  udp_queue_full,
  syn_queue_full,     // half-open and accept queues full: SYN dropped silently
  connection_limit,   // SYN answered with RST
  unacceptable,       // segment outside the window (answered with an ACK)
  no_connection,      // segment for an unknown tuple (answered with RST)
  output_queue_full,  // a control segment the core could not queue
  accept_queue_full,  // a third ACK while the accept queue is full: the SYN-ACK goes again
  count_
};
const char* drop_name(Drop d) noexcept;

enum class TcpState : std::uint8_t {
  syn_received,
  established,
  close_wait,
  last_ack,
  fin_wait_1,
  fin_wait_2,
  closing,
  time_wait,
  closed,
  count_
};
const char* state_name(TcpState s) noexcept;

struct Counters {
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t drops[static_cast<std::size_t>(Drop::count_)] = {};
  std::uint64_t retransmissions = 0;  // segments sent again (time-out or fast retransmit)
  std::uint64_t timeouts = 0;         // retransmission time-outs
  std::uint64_t fast_retransmits = 0;
  std::uint64_t resets_sent = 0;
  std::uint64_t resets_received = 0;
  std::uint64_t connections_accepted = 0;
  std::uint64_t udp_received = 0;
  std::uint64_t udp_sent = 0;
  // State changes of connections, by [from][to]; a record is created closed and goes to
  // SYN-RECEIVED at once. A connection that is reset or forgotten keeps its last state here.
  std::uint64_t state_changes[static_cast<std::size_t>(TcpState::count_)]
                             [static_cast<std::size_t>(TcpState::count_)] = {};
  // Gauges.
  std::uint64_t connections[static_cast<std::size_t>(TcpState::count_)] = {};  // by state
  std::uint64_t time_wait_entries = 0;
  std::uint64_t orphans = 0;
  std::uint64_t buffer_bytes = 0;  // bytes of buffer chunks in use
  std::uint64_t window_bytes = 0;  // advertised window counted against Settings::window_budget
  std::uint64_t chunks_pooled = 0;
  std::uint64_t packet_buffers_pooled = 0;  // spent packet buffers kept for reuse

  std::uint64_t drop(Drop d) const noexcept { return drops[static_cast<std::size_t>(d)]; }
  std::uint64_t in_state(TcpState s) const noexcept {
    return connections[static_cast<std::size_t>(s)];
  }
  std::uint64_t changes(TcpState from, TcpState to) const noexcept {
    return state_changes[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
  }
};

}  // namespace velmora::netstack
