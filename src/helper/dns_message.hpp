// The few DNS messages the helper's resolver needs: a query for one name and type, and the
// addresses in a reply. Pure functions; every read of a reply is bounds-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace velmora {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAAAA = 28;

// Labels of 1 to 63 letters, digits, '-' or '_', 253 characters at most in all.
bool valid_dns_name(std::string_view name);

// A recursive query (RD set) with one question of class IN.
std::vector<uint8_t> build_dns_query(uint16_t id, std::string_view name, uint16_t type);

struct DnsAnswer {
  uint16_t id = 0;
  bool name_error = false;  // RCODE 3: the name does not exist
  bool failed = false;      // any other RCODE but 0
  std::vector<asio::ip::address> addresses;  // A and AAAA records of the answer section
};

// The reply in `message`, or nothing when it is not a well-formed reply.
std::optional<DnsAnswer> parse_dns_reply(std::span<const uint8_t> message);

}  // namespace velmora
