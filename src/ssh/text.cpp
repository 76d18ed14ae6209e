/*
 * Copies well-formed UTF-8 sequences unchanged and steps over bad input one byte at a time, so a
 * damaged character never swallows the valid text after it.
 */
#include "ssh/text.hpp"

#include "common/strings.hpp"

namespace velmora::ssh_text {

namespace {

// Length of the valid UTF-8 sequence at bytes[i], 0 when there is none.
size_t valid_sequence(std::string_view bytes, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  // A sequence cut off by the end counts as invalid: "a\xe2\x82" gives "a" and two U+FFFD, one for
  // each leftover byte.
  if (len == 0 || bytes.size() - i < len) return 0;
  return is_valid_utf8(bytes.substr(i, len)) ? len : 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence(bytes, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lossy_trimmed(std::string_view bytes) { return std::string(trim(lossy_utf8(bytes))); }

}  // namespace velmora::ssh_text
