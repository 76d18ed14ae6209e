// Parsing of what a SOCKS5 client sends the helper: the greeting and the request. Pure
// functions over the bytes read so far; each says how many bytes it needs in all before it can
// decide, so the server reads exactly what belongs to the handshake and nothing of the relayed
// data behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

namespace velmora {

// REP values of the helper's replies.
enum class SocksRep : uint8_t {
  succeeded = 0,
  general_failure = 1,
  host_unreachable = 4,      // the host name has no address
  connection_refused = 5,
  timed_out = 6,             // the connect did not complete in time
  command_not_supported = 7,
  address_type_not_supported = 8,
};

struct SocksGreeting {
  size_t need = 0;     // more than the bytes given: read up to this many in all
  std::string error;   // "bad SOCKS version {}"; nothing is to be written back
  bool no_auth = false;
  bool password = false;  // username/password offered
};

// Parses VER NMETHODS METHODS...
SocksGreeting parse_socks_greeting(std::span<const uint8_t> bytes);

// The destination of a CONNECT: an address, or a host name that still has to be resolved.
struct SocksTarget {
  std::optional<asio::ip::address> address;
  std::string host;  // text of an ATYP 3 name, invalid UTF-8 replaced by U+FFFD
  uint16_t port = 0;
};

struct SocksRequest {
  size_t need = 0;
  std::string error;             // the request is refused
  std::optional<SocksRep> reply; // with an error: the reply to send first (none: close silently)
  SocksTarget target;
};

// Parses VER CMD RSV ATYP DST.ADDR DST.PORT.
SocksRequest parse_socks_request(std::span<const uint8_t> bytes);

// The helper's 10-byte reply: VER 5, REP, RSV 0, ATYP 1, bound address 0.0.0.0:0.
std::array<uint8_t, 10> socks_reply(SocksRep rep);

// `text` with every byte that does not start or continue a valid UTF-8 sequence replaced by
// U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> text);

}  // namespace velmora
