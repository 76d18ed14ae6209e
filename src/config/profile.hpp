// The connection profile: one TOML file per tunnel, read into a record that holds its values
// as written. Nothing is judged here beyond the TOML type of each key; resolve_config turns a
// Profile into the checked settings of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The fields in declaration order; each field name is its TOML key.
struct Profile {
  std::string host;
  std::optional<std::string> identity_file = "~/.ssh/id_rsa";
  std::optional<std::string> password_file;
  std::string ssh_bin = "ssh";
  std::vector<std::string> ssh_args;
  std::optional<std::string> socks;
  std::string mode = "isolate";
  std::vector<std::string> routes;
  std::vector<std::string> exclude_routes;
  std::vector<std::string> exclude_apps;
  std::vector<std::string> include_apps;
  std::string tun_name = "velmora0";
  std::string tun_addr = "10.7.0.1/24";
  std::string tun_addr6 = "fd00:7::1/64";
  uint16_t mtu = 1500;
  std::string ipv6 = "auto";
  std::string dns_mode = "override";
  std::string dns_server;
  bool udp = true;
  uint8_t udp_channels = 2;
  bool udp_separate_connection = false;
  std::optional<std::string> helper_bin;
  std::optional<std::string> helper_path;
  std::optional<std::string> state_dir;
  std::string log = "info";

  bool operator==(const Profile&) const = default;
};

// Every field at its built-in default.
Profile default_profile();

// Reads one profile file (the path as given). Failures: "read profile {path}" over the system
// error (or "stream did not contain valid UTF-8"); "parse profile {path}: parse TOML profile:
// {message}" for syntax faults, unknown keys, wrong types and numbers out of range, the message
// giving the line and column of the fault.
Profile load_profile_file(const std::string& path);

// The same for a text already in memory; `source` names it in messages. Throws the part after
// "parse profile {path}": "parse TOML profile: {message}".
Profile parse_profile_text(std::string_view text, std::string_view source = "");

}  // namespace velmora
