// The daemon's records on the wire: the exact bytes each side writes, and how a line is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "netd/protocol.hpp"

using namespace velmora;
using ::testing::HasSubstr;

namespace {

TEST(NetdProtocol, WritersProduceTheGoldenBytes) {
  EXPECT_EQ(first_message_text(NetdFirstMessage{"version", {}}),
            R"({"op":"version","tun_name":"","tun_addr":"","tun_addr6":"","mtu":0,"mode":"",)"
            R"("routes":[],"exclude_routes":[],"exclude_apps":[],"local_cgroups":[],"ipv6":"",)"
            R"("dns_mode":"","dns_servers":[],"ssh_bypass_v4":[],"ssh_bypass_v6":[]})");

  UpRequest body{"velmora0",      "10.7.0.1/24", "fd00:7::1/64", 1400,
                 "global",       {"10.0.0.0/8", "192.168.0.0/16"}, {"10.9.0.0/16"},
                 {"user.slice/user-1000.slice/app-\"q\".scope"}, {},
                 "on",           "override",      {"10.231.1.2", "fd31::53"},
                 {"10.231.0.1"}, {"fd31::1"}};
  const NetdFirstMessage full{"up", body};
  EXPECT_EQ(first_message_text(full),
            R"({"op":"up","tun_name":"velmora0","tun_addr":"10.7.0.1/24","tun_addr6":"fd00:7::1/64",)"
            R"("mtu":1400,"mode":"global","routes":["10.0.0.0/8","192.168.0.0/16"],)"
            R"("exclude_routes":["10.9.0.0/16"],"exclude_apps":["user.slice/user-1000.slice/app-\"q\".scope"],)"
            R"("local_cgroups":[],"ipv6":"on","dns_mode":"override","dns_servers":["10.231.1.2","fd31::53"],)"
            R"("ssh_bypass_v4":["10.231.0.1"],"ssh_bypass_v6":["fd31::1"]})");
  EXPECT_EQ(deserialize_first_message(first_message_text(full)), full);

  NetdReply up = netd_ok_reply();
  up.tun = "velmora0";
  struct Case {
    NetdReply reply;
    const char* bytes;
  } replies[] = {
      {up, R"({"ok":true,"error":null,"version":6,"tun":"velmora0"})"},
      {netd_ok_reply(), R"({"ok":true,"error":null,"version":6,"tun":null})"},
      {netd_busy_reply(),
       R"({"ok":false,"error":"another velmora tunnel is already running","version":6,"tun":null})"},
      {netd_error_reply("uid 1001 is not allowed to use velmora-netd"),
       R"({"ok":false,"error":"uid 1001 is not allowed to use velmora-netd","version":6,"tun":null})"},
  };
  for (const auto& c : replies) {
    EXPECT_EQ(netd_reply_text(c.reply), c.bytes);
    EXPECT_EQ(deserialize_netd_reply(c.bytes), c.reply);
  }
  EXPECT_EQ(netd_version_text(), "0.12.0\n");
}

std::string read_error(std::string_view text) {
  try {
    deserialize_first_message(text);
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

TEST(NetdProtocol, RequestReaderTakesDefaultsAndRefusesFaults) {
  NetdFirstMessage v = deserialize_first_message(R"({"op":"version"})");
  EXPECT_EQ(v.op, "version");
  EXPECT_EQ(v.up, UpRequest{});
  EXPECT_EQ(deserialize_first_message(R"(  {"op":"up","future":{"a":[1,{"b":null}]},"mtu":65535} )" "\r\n").up.mtu,
            65535);
  EXPECT_EQ(deserialize_first_message(R"(["up","tun0"])").up.tun_name, "tun0") << "positional form";

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"op":"up","op":"up"})", "duplicate field `op`"},
      // A key twice anywhere, even inside a member the daemon skips.
      {R"({"op":"up","future":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"tun_name":"velmora0"})", "missing field `op`"},
      {R"([])", "missing field `op`"},
      {R"({"op":"up","mtu":65536})", "invalid value for field `mtu`: 65536 is out of range"},
      {R"({"op":"up","mtu":-1})", "invalid value for field `mtu`: -1 is out of range"},
      {R"({"op":"up","mtu":1500.5})", "invalid type for field `mtu`"},
      {R"({"op":"up","tun_name":null})", "invalid type for field `tun_name`"},
      {R"({"op":"up","routes":["10.0.0.0/8",7]})", "invalid type for field `routes`"},
      {R"("up")", "expected struct UpRequest"},
      {R"({"op":"up"} x)", "parse error"},
      {R"({"op":"up")", "parse error"},
  };
  for (const auto& c : cases) EXPECT_THAT(read_error(c.text), HasSubstr(c.error)) << c.text;
}

TEST(NetdProtocol, ReplyAndCommandReaders) {
  NetdReply old = deserialize_netd_reply(R"({"ok":true})");
  // Version 0 differs from the 6 that replies carry, so a missing version cannot pass for a match.
  EXPECT_EQ(old.version, 0u) << "a reply without a version is a protocol mismatch";
  NetdReply bare = deserialize_netd_reply(R"({"ok":false,"error":null,"version":6,"tun":null})");
  EXPECT_EQ(reply_error_text(bare), "unknown error");
  // The version is unsigned and "ok" has no default, so both lines throw.
  EXPECT_THROW(deserialize_netd_reply(R"({"ok":true,"version":-1})"), Error);
  EXPECT_THROW(deserialize_netd_reply(R"({"error":"x"})"), Error);

  // Keys may come in any order. "list" and "values" may be missing and read as empty, but "op" may
  // not.
  ClientCommand c = deserialize_client_command(R"({"values":["a","b"],"list":"include","op":"update-apps"})");
  EXPECT_EQ(c, (ClientCommand{"update-apps", "include", {"a", "b"}}));
  EXPECT_EQ(deserialize_client_command(R"({"op":"down"})"), (ClientCommand{"down", "", {}}));
  EXPECT_THROW(deserialize_client_command(R"({"list":"include"})"), Error);
}

}  // namespace
