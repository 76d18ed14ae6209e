// Host-name resolution for the helper's SOCKS5 server. The helper is a static executable on a
// server it knows nothing about, so it does not use the C library's resolver (which loads NSS
// modules at run time); see resolve.cpp.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace velmora {

// The addresses of `host`, in the order the name service gives them. An address literal is its
// own result. Throws velmora::Error when the name cannot be looked up; an empty result means the
// name exists without an address.
asio::awaitable<std::vector<asio::ip::address>> resolve_host(std::string host);

}  // namespace velmora
