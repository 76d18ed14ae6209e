// JSON-line messages on local Unix stream sockets: one compact JSON document and a newline per
// message, at most 65536 bytes before the newline. Blocking calls for plain threads; the
// socket's SO_RCVTIMEO and SO_SNDTIMEO bound them (an expired time-out is the system's error,
// marked timed_out).
//
// Failures are velmora::Error values; the callers add their own context:
//   "line too long", "message too long", a parse or type fault   -> ErrorKind::invalid_data
//   "peer closed the connection"                                 -> ErrorKind::unexpected_eof
//   any other socket failure                                     -> the system's error
//
// Lines are read one byte at a time, so nothing after the newline is consumed: a descriptor
// message (fdpass.hpp) or the next line stays in the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmora {

inline constexpr size_t kMaxJsonLine = 65536;

// The next line without its newline. A last line without a newline before the peer closes is
// returned; a close before any byte is "peer closed the connection". The line must be UTF-8.
std::string read_json_line(int fd);
// The same, finished by `deadline` however the bytes trickle in: past it, the system's time-out
// error (timed_out), whatever the socket's own time-out.
std::string read_json_line(int fd, std::chrono::steady_clock::time_point deadline);

// Writes an already serialised compact document and the newline, continuing after partial
// writes; refuses a document longer than 65536 bytes with "message too long" (nothing sent).
void send_json_text(int fd, std::string_view document);

// Writes a generic value compactly; object keys come out in ascending byte order.
void send_json_value(int fd, const nlohmann::json& value);

// read_json_line, then the JSON text parsed; a parse failure is invalid data.
nlohmann::json recv_json_value(int fd);

// Throws `message` as invalid data (for record readers' own checks).
[[noreturn]] void throw_invalid_data(std::string message);

// ---- records ----
//
// Every record a peer or a file hands us is read the same way: the text is one JSON value
// (white space around it, nothing else after it), no object in it holds a key twice ("duplicate
// field `op`"), and the record's members are read by the typed readers of JsonRecord, each of
// which checks kind and range (nlohmann::json would otherwise convert 1.5 or -1 silently).

// The JSON tree of a record: objects keep the order of their keys, so a refusal names the first
// offending key as the text has it.
using RecordJson = nlohmann::ordered_json;

// How a kind of record words a value of the wrong kind or out of range.
enum class RecordWording {
  // "invalid type for field `mtu`: expected an integer",
  // "invalid value for field `mtu`: 65536 is out of range"
  by_field,
  // "invalid type: floating point `1.5`, expected u32", "invalid value: integer `-1`, expected u32"
  by_value,
};

// What one kind of record is and how strictly it is read.
struct RecordKind {
  // What a value that is no such record was expected to be: "struct State".
  std::string_view name;
  // The members in order: the positional form's order.
  std::vector<std::string_view> keys = {};
  RecordWording wording = RecordWording::by_field;
  // A key outside `keys` and `aliases`: skipped with its value, or refused with a message that
  // names it and every accepted key ("unknown field `color`, expected one of `pid`, ...").
  bool refuse_unknown = false;
  // Other keys that stand for a member, as {alias, member}; both given is a duplicate member.
  std::vector<std::pair<std::string_view, std::string_view>> aliases = {};
  // The positional form, an array of the values in member order, holds at least this many and
  // at most keys.size() values; none when the record must be an object.
  std::optional<size_t> min_values = 0;
};

// The most strings one list can hold in a line of kMaxJsonLine bytes ("",).
inline constexpr size_t kMaxJsonListItems = kMaxJsonLine / 3;

// One record's members. A missing member, a null where none is allowed, a wrong kind or a
// number out of range throws invalid data worded as the kind says. Three forms of each reader:
// the plain one needs the member; `_or` takes a fallback for a missing one (a null is still of
// the wrong kind); `opt_` returns none for a missing member or a null.
// The record refers to `doc` and `kind`, which outlive it.
class JsonRecord {
 public:
  JsonRecord(const RecordJson& doc, const RecordKind& kind);

  std::string string(std::string_view key) const;
  std::string string_or(std::string_view key, std::string fallback) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // A list of at most `max_items` strings.
  std::vector<std::string> string_list(std::string_view key,
                                       size_t max_items = kMaxJsonListItems) const;
  std::vector<std::string> string_list_or_empty(std::string_view key,
                                                size_t max_items = kMaxJsonListItems) const;
  // An integer (written without fraction or exponent) that `T` holds.
  template <std::integral T>
  T integer(std::string_view key) const {
    return narrow<T>(whole_number(required(key), key, range_of<T>()));
  }
  template <std::integral T>
  T integer_or(std::string_view key, T fallback) const {
    const RecordJson* v = slot(key);
    return v ? narrow<T>(whole_number(*v, key, range_of<T>())) : fallback;
  }
  template <std::integral T>
  std::optional<T> opt_integer(std::string_view key) const {
    const RecordJson* v = slot(key);
    if (!v || v->is_null()) return std::nullopt;
    return narrow<T>(whole_number(*v, key, range_of<T>()));
  }
  // A member that is itself a record of `kind`; none when missing or null.
  std::optional<JsonRecord> opt_record(std::string_view key, const RecordKind& kind) const;
  // The member's value as it is, for a shape of its own; null when missing.
  const RecordJson* value(std::string_view key) const { return slot(key); }
  // Throws invalid data that the member has the wrong kind (`want`: "a list of pairs").
  [[noreturn]] void wrong_kind(std::string_view key, const RecordJson& v,
                               std::string_view want) const;

 private:
  struct Range {
    bool is_signed;
    int64_t min;
    uint64_t max;
    std::string_view name;  // "u32"
  };
  template <std::integral T>
  static constexpr Range range_of() {
    constexpr std::string_view names[2][4] = {{"u8", "u16", "u32", "u64"}, {"i8", "i16", "i32", "i64"}};
    constexpr size_t size_index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return Range{std::is_signed_v<T>, static_cast<int64_t>(std::numeric_limits<T>::min()),
                 static_cast<uint64_t>(std::numeric_limits<T>::max()),
                 names[std::is_signed_v<T> ? 1 : 0][size_index]};
  }
  // The number as its bits: a signed type's value was checked against its range.
  template <std::integral T>
  static T narrow(uint64_t bits) {
    return static_cast<T>(bits);
  }
  uint64_t whole_number(const RecordJson& v, std::string_view key, Range range) const;
  const RecordJson* slot(std::string_view key) const;
  const RecordJson& required(std::string_view key) const;

  const RecordKind* kind_;
  std::vector<const RecordJson*> slots_;
};

// The compact JSON text of a record (keys in the value's order, no newline); text that is not
// UTF-8 is written with U+FFFD in its place, so this never fails.
std::string compact_json(const RecordJson& value);

// What every reply record opens with: whether the ask was met and, when not, why ("ok", then
// "error": a text, or none when missing or null).
struct ReplyStatus {
  bool ok = false;
  std::optional<std::string> error;

  bool operator==(const ReplyStatus&) const = default;
};
ReplyStatus read_reply_status(const JsonRecord& rec);
// "unknown error": the text of a refusal that names no reason.
std::string_view unknown_error_text();
// The reply's error, or unknown_error_text() when it has none.
std::string reply_error_text(const ReplyStatus& reply);

// The JSON value of one record's text: a parse fault or a key given twice in any object is
// invalid data.
RecordJson parse_json_record(std::string_view text);

// parse_json_record, then `read` (built from JsonRecord's readers) on the value; every failure
// of `read` becomes invalid data.
template <class Read>
auto read_json_record(std::string_view text, Read&& read)
    -> decltype(read(std::declval<const RecordJson&>())) {
  RecordJson doc = parse_json_record(text);
  try {
    return read(doc);
  } catch (const Error& e) {
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  } catch (const std::exception& e) {
    throw_invalid_data(e.what());
  }
}

// Reads one line and converts it with `read`, as read_json_record.
template <class Read>
auto recv_json_record(int fd, Read&& read) {
  return read_json_record(read_json_line(fd), std::forward<Read>(read));
}

}  // namespace velmora
