// Small text helpers shared by the parsers: ASCII case and white space, UTF-8 validity,
// unsigned numbers and the quoted form used in messages that show a foreign text.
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

// A decimal number that fits 32 bits, with an optional leading "+" and nothing else (no blanks,
// no sign "-"); leading zeros are allowed.
std::optional<uint32_t> parse_u32(std::string_view text);

// The text in double quotes with escapes: \" \\ \n \t \r \0, \u{..} (lower-case hex) for other
// control characters, \x.. for bytes that are not UTF-8.
std::string quote_debug(std::string_view text);

// The items joined by `sep`.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace velmora
