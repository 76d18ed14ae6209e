/*
 * Adds up data for the Internet checksum, either in place or while copying it. The sum stays
 * unfolded in 64 bits, so a caller can pass it on as acc to continue over the next piece. Such a
 * piece must start at an even offset, because bytes are paired from its first one.
 */
#include "netstack/checksum.hpp"

namespace velmora::netstack {

namespace {

// Adding the 32-bit halves apart leaves room for carries in acc, and the checksum is unchanged
// because 2^32 is 1 modulo 65535.
inline std::uint64_t add_words(std::uint64_t acc, std::uint64_t v) noexcept {
  return acc + (v & 0xffffffffu) + (v >> 32);
}

}  // namespace

std::uint64_t sum_bytes(const void* data, std::size_t len, std::uint64_t acc) noexcept {
  auto p = static_cast<const std::uint8_t*>(data);
  while (len >= 32) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 16, 8);
    std::memcpy(&d, p + 24, 8);
    acc = add_words(add_words(add_words(add_words(acc, a), b), c), d);
    p += 32;
    len -= 32;
  }
  while (len >= 8) {
    std::uint64_t a;
    std::memcpy(&a, p, 8);
    acc = add_words(acc, a);
    p += 8;
    len -= 8;
  }
  while (len >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    len -= 2;
  }
  if (len) {
    // An odd last byte is paired with a zero after it in memory, on either byte order.
    std::uint8_t b[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, b, 2);
    acc += w;
  }
  return acc;
}

std::uint64_t copy_and_sum(void* dst, const void* src, std::size_t len, std::uint64_t acc) noexcept {
  auto d = static_cast<std::uint8_t*>(dst);
  auto s = static_cast<const std::uint8_t*>(src);
  while (len >= 32) {
    std::uint64_t a, b, c, e;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    std::memcpy(&c, s + 16, 8);
    std::memcpy(&e, s + 24, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + 8, &b, 8);
    std::memcpy(d + 16, &c, 8);
    std::memcpy(d + 24, &e, 8);
    acc = add_words(add_words(add_words(add_words(acc, a), b), c), e);
    s += 32;
    d += 32;
    len -= 32;
  }
  if (len == 0) return acc;
  // The tail, at most 31 bytes, is summed from the copy.
  std::memcpy(d, s, len);
  return sum_bytes(d, len, acc);
}

}  // namespace velmora::netstack
