#include "config/config.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "config/profiles.hpp"
#include "config/values.hpp"
#include "config/args.hpp"
#include "config/state_root.hpp"

namespace velmora {

namespace {

// ASCII or C1 control characters, or white space as Unicode defines it.
bool holds_space_or_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
    // The C1 controls U+0080 to U+009F are encoded as c2 80 to c2 9f, so the second byte decides.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
    if (c >= 0xc0) {
      size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      // Cuts out one multi-byte character and lets trim_space judge it: nothing left means it was
      // white space. The index can still move by single bytes, because continuation bytes (0x80 to
      // 0xbf) match none of these tests.
      if (trim_space(s.substr(i, len)).empty()) return true;
    }
  }
  return false;
}

// ssh reads an argument that begins with "-" as an option ("-oProxyCommand=..." runs a
// command), and white space or control characters have no place in a host or user name.
void check_destination_part(std::string_view t, std::string_view what, std::string_view part) {
  // front() needs a character, so an empty part must be refused before the call, as parse_host
  // does.
  if (part.front() == '-')
    throw Error(fmt::format("host {}: {} must not begin with '-'", t, what));
  // The host text is quoted in this message because it may hold control characters, which would
  // otherwise reach the output raw.
  if (holds_space_or_control(part))
    throw Error(fmt::format("host {}: {} must not contain white space or control characters",
                            quote_debug(t), what));
}

struct HostParts {
  std::string destination;
  std::optional<uint16_t> port;
};

// Splits an optional user, a host and an optional port. For me@[fd00::2]:2222 the result is
// destination me@fd00::2 and port 2222; the brackets only keep the address apart from the port and
// are dropped.
HostParts parse_host(std::string_view t) {
  std::optional<std::string_view> user;
  std::string_view rest = t;
  if (auto at = t.find('@'); at != std::string_view::npos) {
    user = t.substr(0, at);
    rest = t.substr(at + 1);
  }
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) throw Error(fmt::format("host {}: missing ']'", t));
    if (close == 1) throw Error(fmt::format("host {}: empty IPv6 address", t));
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        throw Error(fmt::format("host {}: expected [ADDR] or [ADDR]:PORT", t));
      port_text = after.substr(1);
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    // Exactly one colon marks a port. An unbracketed IPv6 address such as fd00::2 has more, so it
    // goes to the last branch whole and gets no port.
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (host.empty()) throw Error(fmt::format("host {}: empty host before ':'", t));
    port_text = rest.substr(colon + 1);
  } else {
    host = rest;
  }
  HostParts out;
  // A port that is present but empty, as in "box:", still goes to the port parser and is not
  // treated as a missing port.
  if (port_text) out.port = parse_ssh_port(*port_text, t);
  if (host.empty()) throw Error(fmt::format("host {}: host is empty", t));
  if (user && user->empty()) throw Error(fmt::format("host {}: user is empty", t));
  if (user) check_destination_part(t, "user", *user);
  check_destination_part(t, "host", host);
  out.destination = user ? fmt::format("{}@{}", *user, host) : std::string(host);
  return out;
}

void check_tun_name(const std::string& name) {
  if (!is_tun_name(name))
    throw Error(fmt::format("profile tun_name={}: expected 1 to 15 letters, digits, '_', '.' or "
                            "'-', not beginning with '-'",
                            name));
}

void check_instance(const std::string& instance) {
  bool ok = !instance.empty() && instance.size() <= 32;
  for (char c : instance) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) throw Error("--instance must be 1..=32 characters of [A-Za-z0-9_-]");
}

std::optional<std::string> expand(const std::optional<std::string>& path, const UserAccount& u) {
  if (!path) return std::nullopt;
  return expand_home(*path, u.home);
}

}  // namespace

// The state directory lookup is stored as a function so that it runs only when a profile sets no
// state_dir. The application scan is given the uid of the account whose home directory expands
// paths, so both parts work for one user, and they share one warning sink.
ConfigSystem ConfigSystem::host() {
  ConfigSystem sys;
  sys.user = target_user();
  sys.apps = AppsSystem::host();
  sys.apps.uid = sys.user.uid;
  sys.state_root = [] { return locate_state_root(); };
  sys.warn = sys.apps.warn;
  return sys;
}

std::string profile_file_stem(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "profile";
  auto dot = name.rfind('.');
  // Only the last suffix goes: work.toml gives work and a.b.toml gives a.b. A dot in first place
  // belongs to the name, so .toml stays .toml.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

Config load_config(const UpArgs& args) { return load_config(args, ConfigSystem::host()); }

Config load_config(const UpArgs& args, const ConfigSystem& sys) {
  const auto& sel = args.profile_args;
  // A host argument leaves no profile to name, so the Config gets no profile name. A profiles_dir
  // given along with it is not looked at.
  if (args.host) {
    if (sel.profile || sel.profile_file)
      throw Error(
          "--host cannot be combined with --profile or --profile-file; --host always uses the "
          "built-in defaults");
    return resolve_config(default_profile(), std::nullopt, args, sys);
  }
  // Tested before the directory lookup, so the file wins when a profile name is given as well.
  if (sel.profile_file) {
    auto profile = load_profile_file(*sel.profile_file);
    return resolve_config(std::move(profile), profile_file_stem(*sel.profile_file), args, sys);
  }
  auto dir = profiles_dir_or_default(sel.profiles_dir);
  auto found = resolve_profile_path(dir, sel.profile);
  if (!found) throw Error(fmt::format("no profiles in {0}; create {0}/default.toml", dir));
  auto profile = load_profile_file(found->path);
  return resolve_config(std::move(profile), found->name, args, sys);
}

Config resolve_config(Profile profile, std::optional<std::string> profile_name,
                      const UpArgs& args) {
  return resolve_config(std::move(profile), std::move(profile_name), args, ConfigSystem::host());
}

Config resolve_config(Profile profile, std::optional<std::string> profile_name, const UpArgs& args,
                      const ConfigSystem& sys) {
  // The profile arrives by value because some of its fields are moved into the result below; such
  // a field must not be read again after its move.
  Config c;
  const UserAccount& user = sys.user;

  // Host text and its parts.
  std::string t;
  if (args.host) {
    t = std::string(trim_space(*args.host));
  } else {
    t = std::string(trim_space(profile.host));
    // Only a missing profile host gets this message. A blank host argument goes on to parse_host,
    // which reports an empty host.
    if (t.empty()) throw Error("profile host is required");
  }
  auto host = parse_host(t);
  c.ssh_destination = std::move(host.destination);
  c.ssh_port = host.port;

  c.identity_file = expand(profile.identity_file, user);
  c.password_file = args.password_file ? expand(lossy_utf8(*args.password_file), user)
                                       : expand(profile.password_file, user);

  if (args.socks) {
    c.socks = args.socks;
  } else if (profile.socks) {
    c.socks = parse_socket_addr(*profile.socks);
    if (!c.socks)
      throw Error(fmt::format("profile socks={}", *profile.socks),
                  Error("invalid socket address syntax"));
  }

  c.mode = args.mode ? *args.mode : parse_routing_mode(profile.mode, "profile mode");

  c.tun_name = std::string(trim_space(profile.tun_name));
  // The default is filled in before the check, so a blank name is accepted while a malformed one
  // throws.
  if (c.tun_name.empty()) c.tun_name = "velmora0";
  check_tun_name(c.tun_name);

  auto tun_addr = IpNet::parse(profile.tun_addr);
  if (!tun_addr) throw Error(fmt::format("profile tun_addr={}", profile.tun_addr));
  if (!tun_addr->is_v4()) throw Error("profile tun_addr must be IPv4");
  c.tun_addr = *tun_addr;
  auto tun_addr6 = IpNet::parse(profile.tun_addr6);
  if (!tun_addr6) throw Error(fmt::format("profile tun_addr6={}", profile.tun_addr6));
  c.tun_addr6 = *tun_addr6;

  if (profile.mtu < 576 || profile.mtu > 9000) throw Error("profile mtu must be 576..=9000");
  c.mtu = profile.mtu;

  c.ipv6 = parse_ipv6_mode(profile.ipv6, "profile ipv6");
  c.dns_mode = args.dns_mode ? *args.dns_mode
                             : parse_dns_mode(profile.dns_mode).value_or(DnsMode::override);

  // An argument replaces the profile text completely, so "auto" on the command line also cancels a
  // server list in the profile. The two words match in any letter case, and like a blank text they
  // leave the server list unfilled.
  auto dns_text = trim_space(args.dns_server ? *args.dns_server : profile.dns_server);
  auto dns_word = ascii_lower(dns_text);
  if (dns_text.empty() || dns_word == "auto" || dns_word == "system") {
    c.dns_from_server = true;
  } else {
    c.dns_servers = parse_dns_server_list(dns_text);
    c.dns_from_server = false;
  }

  // Tests the merged mode, so an argument that selects another DNS mode lets a profile with
  // udp=false through.
  if (c.dns_mode == DnsMode::override && !profile.udp)
    throw Error("profile dns_mode=override requires udp=true");
  c.udp = profile.udp;
  if (profile.udp_channels < 1 || profile.udp_channels > 4)
    throw Error("profile udp_channels must be 1..=4");

  auto routes = parse_network_list(profile.routes, "profile routes");
  auto exclude_routes = args.exclude_routes
                            ? parse_exclude_routes_option(*args.exclude_routes)
                            : parse_network_list(profile.exclude_routes, "profile exclude_routes");
  auto exclude_list = args.exclude_apps ? split_list(*args.exclude_apps) : profile.exclude_apps;
  auto include_list = args.include_apps ? split_list(*args.include_apps) : profile.include_apps;
  // Only the arguments are held to the mode. A profile may carry both lists at once;
  // resolve_apps_selection uses the one that fits the mode, or neither.
  if (args.exclude_apps && c.mode != RoutingMode::global)
    throw Error("--exclude-apps requires mode=global");
  if (args.include_apps && c.mode != RoutingMode::local)
    throw Error("--include-apps requires mode=local");

  // Program names become cgroup paths at this moment, from the processes now running, and a name
  // is kept only where none was found. The route lists pass through unchanged.
  auto selection = resolve_apps_selection(c.mode, std::move(routes), std::move(exclude_routes),
                                          exclude_list, include_list, sys.apps);
  c.routes = std::move(selection.routes);
  c.exclude_routes = std::move(selection.exclude_routes);
  c.exclude_apps = std::move(selection.exclude_cgroups);
  c.filter_cgroups = std::move(selection.filter_cgroups);
  c.apps_mode = selection.apps_mode;

  check_route_lists(c.routes, c.exclude_routes);

  // Isolate mode is held to this rule whatever the DNS mode is. When the servers are not listed
  // explicitly there are no addresses to test, and the loop does nothing.
  if (c.dns_mode == DnsMode::override || c.mode == RoutingMode::isolate) {
    for (const auto& server : c.dns_servers)
      if (server.is_loopback()) throw Error("dns_server must not be loopback in override mode");
  }
  if (c.mode == RoutingMode::isolate && c.dns_mode == DnsMode::off && sys.warn)
    sys.warn(
        "velmora: warning: mode=isolate always uses the private resolv.conf; dns_mode=off does "
        "not force DNS into the tunnel (normal routes apply)");

  c.helper_bin = expand(profile.helper_bin, user);
  c.helper_path = std::move(profile.helper_path);
  c.state_dir = profile.state_dir ? std::move(*profile.state_dir) : sys.state_root();

  if (args.log) {
    // The parser's error is caught and thrown again with its origin in front, so the user can tell
    // whether the argument or the profile holds the bad level.
    try {
      c.log = parse_log_level(*args.log);
    } catch (const Error& e) {
      throw Error(fmt::format("--log: {}", e.message()));
    }
  } else if (auto word = non_blank(profile.log)) {
    try {
      c.log = parse_log_level(*word);
    } catch (const Error& e) {
      throw Error(fmt::format("profile log: {}", e.message()));
    }
  } else {
    c.log = "info";
  }

  if (args.instance) {
    // The name is checked before it is stored. Without the argument the field is not touched, as
    // no profile value is consulted for it.
    check_instance(*args.instance);
    c.instance = args.instance;
  }

  c.ssh_bin = std::string(trim_space(profile.ssh_bin));
  // A blank setting falls back to the bare program name, without a directory.
  if (c.ssh_bin.empty()) c.ssh_bin = "ssh";
  c.ssh_args = std::move(profile.ssh_args);
  c.profile_name = std::move(profile_name);
  return c;
}

Config clone_config(const Config& config) { return config; }

}  // namespace velmora
