// IPv4 packets as an application writes them into the TUN device, built by hand with their
// checksums: echo requests, UDP datagrams and the TCP segments of a handshake.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "icmp/echo.hpp"

namespace velmora::testing {

inline void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

inline void finish_ipv4(std::vector<uint8_t>& p) {
  put16(p, 2, static_cast<uint16_t>(p.size()));
  put16(p, 10, 0);
  put16(p, 10, icmp::internet_checksum(std::span<const uint8_t>(p.data(), 20)));
}

inline std::vector<uint8_t> ipv4(uint8_t protocol, const char* src, const char* dst,
                                 size_t payload) {
  std::vector<uint8_t> p(20 + payload, 0);
  p[0] = 0x45;
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  return p;
}

inline std::vector<uint8_t> echo_request(const char* src, const char* dst) {
  auto p = ipv4(1, src, dst, 8 + 3);
  p[20] = 8;
  put16(p, 24, 0x4242);
  put16(p, 26, 9);
  p[28] = 'a';
  p[29] = 'b';
  p[30] = 'c';
  finish_ipv4(p);
  return p;
}

// A UDP datagram without a checksum (allowed over IPv4).
inline std::vector<uint8_t> udp_datagram(const char* src, uint16_t sport, const char* dst,
                                         uint16_t dport, std::string_view payload) {
  auto p = ipv4(17, src, dst, 8 + payload.size());
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(&p[28], payload.data(), payload.size());
  finish_ipv4(p);
  return p;
}

// A bare SYN, or with `ack` the handshake's third ACK, with a correct checksum.
inline std::vector<uint8_t> tcp_segment(const char* src, uint16_t sport, const char* dst,
                                        uint16_t dport,
                                        std::optional<uint32_t> ack = std::nullopt) {
  auto p = ipv4(6, src, dst, 20);
  put16(p, 20, sport);
  put16(p, 22, dport);
  p[27] = ack ? 2 : 1;  // sequence number
  if (ack) {
    for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<uint8_t>(*ack >> (24 - 8 * i));
  }
  p[32] = 5 << 4;
  p[33] = ack ? 0x10 : 0x02;
  put16(p, 34, 65535);
  finish_ipv4(p);
  std::vector<uint8_t> pseudo(12);
  std::memcpy(&pseudo[0], &p[12], 8);
  pseudo[9] = 6;
  put16(pseudo, 10, 20);
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  put16(p, 36, icmp::internet_checksum(pseudo));
  return p;
}

}  // namespace velmora::testing
