// The helper's SOCKS5 parsers fed the way the server feeds them: the greeting, the
// username/password sub-negotiation and the request, each growing to the size the parser asks
// for. Also the line that hands the helper its credential, and the DNS reply parser of its
// resolver.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "helper/dns_message.hpp"
#include "helper/socks_request.hpp"
#include "socks5/auth.hpp"

namespace {

// Runs `parse` on growing prefixes of `in`; returns the bytes it consumed, or 0 when it stopped.
template <class Parse>
size_t feed(std::span<const uint8_t> in, Parse parse) {
  size_t have = 0;
  for (;;) {
    auto r = parse(in.first(have));
    if (!r.error.empty()) return 0;
    if (r.need <= have) return have;
    if (r.need > in.size()) return 0;  // the stream would end here
    have = r.need;  // more than it has: the loop always moves on
  }
}

// The credential line, up to the first line feed: what parses is written back the same way.
void credential_line(std::span<const uint8_t> in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  std::string_view line = text.substr(0, text.find('\n'));
  auto parsed = velmora::parse_socks5_credential_line(line);
  if (!parsed) return;
  std::string again = velmora::socks5_credential_line(*parsed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (again.substr(0, again.size() - 1) != line) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  velmora::parse_dns_reply(in);
  credential_line(in);
  size_t used = feed(in, velmora::parse_socks_greeting);
  if (used == 0) return 0;
  if (!velmora::parse_socks_greeting(in.first(used)).password) return 0;  // refused here
  in = in.subspan(used);
  size_t auth = feed(in, velmora::parse_socks5_auth_request);
  if (auth == 0) return 0;
  {  // what was offered encodes back to the very same bytes
    auto a = velmora::parse_socks5_auth_request(in.first(auth));
    auto again = velmora::socks5_auth_request(a.offered);
    if (again.size() != auth || std::memcmp(again.data(), in.data(), auth) != 0) std::abort();
  }
  in = in.subspan(auth);
  size_t req = feed(in, velmora::parse_socks_request);
  if (req == 0) return 0;
  auto r = velmora::parse_socks_request(in.first(req));
  if (!r.target.address && r.target.host.empty() && in[4] != 0) std::abort();
  // Whatever follows the request is not the parser's business.
  auto again = velmora::parse_socks_request(in);
  if (again.target.port != r.target.port) std::abort();
  return 0;
}
