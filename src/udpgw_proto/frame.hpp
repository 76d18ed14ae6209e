// The UDP gateway frame: how UDP datagrams travel over one byte stream between the tunnel and
// the server-side helper (both directions use the same format).
//
//   u16 body length L | u8 flags | u16 connection id | data frames only: u8 address type
//   (1 = IPv4, 4 = IPv6), 4 or 16 address octets, u16 port, the datagram
//
// All integers are big-endian. FLAG_CLOSE without FLAG_DATA tells the helper that the client is
// done with a connection id. The functions here are pure: no I/O, no shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace velmora {

// The first bytes the helper writes in `helper udp`, before any frame.
inline constexpr std::string_view kUdpgwHandshake = "VELMORA/1\n";

// How long each end keeps a connection id without a datagram in either direction. A quiet
// session must keep its source port on the server as a NAT would keep its mapping (at least
// two minutes, five recommended), and the helper forgets an id only after the client has: the
// client closes an idle id with a close frame, the helper's own limit is the fallback for a
// close frame that never came.
inline constexpr std::chrono::seconds kUdpgwClientIdle{300};
inline constexpr std::chrono::seconds kUdpgwHelperIdle{360};
static_assert(kUdpgwHelperIdle > kUdpgwClientIdle);

inline constexpr uint8_t FLAG_DATA = 0x02;
inline constexpr uint8_t FLAG_CLOSE = 0x04;

inline constexpr size_t kUdpFrameMaxBody = 65535;
inline constexpr size_t kUdpFrameLengthSize = 2;
// Header bytes of a data frame's body before the datagram: flags, id, type, address, port.
inline constexpr size_t kUdpFrameHeaderV4 = 10;
inline constexpr size_t kUdpFrameHeaderV6 = 22;
// The largest datagram one frame carries.
inline constexpr size_t kUdpFrameMaxPayloadV4 = kUdpFrameMaxBody - kUdpFrameHeaderV4;  // 65525
inline constexpr size_t kUdpFrameMaxPayloadV6 = kUdpFrameMaxBody - kUdpFrameHeaderV6;  // 65513

// One decoded frame.
struct UdpFrame {
  uint8_t flags = 0;
  uint16_t id = 0;
  std::optional<asio::ip::udp::endpoint> address;  // present exactly in data frames
  std::vector<uint8_t> payload;

  bool is_data() const noexcept { return (flags & FLAG_DATA) != 0; }
  // FLAG_CLOSE without FLAG_DATA.
  bool is_close() const noexcept { return !is_data() && (flags & FLAG_CLOSE) != 0; }
};

// The whole frame, length prefix included. With FLAG_DATA the address is required ("DATA frame
// requires an address"); without it the address is not written. A body over 65535 bytes fails
// with "UDP frame is too large ({} bytes)". Throws velmora::Error.
std::vector<uint8_t> encode_udp_frame(uint8_t flags, uint16_t id,
                                      const std::optional<asio::ip::udp::endpoint>& address,
                                      std::span<const uint8_t> payload);

// The frame in `body` (the bytes after the length prefix, exactly L of them). Throws
// velmora::Error with a plain message for a malformed body.
UdpFrame decode_udp_frame(std::span<const uint8_t> body);

// The size of the first whole frame (prefix and body) at the start of `bytes`, or nothing while
// more bytes are needed.
std::optional<size_t> complete_udp_frame_size(std::span<const uint8_t> bytes) noexcept;

// Patches the connection id of an encoded frame in place.
void set_udp_frame_id(std::span<uint8_t> frame, uint16_t id) noexcept;

}  // namespace velmora
