// The settings of one run: the selected profile with the command-line options laid over it,
// every text already parsed into addresses, networks, modes and cgroup lists. Built once per
// `up`, `ssh-check` or `run` and never changed afterwards; tasks that run apart from the flow
// work on copies (clone_config).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "common/net.hpp"
#include "config/user.hpp"
#include "config/app_selection.hpp"
#include "config/modes.hpp"
#include "config/profile.hpp"

namespace velmora {

struct UpArgs;

struct Config {
  // The user, "@" and the host, or the host alone; no IPv6 brackets, no port.
  std::string ssh_destination;
  std::optional<uint16_t> ssh_port;
  std::optional<std::string> identity_file;  // home-expanded
  std::optional<std::string> password_file;  // home-expanded
  std::string ssh_bin = "ssh";
  std::vector<std::string> ssh_args;
  // An external SOCKS5 proxy used instead of the ssh transport.
  std::optional<asio::ip::tcp::endpoint> socks;
  std::vector<IpNet> routes;
  RoutingMode mode = RoutingMode::isolate;
  std::vector<IpNet> exclude_routes;
  // The resolved exclude list (cgroup paths): mode global only.
  std::vector<std::string> exclude_apps;
  AppsMode apps_mode = AppsMode::off;
  // The cgroups the application filter selects: the resolved include list in mode local, the
  // resolved exclude list in mode global.
  std::vector<std::string> filter_cgroups;
  std::string tun_name = "velmora0";
  IpNet tun_addr;  // always IPv4; keeps its host bits (10.7.0.1/24)
  IpNet tun_addr6;
  uint16_t mtu = 1500;
  Ipv6Mode ipv6 = Ipv6Mode::automatic;
  DnsMode dns_mode = DnsMode::override;
  std::vector<IpAddr> dns_servers;  // in the order written, duplicates kept
  bool dns_from_server = false;     // the servers are to be asked from the SSH server
  bool udp = true;
  std::optional<std::string> helper_bin;  // home-expanded
  std::optional<std::string> helper_path;
  std::string state_dir;
  std::string log = "info";  // trimmed, lower-case level word
  std::optional<std::string> profile_name;
  std::optional<std::string> instance;

  bool operator==(const Config&) const = default;
};

// What resolve_config reads besides its arguments; `host()` is the running process: the target
// user, /proc and /sys/fs/cgroup, the default state root and standard error for warnings.
struct ConfigSystem {
  UserAccount user;
  AppsSystem apps;
  std::function<std::string()> state_root;
  // Receives each warning line without its newline.
  std::function<void(std::string_view)> warn;

  static ConfigSystem host();
};

// Selects the profile (--host with the built-in defaults, else --profile-file, else --profile or
// the default profile of the profiles directory) and returns resolve_config of it.
Config load_config(const UpArgs& args);
Config load_config(const UpArgs& args, const ConfigSystem& sys);

// The profile name of a --profile-file path: its last component without the last extension,
// or "profile" when it has none or it is not UTF-8.
std::string profile_file_stem(std::string_view path);

// Checks the profile and merges the options into it. Consumes the profile.
Config resolve_config(Profile profile, std::optional<std::string> profile_name,
                      const UpArgs& args);
Config resolve_config(Profile profile, std::optional<std::string> profile_name, const UpArgs& args,
                      const ConfigSystem& sys);

// A full, independent copy.
Config clone_config(const Config& config);

}  // namespace velmora
