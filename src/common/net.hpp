// IP addresses and networks in prefix notation, as the configuration, the route plan and the
// tunnel use them. Small value types with strict text forms: dotted-decimal IPv4, standard IPv6
// without brackets or zone, and ADDRESS/PREFIX networks that keep their host bits as written.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace velmora {

class IpAddr {
 public:
  enum class Family : uint8_t { v4, v6 };

  // 0.0.0.0
  IpAddr() = default;
  static IpAddr v4(std::array<uint8_t, 4> bytes);
  // From a value in host byte order (10.0.0.1 is 0x0a000001).
  static IpAddr v4(uint32_t value);
  static IpAddr v6(const std::array<uint8_t, 16>& bytes);

  // Dotted-decimal IPv4 or standard IPv6 text; none for anything else.
  static std::optional<IpAddr> parse(std::string_view text);
  // The same; throws "invalid IP address syntax".
  static IpAddr parse_or_throw(std::string_view text);

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::v4; }
  bool is_v6() const noexcept { return family_ == Family::v6; }
  // The 4 or 16 address bytes in network order.
  std::span<const uint8_t> bytes() const noexcept {
    return {bytes_.data(), is_v4() ? size_t{4} : size_t{16}};
  }
  // The IPv4 value in host byte order; 0 for IPv6.
  uint32_t v4_value() const noexcept;
  // 32 or 128.
  unsigned max_prefix() const noexcept { return is_v4() ? 32 : 128; }

  // 127.0.0.0/8 or ::1 (an IPv4-mapped address is not loopback here).
  bool is_loopback() const noexcept;
  bool is_unspecified() const noexcept;

  std::string to_string() const;

  asio::ip::address to_asio() const;
  static IpAddr from_asio(const asio::ip::address& address);

  // IPv4 before IPv6, then by bytes.
  auto operator<=>(const IpAddr&) const = default;

 private:
  Family family_ = Family::v4;
  std::array<uint8_t, 16> bytes_{};
};

// An address with a prefix length. The address keeps the bits as written: 10.0.0.1/8 and
// 10.0.0.0/8 are different values; network() gives the latter.
class IpNet {
 public:
  IpNet() = default;
  // Throws "prefix length {} is too long for {}" when prefix exceeds the family's width.
  IpNet(IpAddr address, unsigned prefix);

  // ADDRESS/PREFIX with a decimal prefix of at most 32 (IPv4) or 128 (IPv6); none otherwise.
  static std::optional<IpNet> parse(std::string_view text);

  const IpAddr& addr() const noexcept { return addr_; }
  unsigned prefix() const noexcept { return prefix_; }
  bool is_v4() const noexcept { return addr_.is_v4(); }
  bool is_v6() const noexcept { return addr_.is_v6(); }

  // The network of one address: /32 or /128.
  static IpNet host(const IpAddr& address) { return IpNet(address, address.max_prefix()); }

  // The address with the host bits cleared.
  IpAddr network() const;
  // The address with every host bit set (the IPv4 broadcast address).
  IpAddr last() const;
  // The address with every prefix bit set and the rest clear (255.255.255.0 for /24).
  IpAddr netmask() const;
  // Same family and equal in the first prefix() bits.
  bool contains(const IpAddr& address) const;

  std::string to_string() const;

  auto operator<=>(const IpNet&) const = default;

 private:
  IpAddr addr_;
  uint8_t prefix_ = 0;
};

// "IPV4:PORT" or "[IPV6]:PORT" (no names, nothing trimmed); none otherwise.
std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::IpAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmora::IpAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<velmora::IpNet> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmora::IpNet& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
