// The Internet checksum (RFC 1071), accumulated in 64 bits over bytes in memory order. The sum
// does not depend on byte order, so callers add raw header bytes and store the folded result
// with store_checksum() as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::netstack {

// Adds `len` bytes starting at an even offset of the checksummed data.
std::uint64_t sum_bytes(const void* data, std::size_t len, std::uint64_t acc = 0) noexcept;
// Copies `len` bytes and adds them to `acc` in the same pass.
std::uint64_t copy_and_sum(void* dst, const void* src, std::size_t len, std::uint64_t acc) noexcept;

// Adds a 16-bit value given in host order as the two bytes it occupies on the wire.
inline std::uint64_t sum_u16(std::uint16_t host_value, std::uint64_t acc) noexcept {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(host_value >> 8),
                       static_cast<std::uint8_t>(host_value)};
  std::uint16_t w;
  std::memcpy(&w, b, 2);
  return acc + w;
}

inline std::uint16_t fold(std::uint64_t acc) noexcept {
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffu) + (acc >> 16);
  acc = (acc & 0xffffu) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// A partial sum of bytes that started at an odd offset becomes one for an even offset.
inline std::uint64_t swap_sum(std::uint64_t acc) noexcept {
  std::uint16_t f = fold(acc);
  return static_cast<std::uint16_t>((f << 8) | (f >> 8));
}

// Writes ~sum into the two checksum bytes at `at`.
inline void store_checksum(std::uint8_t* at, std::uint64_t acc) noexcept {
  std::uint16_t c = static_cast<std::uint16_t>(~fold(acc));
  std::memcpy(at, &c, 2);
}

// True when data including its checksum field sums to all ones.
inline bool checksum_ok(std::uint64_t acc) noexcept { return fold(acc) == 0xffff; }

}  // namespace velmora::netstack
