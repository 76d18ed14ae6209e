// Host-name resolution for the helper's SOCKS5 server. The helper is a static executable on a
// server it knows nothing about, so it does not use the C library's resolver (which loads NSS
// modules at run time); see resolve.cpp.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace velmora {

struct ResolverConfig {
  std::vector<asio::ip::udp::endpoint> name_servers;  // asked in this order
  std::string hosts_file = "/etc/hosts";
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(3);  // per name server
};

// The name servers of /etc/resolv.conf (127.0.0.1:53 when it names none).
ResolverConfig system_resolver_config();

// resolve_host with explicit name servers and hosts file.
asio::awaitable<std::vector<asio::ip::address>> resolve_host(std::string host,
                                                             ResolverConfig config);

// The addresses of `host`, in the order the name service gives them. An address literal is its
// own result. Throws velmora::Error when the name cannot be looked up; an empty result means the
// name exists without an address.
asio::awaitable<std::vector<asio::ip::address>> resolve_host(std::string host);

}  // namespace velmora
