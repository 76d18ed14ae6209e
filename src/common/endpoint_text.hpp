// The usual text form of socket addresses: "1.2.3.4:80", "[::1]:80".
#pragma once

#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>
#include <fmt/format.h>

namespace velmora {

template <class Protocol>
std::string to_text(const asio::ip::basic_endpoint<Protocol>& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace velmora
