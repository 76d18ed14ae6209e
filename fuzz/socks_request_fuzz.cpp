// The helper's SOCKS5 parsers fed the way the server feeds them: the greeting, then the request,
// each growing to the size the parser asks for. Also the DNS reply parser of its resolver.
#include <cstdlib>

#include "helper/dns_message.hpp"
#include "helper/socks_request.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  velmora::parse_dns_reply(in);
  size_t used = feed(in, velmora::parse_socks_greeting);
  if (used == 0) return 0;
  in = in.subspan(used);
  size_t req = feed(in, velmora::parse_socks_request);
  if (req == 0) return 0;
  auto r = velmora::parse_socks_request(in.first(req));
  if (!r.target.address && r.target.host.empty() && in[4] != 0) std::abort();
  // Whatever follows the request is not the parser's business.
  auto again = velmora::parse_socks_request(in);
  if (again.target.port != r.target.port) std::abort();
  return 0;
}
