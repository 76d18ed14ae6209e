#include "netstack/packet.hpp"

#include <fmt/format.h>

#include "netstack/checksum.hpp"
#include "netstack/option_kinds.hpp"

namespace velmora::netstack {

// Reads exactly 4 bytes at `a` and fills only the front of the address array; the remaining bytes
// and the family flag keep Endpoint's defaults.
Endpoint Endpoint::v4_of(const std::uint8_t* a, std::uint16_t port) {
  Endpoint e;
  std::memcpy(e.addr.data(), a, 4);
  e.port = port;
  return e;
}

Endpoint Endpoint::v6_of(const std::uint8_t* a, std::uint16_t port) {
  Endpoint e;
  std::memcpy(e.addr.data(), a, 16);
  e.port = port;
  e.v6 = true;
  return e;
}

std::string Endpoint::to_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}:{}", addr[0], addr[1], addr[2], addr[3], port);
  std::string s = "[";
  // Prints all eight groups without shortening runs of zeros, for example
  // [2001:db8:0:0:0:0:0:1]:443. The brackets keep the port apart from the last group.
  for (int i = 0; i < 8; ++i) {
    if (i) s += ':';
    s += fmt::format("{:x}", load16(&addr[2 * i]));
  }
  return s + fmt::format("]:{}", port);
}

const char* drop_name(Drop d) noexcept {
  static const char* const names[] = {
      "malformed_ip",  "bad_ip_checksum", "bad_address",       "fragment",
      "protocol",      "malformed_tcp",   "bad_tcp_checksum",  "malformed_udp",
      "bad_udp_checksum", "tcp_disabled", "udp_disabled",      "udp_queue_full",
      "syn_queue_full", "connection_limit", "unacceptable",    "no_connection",
      "output_queue_full", "accept_queue_full"};
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<std::size_t>(Drop::count_));
  return names[static_cast<std::size_t>(d)];
}

const char* state_name(TcpState s) noexcept {
  static const char* const names[] = {"SYN-RECEIVED", "ESTABLISHED", "CLOSE-WAIT",
                                      "LAST-ACK",     "FIN-WAIT-1",  "FIN-WAIT-2",
                                      "CLOSING",      "TIME-WAIT",   "CLOSED"};
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<std::size_t>(TcpState::count_));
  return names[static_cast<std::size_t>(s)];
}

bool unicast_address(bool v6, const std::uint8_t* a) noexcept {
  if (!v6) {
    if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;
    return true;
  }
  if (a[0] == 0xff) return false;
  static const std::uint8_t zero[16] = {};
  // Comparing 15 zero bytes and then the last one rejects :: and ::1 in one test, while ::2
  // passes.
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;
  if (std::memcmp(a, zero, 10) == 0 && a[10] == 0xff && a[11] == 0xff) return false;
  return true;
}

namespace {

bool fail(Drop& why, Drop d) noexcept {
  why = d;
  return false;
}

// The sum is left as a wide accumulator so that the caller can go on adding the segment's bytes to
// it. IPv6 has a 32-bit length in its pudo-header, hence the extra upper half; an IPv4 length fits
// in 16 bits.
std::uint64_t pseudo_raw(bool v6, const std::uint8_t* src, const std::uint8_t* dst,
                         std::uint8_t proto, std::size_t l4_len) noexcept {
  std::size_t alen = v6 ? 16 : 4;
  std::uint64_t acc = sum_bytes(src, alen);
  acc = sum_bytes(dst, alen, acc);
  acc = sum_u16(proto, acc);
  if (v6) acc = sum_u16(static_cast<std::uint16_t>(l4_len >> 16), acc);
  return sum_u16(static_cast<std::uint16_t>(l4_len), acc);
}

}  // namespace

bool parse_ip(const std::uint8_t* p, std::size_t len, IpView& out, Drop& why) noexcept {
  if (len < 1) return fail(why, Drop::malformed_ip);
  unsigned version = p[0] >> 4;
  if (version == 4) {
    if (len < 20) return fail(why, Drop::malformed_ip);
    // The header length is counted in 32-bit words: a first byte of 0x46 gives 6 * 4 = 24 bytes, 4
    // of them options.
    std::size_t ihl = (p[0] & 0x0f) * 4u;
    std::size_t total = load16(p + 2);
    if (ihl < 20 || total < ihl || total > len) return fail(why, Drop::malformed_ip);
    if (!checksum_ok(sum_bytes(p, ihl))) return fail(why, Drop::bad_ip_checksum);
    std::uint16_t frag = load16(p + 6);
    // Either more-fragments (0x2000) or a nonzero offset marks a fragment. A field of 0x4000,
    // don't-fragment alone, passes.
    if ((frag & 0x2000) || (frag & 0x1fff)) return fail(why, Drop::fragment);
    out.v6 = false;
    out.src = p + 12;
    out.dst = p + 16;
    out.proto = p[9];
    out.l4 = p + ihl;
    out.l4_len = total - ihl;  // bytes past the total length are trimmed
  } else if (version == 6) {
    if (len < 40) return fail(why, Drop::malformed_ip);
    std::size_t payload = load16(p + 4);
    if (40 + payload > len || payload == 0) return fail(why, Drop::malformed_ip);
    std::size_t end = 40 + payload;
    std::uint8_t next = p[6];
    std::size_t off = 40;
    // Walks the extension headers until TCP or UDP turns up. Up to eight are accepted, since the
    // transport test comes before the limit; a ninth fails, which bounds the work per packet.
    for (int hops = 0;; ++hops) {
      if (next == proto_tcp || next == proto_udp) break;
      if (hops >= 8) return fail(why, Drop::malformed_ip);
      if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (off + 8 > end) return fail(why, Drop::malformed_ip);
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 2 means 24.
        // The check above guarantees that this byte lies inside the payload.
        std::size_t hlen = (p[off + 1] + 1u) * 8u;
        if (off + hlen > end) return fail(why, Drop::malformed_ip);
        next = p[off];
        off += hlen;
      } else if (next == 44) {  // fragment
        if (off + 8 > end) return fail(why, Drop::malformed_ip);
        std::uint16_t fo = load16(p + off + 2);
        // A fragment header with offset 0 and no more-fragments bit holds a whole packet, so it is
        // stepped over like any other extension header.
        if ((fo & 0xfff8) || (fo & 1)) return fail(why, Drop::fragment);
        next = p[off];
        off += 8;
      } else {
        return fail(why, Drop::protocol);
      }
    }
    out.v6 = true;
    out.src = p + 8;
    out.dst = p + 24;
    out.proto = next;
    out.l4 = p + off;
    out.l4_len = end - off;
  } else {
    return fail(why, Drop::malformed_ip);
  }
  // Matters for IPv4 only; the IPv6 walk ends in success only at TCP or UDP.
  if (out.proto != proto_tcp && out.proto != proto_udp) return fail(why, Drop::protocol);
  if (!unicast_address(out.v6, out.src) || !unicast_address(out.v6, out.dst))
    return fail(why, Drop::bad_address);
  out.pseudo = pseudo_raw(out.v6, out.src, out.dst, out.proto, out.l4_len);
  return true;
}

bool parse_tcp(const IpView& ip, TcpView& out, Drop& why) noexcept {
  const std::uint8_t* t = ip.l4;
  if (ip.l4_len < 20) return fail(why, Drop::malformed_tcp);
  std::size_t doff = (t[12] >> 4) * 4u;
  if (doff < 20 || doff > ip.l4_len) return fail(why, Drop::malformed_tcp);
  if (!checksum_ok(sum_bytes(t, ip.l4_len, ip.pseudo))) return fail(why, Drop::bad_tcp_checksum);
  out.sport = load16(t);
  out.dport = load16(t + 2);
  if (out.sport == 0 || out.dport == 0) return fail(why, Drop::bad_address);
  out.seq = load32(t + 4);
  out.ack = load32(t + 8);
  out.flags = t[13] & 0x1f;  // URG is treated in-line, ECN bits ignored
  out.window = load16(t + 14);
  out.payload = t + doff;
  out.len = ip.l4_len - doff;
  out.opt = TcpOptions{};
  std::size_t i = 20;
  while (i < doff) {
    auto kind = static_cast<OptionKind>(t[i]);
    if (kind == OptionKind::end) break;
    if (kind == OptionKind::nop) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) return fail(why, Drop::malformed_tcp);
    std::size_t olen = t[i + 1];
    if (olen < 2 || i + olen > doff) return fail(why, Drop::malformed_tcp);
    const std::uint8_t* o = t + i;
    switch (kind) {
      case OptionKind::mss:
        if (olen == mss_option_len) out.opt.mss = load16(o + 2);
        break;
      case OptionKind::window_scale:
        if (olen == window_scale_option_len)
          out.opt.wscale = static_cast<std::int8_t>(o[2] > 14 ? 14 : o[2]);
        break;
      case OptionKind::sack_permitted:
        if (olen == sack_permitted_option_len) out.opt.sack_permitted = true;
        break;
      case OptionKind::timestamps:
        if (olen == timestamps_option_len) {
          out.opt.timestamps = true;
          out.opt.ts_val = load32(o + 2);
          out.opt.ts_ecr = load32(o + 6);
        }
        break;
      case OptionKind::sack:
        if (olen >= 2 + sack_block_len && (olen - 2) % sack_block_len == 0) out.opt.sack = true;
        break;
      default:  // MPTCP and the rest are ignored
        break;
    }
    i += olen;
  }
  return true;
}

bool parse_udp(const IpView& ip, UdpView& out, Drop& why) noexcept {
  const std::uint8_t* u = ip.l4;
  if (ip.l4_len < 8) return fail(why, Drop::malformed_udp);
  std::size_t ulen = load16(u + 4);
  // Demands an exact match, so the length in the stored pseudo-header sum is also the UDP length,
  // and ulen - 8 below can't underflow.
  if (ulen != ip.l4_len) return fail(why, Drop::malformed_udp);
  std::uint16_t csum = load16(u + 6);
  // Zero means the sender computed no checksum, which UDP permits over IPv4 but this parser
  // refuses over IPv6.
  if (csum == 0) {
    if (ip.v6) return fail(why, Drop::bad_udp_checksum);
  } else if (!checksum_ok(sum_bytes(u, ulen, ip.pseudo))) {
    return fail(why, Drop::bad_udp_checksum);
  }
  out.sport = load16(u);
  out.dport = load16(u + 2);
  if (out.sport == 0 || out.dport == 0) return fail(why, Drop::bad_address);
  out.payload = u + 8;
  out.len = ulen - 8;
  return true;
}

// The family comes from `src` alone, so `dst` must match it. The caller provides 20 or 40 writable
// bytes at `p`, and `id` is unused for IPv6. The length fields are 16 bits wide, so an IPv4 l4_len
// above 65515 would be cut off.
void write_ip_header(std::uint8_t* p, const Endpoint& src, const Endpoint& dst, std::uint8_t proto,
                     std::size_t l4_len, std::uint16_t id) noexcept {
  if (!src.v6) {
    p[0] = 0x45;
    p[1] = 0;
    store16(p + 2, static_cast<std::uint16_t>(20 + l4_len));
    store16(p + 4, id);
    store16(p + 6, 0x4000);  // DF
    p[8] = 64;
    p[9] = proto;
    // The checksum field must be zero while the header is summed, and every other field must
    // already be in place.
    p[10] = p[11] = 0;
    std::memcpy(p + 12, src.addr.data(), 4);
    std::memcpy(p + 16, dst.addr.data(), 4);
    store_checksum(p + 10, sum_bytes(p, 20));
  } else {
    // Sets version 6 with traffic class and flow label zero.
    store32(p, 0x60000000u);
    store16(p + 4, static_cast<std::uint16_t>(l4_len));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(p + 8, src.addr.data(), 16);
    std::memcpy(p + 24, dst.addr.data(), 16);
  }
}

// Shares its arithmetic with parse_ip, so sent and received packets are summed the same way.
// `l4_len` counts the transport header plus its payload.
std::uint64_t pseudo_header_sum(const Endpoint& src, const Endpoint& dst, std::uint8_t proto,
                                std::size_t l4_len) noexcept {
  return pseudo_raw(src.v6, src.addr.data(), dst.addr.data(), proto, l4_len);
}

}  // namespace velmora::netstack
