// Asking the SSH server for its DNS servers, for runs whose profile leaves the choice to it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/modes.hpp"
#include "routes/address.hpp"

namespace velmora {

struct Config;

// Runs one shell command line on the server over the master connection and returns its
// standard output (the ssh transport's run_remote_command bound to the run's session).
using RemoteCommand = std::function<asio::awaitable<std::string>(std::string command)>;

// The command line whose output parse_server_resolv_conf reads.
inline constexpr std::string_view kServerDnsCommand =
    "cat /etc/resolv.conf 2>/dev/null; echo '#velmora-resolv-split#'; "
    "cat /run/systemd/resolve/resolv.conf 2>/dev/null; true";

// None when nothing is to be done (server DNS not wanted, or DNS off outside isolate mode);
// else the servers to use as the run's DNS servers. `remote` is empty for a run without an SSH
// session (external SOCKS5 proxy): then the error "the external SOCKS proxy cannot provide the
// server DNS; set dns_server in the profile or pass --dns-server". Failures of the remote
// command pass through unchanged. At most kMaxDnsServers. Logs "DNS from the SSH server: {}".
asio::awaitable<std::optional<std::vector<IpAddr>>> discover_server_dns(
    bool dns_from_server, DnsMode dns_mode, RoutingMode mode, RemoteCommand remote);

// The same for the run's Config: gives it back with the servers as `Config.dns_servers`. A
// list of the profile's own is held to the same kMaxDnsServers (keep_resolver_servers), so
// that every flow (and the daemon) sees the servers the resolver will use.
asio::awaitable<Config> discover_server_dns(Config config, RemoteCommand remote);

// The system resolver (glibc) reads no more name servers than these; later ones are dropped
// with a DEBUG event.
inline constexpr std::size_t kMaxDnsServers = 3;
// The first kMaxDnsServers of `servers`; the DEBUG event "the system resolver reads only the
// first {} DNS servers: dropped {}" names the rest.
std::vector<IpAddr> keep_resolver_servers(std::vector<IpAddr> servers);

// The name servers of the first part (the server's /etc/resolv.conf) that has usable ones,
// else of the second (systemd-resolved's upstream list); possibly none.
std::vector<IpAddr> parse_server_resolv_conf(std::string_view output);
// Errors: "no usable DNS servers on the SSH server (...)", "server DNS must not be loopback".
std::vector<IpAddr> check_server_dns(std::vector<IpAddr> servers);

}  // namespace velmora
