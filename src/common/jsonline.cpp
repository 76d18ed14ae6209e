#include "common/jsonline.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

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

const nlohmann::json* field(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) throw invalid("expected a JSON object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& required(const nlohmann::json& obj, std::string_view key) {
  const auto* v = field(obj, key);
  if (!v) throw invalid(fmt::format("missing field `{}`", key));
  return *v;
}

[[noreturn]] void wrong_kind(std::string_view key, std::string_view want) {
  throw invalid(fmt::format("invalid type for field `{}`: expected {}", key, want));
}

int64_t int_in_range(const nlohmann::json& v, std::string_view key, int64_t min, int64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (max < 0 || u > static_cast<uint64_t>(max))
      throw invalid(fmt::format("invalid value for field `{}`: {} is out of range", key, u));
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) wrong_kind(key, "an integer");
  auto i = v.get<int64_t>();
  if (i < min || i > max)
    throw invalid(fmt::format("invalid value for field `{}`: {} is out of range", key, i));
  return i;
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
    done += static_cast<size_t>(n);
  }
}

void send_json_value(int fd, const nlohmann::json& value) {
  std::string text;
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

// Callers pass a named document, never a temporary.
const nlohmann::json& json_object(const nlohmann::json& doc) {
  if (!doc.is_object()) throw invalid("expected a JSON object");
  return doc;  // NOLINT(bugprone-return-const-ref-from-parameter)
}

std::string json_string(const nlohmann::json& obj, std::string_view key) {
  const auto& v = required(obj, key);
  if (!v.is_string()) wrong_kind(key, "a string");
  return v.get<std::string>();
}

std::optional<std::string> json_opt_string(const nlohmann::json& obj, std::string_view key) {
  const auto* v = field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_kind(key, "a string");
  return v->get<std::string>();
}

bool json_bool(const nlohmann::json& obj, std::string_view key) {
  const auto& v = required(obj, key);
  if (!v.is_boolean()) wrong_kind(key, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> json_string_list(const nlohmann::json& obj, std::string_view key) {
  const auto& v = required(obj, key);
  if (!v.is_array()) wrong_kind(key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) wrong_kind(key, "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

int64_t json_int(const nlohmann::json& obj, std::string_view key, int64_t min, int64_t max) {
  return int_in_range(required(obj, key), key, min, max);
}

std::optional<int64_t> json_opt_int(const nlohmann::json& obj, std::string_view key, int64_t min,
                                    int64_t max) {
  const auto* v = field(obj, key);
  if (!v) return std::nullopt;
  return int_in_range(*v, key, min, max);
}

uint64_t json_uint(const nlohmann::json& obj, std::string_view key, uint64_t max) {
  const auto& v = required(obj, key);
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > max)
      throw invalid(fmt::format("invalid value for field `{}`: {} is out of range", key, u));
    return u;
  }
  if (v.is_number_integer())
    throw invalid(fmt::format("invalid value for field `{}`: {} is out of range", key,
                              v.get<int64_t>()));
  wrong_kind(key, "an integer");
}

}  // namespace velmora
