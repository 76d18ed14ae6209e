// The JSON lines of the holder's control channel and of the broker: exact texts as written,
// and what a reader takes or refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "isolate/records.hpp"

using namespace velmora;
using ::testing::HasSubstr;

namespace {

// An absent error is written as null, not left out, and a refusal still carries a pid of 0.
// Variables are written as [name, value] pairs in a list, which keeps their order.
TEST(HolderRecords, HelloIsWrittenCompactWithItsKeysInOrder) {
  EXPECT_EQ(serialize_hello(Hello{true, std::nullopt, "velmora0", "/run/user/1000/velmora/isolate.sock", 4242}),
            R"({"ok":true,"error":null,"tun":"velmora0","broker":"/run/user/1000/velmora/isolate.sock","holder_pid":4242})");
  EXPECT_EQ(serialize_run_reply(RunReply{false, "uid 65534 is not allowed", 0}),
            R"({"ok":false,"error":"uid 65534 is not allowed","pid":0})");
  EXPECT_EQ(serialize_run_done(RunDone{7}), R"({"code":7})");
  EXPECT_EQ(serialize_run_request(RunRequest{{"curl", "-s"}, "/home/a", {{"A", "1"}}}),
            R"({"command":["curl","-s"],"cwd":"/home/a","env":[["A","1"]]})");
}

// The array form goes by position, in the order the writer uses for its keys. Keys that may be
// missing get defaults: no error, pid 0, an empty cwd and an empty environment.
TEST(HolderRecords, ReadersTakeObjectsInAnyOrderArraysAndUnknownKeys) {
  Hello expected{true, std::nullopt, "velmora0", "/s.sock", 9};
  EXPECT_EQ(deserialize_hello(R"({"holder_pid":9,"broker":"/s.sock","tun":"velmora0","ok":true,"extra":[1]})"), expected);
  EXPECT_EQ(deserialize_hello(R"([true,null,"velmora0","/s.sock",9])"), expected);
  EXPECT_EQ(deserialize_run_reply(R"({"ok":true})"), (RunReply{true, std::nullopt, 0}));
  EXPECT_EQ(deserialize_run_request(R"({"command":["id"]})"), (RunRequest{{"id"}, "", {}}));
  EXPECT_EQ(deserialize_run_done(R"([255])").code, 255);
}

TEST(HolderRecords, MalformedLinesAreInvalidData) {
  struct Case {
    const char* line;
    const char* fault;
  } cases[] = {
      {R"({"ok":true,"error":null,"tun":"t","broker":"/b"})", "holder_pid"},  // missing
      {R"({"ok":true,"ok":false,"tun":"t","broker":"/b","holder_pid":1})", "duplicate"},
      {R"({"ok":"yes","tun":"t","broker":"/b","holder_pid":1})", "ok"},
      {R"({"ok":true,"tun":"t","broker":"/b","holder_pid":-1})", "holder_pid"},
      {R"("hello")", "struct Hello"},
      {R"({"ok":true,)", ""},
  };
  // `fault` only has to occur somewhere in the full text. The truncated line has an empty one,
  // which matches any text, so for it just the error kind is checked. The first case also lacks
  // nothing but `holder_pid`, which makes that key mandatory.
  for (const auto& c : cases) {
    try {
      deserialize_hello(c.line);
      ADD_FAILURE() << c.line;
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrorKind::invalid_data)) << c.line;
      EXPECT_THAT(e.full(), HasSubstr(c.fault)) << c.line;
    }
  }
  // A variable needs both its name and its value; a list of one is refused.
  EXPECT_THROW(deserialize_run_request(R"({"command":["a"],"env":[["A"]]})"), Error);
  EXPECT_THROW(deserialize_run_request(R"({"command":"a"})"), Error);
  // 4294967296 is 2^32, one more than 32 bits can hold. Cut to 32 bits it would become 0 and a
  // failed command would look successful, so it has to be refused.
  EXPECT_THROW(deserialize_run_done(R"({"code":4294967296})"), Error);
}

}  // namespace
