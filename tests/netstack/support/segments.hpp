// Builds input packets and decodes output packets for the scripted tests, with a checksum
// written independently of the stack's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netstack/types.hpp"

namespace velmora::netstack::testing {

Endpoint ep(const std::string& addr, std::uint16_t port);  // "10.99.0.1" or "fd99::1"

struct Seg {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> payload;
  // Options (SYN options only on SYNs).
  std::uint16_t mss = 0;
  int wscale = -1;
  bool sack_permitted = false;
  bool ts = false;
  std::uint32_t ts_val = 0, ts_ecr = 0;
  std::vector<std::uint8_t> raw_options;  // appended as they are (padded to 4 bytes)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sack;  // decoded from output only
};

std::vector<std::uint8_t> tcp_packet(const Endpoint& src, const Endpoint& dst, const Seg& s);
std::vector<std::uint8_t> udp_packet(const Endpoint& src, const Endpoint& dst,
                                     const std::vector<std::uint8_t>& payload);

// A decoded output packet; `valid` is false when any checksum or length is wrong.
struct OutPacket {
  bool valid = false;
  bool v6 = false;
  std::uint8_t proto = 0;
  Endpoint src, dst;
  std::uint8_t ttl = 0;
  bool df = false;
  Seg tcp;
  std::vector<std::uint8_t> udp_payload;
  std::string describe() const;
};
OutPacket decode(const std::vector<std::uint8_t>& packet);

std::vector<std::uint8_t> bytes(const std::string& s);
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1);

}  // namespace velmora::netstack::testing
