// The records that a parsed command line is read into: what each command was given. The command
// line fills them; configuration and the commands read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "config/modes.hpp"

namespace velmora {

// The version the program reports ("velmora 0.12.0"), set by the build.
inline constexpr std::string_view kProgramVersion = VELMORA_VERSION;

// Profile selection: part of up, ssh-check and run (through UpArgs) and of down, status and apps.
struct ProfileArgs {
  std::optional<std::string> profile;
  std::optional<std::string> profile_file;
  std::optional<std::string> profiles_dir;

  bool operator==(const ProfileArgs&) const = default;
};

// Connection options of up, ssh-check and run. Every field is absent unless given.
struct UpArgs {
  ProfileArgs profile_args;
  std::optional<std::string> host;
  std::optional<std::string> run_as;
  std::optional<std::string> password_file;
  std::optional<asio::ip::tcp::endpoint> socks;
  std::optional<RoutingMode> mode;
  std::optional<DnsMode> dns_mode;
  std::optional<std::string> dns_server;
  std::optional<std::string> exclude_routes;
  std::optional<std::string> exclude_apps;
  std::optional<std::string> include_apps;
  std::optional<std::string> log;  // already checked: trimmed, lower case
  std::optional<std::string> instance;

  bool operator==(const UpArgs&) const = default;

  // The UpArgs that down, status and apps load their configuration with: the profile selection
  // and nothing else.
  static UpArgs profile_only(const ProfileArgs& profile);
};

struct UpCommand {
  UpArgs args;
  bool operator==(const UpCommand&) const = default;
};

struct SshCheckCommand {
  UpArgs args;
  bool operator==(const SshCheckCommand&) const = default;
};

struct DownArgs {
  ProfileArgs profile_args;
  bool restore_dns = false;  // accepted; down restores DNS from the state file in every case
  bool all = false;
  bool operator==(const DownArgs&) const = default;
};

struct StatusArgs {
  ProfileArgs profile_args;
  bool operator==(const StatusArgs&) const = default;
};

struct AppsArgs {
  ProfileArgs profile_args;
  bool all = false;
  // Absent: every user; the empty text: the target user; otherwise a name or uid.
  std::optional<std::string> user;
  bool operator==(const AppsArgs&) const = default;
};

struct ApplyAppsArgs {
  std::optional<std::string> socket;
  std::optional<std::string> state_dir;
  std::optional<std::string> include;
  std::optional<std::string> exclude;
  bool operator==(const ApplyAppsArgs&) const = default;
};

struct RunArgs {
  UpArgs up;
  bool persist = false;
  std::vector<std::string> command;  // at least one word
  bool operator==(const RunArgs&) const = default;
};

struct ProfileCommandArgs {
  struct List {
    std::optional<std::string> profiles_dir;
    bool operator==(const List&) const = default;
  };
  struct Show {
    std::optional<std::string> name;
    std::optional<std::string> profiles_dir;
    bool path = false;
    bool operator==(const Show&) const = default;
  };
  std::variant<List, Show> command;
  bool operator==(const ProfileCommandArgs&) const = default;
};

struct ServiceArgs {
  struct Install {
    std::optional<std::string> profile;
    std::optional<std::string> profile_file;
    std::optional<std::string> profiles_dir;
    std::optional<std::string> user;
    bool operator==(const Install&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct UpdateAll {
    bool operator==(const UpdateAll&) const = default;
  };
  struct Uninstall {
    std::string name;
    bool operator==(const Uninstall&) const = default;
  };
  std::variant<Install, List, UpdateAll, Uninstall> command;
  bool operator==(const ServiceArgs&) const = default;
};

struct SocksArgs {
  asio::ip::tcp::endpoint listen{asio::ip::make_address_v4("127.0.0.1"), 0};
  bool operator==(const SocksArgs&) const = default;
};

struct HelperArgs {
  struct Udp {
    bool operator==(const Udp&) const = default;
  };
  std::variant<SocksArgs, Udp> command;
  bool operator==(const HelperArgs&) const = default;
};

struct NetdArgs {
  struct Serve {
    bool operator==(const Serve&) const = default;
  };
  struct Install {
    std::optional<std::string> user;
    bool operator==(const Install&) const = default;
  };
  struct Uninstall {
    bool operator==(const Uninstall&) const = default;
  };
  std::variant<Serve, Install, Uninstall> command;
  bool operator==(const NetdArgs&) const = default;
};

// The hidden `isolate-holder` command: the namespace holder that an isolate run starts.
struct HolderArgs {
  std::string tun_name;
  std::string tun_addr;
  std::string tun_addr6;
  uint16_t mtu = 0;
  std::string ipv6;
  std::vector<std::string> dns_servers;  // every --dns-server value, split at commas, in order
  std::string broker;
  std::string prefix = "isolate";
  std::string state_dir;
  int32_t control_fd = 3;
  bool operator==(const HolderArgs&) const = default;
};

using Command = std::variant<UpCommand, SshCheckCommand, DownArgs, StatusArgs, AppsArgs,
                             ApplyAppsArgs, RunArgs, ProfileCommandArgs, ServiceArgs, HelperArgs,
                             NetdArgs, HolderArgs>;

// The parsed command line.
struct Cli {
  std::optional<std::string> lang;  // read, used by nothing: the language is settled before parsing
  Command command;
};

}  // namespace velmora
