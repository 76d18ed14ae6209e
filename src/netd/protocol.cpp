#include "netd/protocol.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/jsonline.hpp"

namespace velmora {

namespace {

using json = nlohmann::json;

void append_string(std::string& out, std::string_view text) {
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_string(out, items[i]);
  }
  out += ']';
}

void append_opt(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_string(out, *text);
  else
    out += "null";
}

// The JSON text of one line, refusing a key given twice in the top-level object.
json parse_record_text(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (keys.size() == 1 && !keys.back().insert(parsed.get<std::string>()).second &&
            !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (duplicate) throw Error(fmt::format("duplicate field `{}`", *duplicate));
  return doc;
}

// The values of a record's keys, in key order: from an object (unknown keys skipped) or from
// the positional array form. A slot is null where the text holds no value.
std::vector<const json*> record_slots(const json& doc, std::string_view record,
                                      const std::vector<std::string_view>& keys) {
  std::vector<const json*> slots(keys.size(), nullptr);
  if (doc.is_array()) {
    if (doc.size() > keys.size())
      throw Error(fmt::format("invalid length {}, expected {} with {} elements", doc.size(),
                              record, keys.size()));
    for (size_t i = 0; i < doc.size(); ++i) slots[i] = &doc[i];
    return slots;
  }
  if (!doc.is_object())
    throw Error(fmt::format("invalid type: {}, expected {}", doc.type_name(), record));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == it.key()) slots[i] = &it.value();
    }
  }
  return slots;
}

[[noreturn]] void wrong_type(std::string_view key, const json& v, std::string_view want) {
  throw Error(fmt::format("invalid type for field `{}`: {}, expected {}", key, v.type_name(), want));
}

const json& required(const json* v, std::string_view key) {
  if (!v) throw Error(fmt::format("missing field `{}`", key));
  return *v;
}

std::string read_string(const json* v, std::string_view key) {
  if (!v) return {};
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<std::string> read_opt_string(const json* v, std::string_view key) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string or null");
  return v->get<std::string>();
}

std::vector<std::string> read_list(const json* v, std::string_view key) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) wrong_type(key, *v, "an array of strings");
  for (const auto& item : *v) {
    if (!item.is_string()) wrong_type(key, item, "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

uint64_t read_unsigned(const json* v, std::string_view key, uint64_t max) {
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > max)
      throw Error(fmt::format("invalid value for field `{}`: {} is out of range", key, u));
    return u;
  }
  if (v->is_number_integer())
    throw Error(fmt::format("invalid value for field `{}`: {} is out of range", key,
                            v->get<int64_t>()));
  wrong_type(key, *v, "an unsigned integer");
}

bool read_bool(const json& v, std::string_view key) {
  if (!v.is_boolean()) wrong_type(key, v, "a boolean");
  return v.get<bool>();
}

const std::vector<std::string_view> kUpRequestKeys = {
    "op",           "tun_name",      "tun_addr",    "tun_addr6",   "mtu",
    "mode",         "routes",        "exclude_routes", "exclude_apps", "local_cgroups",
    "ipv6",         "dns_mode",      "dns_servers", "ssh_bypass_v4", "ssh_bypass_v6"};
const std::vector<std::string_view> kReplyKeys = {"ok", "error", "version", "tun"};
const std::vector<std::string_view> kCommandKeys = {"op", "list", "values"};

}  // namespace

void serialize_up_request(const UpRequest& r, std::string& out) {
  out += "{\"op\":";
  append_string(out, r.op);
  out += ",\"tun_name\":";
  append_string(out, r.tun_name);
  out += ",\"tun_addr\":";
  append_string(out, r.tun_addr);
  out += ",\"tun_addr6\":";
  append_string(out, r.tun_addr6);
  out += fmt::format(",\"mtu\":{}", r.mtu);
  out += ",\"mode\":";
  append_string(out, r.mode);
  out += ",\"routes\":";
  append_list(out, r.routes);
  out += ",\"exclude_routes\":";
  append_list(out, r.exclude_routes);
  out += ",\"exclude_apps\":";
  append_list(out, r.exclude_apps);
  out += ",\"local_cgroups\":";
  append_list(out, r.local_cgroups);
  out += ",\"ipv6\":";
  append_string(out, r.ipv6);
  out += ",\"dns_mode\":";
  append_string(out, r.dns_mode);
  out += ",\"dns_servers\":";
  append_list(out, r.dns_servers);
  out += ",\"ssh_bypass_v4\":";
  append_list(out, r.ssh_bypass_v4);
  out += ",\"ssh_bypass_v6\":";
  append_list(out, r.ssh_bypass_v6);
  out += '}';
}

void serialize_netd_reply(const NetdReply& r, std::string& out) {
  out += r.ok ? "{\"ok\":true,\"error\":" : "{\"ok\":false,\"error\":";
  append_opt(out, r.error);
  out += fmt::format(",\"version\":{},\"tun\":", r.version);
  append_opt(out, r.tun);
  out += '}';
}

std::string up_request_text(const UpRequest& request) {
  std::string out;
  out.reserve(128);
  serialize_up_request(request, out);
  return out;
}

std::string netd_reply_text(const NetdReply& reply) {
  std::string out;
  out.reserve(128);
  serialize_netd_reply(reply, out);
  return out;
}

UpRequest deserialize_up_request(std::string_view text) {
  json doc = parse_record_text(text);
  auto s = record_slots(doc, "struct UpRequest", kUpRequestKeys);
  UpRequest r;
  const json& op = required(s[0], "op");
  r.op = read_string(&op, "op");
  r.tun_name = read_string(s[1], "tun_name");
  r.tun_addr = read_string(s[2], "tun_addr");
  r.tun_addr6 = read_string(s[3], "tun_addr6");
  r.mtu = static_cast<uint16_t>(read_unsigned(s[4], "mtu", 65535));
  r.mode = read_string(s[5], "mode");
  r.routes = read_list(s[6], "routes");
  r.exclude_routes = read_list(s[7], "exclude_routes");
  r.exclude_apps = read_list(s[8], "exclude_apps");
  r.local_cgroups = read_list(s[9], "local_cgroups");
  r.ipv6 = read_string(s[10], "ipv6");
  r.dns_mode = read_string(s[11], "dns_mode");
  r.dns_servers = read_list(s[12], "dns_servers");
  r.ssh_bypass_v4 = read_list(s[13], "ssh_bypass_v4");
  r.ssh_bypass_v6 = read_list(s[14], "ssh_bypass_v6");
  return r;
}

NetdReply deserialize_netd_reply(std::string_view text) {
  json doc = parse_record_text(text);
  auto s = record_slots(doc, "struct Reply", kReplyKeys);
  NetdReply r;
  r.ok = read_bool(required(s[0], "ok"), "ok");
  r.error = read_opt_string(s[1], "error");
  r.version = static_cast<uint32_t>(read_unsigned(s[2], "version", UINT32_MAX));
  r.tun = read_opt_string(s[3], "tun");
  return r;
}

ClientCommand deserialize_client_command(std::string_view text) {
  json doc = parse_record_text(text);
  auto s = record_slots(doc, "struct ClientCommand", kCommandKeys);
  ClientCommand c;
  const json& op = required(s[0], "op");
  c.op = read_string(&op, "op");
  c.list = read_string(s[1], "list");
  c.values = read_list(s[2], "values");
  return c;
}

NetdReply netd_ok_reply() { return NetdReply{true, std::nullopt, kNetdProtocolVersion, std::nullopt}; }

NetdReply netd_error_reply(std::string text) {
  return NetdReply{false, std::move(text), kNetdProtocolVersion, std::nullopt};
}

NetdReply netd_busy_reply() { return netd_error_reply("another velmora tunnel is already running"); }

std::string netd_version_text() { return std::string(kNetdVersion) + "\n"; }

std::string unknown_error_text() { return "unknown error"; }

std::string reply_error_text(const NetdReply& reply) {
  return reply.error ? *reply.error : unknown_error_text();
}

void send_up_request(int fd, const UpRequest& request) {
  send_json_text(fd, up_request_text(request));
}

void send_netd_reply(int fd, const NetdReply& reply) { send_json_text(fd, netd_reply_text(reply)); }

namespace {
UpRequest parse_up_request_line(const std::string& line) {
  try {
    return deserialize_up_request(line);
  } catch (const Error& e) {
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  }
}
}  // namespace

UpRequest recv_up_request(int fd) { return parse_up_request_line(read_json_line(fd)); }

UpRequest recv_up_request(int fd, std::chrono::steady_clock::time_point deadline) {
  return parse_up_request_line(read_json_line(fd, deadline));
}

NetdReply recv_netd_reply(int fd) {
  std::string line = read_json_line(fd);
  try {
    return deserialize_netd_reply(line);
  } catch (const Error& e) {
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  }
}

}  // namespace velmora
