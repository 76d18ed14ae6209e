#include "appfilter/cgroup_path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "config/app_selection.hpp"

namespace velmora {

namespace {

// Unicode white space, as far as a cgroup path can hold it (it is refused either way).
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 scalar at `i`; an invalid byte is returned as itself (U+0080..U+00FF never
// passes the check below either way).
char32_t decode_at(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte such as 0x80 matches no case and gives 0. The caller must pass an `i` below
  // s.size().
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
    ++i;
    return b;
  }
  // Keeps the payload bits of the lead byte, then appends six per continuation byte: 0xC3 0xA9
  // gives (3 << 6) | 0x29 = 0xE9.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return c;
}

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// A character in single quotes with the escapes of the program's quoted form.
std::string quote_char(char32_t c) {
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case 0: return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
  return "'" + encode(c) + "'";
}

// The double quote and the line feed must stay out of this set, because build_nft_script puts the
// path between double quotes on a single line.
bool allowed_char(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.': case '_': case '-': case ':': case '@': case '\\': case '/': return true;
    default: return false;
  }
}

std::string_view trim_unicode(std::string_view s) {
  // Leading and trailing white space, by scalar.
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!is_space(decode_at(s, i))) break;
    start = i;
  }
  size_t end = start;
  size_t last_non_space = start;
  // Scans forward because scalars vary in length, remembering the end of the last one that is not
  // white space; "a b  " ends at 3, so inner spaces survive.
  while (end < s.size()) {
    size_t i = end;
    bool space = is_space(decode_at(s, i));
    end = i;
    if (!space) last_non_space = end;
  }
  return s.substr(start, last_non_space - start);
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

CgroupPath parse_cgroup_path(std::string_view text) {
  // White space goes first, so " /a/b/ " becomes "a/b". Space inside the slashes, as in "/ a", is
  // not trimmed again and fails the character check.
  std::string path(trim_slashes(trim_unicode(text)));
  if (path.empty()) throw Error("app filter: empty cgroup path");
  for (size_t i = 0; i < path.size();) {
    char32_t c = decode_at(path, i);
    if (!allowed_char(c))
      throw Error(fmt::format("app filter: bad character {} in {}", quote_char(c), path));
  }
  unsigned level = 0;
  size_t start = 0;
  // With the end slashes gone, an empty part means a doubled slash: "a//b" throws, while "a/b/c"
  // ends with level 3.
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      throw Error(fmt::format("app filter: bad cgroup path {}", path));
    ++level;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return CgroupPath{path, level};
}

bool is_top_level_cgroup(std::string_view entry, const std::string& cgroup_root) {
  std::string path;
  try {
    path = parse_cgroup_path(entry).path;
  } catch (const Error&) {
    return false;
  }
  if (path.find('/') != std::string::npos) return false;
  struct stat st {};
  const std::string full = cgroup_root + "/" + path;
  return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool caller_may_name(std::string_view entry, uint32_t uid, const std::string& cgroup_root) {
  if (uid == 0) return true;
  if (trim_slashes(trim_unicode(entry)).empty()) return true;
  std::string path;
  try {
    path = parse_cgroup_path(entry).path;
  } catch (const Error&) {
    return false;  // a ".." or "." component, or a character the filter refuses
  }
  if (path.find('/') == std::string::npos) return !is_top_level_cgroup(path, cgroup_root);
  return within_user_slice(path, uid);
}

}  // namespace velmora
