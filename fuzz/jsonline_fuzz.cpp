// JSON-line messages as a local peer sends them: the bytes arrive on a Unix stream socket, are
// cut into lines and parsed; every accepted line is within the limit and UTF-8, every parsed
// value goes out and back in unchanged, and the field readers of the record layer either
// return a value in range or refuse with invalid data.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/error.hpp"
#include "common/jsonline.hpp"
#include "common/strings.hpp"

namespace {

// A record of every key the line's object holds, read with every reader in both wordings.
// A reader returns a value its type holds or refuses with invalid data.
void read_fields(const std::string& line) {
  velmora::RecordJson doc = velmora::parse_json_record(line);
  if (!doc.is_object()) return;
  velmora::RecordKind kind{.name = "struct Fuzz"};
  for (const auto& item : doc.items()) kind.keys.push_back(item.key());
  for (auto wording : {velmora::RecordWording::by_field, velmora::RecordWording::by_value}) {
    kind.wording = wording;
    velmora::JsonRecord rec(doc, kind);
    for (std::string_view key : kind.keys) {
      auto attempt = [&](auto read) {
        try {
          read();
        } catch (const velmora::Error& e) {
          if (!e.is(velmora::ErrorKind::invalid_data)) std::abort();
        }
      };
      attempt([&] { rec.string(key); });
      attempt([&] { rec.opt_string(key); });
      attempt([&] { rec.boolean(key); });
      attempt([&] {
        if (rec.string_list(key, 3).size() > 3) std::abort();
      });
      attempt([&] { rec.integer<int16_t>(key); });
      attempt([&] { rec.opt_integer<uint16_t>(key); });
      attempt([&] { rec.integer<uint64_t>(key); });
    }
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
      read_fields(line);
    } catch (const velmora::Error& e) {
      if (!e.is(velmora::ErrorKind::invalid_data)) std::abort();  // a key twice, say
    }
  }
  ::close(in[1]);
  ::close(echo[0]);
  ::close(echo[1]);
  return 0;
}
