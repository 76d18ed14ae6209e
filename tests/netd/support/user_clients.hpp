// Clients of the daemon's socket that a local user could run, each in a forked child with that
// user's uid (so SO_PEERCRED shows it): a session that keeps the TUN descriptor it was handed
// (and may make the device persistent and its own), and a crowd of connections that send a
// byte now and then and note when the daemon closes each one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class UserTunSession {
 public:
  // Connects as `uid`, sends `request` (one line) and takes the reply and the descriptor. With
  // `persist`, sets TUNSETPERSIST and TUNSETOWNER (uid) on the descriptor, as an attacker would.
  UserTunSession(const std::string& socket_path, uid_t uid, const std::string& request, bool persist);
  ~UserTunSession();  // the child ends, closing what it still holds
  UserTunSession(const UserTunSession&) = delete;
  UserTunSession& operator=(const UserTunSession&) = delete;

  // The descriptor arrived (and the ioctls of `persist` worked).
  bool holds_tun() const { return holds_; }
  const std::string& reply() const { return reply_; }
  const std::string& failure() const { return failure_; }

  // {"op":"down"}; true once the daemon's answer came. The descriptor stays held.
  bool send_down();
  // Closes the connection to the daemon (its end of stream); the descriptor stays held.
  bool close_connection();
  // Writes one packet into the held descriptor.
  bool write_packet(const std::vector<uint8_t>& packet);

 private:
  bool command(char op, const std::vector<uint8_t>& data = {});
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  bool holds_ = false;
  std::string reply_, failure_;
};

struct CrowdResult {
  // Per connection: when the daemon closed it, from the start (none: still open at the end).
  std::vector<std::optional<std::chrono::milliseconds>> closed_after;
  std::vector<std::string> replies;
  bool connected = false;  // every connection was made
};

// `count` connections as `uid`, each sending one blank every `trickle` (zero: nothing), for
// `watch` in all.
CrowdResult connection_crowd(const std::string& socket_path, uid_t uid, size_t count,
                             std::chrono::milliseconds trickle, std::chrono::milliseconds watch);

}  // namespace velmora::testing
