// ICMP and ICMPv6 echo requests seen on the TUN device, and the replies built for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"
#include "proc/child.hpp"

namespace velmora::icmp {

enum class Family { v4, v6 };

struct EchoRequest {
  std::vector<uint8_t> data;  // the bytes after the 8-byte ICMP header
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  Family family = Family::v4;
  std::array<uint8_t, 16> source{};       // first 4 bytes used for IPv4
  std::array<uint8_t, 16> destination{};

  size_t address_size() const { return family == Family::v4 ? 4 : 16; }
  // The destination as an address, and in its usual text form, built from the bytes alone.
  IpAddr destination_address() const;
  std::string destination_text() const;
};

bool is_echo_target_v4(std::span<const uint8_t, 4> addr);
bool is_echo_target_v6(std::span<const uint8_t, 16> addr);

std::optional<EchoRequest> parse_icmp_echo_request(std::span<const uint8_t> packet);
std::vector<uint8_t> build_icmp_echo_reply(const EchoRequest& request, uint8_t ttl);

// The TTL (or hop limit) that ping printed: the first "ttl=N" or "hlim=N" token, N in 0..255.
std::optional<uint8_t> parse_ping_ttl(std::string_view output);
// Whether a failed ping says that ping cannot run on the server at all.
bool ping_unusable(const proc::ExitStatus& status, std::string_view error_output);

// Internet one's-complement checksum, with an initial partial sum.
uint16_t internet_checksum(std::span<const uint8_t> bytes, uint32_t initial = 0);

}  // namespace velmora::icmp
