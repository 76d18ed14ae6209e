/*
 * Encodes a single-question DNS query and extracts the addresses from a reply. The decoder walks
 * the message through one Cursor whose `ok` flag turns false at the first read past the end and
 * stays false, so parse_dns_reply can read several fields in a row and test once. Names in a reply
 * are stepped over without being decoded, so pairing a reply with its query rests on the id alone.
 */
#include "helper/dns_message.hpp"

#include <cstring>

namespace velmora {

namespace {

struct Cursor {
  std::span<const uint8_t> m;
  size_t at = 0;
  bool ok = true;

  // `at` stays at or below m.size(), so the subtraction cannot wrap; comparing with `at + n`
  // instead could overflow.
  bool need(size_t n) {
    if (!ok || m.size() - at < n) ok = false;
    return ok;
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
    at += 2;
    return v;
  }
  void skip(size_t n) {
    if (need(n)) at += n;
  }
  // A possibly compressed name; only its extent matters here.
  void skip_name() {
    // A name of 255 bytes holds at most 127 labels and the closing zero byte, hence 128 rounds.
    for (int labels = 0; ok && labels < 128; ++labels) {
      if (!need(1)) return;
      uint8_t len = m[at];
      // A compression pointer is two bytes long and ends the name. Its target is not followed, so
      // a pointer loop cannot occur.
      if ((len & 0xC0) == 0xC0) return skip(2);
      if (len & 0xC0) {
        ok = false;
        return;
      }
      skip(1 + size_t{len});
      if (len == 0) return;
    }
    ok = false;
  }
};

}  // namespace

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!fine || ++label > 63) return false;
  }
  // A trailing dot leaves the count at 0, so "a." is refused; resolve_host strips such dots first.
  return label != 0;
}

std::vector<uint8_t> build_dns_query(uint16_t id, std::string_view name, uint16_t type) {
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,
                         0, 1, 0, 0, 0, 0, 0, 0};
  // Each label is written as its length and its text: "ab.c" becomes 2 'a' 'b' 1 'c', then the
  // closing 0. The name must have passed valid_dns_name, because the length is cut to one byte and
  // an empty name would add a second zero.
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  return q;
}

std::optional<DnsAnswer> parse_dns_reply(std::span<const uint8_t> message) {
  Cursor c{message};
  DnsAnswer a;
  a.id = c.u16();
  const uint16_t flags = c.u16();
  const uint16_t qd = c.u16(), an = c.u16();
  c.skip(4);
  if (!c.ok || !(flags & 0x8000)) return std::nullopt;
  const unsigned rcode = flags & 0x000F;
  a.name_error = rcode == 3;
  a.failed = rcode != 0 && rcode != 3;
  for (unsigned i = 0; i < qd && c.ok; ++i) {
    c.skip_name();
    c.skip(4);
  }
  for (unsigned i = 0; i < an && c.ok; ++i) {
    c.skip_name();
    const uint16_t type = c.u16(), cls = c.u16();
    c.skip(4);
    const uint16_t len = c.u16();
    // need() checks without advancing, so the whole record is known to be present before memcpy
    // reads from `p`.
    if (!c.need(len)) break;
    const uint8_t* p = message.data() + c.at;
    // Other records, such as a CNAME, are stepped over by their length, so addresses behind an
    // alias are still collected.
    if (cls == 1 && type == kDnsTypeA && len == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), p, 4);
      a.addresses.emplace_back(asio::ip::address_v4(b));
    } else if (cls == 1 && type == kDnsTypeAAAA && len == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p, 16);
      a.addresses.emplace_back(asio::ip::address_v6(b));
    }
    c.skip(len);
  }
  if (!c.ok) return std::nullopt;
  return a;
}

}  // namespace velmora
