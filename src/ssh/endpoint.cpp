/*
 * Writes TCP endpoints as text and reads them back, with IPv6 addresses in brackets so that their
 * colons cannot be confused with the one before the port. Bad text gives an empty result.
 */
#include "ssh/endpoint.hpp"

#include <fmt/format.h>

#include "common/strings.hpp"

namespace velmora {

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  std::string_view host, port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // In "[::1]:5" the bracket closes at index 4 and the colon must follow at 5, which leaves
    // "::1" and "5".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // An IPv6 address without brackets, as in "::1:5", is split here too, but "::1" then fails as
    // an IPv4 address.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_u32(port);
  if (!p || *p > 65535) return std::nullopt;
  asio::error_code ec;
  asio::ip::address addr;
  if (v6) {
    auto a6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec || a6.scope_id() != 0) return std::nullopt;
    addr = a6;
  } else {
    addr = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
  }
  return asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(*p));
}

}  // namespace velmora
