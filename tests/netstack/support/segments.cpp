/*
 * Assembles raw IPv4 or IPv6 packets around TCP and UDP segments and parses such packets back into
 * fields for test assertions. Building goes from the inside out: options and payload first, then
 * the transport checksum over a pseudo-header, then the IP header. Decoding runs the other way and
 * marks a packet valid only after its lengths, checksums and options have passed. Both directions
 * share the same byte-order and checksum helpers.
 */
#include "netstack/support/segments.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora::netstack::testing {

namespace {

// Plain RFC 1071 over big-endian words, one byte pair at a time.
std::uint32_t sum_be(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  // A final odd byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
  // A sum passed on through acc must therefore come from an even number of bytes, as addresses do.
  if (n & 1) acc += p[n - 1] << 8;
  return acc;
}

// Folds the carries back in and complements: 0x1fffe becomes 0xffff and then 0. Summing data that
// already contains its correct checksum thus gives 0, which decode() tests for.
std::uint16_t finish(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

std::uint32_t pseudo(const Endpoint& src, const Endpoint& dst, std::uint8_t proto,
                     std::size_t len) {
  std::uint32_t acc = sum_be(src.addr.data(), src.addr_len());
  acc = sum_be(dst.addr.data(), dst.addr_len(), acc);
  // The length is added as two 16-bit halves, as for the 32-bit IPv6 field. For lengths below
  // 65536 the upper half is zero, so the same code serves IPv4.
  return acc + proto + static_cast<std::uint32_t>(len >> 16) + (len & 0xffff);
}

void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = x >> 8;
  v[at + 1] = x & 0xff;
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  put16(v, at, x >> 16);
  put16(v, at + 2, x & 0xffff);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{get16(p)} << 16) | get16(p + 2);
}

std::vector<std::uint8_t> ip_wrap(const Endpoint& src, const Endpoint& dst, std::uint8_t proto,
                                  const std::vector<std::uint8_t>& l4) {
  std::vector<std::uint8_t> p;
  if (!src.v6) {
    p.resize(20);
    p[0] = 0x45;
    // The IPv4 length includes its 20-byte header, while the IPv6 length below leaves out its 40
    // bytes.
    put16(p, 2, static_cast<std::uint16_t>(20 + l4.size()));
    // Sets the don't-fragment bit with fragment offset zero.
    put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.addr.data(), 4);
    std::memcpy(&p[16], dst.addr.data(), 4);
    // Computed after the other header fields are in place, while the checksum bytes are still zero
    // from the resize. IPv6 has no header checksum.
    put16(p, 10, finish(sum_be(p.data(), 20)));
  } else {
    p.resize(40);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.addr.data(), 16);
    std::memcpy(&p[24], dst.addr.data(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

}  // namespace

// IPv4 addresses take the first four bytes of the array. Text that does not parse throws with the
// address as the message.
Endpoint ep(const std::string& addr, std::uint16_t port) {
  Endpoint e;
  e.port = port;
  if (addr.find(':') != std::string::npos) {
    e.v6 = true;
    if (inet_pton(AF_INET6, addr.c_str(), e.addr.data()) != 1) throw std::runtime_error(addr);
  } else if (inet_pton(AF_INET, addr.c_str(), e.addr.data()) != 1) {
    throw std::runtime_error(addr);
  }
  return e;
}

std::vector<std::uint8_t> tcp_packet(const Endpoint& src, const Endpoint& dst, const Seg& s) {
  std::vector<std::uint8_t> opt;
  // An mss of 1460 is encoded as 2, 4, 0x05, 0xb4; zero leaves the option out.
  if (s.mss) opt.insert(opt.end(), {2, 4, std::uint8_t(s.mss >> 8), std::uint8_t(s.mss)});
  // A scale of 0 is a real option, so absence is marked by a negative value. The leading 1 is a
  // no-op that pads the option to four bytes.
  if (s.wscale >= 0) opt.insert(opt.end(), {1, 3, 3, std::uint8_t(s.wscale)});
  if (s.sack_permitted) opt.insert(opt.end(), {1, 1, 4, 2});
  if (s.ts) {
    opt.insert(opt.end(), {1, 1, 8, 10});
    for (std::uint32_t v : {s.ts_val, s.ts_ecr})
      opt.insert(opt.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                             std::uint8_t(v)});
  }
  opt.insert(opt.end(), s.raw_options.begin(), s.raw_options.end());
  while (opt.size() % 4) opt.push_back(0);
  std::vector<std::uint8_t> t(20 + opt.size());
  put16(t, 0, src.port);
  put16(t, 2, dst.port);
  put32(t, 4, s.seq);
  put32(t, 8, s.ack);
  // Must be taken before the payload is appended. All four built-in options take 4 + 4 + 4 + 12 =
  // 24 bytes, so the header is 44 bytes and this byte is 0xb0. The four-bit field allows 60 bytes
  // in all, leaving 16 for raw_options in that case.
  t[12] = static_cast<std::uint8_t>((t.size() / 4) << 4);
  t[13] = s.flags;
  put16(t, 14, s.window);
  if (!opt.empty()) std::memcpy(&t[20], opt.data(), opt.size());
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  // The checksum field is still zero here, and the sum covers header, options and payload, so this
  // comes last.
  put16(t, 16, finish(sum_be(t.data(), t.size(), pseudo(src, dst, 6, t.size()))));
  return ip_wrap(src, dst, 6, t);
}

std::vector<std::uint8_t> udp_packet(const Endpoint& src, const Endpoint& dst,
                                     const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> u(8);
  put16(u, 0, src.port);
  put16(u, 2, dst.port);
  put16(u, 4, static_cast<std::uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  std::uint16_t c = finish(sum_be(u.data(), u.size(), pseudo(src, dst, 17, u.size())));
  // In UDP a zero field means that no checksum was sent, so a computed zero is sent as 0xffff, its
  // equal in one's complement.
  put16(u, 6, c ? c : 0xffff);
  return ip_wrap(src, dst, 17, u);
}

// Each early return leaves valid false, though some fields may already be filled, so callers
// should test valid first.
OutPacket decode(const std::vector<std::uint8_t>& pk) {
  OutPacket o;
  const std::uint8_t* p = pk.data();
  std::size_t l4_off, l4_len;
  if (pk.size() >= 20 && (p[0] >> 4) == 4) {
    // Only a 20-byte header without options is accepted, and the total length must equal the
    // buffer size exactly.
    if (p[0] != 0x45 || get16(p + 2) != pk.size() || finish(sum_be(p, 20)) != 0) return o;
    o.ttl = p[8];
    o.df = (get16(p + 6) & 0x4000) != 0;
    o.proto = p[9];
    o.src.v6 = o.dst.v6 = false;
    std::memcpy(o.src.addr.data(), p + 12, 4);
    std::memcpy(o.dst.addr.data(), p + 16, 4);
    l4_off = 20;
  } else if (pk.size() >= 40 && (p[0] >> 4) == 6) {
    if (get16(p + 4) + 40u != pk.size()) return o;
    o.v6 = o.src.v6 = o.dst.v6 = true;
    o.proto = p[6];
    o.ttl = p[7];
    std::memcpy(o.src.addr.data(), p + 8, 16);
    std::memcpy(o.dst.addr.data(), p + 24, 16);
    l4_off = 40;
  } else {
    return o;
  }
  l4_len = pk.size() - l4_off;
  const std::uint8_t* t = p + l4_off;
  if (finish(sum_be(t, l4_len, pseudo(o.src, o.dst, o.proto, l4_len))) != 0) return o;
  if (o.proto == 17) {
    // A zero checksum field is rejected for IPv4 as well, although the protocol permits it there.
    if (l4_len < 8 || get16(t + 4) != l4_len || get16(t + 6) == 0) return o;
    o.src.port = get16(t);
    o.dst.port = get16(t + 2);
    o.udp_payload.assign(t + 8, t + l4_len);
    o.valid = true;
    return o;
  }
  if (o.proto != 6 || l4_len < 20) return o;
  o.src.port = get16(t);
  o.dst.port = get16(t + 2);
  o.tcp.seq = get32(t + 4);
  o.tcp.ack = get32(t + 8);
  std::size_t doff = (t[12] >> 4) * 4u;
  // The header must hold the 20 fixed bytes and end within the segment; the option loop and the
  // payload copy rely on both.
  if (doff < 20 || doff > l4_len) return o;
  o.tcp.flags = t[13];
  o.tcp.window = get16(t + 14);
  for (std::size_t i = 20; i < doff;) {
    std::uint8_t k = t[i];
    if (k == 0) break;
    if (k == 1) {
      ++i;
      continue;
    }
    // A length below 2 would stall or misalign the walk, and one past the header would run into
    // the payload, so either makes the packet invalid.
    if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff) return o;
    if (k == 2) o.tcp.mss = get16(t + i + 2);
    if (k == 3) o.tcp.wscale = t[i + 2];
    if (k == 4) o.tcp.sack_permitted = true;
    if (k == 5)
      for (std::size_t b = i + 2; b + 8 <= i + t[i + 1]; b += 8)
        o.tcp.sack.emplace_back(get32(t + b), get32(t + b + 4));
    if (k == 8) {
      o.tcp.ts = true;
      o.tcp.ts_val = get32(t + i + 2);
      o.tcp.ts_ecr = get32(t + i + 6);
    }
    i += t[i + 1];
  }
  o.tcp.payload.assign(t + doff, t + l4_len);
  o.valid = true;
  return o;
}

std::string OutPacket::describe() const {
  if (!valid) return "invalid packet";
  if (proto == 17)
    return fmt::format("UDP {} -> {} len {}", src.to_string(), dst.to_string(), udp_payload.size());
  // Flags use tcpdump's letters, with a dot for ACK, so a SYN-ACK prints as [S.].
  std::string f;
  if (tcp.flags & 0x02) f += 'S';
  if (tcp.flags & 0x01) f += 'F';
  if (tcp.flags & 0x04) f += 'R';
  if (tcp.flags & 0x08) f += 'P';
  if (tcp.flags & 0x10) f += '.';
  return fmt::format("TCP {} -> {} [{}] seq {} ack {} win {} len {}", src.to_string(),
                     dst.to_string(), f, tcp.seq, tcp.ack, tcp.window, tcp.payload.size());
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 because the low bits of such a generator repeat quickly. For one seed, a
    // longer result begins with the same bytes as a shorter one.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

}  // namespace velmora::netstack::testing
