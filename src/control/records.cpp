/*
 * Converts control requests and replies between structs and JSON lines on a socket. Incoming text
 * passes through parse_strict, which refuses repeated keys, and then through request_from or
 * reply_from, which check types and word the errors. The receive functions mark conversion errors
 * as invalid data, while errors from reading the line itself pass through as they are. Replies are
 * built as text to fix their member order; requests are sent as a JSON object.
 */
#include "control/records.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/jsonline.hpp"

namespace velmora {

namespace {

using nlohmann::json;

// Parses with a check that no object holds a key twice.
json parse_strict(std::string_view text) {
  // A stack with one key set for each object still open, so a key is compared only with its
  // siblings: {"a":{"a":1}} passes, {"a":1,"a":2} does not. Without it the library would accept
  // the repeat silently.
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second)
          throw Error("duplicate field `" + key + "`");
        break;
      }
      default:
        break;
    }
    // True keeps the value; false would make the parser discard it.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const Error&) {
    // The duplicate key error leaves unchanged, while the library's exceptions become Error below,
    // the type the receive functions catch.
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// Names a value of the wrong type for an error text: the number 5 gives "integer `5`". Strings go
// through dump(), so they appear quoted and escaped.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string as_string(const json& v) {
  if (!v.is_string()) throw Error("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

// One element that is not a string refuses the whole list.
std::vector<std::string> as_strings(const json& v) {
  if (!v.is_array()) throw Error("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(as_string(e));
  return out;
}

ControlRequest request_from(const json& doc) {
  ControlRequest r;
  // The positional form, such as ["apps","include",["vpn"]]. Elements left out keep their empty
  // defaults, and the length is tested last, so a wrong type among the first three is reported
  // before a surplus element.
  if (doc.is_array()) {
    if (doc.empty()) throw Error("invalid length 0, expected struct Request with 3 elements");
    r.op = as_string(doc[0]);
    if (doc.size() > 1) r.list = as_string(doc[1]);
    if (doc.size() > 2) r.values = as_strings(doc[2]);
    if (doc.size() > 3)
      throw Error("invalid length " + std::to_string(doc.size()) +
                  ", expected struct Request with 3 elements");
    return r;
  }
  if (!doc.is_object()) throw Error("invalid type: " + describe(doc) + ", expected struct Request");
  auto op = doc.find("op");
  if (op == doc.end()) throw Error("missing field `op`");
  r.op = as_string(*op);
  // Absent and null differ: a missing "list" stays empty, but {"list":null} is refused by
  // as_string.
  if (auto l = doc.find("list"); l != doc.end()) r.list = as_string(*l);
  if (auto v = doc.find("values"); v != doc.end()) r.values = as_strings(*v);
  return r;
}

ControlReply reply_from(const json& doc) {
  if (!doc.is_object()) throw Error("invalid type: " + describe(doc) + ", expected struct Reply");
  ControlReply r;
  auto ok = doc.find("ok");
  if (ok == doc.end()) throw Error("missing field `ok`");
  if (!ok->is_boolean()) throw Error("invalid type: " + describe(*ok) + ", expected a boolean");
  r.ok = ok->get<bool>();
  // Here null counts as no error text, unlike the optional fields of a request.
  if (auto e = doc.find("error"); e != doc.end() && !e->is_null()) r.error = as_string(*e);
  if (auto a = doc.find("applied"); a != doc.end()) {
    // The parser stores non-negative integers as unsigned, so 3 passes while -1 and 3.0 are
    // refused. A missing "applied" leaves 0.
    if (!a->is_number_unsigned())
      throw Error("invalid type: " + describe(*a) + ", expected u64");
    r.applied = a->get<uint64_t>();
  }
  return r;
}

}  // namespace

std::string serialize_control_reply(const ControlReply& reply) {
  // Written by hand so the members keep their order.
  std::string s = std::string("{\"ok\":") + (reply.ok ? "true" : "false");
  // dump() supplies the quotes and escapes, so a message containing quotes or line breaks still
  // fits on one JSON line.
  if (reply.error) s += ",\"error\":" + json(*reply.error).dump();
  s += ",\"applied\":" + std::to_string(reply.applied) + "}";
  return s;
}

ControlReply deserialize_control_reply(std::string_view text) { return reply_from(parse_strict(text)); }

ControlRequest deserialize_control_request(std::string_view text) {
  return request_from(parse_strict(text));
}

ControlRequest recv_control_request(int fd) {
  // Read outside the try block, so that only a line that arrived but is not a valid request gets
  // the invalid data mark.
  std::string line = read_json_line(fd);
  try {
    return deserialize_control_request(line);
  } catch (const Error& e) {
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  }
}

ControlReply recv_control_reply(int fd) {
  std::string line = read_json_line(fd);
  try {
    return deserialize_control_reply(line);
  } catch (const Error& e) {
    // The caught error is const, so a copy takes the mark.
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  }
}

void send_control_reply(int fd, const ControlReply& reply) {
  send_json_text(fd, serialize_control_reply(reply));
}

// "list" and "values" are sent even when empty.
void send_control_request(int fd, const ControlRequest& request) {
  send_json_value(fd, json{{"op", request.op}, {"list", request.list}, {"values", request.values}});
}

}  // namespace velmora
