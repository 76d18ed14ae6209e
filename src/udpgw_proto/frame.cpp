/*
 * Builds and parses frames in memory. The encoder works out the body size and rejects bad input
 * before it writes anything; the decoder expects a body without its length prefix and checks the
 * length before reading each field. A stream reader first asks for the size of a complete frame,
 * then passes on the body. An id can be patched later because its position is the same in every
 * frame.
 */
#include "udpgw_proto/frame.hpp"

#include <cstring>

#include "common/error.hpp"

namespace velmora {

namespace {

constexpr uint8_t kAtypV4 = 1;
constexpr uint8_t kAtypV6 = 4;

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

uint16_t get_u16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::vector<uint8_t> encode_udp_frame(uint8_t flags, uint16_t id,
                                      const std::optional<asio::ip::udp::endpoint>& address,
                                      std::span<const uint8_t> payload) {
  const bool data = (flags & FLAG_DATA) != 0;
  if (data && !address) throw Error("DATA frame requires an address");
  size_t body = 3;
  // Flags and id are already counted, hence the minus 3. A 100-byte datagram over IPv4 gives 3 + 7
  // + 100 = 110, and 112 bytes with the prefix.
  if (data) body += address->address().is_v4() ? kUdpFrameHeaderV4 - 3 : kUdpFrameHeaderV6 - 3;
  body += payload.size();
  // The prefix has 16 bits; this check keeps the cast below from cutting the length short.
  if (body > kUdpFrameMaxBody) throw Error(fmt::format("UDP frame is too large ({} bytes)", body));

  std::vector<uint8_t> out;
  out.reserve(kUdpFrameLengthSize + body);
  put_u16(out, static_cast<uint16_t>(body));
  out.push_back(flags);
  put_u16(out, id);
  if (data) {
    const auto& ip = address->address();
    if (ip.is_v4()) {
      out.push_back(kAtypV4);
      auto b = ip.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kAtypV6);
      auto b = ip.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    put_u16(out, address->port());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

UdpFrame decode_udp_frame(std::span<const uint8_t> body) {
  const size_t n = body.size();
  if (n < 3) throw Error("short UDP frame");
  UdpFrame f;
  f.flags = body[0];
  f.id = get_u16(&body[1]);
  // Without the data flag, bytes after the id are ignored.
  if (!f.is_data()) return f;
  if (n == 3) throw Error("short DATA frame");
  const uint8_t atyp = body[3];
  size_t payload_at = 0;
  if (atyp == kAtypV4) {
    // The address fills offsets 4 to 7 and the port 8 and 9. A body of exactly 10 bytes is valid
    // and carries an empty datagram.
    if (n < 8) throw Error("short IPv4 address in UDP frame");
    if (n < 10) throw Error("short DATA frame port");
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &body[4], b.size());
    f.address.emplace(asio::ip::address_v4(b), get_u16(&body[8]));
    payload_at = 10;
  } else if (atyp == kAtypV6) {
    if (n < 20) throw Error("short IPv6 address in UDP frame");
    if (n < 22) throw Error("short DATA frame port");
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &body[4], b.size());
    f.address.emplace(asio::ip::address_v6(b), get_u16(&body[20]));
    payload_at = 22;
  } else {
    throw Error(fmt::format(
        "unsupported UDP ATYP {} (domain names are not used by the client)", atyp));
  }
  f.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(payload_at), body.end());
  return f;
}

std::optional<size_t> complete_udp_frame_size(std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() < kUdpFrameLengthSize) return std::nullopt;
  // The prefix does not count itself: 00 03 means 5 bytes in total.
  size_t total = kUdpFrameLengthSize + get_u16(bytes.data());
  if (bytes.size() < total) return std::nullopt;
  return total;
}

void set_udp_frame_id(std::span<uint8_t> frame, uint16_t id) noexcept {
  // The id sits at offsets 3 and 4, after the length and flags; anything shorter is left
  // unchanged.
  if (frame.size() < 5) return;
  frame[3] = static_cast<uint8_t>(id >> 8);
  frame[4] = static_cast<uint8_t>(id & 0xff);
}

}  // namespace velmora
