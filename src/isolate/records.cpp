/*
 * Converts the records of an isolate run to JSON text and back, and sends or reads them as single
 * lines on a descriptor. Writing fills an ordered object, dumps it and passes the text on. Reading
 * takes one line through decode, which parses it strictly and hands the document to the record's
 * own lambda; that brings it to object form and picks out the fields. No state is kept between
 * calls.
 */
#include "isolate/records.hpp"

#include <set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/jsonline.hpp"

namespace velmora {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// nlohmann keeps the last of two equal keys silently; a peer's message must not mean two things.
Json parse_strict(std::string_view text) {
  // One set of keys per open object, innermost last, so only keys of the same object clash:
  // {"a":{"a":1}} passes, {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> twice;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first repeated key is remembered. It is reported after the parse, so a syntax
        // error anywhere in the text takes precedence.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !twice)
          twice = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text, watch);
  } catch (const std::exception& e) {
    throw_invalid_data(e.what());
  }
  if (twice) throw_invalid_data(fmt::format("duplicate field `{}`", *twice));
  return doc;
}

// The record as an object: an object as it is, an array's values under the record's keys.
Json as_object(const Json& doc, const std::vector<std::string_view>& keys, std::string_view what) {
  if (doc.is_object()) return doc;
  if (!doc.is_array()) throw_invalid_data(fmt::format("invalid type: expected {}", what));
  if (doc.size() > keys.size())
    throw_invalid_data(fmt::format("invalid length {}, expected {} with {} elements", doc.size(),
                                   what, keys.size()));
  Json obj = Json::object();
  // A shorter array leaves the later keys absent, and the field readers decide whether that is
  // allowed: for a RunReply, [true] becomes {"ok":true}, without `error` or `pid`.
  for (size_t i = 0; i < doc.size(); ++i) obj[std::string(keys[i])] = doc[i];
  return obj;
}

// The result type is whatever `parse` returns. An Error from a field reader keeps its text and is
// only marked as invalid data; other exceptions, such as the JSON library's, are converted.
// parse_strict converts its own parse errors, so it can stay outside the try.
template <class Parse>
auto decode(std::string_view text, Parse&& parse) {
  Json doc = parse_strict(text);
  try {
    return parse(doc);
  } catch (const Error& e) {
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  } catch (const std::exception& e) {
    throw_invalid_data(e.what());
  }
}

// An indent of -1 gives text without line breaks, and JSON escapes those inside strings, so a
// record cannot break the one-line framing.
std::string dump(const OrderedJson& j) {
  try {
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    throw_invalid_data(e.what());
  }
}

// An absent text is written as null, so the key is there either way.
OrderedJson opt_text(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

}  // namespace

std::string_view unknown_error_text() { return "unknown error"; }

std::string serialize_hello(const Hello& h) {
  // ordered_json keeps the order of insertion; plain json would sort the keys by name.
  OrderedJson j;
  j["ok"] = h.ok;
  j["error"] = opt_text(h.error);
  j["tun"] = h.tun;
  j["broker"] = h.broker;
  j["holder_pid"] = h.holder_pid;
  return dump(j);
}

std::string serialize_run_request(const RunRequest& r) {
  OrderedJson j;
  j["command"] = r.command;
  j["cwd"] = r.cwd;
  OrderedJson env = OrderedJson::array();
  // Pairs in a list keep the order and any repeated names, which an object would not.
  for (const auto& [name, value] : r.env) env.push_back(OrderedJson::array({name, value}));
  j["env"] = std::move(env);
  return dump(j);
}

std::string serialize_run_reply(const RunReply& r) {
  OrderedJson j;
  j["ok"] = r.ok;
  j["error"] = opt_text(r.error);
  j["pid"] = r.pid;
  return dump(j);
}

std::string serialize_run_done(const RunDone& d) {
  OrderedJson j;
  j["code"] = d.code;
  return dump(j);
}

Hello deserialize_hello(std::string_view text) {
  return decode(text, [](const Json& doc) {
    Json o = as_object(doc, {"ok", "error", "tun", "broker", "holder_pid"}, "struct Hello");
    Hello h;
    h.ok = json_bool(o, "ok");
    h.error = json_opt_string(o, "error");
    h.tun = json_string(o, "tun");
    h.broker = json_string(o, "broker");
    // UINT32_MAX goes along as the limit so that the cast does not cut the number.
    h.holder_pid = static_cast<uint32_t>(json_uint(o, "holder_pid", UINT32_MAX));
    return h;
  });
}

RunRequest deserialize_run_request(std::string_view text) {
  return decode(text, [](const Json& doc) {
    Json o = as_object(doc, {"command", "cwd", "env"}, "struct RunRequest");
    RunRequest r;
    r.command = json_string_list(o, "command");
    r.cwd = json_opt_string(o, "cwd").value_or("");
    // A missing or null `env` means an empty list. Otherwise one bad entry refuses the whole
    // request: [["A","1"]] passes, [["A"]] does not.
    if (auto it = o.find("env"); it != o.end() && !it->is_null()) {
      if (!it->is_array()) throw_invalid_data("invalid type for field `env`: expected a list of pairs");
      for (const auto& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          throw_invalid_data("invalid value for field `env`: expected pairs of two strings");
        r.env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    return r;
  });
}

RunReply deserialize_run_reply(std::string_view text) {
  return decode(text, [](const Json& doc) {
    Json o = as_object(doc, {"ok", "error", "pid"}, "struct RunReply");
    RunReply r;
    r.ok = json_bool(o, "ok");
    r.error = json_opt_string(o, "error");
    // `pid` may be missing or null and then stays 0. contains() goes first because operator[] on a
    // non-const object would insert the missing key.
    if (o.contains("pid") && !o["pid"].is_null())
      r.pid = static_cast<uint32_t>(json_uint(o, "pid", UINT32_MAX));
    return r;
  });
}

RunDone deserialize_run_done(std::string_view text) {
  return decode(text, [](const Json& doc) {
    Json o = as_object(doc, {"code"}, "struct RunDone");
    // The limits span the signed range, so negative codes pass too.
    return RunDone{static_cast<int32_t>(json_int(o, "code", INT32_MIN, INT32_MAX))};
  });
}

// The text is complete before the send starts, so a record that cannot be serialized puts nothing
// on the socket.
void send_holder_hello(int fd, const Hello& h) { send_json_text(fd, serialize_hello(h)); }
void send_run_request(int fd, const RunRequest& r) { send_json_text(fd, serialize_run_request(r)); }
void send_run_reply(int fd, const RunReply& r) { send_json_text(fd, serialize_run_reply(r)); }
void send_run_done(int fd, const RunDone& d) { send_json_text(fd, serialize_run_done(d)); }

// Each call takes one line and leaves what follows, such as the descriptors after a RunRequest,
// for the next reader.
Hello recv_holder_hello(int fd) { return deserialize_hello(read_json_line(fd)); }
RunRequest recv_run_request(int fd) { return deserialize_run_request(read_json_line(fd)); }
RunReply recv_run_reply(int fd) { return deserialize_run_reply(read_json_line(fd)); }
RunDone recv_run_done(int fd) { return deserialize_run_done(read_json_line(fd)); }

}  // namespace velmora
