// The TCP option kinds and lengths the stack reads and writes, apart from the writer so that the
// segment parser names them too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::netstack {

enum class OptionKind : std::uint8_t {
  end = 0,
  nop = 1,
  mss = 2,
  window_scale = 3,
  sack_permitted = 4,
  sack = 5,
  timestamps = 8,
};

// Lengths of the options, their kind and length bytes included.
inline constexpr std::uint8_t mss_option_len = 4;
inline constexpr std::uint8_t window_scale_option_len = 3;
inline constexpr std::uint8_t sack_permitted_option_len = 2;
inline constexpr std::uint8_t timestamps_option_len = 10;
inline constexpr std::uint8_t sack_block_len = 8;
inline constexpr std::size_t max_sack_blocks = 3;  // what fits beside timestamps

}  // namespace velmora::netstack
