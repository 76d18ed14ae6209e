// The messages of an isolate run's two local channels, each one JSON line (common/jsonline.hpp):
//
//   holder -> up       Hello      after the TUN descriptor, on the control socket pair
//   run -> broker      RunRequest then one descriptor message with stdin, stdout, stderr
//   broker -> run      RunReply   right after the start attempt
//   broker -> run      RunDone    once the application has ended
//
// Writers put the keys in the order of the records below. Readers ignore unknown keys, refuse a
// key given twice, a missing required key or a value of the wrong kind (invalid data), and also
// take the values as a JSON array in record order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/jsonline.hpp"

namespace velmora {

// The holder's answer: ok, or why it could not start.
struct Hello : ReplyStatus {
  std::string tun;
  std::string broker;
  uint32_t holder_pid = 0;
  bool operator==(const Hello&) const = default;
};

struct RunRequest {
  std::vector<std::string> command;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const RunRequest&) const = default;
};

struct RunReply : ReplyStatus {
  uint32_t pid = 0;
  bool operator==(const RunReply&) const = default;
};

struct RunDone {
  int32_t code = 0;
  bool operator==(const RunDone&) const = default;
};

// Compact JSON texts (no newline). Invalid UTF-8 in a text is replaced by U+FFFD.
std::string serialize_hello(const Hello& hello);
std::string serialize_run_request(const RunRequest& request);
std::string serialize_run_reply(const RunReply& reply);
std::string serialize_run_done(const RunDone& done);

// Parses one line's text; every fault is invalid data ("struct Hello" names the expectation of a
// value of the wrong kind for a Hello).
Hello deserialize_hello(std::string_view text);
RunRequest deserialize_run_request(std::string_view text);
RunReply deserialize_run_reply(std::string_view text);
RunDone deserialize_run_done(std::string_view text);

// One record as one JSON line on a blocking socket ("message too long" beyond 65536 bytes).
void send_holder_hello(int fd, const Hello& hello);
void send_run_request(int fd, const RunRequest& request);
void send_run_reply(int fd, const RunReply& reply);
void send_run_done(int fd, const RunDone& done);
// One line read byte by byte, then decoded.
Hello recv_holder_hello(int fd);
RunRequest recv_run_request(int fd);
RunReply recv_run_reply(int fd);
RunDone recv_run_done(int fd);

}  // namespace velmora
