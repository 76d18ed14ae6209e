// Socket addresses as this program writes and reads them: "1.2.3.4:5" and "[::1]:5".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace velmora {

std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

// IPV4:PORT or [IPV6]:PORT, nothing else (no names, no blanks).
std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

}  // namespace velmora
