#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "common/fdpass.hpp"
#include "common/jsonline.hpp"
#include "common/support/socket_pair.hpp"
#include "common_support/error_of.hpp"

using namespace velmora;

TEST_F(SocketPair, LineOfExactlyTheLimitPassesOneMoreByteFails) {
  std::string line(kMaxJsonLine, 'x');
  std::thread writer([&] { write_all(a.get(), line + "\n" + line + "y"); });
  EXPECT_EQ(read_json_line(b.get()), line);
  Error e = thrown_error([&] { read_json_line(b.get()); });
  writer.join();
  EXPECT_EQ(e.full(), "line too long");
  EXPECT_TRUE(e.is(ErrorKind::invalid_data));
  // The reader stopped at the byte that broke the limit: nothing behind it was taken.
  write_all(a.get(), "tail\n");
  EXPECT_EQ(read_json_line(b.get()), "tail");
}

TEST_F(SocketPair, SendRefusesMoreThanTheLimitAndSendsNothing) {
  std::string doc(kMaxJsonLine, 'z');
  std::thread reader([&] { EXPECT_EQ(read_json_line(b.get()), doc); });
  send_json_text(a.get(), doc);
  reader.join();
  Error e = thrown_error([&] { send_json_text(a.get(), doc + "z"); });
  EXPECT_EQ(e.full(), "message too long");
  EXPECT_TRUE(e.is(ErrorKind::invalid_data));
  EXPECT_TRUE(nothing_pending(b.get()));
}

TEST_F(SocketPair, PeerClosing) {
  write_all(a.get(), R"({"ok":true})");
  a.reset();
  EXPECT_EQ(read_json_line(b.get()), R"({"ok":true})");  // a last line without newline
  Error e = thrown_error([&] { read_json_line(b.get()); });
  EXPECT_EQ(e.full(), "peer closed the connection");
  EXPECT_TRUE(e.is(ErrorKind::unexpected_eof));
}

TEST_F(SocketPair, BackToBackLinesAndADescriptorBehindThem) {
  send_json_value(a.get(), nlohmann::json{{"op", "up"}});
  send_json_value(a.get(), nlohmann::json{{"op", "down"}});
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  int passed = r.get();
  send_fds(a.get(), std::span<const int>(&passed, 1));

  EXPECT_EQ(recv_json_value(b.get()), (nlohmann::json{{"op", "up"}}));
  EXPECT_EQ(read_json_line(b.get()), R"({"op":"down"})");
  auto got = recv_fds(b.get(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].get(), passed);
  ASSERT_EQ(::write(w.get(), "!", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(got[0].get(), &c, 1), 1);
  EXPECT_EQ(c, '!');
}

TEST_F(SocketPair, MapsAreWrittenWithKeysInAscendingOrder) {
  nlohmann::json value = {{"op", "set"}, {"list", "include"}, {"values", {"a", "b"}}};
  send_json_value(a.get(), value);
  EXPECT_EQ(read_json_line(b.get()), R"({"list":"include","op":"set","values":["a","b"]})");
}

TEST_F(SocketPair, MalformedLinesAreInvalidData) {
  for (std::string bad : {"not json\n", "{\"a\":\xff}\n", "{\"a\":1\n"}) {
    write_all(a.get(), bad);
    Error e = thrown_error([&] { recv_json_value(b.get()); });
    EXPECT_TRUE(e.is(ErrorKind::invalid_data)) << bad << ": " << e.full();
  }
}

TEST_F(SocketPair, ReceiveTimeOutIsTheSystemError) {
  timeval tv{0, 50'000};
  ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  Error e = thrown_error([&] { read_json_line(b.get()); });
  EXPECT_EQ(e.os_error(), EAGAIN);
  EXPECT_TRUE(e.is(ErrorKind::timed_out));
  e = thrown_error([&] { recv_fds(b.get(), 1); });
  EXPECT_EQ(e.os_error(), EAGAIN);
}

// A deadline bounds the whole line: a peer that sends a byte now and then, each well within
// any per-read time-out, is cut at the deadline all the same; a line done in time is read.
TEST_F(SocketPair, DeadlineBoundsTheWholeLineHoweverItTrickles) {
  using namespace std::chrono_literals;
  std::thread writer([&] {
    for (int i = 0; i < 12; ++i) {
      write_all(a.get(), " ");
      std::this_thread::sleep_for(100ms);
    }
    write_all(a.get(), "\n{}\n");
  });
  const auto start = std::chrono::steady_clock::now();
  Error e = thrown_error([&] { read_json_line(b.get(), start + 500ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(e.is(ErrorKind::timed_out)) << e.full();
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1000ms) << "the deadline is not renewed by each byte";
  writer.join();
  // The rest of that line and the next one, both complete: read well before their deadline.
  EXPECT_EQ(read_json_line(b.get(), std::chrono::steady_clock::now() + 1s).find_first_not_of(' '),
            std::string::npos);
  EXPECT_EQ(read_json_line(b.get(), std::chrono::steady_clock::now() + 1s), "{}");
}

TEST_F(SocketPair, WritingToAClosedPeerFailsWithoutSignal) {
  b.reset();
  Error e = thrown_error([&] { send_json_value(a.get(), nlohmann::json::object()); });
  EXPECT_EQ(e.os_error(), EPIPE);
  int fd = 0;
  e = thrown_error([&] { send_fds(a.get(), std::span<const int>(&fd, 1)); });
  EXPECT_EQ(e.os_error(), EPIPE);
}

TEST(JsonFields, CheckKindAndRange) {
  auto doc = nlohmann::json::parse(
      R"({"s":"x","n":null,"b":true,"l":["a","b"],"ml":["a",1],"i":7,"neg":-1,
          "f":1.5,"f0":1.0,"big":65536,"huge":18446744073709551615,"str5":"5"})");
  EXPECT_EQ(json_string(doc, "s"), "x");
  EXPECT_EQ(json_opt_string(doc, "n"), std::nullopt);
  EXPECT_EQ(json_opt_string(doc, "missing"), std::nullopt);
  EXPECT_TRUE(json_bool(doc, "b"));
  EXPECT_EQ(json_string_list(doc, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_int(doc, "i", 0, 65535), 7);
  EXPECT_EQ(json_int(doc, "neg", INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(json_opt_int(doc, "n", 0, 1), std::nullopt);
  EXPECT_EQ(json_uint(doc, "huge", UINT64_MAX), UINT64_MAX);

  struct Case {
    const char* key;
    const char* error;
  } cases[] = {
      {"f", "invalid type for field `f`: expected an integer"},
      {"f0", "invalid type for field `f0`: expected an integer"},
      {"neg", "invalid value for field `neg`: -1 is out of range"},
      {"big", "invalid value for field `big`: 65536 is out of range"},
      {"huge", "invalid value for field `huge`: 18446744073709551615 is out of range"},
      {"str5", "invalid type for field `str5`: expected an integer"},
      {"missing", "missing field `missing`"},
      {"n", "missing field `n`"},
  };
  for (const auto& c : cases) {
    Error e = thrown_error([&] { json_int(doc, c.key, 0, 65535); });
    EXPECT_EQ(e.full(), c.error);
    EXPECT_TRUE(e.is(ErrorKind::invalid_data));
  }
  EXPECT_EQ(thrown_error([&] { json_string(doc, "i"); }).full(),
            "invalid type for field `i`: expected a string");
  EXPECT_EQ(thrown_error([&] { json_string_list(doc, "ml"); }).full(),
            "invalid type for field `ml`: expected an array of strings");
  EXPECT_EQ(thrown_error([&] { json_bool(doc, "s"); }).full(),
            "invalid type for field `s`: expected a boolean");
  EXPECT_EQ(thrown_error([&] { json_uint(doc, "neg", 10); }).full(),
            "invalid value for field `neg`: -1 is out of range");
  EXPECT_EQ(thrown_error([&] { json_string(nlohmann::json::array(), "s"); }).full(),
            "expected a JSON object");
}

TEST_F(SocketPair, RecordReaderTurnsEveryFaultIntoInvalidData) {
  struct Done {
    int32_t code;
  };
  auto parse = [](const nlohmann::json& j) {
    return Done{static_cast<int32_t>(json_int(j, "code", INT32_MIN, INT32_MAX))};
  };
  write_all(a.get(), "{\"code\":-3}\n{\"code\":2147483648}\n[1]\n");
  EXPECT_EQ(recv_json_record(b.get(), parse).code, -3);
  EXPECT_TRUE(thrown_error([&] { recv_json_record(b.get(), parse); }).is(ErrorKind::invalid_data));
  EXPECT_TRUE(thrown_error([&] { recv_json_record(b.get(), parse); }).is(ErrorKind::invalid_data));
  a.reset();
  Error e = thrown_error([&] { recv_json_record(b.get(), parse); });
  EXPECT_TRUE(e.is(ErrorKind::unexpected_eof));
}
