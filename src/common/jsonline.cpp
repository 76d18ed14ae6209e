#include "common/jsonline.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"

namespace velmora {

namespace {

Error invalid(std::string message) {
  Error e(std::move(message));
  e.mark(ErrorKind::invalid_data);
  return e;
}

}  // namespace

void throw_invalid_data(std::string message) { throw invalid(std::move(message)); }

namespace {

std::string read_line_until(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  while (true) {
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw_socket_error(errno);
      if (ready == 0) throw_socket_error(EAGAIN);  // as the socket's own time-out
    }
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal handler ran; the line goes on
    if (n < 0) throw_socket_error(errno);
    if (n == 0) {
      if (line.empty()) throw_peer_closed();
      break;
    }
    if (byte == '\n') break;
    if (line.size() >= kMaxJsonLine) throw invalid("line too long");
    line.push_back(byte);
  }
  if (!is_valid_utf8(line)) throw invalid("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

std::string read_json_line(int fd) { return read_line_until(fd, std::nullopt); }

std::string read_json_line(int fd, std::chrono::steady_clock::time_point deadline) {
  return read_line_until(fd, deadline);
}

// The document must hold no raw newline, as the reader would end the message there.
void send_json_text(int fd, std::string_view document) {
  if (document.size() > kMaxJsonLine) throw invalid("message too long");
  std::string buf;
  buf.reserve(document.size() + 1);
  buf.append(document);
  buf.push_back('\n');
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_socket_error(errno);
    // If send takes 4 of 11 bytes, done becomes 4 and the next call sends the remaining 7.
    done += static_cast<size_t>(n);
  }
}

void send_json_value(int fd, const nlohmann::json& value) {
  std::string text;
  // dump throws on a string that is not UTF-8; nothing has been sent by then.
  try {
    text = value.dump();  // compact; nlohmann::json keeps object keys sorted
  } catch (const std::exception& e) {
    throw invalid(e.what());
  }
  send_json_text(fd, text);
}

nlohmann::json recv_json_value(int fd) {
  std::string line = read_json_line(fd);
  try {
    return nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    throw invalid(e.what());
  }
}

// ---- records ----

namespace {

// What a by-value message says of a value it did not expect.
std::string describe(const RecordJson& v) {
  switch (v.type()) {
    case RecordJson::value_t::null:
      return "null";
    case RecordJson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case RecordJson::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case RecordJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case RecordJson::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case RecordJson::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, RecordJson::error_handler_t::replace));
    case RecordJson::value_t::array:
      return "sequence";
    case RecordJson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

[[noreturn]] void not_a_record(const RecordJson& v, const RecordKind& kind) {
  throw invalid(fmt::format("invalid type: {}, expected {}", describe(v), kind.name));
}

// Where `key` stands among the kind's members; keys.size() for an unknown key.
size_t member_index(const RecordKind& kind, std::string_view key) {
  for (size_t i = 0; i < kind.keys.size(); ++i)
    if (kind.keys[i] == key) return i;
  for (const auto& [alias, member] : kind.aliases)
    if (alias == key) return member_index(kind, member);
  return kind.keys.size();
}

[[noreturn]] void unknown_key(const RecordKind& kind, std::string_view key) {
  std::string expected;
  auto add = [&](std::string_view name) {
    expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
  };
  for (auto member : kind.keys) {
    add(member);
    for (const auto& [alias, target] : kind.aliases)
      if (target == member) add(alias);
  }
  throw invalid(fmt::format("unknown field `{}`, expected one of {}", key, expected));
}

}  // namespace

JsonRecord::JsonRecord(const RecordJson& doc, const RecordKind& kind)
    : kind_(&kind), slots_(kind.keys.size(), nullptr) {
  if (doc.is_array() && kind.min_values) {
    if (doc.size() < *kind.min_values || doc.size() > kind.keys.size())
      throw invalid(fmt::format("invalid length {}, expected {} with {} elements", doc.size(),
                                kind.name, kind.keys.size()));
    for (size_t i = 0; i < doc.size(); ++i) slots_[i] = &doc[i];
    return;
  }
  if (!doc.is_object()) not_a_record(doc, kind);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const size_t i = member_index(kind, it.key());
    if (i == kind.keys.size()) {
      if (kind.refuse_unknown) unknown_key(kind, it.key());
      continue;
    }
    if (slots_[i]) throw invalid(fmt::format("duplicate field `{}`", kind.keys[i]));
    slots_[i] = &it.value();
  }
}

const RecordJson* JsonRecord::slot(std::string_view key) const {
  const size_t i = member_index(*kind_, key);
  if (i == kind_->keys.size())
    throw std::logic_error(fmt::format("{} has no member `{}`", kind_->name, key));
  return slots_[i];
}

const RecordJson& JsonRecord::required(std::string_view key) const {
  const RecordJson* v = slot(key);
  if (!v) throw invalid(fmt::format("missing field `{}`", key));
  return *v;
}

void JsonRecord::wrong_kind(std::string_view key, const RecordJson& v,
                            std::string_view want) const {
  if (kind_->wording == RecordWording::by_field)
    throw invalid(fmt::format("invalid type for field `{}`: expected {}", key, want));
  throw invalid(fmt::format("invalid type: {}, expected {}", describe(v), want));
}

uint64_t JsonRecord::whole_number(const RecordJson& v, std::string_view key, Range range) const {
  auto out_of_range = [&](const auto& n) {
    if (kind_->wording == RecordWording::by_field)
      throw invalid(fmt::format("invalid value for field `{}`: {} is out of range", key, n));
    throw invalid(fmt::format("invalid value: integer `{}`, expected {}", n, range.name));
  };
  const std::string_view want = kind_->wording == RecordWording::by_field ? "an integer" : range.name;
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > range.max) out_of_range(u);
    return u;
  }
  if (!v.is_number_integer()) wrong_kind(key, v, want);
  const auto i = v.get<int64_t>();
  if (!range.is_signed || i < range.min) out_of_range(i);
  return static_cast<uint64_t>(i);
}

std::string JsonRecord::string(std::string_view key) const {
  const RecordJson& v = required(key);
  if (!v.is_string()) wrong_kind(key, v, "a string");
  return v.get<std::string>();
}

std::string JsonRecord::string_or(std::string_view key, std::string fallback) const {
  return slot(key) ? string(key) : std::move(fallback);
}

std::optional<std::string> JsonRecord::opt_string(std::string_view key) const {
  const RecordJson* v = slot(key);
  if (!v || v->is_null()) return std::nullopt;
  return string(key);
}

bool JsonRecord::boolean(std::string_view key) const {
  const RecordJson& v = required(key);
  if (!v.is_boolean()) wrong_kind(key, v, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> JsonRecord::string_list(std::string_view key, size_t max_items) const {
  const RecordJson& v = required(key);
  const bool by_field = kind_->wording == RecordWording::by_field;
  if (!v.is_array()) wrong_kind(key, v, by_field ? "an array of strings" : "a sequence");
  if (v.size() > max_items) {
    if (by_field)
      throw invalid(fmt::format("invalid length for field `{}`: {} entries, at most {}", key,
                                v.size(), max_items));
    throw invalid(fmt::format("invalid length {}, expected at most {} elements", v.size(),
                              max_items));
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) wrong_kind(key, item, by_field ? "an array of strings" : "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> JsonRecord::string_list_or_empty(std::string_view key,
                                                          size_t max_items) const {
  if (!slot(key)) return {};
  return string_list(key, max_items);
}

std::optional<JsonRecord> JsonRecord::opt_record(std::string_view key,
                                                 const RecordKind& kind) const {
  const RecordJson* v = slot(key);
  if (!v || v->is_null()) return std::nullopt;
  return JsonRecord(*v, kind);
}

ReplyStatus read_reply_status(const JsonRecord& rec) {
  return ReplyStatus{.ok = rec.boolean("ok"), .error = rec.opt_string("error")};
}

std::string_view unknown_error_text() { return "unknown error"; }

std::string reply_error_text(const ReplyStatus& reply) {
  return reply.error ? *reply.error : std::string(unknown_error_text());
}

std::string compact_json(const RecordJson& value) {
  return value.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
}

// nlohmann keeps the last of two equal keys silently; a peer's message or a file must not mean
// two things.
RecordJson parse_json_record(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> twice;
  RecordJson::parser_callback_t watch = [&](int, RecordJson::parse_event_t event,
                                            RecordJson& parsed) {
    switch (event) {
      case RecordJson::parse_event_t::object_start:
        open.emplace_back();
        break;
      case RecordJson::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case RecordJson::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !twice)
          twice = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  RecordJson doc;
  try {
    doc = RecordJson::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    throw invalid(e.what());
  }
  if (twice) throw invalid(fmt::format("duplicate field `{}`", *twice));
  return doc;
}

}  // namespace velmora
