/*
 * Converts IP addresses and networks between text and bytes, and answers range questions about
 * them. The parse functions return nothing for bad text, and the from_text functions turn that
 * into an Error. Address bytes are in network order, with v6 telling whether the first 4 or all 16
 * count. The range questions go through with_host_bits, which clears or sets the bits after the
 * prefix.
 */
#include "routes/address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "common/error.hpp"

namespace velmora {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  // A colon picks the family: IPv6 text has at least one, dotted IPv4 text has none.
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

IpAddress IpAddress::from_text(std::string_view text) {
  auto a = parse(text);
  if (!a) throw Error("invalid IP address syntax");
  return *a;
}

IpAddress IpAddress::v4_from_u32(uint32_t v) {
  IpAddress a;
  a.bytes[0] = static_cast<uint8_t>(v >> 24);
  a.bytes[1] = static_cast<uint8_t>(v >> 16);
  a.bytes[2] = static_cast<uint8_t>(v >> 8);
  a.bytes[3] = static_cast<uint8_t>(v);
  return a;
}

uint32_t IpAddress::v4_u32() const {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string IpAddress::host_route() const { return text() + (v6 ? "/128" : "/32"); }

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto slash = text.find('/');
  auto a = IpAddress::parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  if (slash == std::string_view::npos) return IpNetwork::host(*a);
  auto p = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
  // from_chars stops at the first character that is not a digit, so "24x" fails the end check, and
  // 33 on an IPv4 address fails the prefix limit.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix > a->max_prefix())
    return std::nullopt;
  return IpNetwork{*a, prefix};
}

IpNetwork IpNetwork::from_text(std::string_view text) {
  auto n = parse(text);
  if (!n) throw Error(fmt::format("invalid network {}", text));
  return *n;
}

std::string IpNetwork::text() const { return fmt::format("{}/{}", addr.text(), prefix); }

namespace {
// Bits count from the top of byte 0. With prefix 20 the loop starts in byte 2 at mask 0x08, so
// clearing turns a byte 0x2F into 0x20 and byte 3 into 0.
IpAddress with_host_bits(const IpAddress& a, unsigned prefix, bool set) {
  IpAddress r = a;
  unsigned bits = a.max_prefix();
  for (unsigned i = prefix; i < bits; ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> (i % 8));
    if (set)
      r.bytes[i / 8] |= mask;
    else
      r.bytes[i / 8] &= static_cast<uint8_t>(~mask);
  }
  return r;
}
}  // namespace

IpAddress IpNetwork::first() const { return with_host_bits(addr, prefix, false); }
IpAddress IpNetwork::last() const { return with_host_bits(addr, prefix, true); }

// Both sides are masked, so the result holds even when addr carries host bits.
bool IpNetwork::contains(const IpAddress& a) const {
  if (a.v6 != addr.v6) return false;
  return with_host_bits(a, prefix, false) == first();
}

}  // namespace velmora
