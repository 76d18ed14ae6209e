// What travels on the daemon's socket: the client's `NetdFirstMessage` (the first message of
// every connection, whose "up" carries an `UpRequest`), the daemon's `NetdReply` and the
// `ClientCommand`s of an open session. Each record is one JSON line (common/jsonline.hpp); the
// TUN descriptor follows the successful "up" reply as one descriptor message (common/fdpass.hpp).
//
// One connection, in order:
//   client: NetdFirstMessage ─► daemon: NetdReply (and, for a successful "up", the TUN descriptor)
//   then, in a session: ClientCommand ─► NetdReply, one at a time, until "down" or the end of
//   the connection; the daemon undoes the session's host changes when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonline.hpp"

namespace velmora {

// The protocol version that every reply of the daemon carries.
inline constexpr uint32_t kNetdProtocolVersion = 6;
// The installed daemon's version ("/etc/velmora/netd.version" holds it and a newline).
inline constexpr std::string_view kNetdVersion = "0.12.0";

// The daemon's limits on what one request may hold.
inline constexpr size_t kMaxNetdRoutes = 256;   // routes, exclude_routes
inline constexpr size_t kMaxNetdCgroups = 64;   // exclude_apps, local_cgroups, update-apps values
inline constexpr size_t kMaxNetdBypass = 32;    // ssh_bypass_v4, ssh_bypass_v6
inline constexpr size_t kMaxNetdDnsServers = 3;

// The tunnel that an "up" asks for.
struct UpRequest {
  std::string tun_name;
  std::string tun_addr;   // ADDRESS/PREFIX, IPv4
  std::string tun_addr6;  // ADDRESS/PREFIX, IPv6; must parse for every "up"
  uint16_t mtu = 0;
  std::string mode;  // "global" or "local"
  std::vector<std::string> routes;
  std::vector<std::string> exclude_routes;
  std::vector<std::string> exclude_apps;   // cgroup paths kept off the tunnel (global)
  std::vector<std::string> local_cgroups;  // cgroup paths sent through it (local)
  std::string ipv6;                        // "on", "block"; anything else is off
  std::string dns_mode;                    // "override" turns the override on
  std::vector<std::string> dns_servers;
  std::vector<std::string> ssh_bypass_v4;
  std::vector<std::string> ssh_bypass_v6;

  bool operator==(const UpRequest&) const = default;
};

// The first message of a connection: what the client asks for and, for "up", the tunnel. On the
// wire one object, "op" first and then every member of the request (written for every op, empty
// but for "up").
struct NetdFirstMessage {
  std::string op;  // "up", "version" or "down"
  UpRequest up;

  bool operator==(const NetdFirstMessage&) const = default;
};

struct NetdReply : ReplyStatus {
  uint32_t version = 0;
  std::optional<std::string> tun;

  bool operator==(const NetdReply&) const = default;
};

struct ClientCommand {
  std::string op;    // "update-apps" or "down"
  std::string list;  // "include" or "exclude"
  std::vector<std::string> values;

  bool operator==(const ClientCommand&) const = default;
};

// Compact JSON with every key in its fixed order, appended to `out`. Never fail (text that is
// not UTF-8 is written with U+FFFD in its place).
void serialize_first_message(const NetdFirstMessage& message, std::string& out);
void serialize_netd_reply(const NetdReply& reply, std::string& out);
std::string first_message_text(const NetdFirstMessage& message);
std::string netd_reply_text(const NetdReply& reply);

// One record from the text of one line. Unknown keys are skipped; a duplicate key, a wrong
// type, a number out of range or a missing "op" / "ok" is invalid data with the reader's message
// ("duplicate field `op`", "missing field `op`", ...). The positional form (an array of the
// values in key order) is read too.
NetdFirstMessage deserialize_first_message(std::string_view text);
NetdReply deserialize_netd_reply(std::string_view text);
ClientCommand deserialize_client_command(std::string_view text);

// The replies of the daemon (version 6).
NetdReply netd_ok_reply();
NetdReply netd_error_reply(std::string text);
NetdReply netd_busy_reply();  // "another velmora tunnel is already running"
// "0.12.0\n"
std::string netd_version_text();

// JSON lines on a connected Unix stream socket (blocking; the socket's time-outs bound them).
// A record that does not parse is an error of kind invalid_data.
void send_first_message(int fd, const NetdFirstMessage& message);
void send_netd_reply(int fd, const NetdReply& reply);
NetdFirstMessage recv_first_message(int fd);
// The message read by an absolute deadline (the daemon's wait for a connection's first line).
NetdFirstMessage recv_first_message(int fd, std::chrono::steady_clock::time_point deadline);
NetdReply recv_netd_reply(int fd);

}  // namespace velmora
