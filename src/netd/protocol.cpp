#include "netd/protocol.hpp"

#include <variant>

#include "common/error.hpp"
#include "common/jsonline.hpp"

namespace velmora {

namespace {

using Json = RecordJson;

// The members of an `UpRequest` in their order on the wire, after "op": one table for the
// writer and the reader.
using UpMember = std::variant<std::string UpRequest::*, uint16_t UpRequest::*,
                              std::vector<std::string> UpRequest::*>;
const std::pair<std::string_view, UpMember> kUpMembers[] = {
    {"tun_name", &UpRequest::tun_name},
    {"tun_addr", &UpRequest::tun_addr},
    {"tun_addr6", &UpRequest::tun_addr6},
    {"mtu", &UpRequest::mtu},
    {"mode", &UpRequest::mode},
    {"routes", &UpRequest::routes},
    {"exclude_routes", &UpRequest::exclude_routes},
    {"exclude_apps", &UpRequest::exclude_apps},
    {"local_cgroups", &UpRequest::local_cgroups},
    {"ipv6", &UpRequest::ipv6},
    {"dns_mode", &UpRequest::dns_mode},
    {"dns_servers", &UpRequest::dns_servers},
    {"ssh_bypass_v4", &UpRequest::ssh_bypass_v4},
    {"ssh_bypass_v6", &UpRequest::ssh_bypass_v6},
};

RecordKind first_message_kind() {
  RecordKind kind{.name = "struct UpRequest", .keys = {"op"}};
  for (const auto& [key, member] : kUpMembers) kind.keys.push_back(key);
  return kind;
}
const RecordKind kFirstMessageKind = first_message_kind();
const RecordKind kReplyKind{.name = "struct Reply", .keys = {"ok", "error", "version", "tun"}};
const RecordKind kCommandKind{.name = "struct ClientCommand", .keys = {"op", "list", "values"}};

Json opt_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

void serialize_first_message(const NetdFirstMessage& m, std::string& out) {
  Json j = Json::object();
  j["op"] = m.op;
  for (const auto& [key, member] : kUpMembers)
    std::visit([&, key = key](auto field) { j[std::string(key)] = m.up.*field; }, member);
  out += compact_json(j);
}

void serialize_netd_reply(const NetdReply& r, std::string& out) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["error"] = opt_text(r.error);
  j["version"] = r.version;
  j["tun"] = opt_text(r.tun);
  out += compact_json(j);
}

std::string first_message_text(const NetdFirstMessage& message) {
  std::string out;
  serialize_first_message(message, out);
  return out;
}

std::string netd_reply_text(const NetdReply& reply) {
  std::string out;
  serialize_netd_reply(reply, out);
  return out;
}

NetdFirstMessage deserialize_first_message(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    JsonRecord rec(doc, kFirstMessageKind);
    NetdFirstMessage m;
    m.op = rec.string("op");
    for (const auto& [key, member] : kUpMembers) {
      std::visit(
          [&, key = key](auto field) {
            auto& value = m.up.*field;
            using Value = std::remove_reference_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::string>)
              value = rec.string_or(key, {});
            else if constexpr (std::is_same_v<Value, uint16_t>)
              value = rec.integer_or<uint16_t>(key, 0);
            else
              value = rec.string_list_or_empty(key);
          },
          member);
    }
    return m;
  });
}

NetdReply deserialize_netd_reply(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    JsonRecord rec(doc, kReplyKind);
    return NetdReply{read_reply_status(rec), rec.integer_or<uint32_t>("version", 0),
                     rec.opt_string("tun")};
  });
}

ClientCommand deserialize_client_command(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    JsonRecord rec(doc, kCommandKind);
    return ClientCommand{.op = rec.string("op"),
                         .list = rec.string_or("list", {}),
                         .values = rec.string_list_or_empty("values")};
  });
}

NetdReply netd_ok_reply() { return NetdReply{true, std::nullopt, kNetdProtocolVersion, std::nullopt}; }

// The values follow the field order ok, error, version, tun. Since error and tun share a type,
// swapping them in the struct would still compile and put the error text into tun.
NetdReply netd_error_reply(std::string text) {
  return NetdReply{false, std::move(text), kNetdProtocolVersion, std::nullopt};
}

NetdReply netd_busy_reply() { return netd_error_reply("another velmora tunnel is already running"); }

std::string netd_version_text() { return std::string(kNetdVersion) + "\n"; }

void send_first_message(int fd, const NetdFirstMessage& message) {
  send_json_text(fd, first_message_text(message));
}

void send_netd_reply(int fd, const NetdReply& reply) { send_json_text(fd, netd_reply_text(reply)); }

NetdFirstMessage recv_first_message(int fd) { return deserialize_first_message(read_json_line(fd)); }

NetdFirstMessage recv_first_message(int fd, std::chrono::steady_clock::time_point deadline) {
  return deserialize_first_message(read_json_line(fd, deadline));
}

NetdReply recv_netd_reply(int fd) { return deserialize_netd_reply(read_json_line(fd)); }

}  // namespace velmora
