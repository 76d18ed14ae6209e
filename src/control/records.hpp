// The records of a running tunnel's control socket: one Request from `apply-apps`, one Reply
// back, each a JSON line.
//
//   {"list":"include","op":"apps","values":["vpn","firefox"]}
//   {"ok":true,"applied":3}    {"ok":false,"error":"...","applied":0}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonline.hpp"

namespace velmora {

struct ControlRequest {
  std::string op;
  std::string list;  // "include" or "exclude"
  std::vector<std::string> values;

  bool operator==(const ControlRequest&) const = default;
};

struct ControlReply : ReplyStatus {
  uint64_t applied = 0;

  bool operator==(const ControlReply&) const = default;
};

// Compact: "ok", then "error" when there is one, then "applied".
std::string serialize_control_reply(const ControlReply& reply);
// Unknown keys are ignored; a missing "ok" or a wrong type is an error ("struct Reply").
ControlReply deserialize_control_reply(std::string_view text);
// An object (unknown keys ignored, a key twice and a missing "op" refused) or an array of op,
// list and values (later elements may be missing; an empty array is refused).
ControlRequest deserialize_control_request(std::string_view text);

// One record on a connected socket (JSON lines, at most 65536 bytes). A line that is not the
// record is invalid data.
ControlRequest recv_control_request(int fd);
ControlReply recv_control_reply(int fd);
void send_control_reply(int fd, const ControlReply& reply);
// The client's request: a map, so its keys go out sorted.
void send_control_request(int fd, const ControlRequest& request);

}  // namespace velmora
