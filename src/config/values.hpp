// Parsers for configuration texts: the mode words, the ssh port, log levels, DNS server lists,
// network lists, and the test that holds routes and excluded routes against each other.
//
// Pure functions: no files, no environment, no output. Each failure throws velmora::Error with
// the message the user sees; address parse failures carry "invalid IP address syntax" as cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"
#include "config/modes.hpp"

namespace velmora {

// White space as Unicode defines it removed at both ends (invalid UTF-8 bytes are kept).
std::string_view trim_space(std::string_view text);

// Trimmed and ASCII-lower-cased; blank gives isolate; "netns" and "namespace" also give isolate.
// Throws "{label}={text}: expected global, local or isolate".
RoutingMode parse_routing_mode(std::string_view text, std::string_view label);
// The value of --mode: blank is an error. Throws "unknown mode {}; expected global, local or
// isolate".
RoutingMode parse_mode_option(std::string_view value);
// The profile key dns_mode: blank gives none (the caller takes override). Throws
// "profile dns_mode={}: unexpected value".
std::optional<DnsMode> parse_dns_mode(std::string_view text);
// The value of --dns-mode. Throws "unknown DNS mode {}; expected override or off".
DnsMode parse_dns_mode_option(std::string_view value);
// Throws "{}: expected off, allow or deny".
AppsMode parse_apps_mode(std::string_view text);
// Trimmed and lower-cased; blank gives automatic. Throws "{label}={text}: unexpected value".
Ipv6Mode parse_ipv6_mode(std::string_view text, std::string_view label);

// The port part of a host text: decimal with an optional "+", 1..=65535. Throws
// "host {}: port is empty", "host {}: port {} is not a number" (caused by "invalid digit found
// in string" or "number too large to fit in target type") or "host {}: port must be 1..=65535".
uint16_t parse_ssh_port(std::string_view port_text, std::string_view host_text);

// off, error, warn, info, debug or trace after trimming and lower-casing; returns that word.
// Throws "unknown log level {}; expected off, error, warn, info, debug or trace" with the text
// as passed in.
std::string parse_log_level(std::string_view text);

// The trimmed text, none when that is empty.
std::optional<std::string> non_blank(std::string_view text);

// Split at "," and white space; empty items skipped. Throws "dns_server: bad IP {}".
std::vector<IpAddr> parse_dns_server_list(std::string_view text);
// Split at ","; items trimmed, empty ones skipped. Throws "--exclude-routes: bad CIDR {}".
std::vector<IpNet> parse_exclude_routes_option(std::string_view text);
// Split at ","; items trimmed, empty ones skipped.
std::vector<std::string> split_list(std::string_view text);
// Each entry as written. Throws "{label}: bad CIDR {entry}".
std::vector<IpNet> parse_network_list(const std::vector<std::string>& entries,
                                      std::string_view label);
// Daemon request lists. Throw "routes: {}", "exclude_routes: {}", "DNS server {}" (with cause).
std::vector<IpNet> parse_route_entries(const std::vector<std::string>& entries);
std::vector<IpNet> parse_exclude_route_entries(const std::vector<std::string>& entries);
std::vector<IpAddr> parse_dns_entries(const std::vector<std::string>& entries);
// The namespace holder's --dns-server values. Throws "DNS server" (with cause).
std::vector<IpAddr> parse_holder_dns_entries(const std::vector<std::string>& entries);

// Throws "exclude_routes cannot contain the default route {}" or
// "{} appears in both routes and exclude_routes". Overlapping unequal networks pass.
void check_route_lists(const std::vector<IpNet>& routes, const std::vector<IpNet>& exclude_routes);

}  // namespace velmora
