#include "control/records.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/jsonline.hpp"

namespace velmora {

namespace {

// Unknown keys are skipped; a request may also be the array of its values (at least the op).
const RecordKind kRequestKind{.name = "struct Request",
                              .keys = {"op", "list", "values"},
                              .wording = RecordWording::by_value,
                              .min_values = 1};
const RecordKind kReplyKind{.name = "struct Reply",
                            .keys = {"ok", "error", "applied"},
                            .wording = RecordWording::by_value,
                            .min_values = std::nullopt};

ControlRequest request_from(const RecordJson& doc) {
  JsonRecord rec(doc, kRequestKind);
  return ControlRequest{.op = rec.string("op"),
                        .list = rec.string_or("list", {}),
                        .values = rec.string_list_or_empty("values")};
}

ControlReply reply_from(const RecordJson& doc) {
  JsonRecord rec(doc, kReplyKind);
  return ControlReply{read_reply_status(rec), rec.integer_or<uint64_t>("applied", 0)};
}

}  // namespace

std::string serialize_control_reply(const ControlReply& reply) {
  RecordJson j = RecordJson::object();
  j["ok"] = reply.ok;
  if (reply.error) j["error"] = *reply.error;
  j["applied"] = reply.applied;
  return compact_json(j);
}

ControlReply deserialize_control_reply(std::string_view text) { return read_json_record(text, reply_from); }

ControlRequest deserialize_control_request(std::string_view text) {
  return read_json_record(text, request_from);
}

ControlRequest recv_control_request(int fd) { return recv_json_record(fd, request_from); }

ControlReply recv_control_reply(int fd) { return recv_json_record(fd, reply_from); }

void send_control_reply(int fd, const ControlReply& reply) {
  send_json_text(fd, serialize_control_reply(reply));
}

void send_control_request(int fd, const ControlRequest& request) {
  send_json_value(fd, nlohmann::json{{"op", request.op}, {"list", request.list}, {"values", request.values}});
}

}  // namespace velmora
