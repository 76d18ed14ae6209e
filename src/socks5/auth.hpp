// The credential that the tunnel and its own helper agree on for one run: SOCKS5 username and
// password authentication (RFC 1929). The helper's listener sits on the server's loopback and
// the local forward on ours, both open to every local user; the credential keeps them to this
// run. It is made fresh for every run, reaches the helper on its standard input (never on a
// command line) and is never logged.
//
//   greeting   05 01 02                      (one method: username/password)
//   choice     05 02                         (05 FF: no acceptable method)
//   request    01 ULEN UNAME PLEN PASSWD
//   status     01 00                         (01 01: refused, the server closes)
//
// An external proxy named in the profile is spoken to without authentication, as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Socks5Credential {
  std::string username;  // 1 to 255 bytes, no blank, no control character
  std::string password;  // the same
};

inline constexpr uint8_t kSocks5MethodNoAuth = 0x00;
inline constexpr uint8_t kSocks5MethodPassword = 0x02;
inline constexpr uint8_t kSocks5AuthVersion = 0x01;

// A fresh credential: the username "velmora" and 128 bits from the kernel's random source as
// 32 hexadecimal digits. Throws velmora::Error when no random bytes can be had.
Socks5Credential new_socks5_credential();

// The greeting that offers only username/password.
inline constexpr std::array<uint8_t, 3> kSocks5PasswordGreeting{0x05, 0x01, kSocks5MethodPassword};

// 01 ULEN UNAME PLEN PASSWD.
std::vector<uint8_t> socks5_auth_request(const Socks5Credential& credential);

// The line that hands the credential to the helper on its standard input, line feed included:
// "SOCKS5-AUTH {username} {password}\n".
std::string socks5_credential_line(const Socks5Credential& credential);
// The credential of such a line (without its line feed; a trailing "\r" is allowed), or nothing
// when the line is not of that form.
std::optional<Socks5Credential> parse_socks5_credential_line(std::string_view line);

// A sub-negotiation request as the server reads it, from the bytes read so far.
struct Socks5AuthRequest {
  size_t need = 0;     // more than the bytes given: read up to this many in all
  std::string error;   // "bad authentication version {}": close without a status
  Socks5Credential offered;
};
Socks5AuthRequest parse_socks5_auth_request(std::span<const uint8_t> bytes);

// Whether `offered` is `expected`, in a time that does not depend on where they differ.
bool socks5_credential_matches(const Socks5Credential& offered, const Socks5Credential& expected);

}  // namespace velmora
