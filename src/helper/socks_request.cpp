/*
 * Judges a handshake message from the bytes read so far: more are needed, it is refused, or it is
 * complete. The parsers keep no state, so the caller extends one buffer and passes all of it again
 * until `need` is 0 and `error` is empty. Fields are checked in order, so a bad version or command
 * is refused without waiting for an address.
 */
#include "helper/socks_request.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

SocksGreeting parse_socks_greeting(std::span<const uint8_t> bytes) {
  SocksGreeting g;
  if (bytes.size() < 2) {
    g.need = 2;
    return g;
  }
  if (bytes[0] != 5) {
    g.error = fmt::format("bad SOCKS version {}", bytes[0]);
    return g;
  }
  // Between 2 and 257 bytes. A count of 0 is a complete greeting that offers nothing, so both
  // flags stay false.
  const size_t total = 2 + size_t{bytes[1]};
  if (bytes.size() < total) {
    g.need = total;
    return g;
  }
  for (size_t i = 2; i < total; ++i) {
    if (bytes[i] == 0x00) g.no_auth = true;
    if (bytes[i] == 0x02) g.password = true;
  }
  return g;
}

SocksRequest parse_socks_request(std::span<const uint8_t> bytes) {
  SocksRequest r;
  if (bytes.size() < 4) {
    r.need = 4;
    return r;
  }
  if (bytes[0] != 5) {
    r.error = fmt::format("bad request version {}", bytes[0]);
    return r;
  }
  if (bytes[1] != 1) {
    r.error = fmt::format("unsupported command {}", bytes[1]);
    r.reply = SocksRep::command_not_supported;
    return r;
  }
  size_t total = 0;
  switch (bytes[3]) {
    case 1: total = 4 + 4 + 2; break;
    case 4: total = 4 + 16 + 2; break;
    case 3:
      // The name's length byte must arrive before the total is known. For "example.com" the parser
      // asks for 4 bytes, then 5, then 5 + 11 + 2 = 18.
      if (bytes.size() < 5) {
        r.need = 5;
        return r;
      }
      total = 5 + size_t{bytes[4]} + 2;
      break;
    default:
      r.error = fmt::format("bad ATYP {}", bytes[3]);
      r.reply = SocksRep::address_type_not_supported;
      return r;
  }
  if (bytes.size() < total) {
    r.need = total;
    return r;
  }
  // The port is the last two bytes, high byte first: 01 BB is 256 + 187 = 443.
  r.target.port = static_cast<uint16_t>((bytes[total - 2] << 8) | bytes[total - 1]);
  if (bytes[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &bytes[4], b.size());
    r.target.address = asio::ip::address_v4(b);
  } else if (bytes[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &bytes[4], b.size());
    r.target.address = asio::ip::address_v6(b);
  } else {
    r.target.host = utf8_lossy(bytes.subspan(5, bytes[4]));
  }
  return r;
}

std::array<uint8_t, 10> socks_reply(SocksRep rep) {
  return {0x05, static_cast<uint8_t>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

std::string utf8_lossy(std::span<const uint8_t> text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = text[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    }
    // `len` is still 0 for a stray continuation byte and for C0, C1 and F5 to FF, which start no
    // valid sequence. The size check keeps the loop below within the text.
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
      cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid too.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(&text[i]), len);
      i += len;
    } else {
      out += kReplacement;
      // Moves on by one byte only, so a valid character after a broken sequence survives: E2 82 41
      // gives two replacements and then 'A'.
      ++i;
    }
  }
  return out;
}

}  // namespace velmora
