#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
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

  // Each read must stop at its newline. A reader that fetched more would swallow the second line
  // or the data that the descriptor travels with.
  EXPECT_EQ(recv_json_value(b.get()), (nlohmann::json{{"op", "up"}}));
  EXPECT_EQ(read_json_line(b.get()), R"({"op":"down"})");
  auto got = recv_fds(b.get(), 1);
  ASSERT_EQ(got.size(), 1u);
  // `r` still holds the original open in this same process, so the received descriptor must have
  // another number. The byte sent through `w` then shows that both refer to the same pipe.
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

// The text of what `f` throws, "" when it reads.
template <class F>
std::string fault_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

// A record kind with a member of every reader, worded by field.
const RecordKind kProbe{.name = "struct Probe",
                        .keys = {"s", "n", "b", "l", "ml", "i", "neg", "f", "f0", "big", "huge", "str5",
                         "missing"}};

TEST(JsonRecords, FieldReadersCheckKindAndRange) {
  RecordJson doc = parse_json_record(
      R"({"s":"x","n":null,"b":true,"l":["a","b"],"ml":["a",1],"i":7,"neg":-1,
          "f":1.5,"f0":1.0,"big":65536,"huge":18446744073709551615,"str5":"5"})");
  JsonRecord r(doc, kProbe);
  EXPECT_EQ(r.string("s"), "x");
  EXPECT_EQ(r.opt_string("n"), std::nullopt);
  EXPECT_EQ(r.opt_string("missing"), std::nullopt);
  EXPECT_EQ(r.string_or("missing", "fallback"), "fallback");
  EXPECT_TRUE(r.boolean("b"));
  EXPECT_EQ(r.string_list("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.string_list_or_empty("missing"), std::vector<std::string>{});
  EXPECT_EQ(r.integer<uint16_t>("i"), 7);
  EXPECT_EQ(r.integer<int32_t>("neg"), -1);
  EXPECT_EQ(r.opt_integer<uint8_t>("n"), std::nullopt);
  EXPECT_EQ(r.integer_or<uint16_t>("missing", 9), 9);
  EXPECT_EQ(r.integer<uint64_t>("huge"), UINT64_MAX);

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
      // Null stands for none only where a member may be absent.
      {"n", "invalid type for field `n`: expected an integer"},
  };
  for (const auto& c : cases) {
    Error e = thrown_error([&] { r.integer<uint16_t>(c.key); });
    EXPECT_EQ(e.full(), c.error);
    EXPECT_TRUE(e.is(ErrorKind::invalid_data));
    EXPECT_EQ(fault_of([&] { r.integer_or<uint16_t>(c.key, 0); }),
              std::string_view(c.key) == "missing" ? "" : c.error);
  }
  EXPECT_EQ(thrown_error([&] { r.string("i"); }).full(), "invalid type for field `i`: expected a string");
  EXPECT_EQ(thrown_error([&] { r.string_or("n", ""); }).full(), "invalid type for field `n`: expected a string");
  EXPECT_EQ(thrown_error([&] { r.string_list("ml"); }).full(),
            "invalid type for field `ml`: expected an array of strings");
  EXPECT_EQ(thrown_error([&] { r.string_list("l", 1); }).full(),
            "invalid length for field `l`: 2 entries, at most 1");
  EXPECT_EQ(thrown_error([&] { r.boolean("s"); }).full(), "invalid type for field `s`: expected a boolean");
  EXPECT_EQ(thrown_error([&] { r.integer<uint8_t>("neg"); }).full(),
            "invalid value for field `neg`: -1 is out of range");
}

// The same faults worded by value, as the state file's and the control socket's readers say them.
TEST(JsonRecords, ByValueWordingDescribesTheValue) {
  RecordKind kind = kProbe;
  kind.wording = RecordWording::by_value;
  RecordJson doc = parse_json_record(
      R"({"s":"yes","n":null,"ml":["a",7],"f":1.5,"neg":-1,"big":4294967296})");
  JsonRecord r(doc, kind);
  struct Case {
    std::function<void()> read;
    const char* error;
  } cases[] = {
      {[&] { r.boolean("s"); }, "invalid type: string \"yes\", expected a boolean"},
      {[&] { r.string("n"); }, "invalid type: null, expected a string"},
      {[&] { r.string("ml"); }, "invalid type: sequence, expected a string"},
      {[&] { r.string_list("s"); }, "invalid type: string \"yes\", expected a sequence"},
      {[&] { r.string_list("ml"); }, "invalid type: integer `7`, expected a string"},
      {[&] { r.string_list("ml", 1); }, "invalid length 2, expected at most 1 elements"},
      {[&] { r.integer<uint32_t>("f"); }, "invalid type: floating point `1.5`, expected u32"},
      {[&] { r.integer<uint32_t>("neg"); }, "invalid value: integer `-1`, expected u32"},
      {[&] { r.integer<uint32_t>("big"); }, "invalid value: integer `4294967296`, expected u32"},
      {[&] { r.integer<int32_t>("big"); }, "invalid value: integer `4294967296`, expected i32"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_error(c.read).full(), c.error);
}

// What every record kind shares: the text is one value, no object holds a key twice at any depth,
// the positional form's length is bounded, and unknown keys are skipped or refused as the kind says.
TEST(JsonRecords, ShapeOfTheRecord) {
  const RecordKind loose{.name = "struct Loose", .keys = {"a", "b"}};
  const RecordKind at_least_one{.name = "struct One", .keys = {"a", "b"}, .min_values = 1};
  const RecordKind object_only{.name = "struct Obj", .keys = {"a", "b"}, .min_values = std::nullopt};
  const RecordKind strict{.name = "struct Strict",
                          .keys = {"a", "b"},
                          .wording = RecordWording::by_value,
                          .refuse_unknown = true,
                          .aliases = {{"old_a", "a"}},
                          .min_values = 2};
  struct Case {
    const RecordKind* kind;
    const char* text;
    const char* error;  // "" when the record is read
  } cases[] = {
      {&loose, R"( {"a":"1","x":{"y":[1,{"z":null}]}} )" "\r\n", ""},
      {&loose, R"({"a":"1","a":"2"})", "duplicate field `a`"},
      {&loose, R"({"x":{"y":1,"y":2}})", "duplicate field `y`"},
      {&loose, R"({"x":[{"y":1},{"y":2}]})", ""},
      {&loose, R"({"a":"1"} x)", "parse error"},
      {&loose, R"({"a":"1")", "parse error"},
      {&loose, R"([])", ""},
      {&loose, R"(["1","2","3"])", "invalid length 3, expected struct Loose with 2 elements"},
      {&loose, R"("a")", "invalid type: string \"a\", expected struct Loose"},
      {&at_least_one, R"([])", "invalid length 0, expected struct One with 2 elements"},
      {&at_least_one, R"(["1"])", ""},
      {&object_only, R"(["1"])", "invalid type: sequence, expected struct Obj"},
      {&strict, R"({"a":"1","b":"2"})", ""},
      {&strict, R"({"old_a":"1","b":"2"})", ""},
      {&strict, R"({"a":"1","b":"2","c":3,"d":4})", "unknown field `c`, expected one of `a`, `old_a`, `b`"},
      {&strict, R"({"a":"1","old_a":"1","b":"2"})", "duplicate field `a`"},
      {&strict, R"(["1"])", "invalid length 1, expected struct Strict with 2 elements"},
  };
  for (const auto& c : cases) {
    auto read = [&] { read_json_record(c.text, [&](const RecordJson& doc) { return JsonRecord(doc, *c.kind); }); };
    const std::string fault = fault_of(read);
    if (*c.error == '\0') {
      EXPECT_EQ(fault, "") << c.text;
    } else {
      EXPECT_NE(fault.find(c.error), std::string::npos) << c.text << ": " << fault;
      EXPECT_TRUE(thrown_error(read).is(ErrorKind::invalid_data)) << c.text;
    }
  }
  RecordJson doc = parse_json_record(R"({"old_a":"1","b":"2"})");
  EXPECT_EQ(JsonRecord(doc, strict).string("a"), "1") << "an alias reads as its member";
}

TEST_F(SocketPair, RecordReaderTurnsEveryFaultIntoInvalidData) {
  struct Done {
    int32_t code;
  };
  const RecordKind kind{.name = "struct Done", .keys = {"code"}};
  auto parse = [&](const RecordJson& j) { return Done{JsonRecord(j, kind).integer<int32_t>("code")}; };
  write_all(a.get(), "{\"code\":-3}\n{\"code\":2147483648}\n[1.5]\n");
  EXPECT_EQ(recv_json_record(b.get(), parse).code, -3);
  EXPECT_TRUE(thrown_error([&] { recv_json_record(b.get(), parse); }).is(ErrorKind::invalid_data));
  EXPECT_TRUE(thrown_error([&] { recv_json_record(b.get(), parse); }).is(ErrorKind::invalid_data));
  a.reset();
  Error e = thrown_error([&] { recv_json_record(b.get(), parse); });
  EXPECT_TRUE(e.is(ErrorKind::unexpected_eof));
}
