#include "dns/discovery.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "config/config.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"

namespace velmora {

namespace {
constexpr std::string_view kMarker = "#velmora-resolv-split#";

bool usable(const IpAddr& a) {
  const auto b = a.bytes();
  if (!a.is_v6()) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127) return false;
    if ((b[0] & 0xf0) == 0xe0) return false;  // 224.0.0.0/4
    return true;
  }
  bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  if (zero || a.is_loopback()) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                           // ff00::/8
  return true;
}

std::vector<IpAddr> servers_of(std::string_view piece) {
  std::vector<IpAddr> out;
  for (std::string_view line : lines_of(piece)) {
    line = line.substr(0, line.find_first_of("#;"));
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2 || words[0] != "nameserver") continue;
    std::string_view addr = words[1].substr(0, words[1].find('%'));
    auto a = IpAddr::parse(addr);
    if (!a || !usable(*a)) continue;
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}
}  // namespace

std::vector<IpAddr> keep_resolver_servers(std::vector<IpAddr> servers) {
  if (servers.size() > kMaxDnsServers) {
    std::vector<std::string> dropped;
    for (size_t i = kMaxDnsServers; i < servers.size(); ++i) dropped.push_back(servers[i].to_string());
    log::debug("velmora", "the system resolver reads only the first {} DNS servers: dropped {}",
               kMaxDnsServers, join(dropped, ", "));
    servers.resize(kMaxDnsServers);
  }
  return servers;
}

std::vector<IpAddr> parse_server_resolv_conf(std::string_view output) {
  while (true) {
    auto cut = output.find(kMarker);
    auto servers = servers_of(output.substr(0, cut));
    if (!servers.empty()) return servers;
    if (cut == std::string_view::npos) return {};
    output.remove_prefix(cut + kMarker.size());
  }
}

std::vector<IpAddr> check_server_dns(std::vector<IpAddr> servers) {
  if (servers.empty()) {
    throw Error(
        "no usable DNS servers on the SSH server (resolv.conf is empty or only has loopback "
        "entries); set dns_server in the profile or pass --dns-server");
  }
  for (const auto& s : servers)
    if (s.is_loopback()) throw Error("server DNS must not be loopback");
  return servers;
}

asio::awaitable<std::optional<std::vector<IpAddr>>> discover_server_dns(
    bool dns_from_server, DnsMode dns_mode, RoutingMode mode, RemoteCommand remote) {
  if (!dns_from_server || (dns_mode != DnsMode::override && mode != RoutingMode::isolate)) {
    co_return std::nullopt;
  }
  if (!remote) {
    throw Error(
        "the external SOCKS proxy cannot provide the server DNS; set dns_server in the profile or "
        "pass --dns-server");
  }
  std::string output = co_await remote(std::string(kServerDnsCommand));
  std::vector<IpAddr> servers =
      keep_resolver_servers(check_server_dns(parse_server_resolv_conf(output)));
  std::vector<std::string> texts;
  for (const auto& s : servers) texts.push_back(s.to_string());
  log::info("velmora", "DNS from the SSH server: {}", join(texts, ", "));
  co_return servers;
}

asio::awaitable<Config> discover_server_dns(Config config, RemoteCommand remote) {
  auto servers = co_await discover_server_dns(config.dns_from_server, config.dns_mode, config.mode,
                                              std::move(remote));
  if (servers)
    config.dns_servers = std::move(*servers);
  else
    config.dns_servers = keep_resolver_servers(std::move(config.dns_servers));
  co_return config;
}

}  // namespace velmora
