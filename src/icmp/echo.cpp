#include "icmp/echo.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::icmp {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Returns the folded sum without complementing it, so it can be passed on as the next acc. An odd
// last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Only the
// last chunk of a chain may therefore have an odd length.
uint32_t sum_words(std::span<const uint8_t> bytes, uint32_t acc) {
  uint64_t s = acc;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) s += static_cast<uint32_t>(bytes[i] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

}  // namespace

// The checksum field inside the bytes must be zero while its value is computed.
uint16_t internet_checksum(std::span<const uint8_t> bytes, uint32_t initial) {
  return static_cast<uint16_t>(~sum_words(bytes, initial) & 0xffff);
}

IpAddr EchoRequest::destination_address() const {
  if (family == Family::v4)
    return IpAddr::v4(std::array<uint8_t, 4>{destination[0], destination[1], destination[2],
                                             destination[3]});
  return IpAddr::v6(destination);
}

std::string EchoRequest::destination_text() const { return destination_address().to_string(); }

bool is_echo_target_v4(std::span<const uint8_t, 4> a) {
  if (a[0] == 127) return false;
  // The mask matches first bytes 224 to 239, the multicast range. 255 masks to 240, so the
  // broadcast address needs its own test below.
  if ((a[0] & 0xf0) == 224) return false;
  bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool bcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  return !zero && !bcast;
}

bool is_echo_target_v6(std::span<const uint8_t, 16> a) {
  if (a[0] == 0xff) return false;
  // With the first 15 bytes zero, a last byte of 0 or 1 means the unspecified address or loopback.
  bool zero = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
  return !(zero && (a[15] == 0 || a[15] == 1));
}

std::optional<EchoRequest> parse_icmp_echo_request(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const uint8_t version = p[0] >> 4;
  EchoRequest r;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    // The header length is counted in 4-byte words: 5 means 20 bytes, 15 means 60 with options.
    // The extra 8 is the ICMP header.
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl + 8) return std::nullopt;
    // The packet's own length bounds the data, so bytes behind it in the buffer are ignored: total
    // 84 with a 20-byte header leaves 56 data bytes.
    const size_t total = be16(&p[2]);
    if (total < ihl + 8 || total > p.size()) return std::nullopt;
    // The mask keeps the more-fragments bit and the offset, so any fragment is refused. The
    // don't-fragment bit, 0x4000, masks to 0 and passes.
    if ((be16(&p[6]) & 0x3fff) != 0) return std::nullopt;
    if (p[9] != 1) return std::nullopt;
    if (p[ihl] != 8 || p[ihl + 1] != 0) return std::nullopt;
    if (!is_echo_target_v4(std::span<const uint8_t, 4>(&p[16], 4))) return std::nullopt;
    r.family = Family::v4;
    r.identifier = be16(&p[ihl + 4]);
    r.sequence = be16(&p[ihl + 6]);
    r.data.assign(p.begin() + static_cast<long>(ihl + 8), p.begin() + static_cast<long>(total));
    std::copy_n(&p[12], 4, r.source.begin());
    std::copy_n(&p[16], 4, r.destination.begin());
    return r;
  }
  if (version == 6) {
    if (p.size() < 48) return std::nullopt;
    // Unlike the IPv4 total, this length leaves out the 40-byte header.
    const size_t payload = be16(&p[4]);
    if (payload < 8 || p.size() < payload + 40) return std::nullopt;
    // ICMPv6 must follow the fixed header directly; a packet with extension headers is not
    // recognised.
    if (p[6] != 58) return std::nullopt;
    if (p[40] != 128 || p[41] != 0) return std::nullopt;
    if (!is_echo_target_v6(std::span<const uint8_t, 16>(&p[24], 16))) return std::nullopt;
    r.family = Family::v6;
    r.identifier = be16(&p[44]);
    r.sequence = be16(&p[46]);
    r.data.assign(p.begin() + 48, p.begin() + static_cast<long>(40 + payload));
    std::copy_n(&p[8], 16, r.source.begin());
    std::copy_n(&p[24], 16, r.destination.begin());
    return r;
  }
  return std::nullopt;
}

std::vector<uint8_t> build_icmp_echo_reply(const EchoRequest& r, uint8_t ttl) {
  const size_t n = r.data.size();
  std::vector<uint8_t> out;
  if (r.family == Family::v4) {
    // Zero filling also clears both checksum fields before they are summed. For a parsed request
    // 28 + n cannot exceed its 16-bit total length, so the cast below loses nothing.
    out.assign(28 + n, 0);
    out[0] = 0x45;
    put16(&out[2], static_cast<uint16_t>(28 + n));
    out[8] = ttl;
    out[9] = 1;
    std::copy_n(r.destination.begin(), 4, &out[12]);
    std::copy_n(r.source.begin(), 4, &out[16]);
    // Covers the 20 header bytes only and comes after the last of them is set; the ICMP checksum
    // further down covers the rest.
    put16(&out[10], internet_checksum(std::span(out).first(20)));
    out[20] = 0;
    put16(&out[24], r.identifier);
    put16(&out[26], r.sequence);
    std::copy(r.data.begin(), r.data.end(), out.begin() + 28);
    put16(&out[22], internet_checksum(std::span(out).subspan(20)));
    return out;
  }
  out.assign(48 + n, 0);
  out[0] = 0x60;
  put16(&out[4], static_cast<uint16_t>(8 + n));
  out[6] = 58;
  out[7] = ttl;
  std::copy_n(r.destination.begin(), 16, &out[8]);
  std::copy_n(r.source.begin(), 16, &out[24]);
  out[40] = 129;
  put16(&out[44], r.identifier);
  put16(&out[46], r.sequence);
  std::copy(r.data.begin(), r.data.end(), out.begin() + 48);
  // Pseudo-header: source, destination, upper-layer length (32 bits), zeros, next header 58.
  uint32_t acc = sum_words(std::span(out).subspan(8, 32), 0);
  const uint32_t len = static_cast<uint32_t>(8 + n);
  uint8_t tail[8] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                     static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, 58};
  // Both earlier chunks, 32 and 8 bytes, have even lengths, so the sum can continue into a message
  // of odd length.
  acc = sum_words(tail, acc);
  put16(&out[42], internet_checksum(std::span(out).subspan(40), acc));
  return out;
}

// A token counts only if it is a number to its very end: "ttl=57" gives 57, while "ttl=64," and
// "ttl=300" are skipped and the search goes on.
std::optional<uint8_t> parse_ping_ttl(std::string_view output) {
  size_t i = 0;
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (i < output.size()) {
    while (i < output.size() && is_space(static_cast<unsigned char>(output[i]))) ++i;
    size_t j = i;
    while (j < output.size() && !is_space(static_cast<unsigned char>(output[j]))) ++j;
    std::string_view piece = output.substr(i, j - i);
    i = j;
    std::string_view rest;
    if (piece.starts_with("ttl=")) rest = piece.substr(4);
    else if (piece.starts_with("hlim=")) rest = piece.substr(5);
    else continue;
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) continue;
    unsigned v = 0;
    bool ok = true;
    for (char c : rest) {
      // Testing the limit at each digit also keeps v from overflowing on a long run of digits.
      if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 255) {
        ok = false;
        break;
      }
    }
    if (ok) return static_cast<uint8_t>(v);
  }
  return std::nullopt;
}

bool ping_unusable(const proc::ExitStatus& status, std::string_view err) {
  // 127 is the shell's status for a command it cannot find; it counts only when no signal ended
  // the process.
  if (status.signal == 0 && status.code == 127) return true;
  std::string lower(err);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("not found") != std::string::npos ||
         lower.find("permission denied") != std::string::npos ||
         lower.find("operation not permitted") != std::string::npos;
}

}  // namespace velmora::icmp
