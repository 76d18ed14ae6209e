#include "isolate/records.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/jsonline.hpp"

namespace velmora {

namespace {

using Json = RecordJson;

// Each record reads as an object (unknown keys skipped) or as the array of its values.
const RecordKind kHelloKind{.name = "struct Hello", .keys = {"ok", "error", "tun", "broker", "holder_pid"}};
const RecordKind kRunRequestKind{.name = "struct RunRequest", .keys = {"command", "cwd", "env"}};
const RecordKind kRunReplyKind{.name = "struct RunReply", .keys = {"ok", "error", "pid"}};
const RecordKind kRunDoneKind{.name = "struct RunDone", .keys = {"code"}};

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::string serialize_hello(const Hello& h) {
  Json j;
  j["ok"] = h.ok;
  j["error"] = opt_text(h.error);
  j["tun"] = h.tun;
  j["broker"] = h.broker;
  j["holder_pid"] = h.holder_pid;
  return compact_json(j);
}

std::string serialize_run_request(const RunRequest& r) {
  Json j;
  j["command"] = r.command;
  j["cwd"] = r.cwd;
  Json env = Json::array();
  for (const auto& [name, value] : r.env) env.push_back(Json::array({name, value}));
  j["env"] = std::move(env);
  return compact_json(j);
}

std::string serialize_run_reply(const RunReply& r) {
  Json j;
  j["ok"] = r.ok;
  j["error"] = opt_text(r.error);
  j["pid"] = r.pid;
  return compact_json(j);
}

std::string serialize_run_done(const RunDone& d) {
  Json j;
  j["code"] = d.code;
  return compact_json(j);
}

Hello deserialize_hello(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    JsonRecord o(doc, kHelloKind);
    return Hello{read_reply_status(o), o.string("tun"), o.string("broker"),
                 o.integer<uint32_t>("holder_pid")};
  });
}

RunRequest deserialize_run_request(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    JsonRecord o(doc, kRunRequestKind);
    RunRequest r;
    r.command = o.string_list("command");
    r.cwd = o.opt_string("cwd").value_or("");
    if (const Json* env = o.value("env"); env && !env->is_null()) {
      if (!env->is_array()) o.wrong_kind("env", *env, "a list of pairs");
      for (const auto& pair : *env) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          throw_invalid_data("invalid value for field `env`: expected pairs of two strings");
        r.env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    return r;
  });
}

RunReply deserialize_run_reply(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    JsonRecord o(doc, kRunReplyKind);
    return RunReply{read_reply_status(o), o.opt_integer<uint32_t>("pid").value_or(0)};
  });
}

RunDone deserialize_run_done(std::string_view text) {
  return read_json_record(text, [](const Json& doc) {
    return RunDone{JsonRecord(doc, kRunDoneKind).integer<int32_t>("code")};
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
