/*
 * Turns address, network and socket-address text into small values, computes on their bytes and
 * converts them to and from Asio's types. Text goes through inet_pton or a strict decimal reader,
 * and bad text yields nullopt, except in parse_or_throw. An IpAddr keeps its bytes in network
 * order in a 16-byte array, of which IPv4 uses the first four. IpNet builds on that: network() and
 * netmask() work byte by byte, and last() and contains() are derived from them.
 */
#include "common/net.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/error.hpp"

namespace velmora {

namespace {

// inet_pton wants a NUL-terminated text; longer texts are no addresses anyway.
bool pton(int af, std::string_view text, void* out) {
  char buf[64];
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(af, buf, out) == 1;
}

// Takes digits alone: a sign, a space or an empty text gives none, while leading zeros pass ("024"
// is 24). At most five digits keep the value at 99999 or below, so it cannot overflow before it is
// compared with max.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

IpAddr IpAddr::v4(std::array<uint8_t, 4> bytes) {
  IpAddr a;
  a.family_ = Family::v4;
  // Bytes 4 to 15 stay zero; the defaulted comparison covers the whole array, so leftovers there
  // would make equal IPv4 addresses differ.
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddr IpAddr::v4(uint32_t value) {
  return v4(std::array<uint8_t, 4>{static_cast<uint8_t>(value >> 24),
                                   static_cast<uint8_t>(value >> 16),
                                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddr a;
  a.family_ = Family::v6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::array<uint8_t, 16> buf{};
  if (text.find(':') == std::string_view::npos) {
    if (!pton(AF_INET, text, buf.data())) return std::nullopt;
    return v4(std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]});
  }
  if (!pton(AF_INET6, text, buf.data())) return std::nullopt;
  return v6(buf);
}

IpAddr IpAddr::parse_or_throw(std::string_view text) {
  auto a = parse(text);
  if (!a) throw Error("invalid IP address syntax");
  return *a;
}

uint32_t IpAddr::v4_value() const noexcept {
  if (!is_v4()) return 0;
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) |
         uint32_t{bytes_[3]};
}

bool IpAddr::is_loopback() const noexcept {
  if (is_v4()) return bytes_[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool IpAddr::is_unspecified() const noexcept {
  for (uint8_t b : bytes())
    if (b != 0) return false;
  return true;
}

std::string IpAddr::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family.
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

asio::ip::address IpAddr::to_asio() const {
  if (is_v4()) return asio::ip::address_v4(v4_value());
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes_.data(), 16);
  return asio::ip::address_v6(b);
}

IpAddr IpAddr::from_asio(const asio::ip::address& address) {
  // Asio's integer is in host byte order, as v4(uint32_t) expects. For IPv6 below, only the 16
  // bytes are taken, so a scope id is dropped.
  if (address.is_v4()) return v4(address.to_v4().to_uint());
  auto b = address.to_v6().to_bytes();
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), b.data(), 16);
  return v6(out);
}

IpNet::IpNet(IpAddr address, unsigned prefix) : addr_(address) {
  if (prefix > address.max_prefix())
    throw Error(fmt::format("prefix length {} is too long for {}", prefix, address));
  prefix_ = static_cast<uint8_t>(prefix);
}

std::optional<IpNet> IpNet::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddr::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  // The cap is the family's width, so the constructor below cannot throw. A second slash lands in
  // the prefix text and fails there as a non-digit.
  auto prefix = parse_decimal(text.substr(slash + 1), address->max_prefix());
  if (!prefix) return std::nullopt;
  return IpNet(*address, *prefix);
}

IpAddr IpNet::network() const {
  std::array<uint8_t, 16> b{};
  auto src = addr_.bytes();
  for (size_t i = 0; i < src.size(); ++i) {
    unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit + 8 <= prefix_)
      b[i] = src[i];
    else if (bit < prefix_)
      b[i] = static_cast<uint8_t>(src[i] & (0xff << (8 - (prefix_ - bit))));
  }
  if (is_v4()) return IpAddr::v4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  return IpAddr::v6(b);
}

IpAddr IpNet::netmask() const {
  std::array<uint8_t, 16> b{};
  size_t n = addr_.bytes().size();
  for (size_t i = 0; i < n; ++i) {
    unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit + 8 <= prefix_)
      b[i] = 0xff;
    else if (bit < prefix_)
      b[i] = static_cast<uint8_t>(0xff << (8 - (prefix_ - bit)));
  }
  if (is_v4()) return IpAddr::v4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  return IpAddr::v6(b);
}

IpAddr IpNet::last() const {
  IpAddr net_addr = network(), mask_addr = netmask();
  auto net = net_addr.bytes();
  auto mask = mask_addr.bytes();
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < net.size(); ++i) b[i] = static_cast<uint8_t>(net[i] | ~mask[i]);
  if (is_v4()) return IpAddr::v4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  return IpAddr::v6(b);
}

bool IpNet::contains(const IpAddr& address) const {
  // This must come first: an IPv4 address with an IPv6 prefix above 32 would make the IpNet
  // constructor throw.
  if (address.family() != addr_.family()) return false;
  return IpNet(address, prefix_).network() == network();
}

std::string IpNet::to_string() const { return fmt::format("{}/{}", addr_.to_string(), prefix_); }

std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::optional<IpAddr> address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bounds test precedes the index, so "[::1]" without a port is refused and not read past
    // its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    address = IpAddr::parse(text.substr(1, close - 1));
    if (!address || !address->is_v6()) return std::nullopt;
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits the text. In "::1:443" the part before it parses as IPv6 and is
    // refused, since IPv6 needs brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = IpAddr::parse(text.substr(0, colon));
    if (!address || !address->is_v4()) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  return asio::ip::tcp::endpoint(address->to_asio(), static_cast<uint16_t>(*port));
}

}  // namespace velmora
