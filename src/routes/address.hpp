// IP addresses and networks as the routing code handles them: an address of either family and a
// network as an address with a prefix length, kept as given (never masked).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static std::optional<IpAddress> parse(std::string_view text);
  // Throws "invalid IP address syntax" when `text` is no address.
  static IpAddress from_text(std::string_view text);
  static IpAddress v4_from_u32(uint32_t host_order);

  // Dotted quad, or the compressed IPv6 form.
  std::string text() const;
  // "/32" or "/128" appended.
  std::string host_route() const;
  unsigned max_prefix() const { return v6 ? 128 : 32; }
  bool is_loopback() const;
  uint32_t v4_u32() const;  // host order; IPv4 only

  bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
  IpAddress addr;
  unsigned prefix = 0;

  // "10.0.0.0/8", "2001:db8::/32"; an address without "/" is a host network.
  static std::optional<IpNetwork> parse(std::string_view text);
  static IpNetwork from_text(std::string_view text);
  static IpNetwork host(const IpAddress& a) { return IpNetwork{a, a.max_prefix()}; }

  bool v6() const { return addr.v6; }
  std::string text() const;  // address as held, "/", prefix
  IpAddress first() const;     // host bits cleared
  IpAddress last() const;      // host bits set
  bool contains(const IpAddress& a) const;

  bool operator==(const IpNetwork&) const = default;
};

}  // namespace velmora
