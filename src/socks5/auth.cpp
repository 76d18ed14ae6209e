/*
 * Turns a SOCKS5 credential into its two outward forms, a text line and a binary request, and
 * reads both back. The parsers look at borrowed bytes and copy the fields out, so a result
 * outlives its input. Malformed input is reported in the return value, not thrown. Nothing here
 * touches a socket or keeps state between calls.
 */
#include "socks5/auth.hpp"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.hpp"

namespace velmora {

namespace {

constexpr std::string_view kLinePrefix = "SOCKS5-AUTH ";

// A field of the credential: 1 to 255 printable bytes without a blank.
bool good_field(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// Differences are gathered in `diff` instead of returning at the first one, so the time taken does
// not tell where the texts part.
bool same_bytes(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever the lengths.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths count as a difference from the start; otherwise the zero padding below would
  // make a text equal to itself with a zero byte appended.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

Socks5Credential new_socks5_credential() {
  uint8_t random[16];
  size_t have = 0;
  while (have < sizeof random) {
    // The kernel may hand over fewer bytes than asked, so the loop goes on behind those it has.
    ssize_t n = ::getrandom(random + have, sizeof random - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("random bytes for the SOCKS5 credential", Error::os(errno));
    have += static_cast<size_t>(n);
  }
  std::string password;
  for (uint8_t b : random) password += fmt::format("{:02x}", b);
  return {"velmora", std::move(password)};
}

std::vector<uint8_t> socks5_auth_request(const Socks5Credential& c) {
  std::vector<uint8_t> r;
  r.reserve(3 + c.username.size() + c.password.size());
  r.push_back(kSocks5AuthVersion);
  r.push_back(static_cast<uint8_t>(c.username.size()));
  r.insert(r.end(), c.username.begin(), c.username.end());
  r.push_back(static_cast<uint8_t>(c.password.size()));
  r.insert(r.end(), c.password.begin(), c.password.end());
  return r;
}

std::string socks5_credential_line(const Socks5Credential& c) {
  return fmt::format("{}{} {}\n", kLinePrefix, c.username, c.password);
}

std::optional<Socks5Credential> parse_socks5_credential_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(kLinePrefix)) return std::nullopt;
  line.remove_prefix(kLinePrefix.size());
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // Split at the first blank: a second one lands in the password, where good_field refuses it.
  std::string_view user = line.substr(0, blank), password = line.substr(blank + 1);
  if (!good_field(user) || !good_field(password)) return std::nullopt;
  return Socks5Credential{std::string(user), std::string(password)};
}

Socks5AuthRequest parse_socks5_auth_request(std::span<const uint8_t> bytes) {
  Socks5AuthRequest r;
  if (bytes.size() < 2) {
    r.need = 2;
    if (!bytes.empty() && bytes[0] != kSocks5AuthVersion)
      r.error = fmt::format("bad authentication version {}", bytes[0]);
    return r;
  }
  if (bytes[0] != kSocks5AuthVersion) {
    r.error = fmt::format("bad authentication version {}", bytes[0]);
    return r;
  }
  const size_t ulen = bytes[1];
  if (bytes.size() < 2 + ulen + 1) {
    r.need = 2 + ulen + 1;
    return r;
  }
  const size_t plen = bytes[2 + ulen];
  // The full length, known only once PLEN is in: 01 02 'a' 'b' 03 'x' 'y' 'z' has ulen 2, PLEN at
  // index 4 and need 8.
  r.need = 3 + ulen + plen;
  if (bytes.size() < r.need) return r;
  auto text = [&](size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), n);
  };
  r.offered = {text(2, ulen), text(3 + ulen, plen)};
  return r;
}

bool socks5_credential_matches(const Socks5Credential& offered, const Socks5Credential& expected) {
  // Both comparisons always run.
  const bool user = same_bytes(offered.username, expected.username);
  const bool password = same_bytes(offered.password, expected.password);
  return user & password;
}

}  // namespace velmora
