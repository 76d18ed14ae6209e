// JSON-line messages as a local peer sends them: the bytes arrive on a Unix stream socket, are
// cut into lines and parsed; every accepted line is within the limit and UTF-8, every parsed
// value goes out and back in unchanged, and the field readers of the record parsers either
// return a value in range or refuse with an error.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/error.hpp"
#include "common/jsonline.hpp"
#include "common/strings.hpp"

namespace {

// The readers a record parser uses, on every key of an object.
void read_fields(const nlohmann::json& doc) {
  const nlohmann::json& obj = velmora::json_object(doc);
  for (const auto& item : obj.items()) {
    const std::string key = item.key();
    auto attempt = [&](auto read) {
      try {
        read();
      } catch (const velmora::Error&) {
      }
    };
    attempt([&] { velmora::json_string(obj, key); });
    attempt([&] { velmora::json_opt_string(obj, key); });
    attempt([&] { velmora::json_bool(obj, key); });
    attempt([&] { velmora::json_string_list(obj, key); });
    attempt([&] {
      int64_t v = velmora::json_int(obj, key, -1000, 1000);
      if (v < -1000 || v > 1000) std::abort();
    });
    attempt([&] {
      auto v = velmora::json_opt_int(obj, key, 0, 65535);
      if (v && (*v < 0 || *v > 65535)) std::abort();
    });
    attempt([&] {
      if (velmora::json_uint(obj, key, 4294967295u) > 4294967295u) std::abort();
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;  // more than the socket's buffer takes at once
  int in[2], echo[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) std::abort();
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo) != 0) std::abort();
  int buffer = 1 << 20;
  ::setsockopt(in[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(echo[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size > 0 && ::send(in[0], data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  ::close(in[0]);

  for (;;) {
    std::string line;
    try {
      line = velmora::read_json_line(in[1]);
    } catch (const velmora::Error& e) {
      if (e.is(velmora::ErrorKind::unexpected_eof)) break;
      continue;  // too long or not UTF-8: the reader goes on from where it stopped
    }
    if (line.size() > velmora::kMaxJsonLine || !velmora::is_valid_utf8(line) ||
        line.find('\n') != std::string::npos)
      std::abort();
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    try {
      velmora::send_json_value(echo[0], doc);
    } catch (const velmora::Error& e) {
      if (!e.is(velmora::ErrorKind::invalid_data)) std::abort();
      continue;  // its compact form is longer than a line may be
    }
    if (velmora::recv_json_value(echo[1]) != doc) std::abort();
    try {
      read_fields(doc);
    } catch (const velmora::Error&) {
    }
  }
  ::close(in[1]);
  ::close(echo[0]);
  ::close(echo[1]);
  return 0;
}
