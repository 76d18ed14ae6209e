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
#include <cstdint>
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

// Reads one line and converts it with `parse` (a record reader built from the field readers
// below); every failure of `parse` becomes invalid data.
template <class Parse>
auto recv_json_record(int fd, Parse&& parse)
    -> decltype(parse(std::declval<const nlohmann::json&>())) {
  nlohmann::json doc = recv_json_value(fd);
  try {
    return parse(doc);
  } catch (const Error& e) {
    Error out = e;
    throw out.mark(ErrorKind::invalid_data);
  } catch (const std::exception& e) {
    throw_invalid_data(e.what());
  }
}

// Field readers for record parsers: kind and range are checked here (nlohmann::json would
// otherwise convert 1.5 or -1 silently). A missing key, a null where none is allowed, a wrong
// kind or a number out of range throws invalid data naming the key. The `opt_` forms return
// none for a missing key or null.
const nlohmann::json& json_object(const nlohmann::json& doc);
std::string json_string(const nlohmann::json& obj, std::string_view key);
std::optional<std::string> json_opt_string(const nlohmann::json& obj, std::string_view key);
bool json_bool(const nlohmann::json& obj, std::string_view key);
std::vector<std::string> json_string_list(const nlohmann::json& obj, std::string_view key);
// An integer (written without fraction or exponent) within [min, max].
int64_t json_int(const nlohmann::json& obj, std::string_view key, int64_t min, int64_t max);
std::optional<int64_t> json_opt_int(const nlohmann::json& obj, std::string_view key, int64_t min,
                                    int64_t max);
uint64_t json_uint(const nlohmann::json& obj, std::string_view key, uint64_t max);

}  // namespace velmora
