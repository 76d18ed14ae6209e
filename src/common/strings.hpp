// Small text helpers shared by the parsers: ASCII case and white space, UTF-8 validity and
// repair, unsigned numbers, TUN names and the quoted form used in messages that show a foreign
// text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// ASCII letters A to Z lower-cased; every other byte kept.
std::string ascii_lower(std::string_view text);

// ASCII white space (blank, \t, \n, \v, \f, \r) removed at both ends.
std::string_view trim(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 (what a program printed, a path), each byte that begins no valid sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 with ASCII white space removed at both ends.
std::string lossy_trimmed(std::string_view bytes);

// A decimal number that fits 32 bits, with an optional leading "+" and nothing else (no blanks,
// no sign "-"); leading zeros are allowed.
std::optional<uint32_t> parse_u32(std::string_view text);

// A TUN name that may reach the kernel, `ip`, `nft` and /sys/class/net: 1 to 15 bytes of
// letters, digits, "_", "." and "-", not "." or "..", not beginning with "-".
bool is_tun_name(std::string_view name);

// The text in double quotes with escapes: \" \\ \n \t \r \0, \u{..} (lower-case hex) for other
// control characters, \x.. for bytes that are not UTF-8.
std::string quote_debug(std::string_view text);

// The lines of `text`, each without its "\n" and a "\r" before it; a final "\n" ends the last
// line and begins none.
std::vector<std::string_view> lines_of(std::string_view text);

// The items joined by `sep`.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace velmora
