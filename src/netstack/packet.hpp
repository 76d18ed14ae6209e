// Parsing and validation of the IP, TCP and UDP headers of input packets, and the header
// writers for output packets. Every length is checked before it is read; a failure names the
// reason the packet is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netstack/types.hpp"

namespace velmora::netstack {

inline constexpr std::uint8_t proto_tcp = 6;
inline constexpr std::uint8_t proto_udp = 17;

inline std::uint16_t load16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The network layer of a validated input packet; pointers point into the packet.
struct IpView {
  bool v6 = false;
  const std::uint8_t* src = nullptr;
  const std::uint8_t* dst = nullptr;
  std::uint8_t proto = 0;
  const std::uint8_t* l4 = nullptr;
  std::size_t l4_len = 0;
  std::uint64_t pseudo = 0;  // pseudo-header sum over addresses, protocol and l4_len
};

// Validates the IP layer. On failure returns false and sets `why`.
bool parse_ip(const std::uint8_t* p, std::size_t len, IpView& out, Drop& why) noexcept;

inline constexpr std::uint8_t tcp_fin = 0x01, tcp_syn = 0x02, tcp_rst = 0x04, tcp_psh = 0x08,
                              tcp_ack = 0x10;

struct TcpOptions {
  std::uint16_t mss = 0;  // 0: not given
  std::int8_t wscale = -1;  // -1: not given
  bool sack_permitted = false;
  bool timestamps = false;
  bool sack = false;  // SACK blocks present (their contents are not used)
  std::uint32_t ts_val = 0, ts_ecr = 0;
};

struct TcpView {
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t len = 0;
  TcpOptions opt;
};

// Validates the TCP header, its options and checksum.
bool parse_tcp(const IpView& ip, TcpView& out, Drop& why) noexcept;

struct UdpView {
  std::uint16_t sport = 0, dport = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t len = 0;
};

bool parse_udp(const IpView& ip, UdpView& out, Drop& why) noexcept;

// False for addresses that are not unicast (0/8, 127/8, 224/4, 240/4, ::, ::1, ff00::/8,
// IPv4-mapped).
bool unicast_address(bool v6, const std::uint8_t* a) noexcept;

inline std::size_t ip_header_len(bool v6) noexcept { return v6 ? 40 : 20; }

// Writes the IP header of a packet from `src` to `dst` carrying `l4_len` bytes of `proto`.
// IPv4 gets DF, TTL 64, the given ID and its header checksum; IPv6 hop limit 64.
void write_ip_header(std::uint8_t* p, const Endpoint& src, const Endpoint& dst, std::uint8_t proto,
                     std::size_t l4_len, std::uint16_t id) noexcept;

// The pseudo-header sum for the TCP or UDP checksum.
std::uint64_t pseudo_header_sum(const Endpoint& src, const Endpoint& dst, std::uint8_t proto,
                                std::size_t l4_len) noexcept;

}  // namespace velmora::netstack
