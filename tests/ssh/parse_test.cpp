// Parsers of what ssh and the helper print.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "common/error.hpp"
#include "ssh/helper.hpp"
#include "ssh/session.hpp"
#include "common/strings.hpp"

using namespace velmora;

namespace {

// Feeds fixed text to the parsers and compares the parsed values or the exact error text. Nothing
// here starts a process or opens a socket, so a failure points at the parsers themselves.
TEST(SshConfigOutput, TakesLastValueOfEachKey) {
  // The second hostname wins and loses its outer blanks, and hostkeyalias must not be taken for
  // hostname. The port may carry a plus sign, and the proxy command keeps its inner blanks.
  SshConfigValues v = parse_ssh_config_output(
      "user bob\nhostname first\nhostname  real.example  \nport +2222\n"
      "proxyjump none\nproxycommand nc %h %p\nhostkeyalias hostname x\n");
  EXPECT_EQ(v.hostname, "real.example");
  EXPECT_EQ(v.port, 2222);
  EXPECT_EQ(v.proxyjump, "none");
  EXPECT_EQ(v.proxycommand, "nc %h %p");

  // 70000 exceeds the 16-bit port range, portx is a different key, and keys match in lower case,
  // so both fields stay unset.
  SshConfigValues bad = parse_ssh_config_output("port 70000\nportx 1\nHostname upper\n");
  EXPECT_EQ(bad.port, std::nullopt);
  EXPECT_EQ(bad.hostname, std::nullopt);
}

TEST(SshConfigOutput, DestinationHost) {
  EXPECT_EQ(destination_host("bob@host"), "host");
  // The split is at the first @, so the rest may contain another one.
  EXPECT_EQ(destination_host("a@b@c"), "b@c");
  EXPECT_EQ(destination_host("2001:db8::1"), "2001:db8::1");
}

TEST(HelperListenLine, AcceptsAddressesAndNamesBadLines) {
  EXPECT_EQ(parse_listen_line("LISTEN 127.0.0.1:1080"),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1080));
  EXPECT_EQ(parse_listen_line("LISTEN  [::1]:5 "),
            asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 5));
  EXPECT_EQ(parse_listen_line("LISTEN 0.0.0.0:9").port(), 9);  // loopback is checked by the caller

  // Lines without the exact LISTEN prefix are quoted with the tab escaped; those with it fail on
  // the address: a name, no port, a port one past 65535, and IPv6 without brackets.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"Welcome\tto the server", "helper: unexpected first line \"Welcome\\tto the server\""},
      {"listen 127.0.0.1:1", "helper: unexpected first line \"listen 127.0.0.1:1\""},
      {"LISTEN localhost:1080", "helper: bad listen address: invalid socket address syntax"},
      {"LISTEN 127.0.0.1", "helper: bad listen address: invalid socket address syntax"},
      {"LISTEN 127.0.0.1:65536", "helper: bad listen address: invalid socket address syntax"},
      {"LISTEN ::1:80", "helper: bad listen address: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    try {
      parse_listen_line(c.line);
      ADD_FAILURE() << c.line;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
  }
}

}  // namespace
