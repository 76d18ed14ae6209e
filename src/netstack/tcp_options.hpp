// TCP option kinds, and the writer of the options the stack sends: MSS, window scale and
// SACK-permitted on SYN-ACKs, timestamps on every segment of a connection that agreed to them,
// SACK blocks on pure ACKs while data waits beyond a hole. Each option is padded with NOPs in
// front to a multiple of four bytes, timestamps paired with SACK-permitted when both go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netstack/option_kinds.hpp"
#include "netstack/packet.hpp"

namespace velmora::netstack {

struct SackBlock {
  std::uint32_t begin, end;
};

// The options of one outgoing segment.
struct OutOptions {
  std::uint16_t mss = 0;      // 0: none
  std::int8_t wscale = -1;    // our shift; -1: none
  bool sack_permitted = false;
  bool timestamps = false;
  std::uint32_t ts_val = 0, ts_ecr = 0;
  std::uint8_t sack_blocks = 0;  // how many of `sack` go, at most max_sack_blocks
  SackBlock sack[max_sack_blocks] = {};

  // Bytes write() puts down: a multiple of four.
  std::size_t length() const noexcept {
    std::size_t n = (mss ? 4 : 0) + (wscale >= 0 ? 4 : 0);
    if (timestamps) {
      n += 12;
    } else if (sack_permitted) {
      n += 4;
    }
    if (sack_blocks) n += 4 + std::size_t{sack_block_len} * sack_blocks;
    return n;
  }

  // Writes length() bytes at `p` and returns the end.
  std::uint8_t* write(std::uint8_t* p) const noexcept {
    if (mss) {
      p = put(p, OptionKind::mss, mss_option_len);
      store16(p, mss);
      p += 2;
    }
    if (wscale >= 0) {
      *p++ = kind(OptionKind::nop);
      p = put(p, OptionKind::window_scale, window_scale_option_len);
      *p++ = static_cast<std::uint8_t>(wscale);
    }
    if (timestamps) {
      if (sack_permitted) {
        p = put(p, OptionKind::sack_permitted, sack_permitted_option_len);
      } else {
        p = nops(p);
      }
      p = put(p, OptionKind::timestamps, timestamps_option_len);
      store32(p, ts_val);
      store32(p + 4, ts_ecr);
      p += 8;
    } else if (sack_permitted) {
      p = put(nops(p), OptionKind::sack_permitted, sack_permitted_option_len);
    }
    if (sack_blocks) {
      auto len = static_cast<std::uint8_t>(2 + sack_block_len * sack_blocks);
      p = put(nops(p), OptionKind::sack, len);
      for (std::size_t i = 0; i < sack_blocks; ++i) {
        store32(p, sack[i].begin);
        store32(p + 4, sack[i].end);
        p += sack_block_len;
      }
    }
    return p;
  }

 private:
  static constexpr std::uint8_t kind(OptionKind k) noexcept { return static_cast<std::uint8_t>(k); }
  static std::uint8_t* put(std::uint8_t* p, OptionKind k, std::uint8_t len) noexcept {
    p[0] = kind(k);
    p[1] = len;
    return p + 2;
  }
  static std::uint8_t* nops(std::uint8_t* p) noexcept {
    p[0] = p[1] = kind(OptionKind::nop);
    return p + 2;
  }
};

}  // namespace velmora::netstack
