#include <gtest/gtest.h>

#include "config/values.hpp"
#include "common_support/error_of.hpp"

using namespace velmora;

namespace {

// Joins the networks with single blanks, so one string comparison covers count, order and
// spelling. An empty list gives "".
std::string texts(const std::vector<IpNet>& nets) {
  std::string out;
  for (const auto& n : nets) out += (out.empty() ? "" : " ") + n.to_string();
  return out;
}

std::string texts(const std::vector<IpAddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

}  // namespace

TEST(ModeWords, TextFormsIgnoreWidth) {
  // A width of 10 would pad "local" with five blanks; the formatter ignores it.
  EXPECT_EQ(fmt::format("[{:>10}]", RoutingMode::local), "[local]");
  EXPECT_EQ(fmt::format("{}", AppsMode::deny), "deny");
  EXPECT_EQ(to_text(Ipv6Mode::automatic), "auto");
  EXPECT_EQ(to_text(DnsMode::override), "override");
}

TEST(ModeWords, RoutingMode) {
  // The text is trimmed and lowered before matching, which is why "Globall" appears as "globall"
  // in the error. Blank text means isolate, and "netns" and "namespace" are other words for it.
  struct Case {
    const char* text;
    std::optional<RoutingMode> want;
    const char* error;
  } cases[] = {
      {"global", RoutingMode::global, ""},
      {" LOCAL\t", RoutingMode::local, ""},
      {"  NetNS  ", RoutingMode::isolate, ""},
      {"namespace", RoutingMode::isolate, ""},
      {"", RoutingMode::isolate, ""},
      {"\u00a0\u3000", RoutingMode::isolate, ""},  // Unicode white space only
      {"Globall", std::nullopt, "profile mode=globall: expected global, local or isolate"},
  };
  for (const auto& c : cases) {
    // No expected mode means the call has to throw.
    if (c.want) {
      EXPECT_EQ(parse_routing_mode(c.text, "profile mode"), *c.want) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { parse_routing_mode(c.text, "profile mode"); }), c.error);
    }
  }
  EXPECT_EQ(parse_mode_option(" Global "), RoutingMode::global);
  // The option form has no default: blank text, which the profile form takes as isolate, is an
  // error here.
  EXPECT_EQ(error_of([] { parse_mode_option(""); }),
            "unknown mode ; expected global, local or isolate");
  EXPECT_EQ(error_of([] { parse_mode_option(" Nope "); }),
            "unknown mode nope; expected global, local or isolate");
  // Only the fact that it throws is checked, not the message for a byte that is not UTF-8.
  EXPECT_FALSE(error_of([] { parse_mode_option("glob\xff"); }).empty());
}

TEST(ModeWords, DnsAppsAndIpv6) {
  // A blank profile value gives nullopt, so the caller can tell "not given" from both modes.
  EXPECT_EQ(parse_dns_mode("  "), std::nullopt);
  EXPECT_EQ(parse_dns_mode(" OFF "), DnsMode::off);
  EXPECT_EQ(parse_dns_mode("override"), DnsMode::override);
  EXPECT_EQ(error_of([] { parse_dns_mode(" On "); }), "profile dns_mode=on: unexpected value");
  EXPECT_EQ(parse_dns_mode_option("Override"), DnsMode::override);
  EXPECT_EQ(error_of([] { parse_dns_mode_option(""); }),
            "unknown DNS mode ; expected override or off");

  EXPECT_EQ(parse_apps_mode(" Allow "), AppsMode::allow);
  EXPECT_EQ(parse_apps_mode("deny"), AppsMode::deny);
  EXPECT_EQ(parse_apps_mode("off"), AppsMode::off);
  // The message starts with the text itself, so an empty one leaves just the colon in front.
  EXPECT_EQ(error_of([] { parse_apps_mode(""); }), ": expected off, allow or deny");
  EXPECT_EQ(error_of([] { parse_apps_mode(" Maybe "); }), "maybe: expected off, allow or deny");

  EXPECT_EQ(parse_ipv6_mode(" Block ", "profile ipv6"), Ipv6Mode::block);
  // Unlike the apps mode, a blank value is accepted here and means automatic.
  EXPECT_EQ(parse_ipv6_mode("", "profile ipv6"), Ipv6Mode::automatic);
  EXPECT_EQ(error_of([] { parse_ipv6_mode(" YES ", "profile ipv6"); }),
            "profile ipv6=yes: unexpected value");
}

TEST(ValueParsers, SshPort) {
  // The port is not trimmed, so " 22" fails and its blank shows up in the message as a second one.
  // 65536 does not fit 16 bits and fails as a number, while 0 is a valid number and is refused by
  // a separate range check.
  struct Case {
    const char* port;
    int want;  // -1: fails
    const char* error;
  } cases[] = {
      {"22", 22, ""},
      {"+22", 22, ""},
      {"65535", 65535, ""},
      {"00022", 22, ""},
      {"", -1, "host h: port is empty"},
      {"+", -1, "host h: port + is not a number: invalid digit found in string"},
      {"-1", -1, "host h: port -1 is not a number: invalid digit found in string"},
      {" 22", -1, "host h: port  22 is not a number: invalid digit found in string"},
      {"22a", -1, "host h: port 22a is not a number: invalid digit found in string"},
      {"65536", -1, "host h: port 65536 is not a number: number too large to fit in target type"},
      {"0", -1, "host h: port must be 1..=65535"},
  };
  for (const auto& c : cases) {
    if (c.want >= 0) {
      EXPECT_EQ(parse_ssh_port(c.port, "h"), c.want) << c.port;
    } else {
      EXPECT_EQ(error_of([&] { parse_ssh_port(c.port, "h"); }), c.error);
    }
  }
}

TEST(ValueParsers, LogLevelAndNonBlank) {
  EXPECT_EQ(parse_log_level("  DEBUG "), "debug");
  EXPECT_EQ(parse_log_level("off"), "off");
  // The error repeats the text as typed, with its blank and capital, although matching ignores
  // both.
  EXPECT_EQ(error_of([] { parse_log_level(" Verbose"); }),
            "unknown log level  Verbose; expected off, error, warn, info, debug or trace");
  EXPECT_EQ(error_of([] { parse_log_level(""); }),
            "unknown log level ; expected off, error, warn, info, debug or trace");
  // Blank text gives nullopt; other text comes back trimmed at the ends only.
  EXPECT_EQ(non_blank(" \t "), std::nullopt);
  EXPECT_EQ(non_blank(" a b "), "a b");
}

TEST(ValueParsers, DnsServerList) {
  // Commas and white space, the no-break space included, both separate entries. Empty pieces are
  // dropped, while order and repeated addresses are kept.
  EXPECT_EQ(texts(parse_dns_server_list("1.1.1.1, 8.8.8.8")), "1.1.1.1 8.8.8.8");
  EXPECT_EQ(texts(parse_dns_server_list("1.1.1.1 8.8.8.8")), "1.1.1.1 8.8.8.8");
  EXPECT_EQ(texts(parse_dns_server_list("1.1.1.1,,8.8.8.8,1.1.1.1")), "1.1.1.1 8.8.8.8 1.1.1.1");
  EXPECT_EQ(texts(parse_dns_server_list("\t2001:db8::53\n")), "2001:db8::53");
  EXPECT_EQ(texts(parse_dns_server_list("1.1.1.1\u00a08.8.8.8")), "1.1.1.1 8.8.8.8");
  EXPECT_EQ(texts(parse_dns_server_list("")), "");
  // A semicolon does not separate, so the whole text is taken as one bad address.
  EXPECT_EQ(error_of([] { parse_dns_server_list("1.1.1.1;8.8.8.8"); }),
            "dns_server: bad IP 1.1.1.1;8.8.8.8: invalid IP address syntax");
  // Parsing stops at the first bad entry: x is reported and y is not.
  EXPECT_EQ(error_of([] { parse_dns_server_list("1.1.1.1, x, y"); }),
            "dns_server: bad IP x: invalid IP address syntax");
}

TEST(ValueParsers, NetworkLists) {
  // The option is one string whose pieces are trimmed and whose empty pieces are skipped. The list
  // form below takes each entry as it is, so a leading blank makes it a bad CIDR. Both need a
  // prefix length; a bare address is refused.
  EXPECT_EQ(texts(parse_exclude_routes_option(" 10.0.0.0/8 , ,fd00::/8,")), "10.0.0.0/8 fd00::/8");
  EXPECT_EQ(error_of([] { parse_exclude_routes_option("10.0.0.0/8, 10.0.0.1"); }),
            "--exclude-routes: bad CIDR 10.0.0.1");

  EXPECT_EQ(texts(parse_network_list({"10.0.0.1/8", "::/0"}, "profile routes")),
            "10.0.0.1/8 ::/0");
  EXPECT_EQ(error_of([] { parse_network_list({" 10.0.0.0/8"}, "profile routes"); }),
            "profile routes: bad CIDR  10.0.0.0/8");
  EXPECT_EQ(error_of([] { parse_network_list({"10.0.0.0/8", "10.0.0.0"}, "profile routes"); }),
            "profile routes: bad CIDR 10.0.0.0");

  EXPECT_EQ(error_of([] { parse_route_entries({"x"}); }), "routes: x");
  EXPECT_EQ(error_of([] { parse_exclude_route_entries({"1.2.3.4/40"}); }),
            "exclude_routes: 1.2.3.4/40");
  EXPECT_EQ(texts(parse_dns_entries({"10.0.0.53"})), "10.0.0.53");
  EXPECT_EQ(error_of([] { parse_dns_entries({" 10.0.0.53"}); }),
            "DNS server  10.0.0.53: invalid IP address syntax");
  // This form does not say which entry was bad, unlike parse_dns_entries.
  EXPECT_EQ(error_of([] { parse_holder_dns_entries({"10.0.0.53", "x"}); }),
            "DNS server: invalid IP address syntax");
}

TEST(ValueParsers, SplitList) {
  // Only commas separate here, and a slash at the end of an entry is kept.
  EXPECT_EQ(split_list(" firefox, ,vpn ,,/user.slice/x/ "),
            (std::vector<std::string>{"firefox", "vpn", "/user.slice/x/"}));
  EXPECT_TRUE(split_list(" , ").empty());
}

TEST(ValueParsers, TrimSpaceIsUnicodeAware) {
  // Just the ends are trimmed, so the no-break space between x and y stays.
  EXPECT_EQ(trim_space("\u2003 x\u00a0y \u3000\u0085"), "x\u00a0y");
  EXPECT_EQ(trim_space("\xff "), "\xff");  // a stray byte is not white space
  // These two bytes begin a three-byte sequence such as U+2003 (e2 80 83) but do not finish it, so
  // they are kept.
  EXPECT_EQ(trim_space("\xe2\x80"), "\xe2\x80");
}

TEST(RouteLists, DefaultRouteAndDuplicates) {
  auto nets = [](std::vector<std::string> v) { return parse_network_list(v, "t"); };
  struct Case {
    std::vector<std::string> routes, exclude;
    const char* error;  // "" passes
  } cases[] = {
      {{"10.0.0.0/8"}, {"10.0.0.0/16"}, ""},
      {{"10.0.0.1/8"}, {"10.0.0.0/8"}, ""},
      {{"0.0.0.0/0"}, {}, ""},
      {{}, {"192.168.0.0/16", "0.0.0.0/0"},
       "exclude_routes cannot contain the default route 0.0.0.0/0"},
      {{}, {"::/0"}, "exclude_routes cannot contain the default route ::/0"},
      {{"10.0.0.0/8", "fd00::/8"}, {"fd00::/8", "10.0.0.0/8"},
       "10.0.0.0/8 appears in both routes and exclude_routes"},
      // a default route is reported before a duplicate
      {{"10.0.0.0/8"}, {"10.0.0.0/8", "1.0.0.0/0"},
       "exclude_routes cannot contain the default route 1.0.0.0/0"},
  };
  for (const auto& c : cases) {
    // error_of gives "" when nothing is thrown, which is what the passing rows expect.
    EXPECT_EQ(error_of([&] { check_route_lists(nets(c.routes), nets(c.exclude)); }), c.error);
  }
}
