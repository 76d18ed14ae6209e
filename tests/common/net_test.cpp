/*
 * Checks the text forms, ordering and mask arithmetic of IP addresses and networks, and the
 * parsing of address and port pairs. The parsing tests walk tables in which a null `formatted`
 * marks text that must be refused; for the others the value is formatted again and compared with
 * its canonical form. IPv4 and IPv6 stay separate families throughout, even for IPv4-mapped
 * addresses.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/net.hpp"

using velmora::IpAddr;
using velmora::IpNet;

TEST(IpAddr, ParsesStrictTextForms) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"10.0.0", nullptr},
      {"10.0.0.256", nullptr},
      {"010.0.0.1", nullptr},
      {" 10.0.0.1", nullptr},
      {"10.0.0.1 ", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"1.2.3.4/32", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::parse(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->to_string(), c.formatted);
    EXPECT_EQ(fmt::format("{}", *a), c.formatted);
  }
  try {
    // Unlike parse, which returns an empty result, this variant reports bad text by throwing.
    IpAddr::parse_or_throw("nope");
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "invalid IP address syntax");
  }
}

TEST(IpAddr, LoopbackOrderAndAsio) {
  EXPECT_TRUE(IpAddr::parse("127.0.0.53")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("::1")->is_loopback());
  // A mapped address is judged as IPv6, where only ::1 is loopback.
  EXPECT_FALSE(IpAddr::parse("::ffff:127.0.0.1")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("128.0.0.1")->is_loopback());

  // The highest IPv4 address still sorts below the lowest IPv6 one, so the family is compared
  // first.
  EXPECT_LT(*IpAddr::parse("255.255.255.255"), *IpAddr::parse("::"));
  EXPECT_LT(*IpAddr::parse("10.0.0.2"), *IpAddr::parse("10.0.0.10"));
  // The first octet is the most significant byte: 0x0a is 10 and the last byte is 1.
  EXPECT_EQ(IpAddr::v4(0x0a000001u), *IpAddr::parse("10.0.0.1"));
  EXPECT_EQ(IpAddr::parse("10.0.0.1")->v4_value(), 0x0a000001u);

  for (const char* text : {"192.0.2.7", "2001:db8::7"}) {
    auto a = *IpAddr::parse(text);
    EXPECT_EQ(a.to_asio().to_string(), text);
    EXPECT_EQ(IpAddr::from_asio(a.to_asio()), a);
  }
}

TEST(IpNet, KeepsHostBitsAndComputesMasks) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
    // These default to null so that refused rows can leave them out; they are read only for rows
    // that parse.
    const char* network = nullptr;
    const char* netmask = nullptr;
    const char* last = nullptr;
  } cases[] = {
      {"10.7.0.1/24", "10.7.0.1/24", "10.7.0.0", "255.255.255.0", "10.7.0.255"},
      {"10.0.0.1/8", "10.0.0.1/8", "10.0.0.0", "255.0.0.0", "10.255.255.255"},
      {"192.168.1.77/27", "192.168.1.77/27", "192.168.1.64", "255.255.255.224", "192.168.1.95"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0", "0.0.0.0", "255.255.255.255"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4", "255.255.255.255", "1.2.3.4"},
      {"fd00:7::1/64", "fd00:7::1/64", "fd00:7::", "ffff:ffff:ffff:ffff::",
       "fd00:7::ffff:ffff:ffff:ffff"},
      {"2001:db8::1/33", "2001:db8::1/33", "2001:db8::", "ffff:ffff:8000::",
       "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "::/0", "::", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {" 10.0.0.0/8", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"host/8", nullptr},
  };
  for (const auto& c : cases) {
    auto n = IpNet::parse(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(n) << c.text;
      continue;
    }
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->to_string(), c.formatted);
    EXPECT_EQ(n->network().to_string(), c.network) << c.text;
    EXPECT_EQ(n->netmask().to_string(), c.netmask) << c.text;
    EXPECT_EQ(n->last().to_string(), c.last) << c.text;
  }
  EXPECT_NE(*IpNet::parse("10.0.0.1/8"), *IpNet::parse("10.0.0.0/8"));
  EXPECT_THROW(IpNet(*IpAddr::parse("10.0.0.1"), 33), velmora::Error);
}

TEST(IpNet, Contains) {
  auto net = *IpNet::parse("10.1.2.3/16");
  EXPECT_TRUE(net.contains(*IpAddr::parse("10.1.255.1")));
  EXPECT_FALSE(net.contains(*IpAddr::parse("10.2.0.1")));
  EXPECT_FALSE(net.contains(*IpAddr::parse("::ffff:10.1.0.1")));
  EXPECT_TRUE(IpNet::parse("::/0")->contains(*IpAddr::parse("2001:db8::1")));
  // A prefix of 0 matches every address of its own family, but none of the other.
  EXPECT_FALSE(IpNet::parse("::/0")->contains(*IpAddr::parse("10.0.0.1")));
  // /127 leaves one free bit, so the net holds just the addresses ending in ::0 and ::1.
  EXPECT_TRUE(IpNet::parse("2001:db8::/127")->contains(*IpAddr::parse("2001:db8::1")));
  EXPECT_FALSE(IpNet::parse("2001:db8::/127")->contains(*IpAddr::parse("2001:db8::2")));
}

TEST(SocketAddr, ParsesAddressAndPort) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"[::1]:1080", "[::1]:1080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:1080", nullptr},
      {"[127.0.0.1]:1080", nullptr},
      {"[::1]", nullptr},
      {"localhost:1080", nullptr},
      {" 127.0.0.1:1080", nullptr},
      {"127.0.0.1:+80", nullptr},
  };
  for (const auto& c : cases) {
    // IPv6 needs brackets, because "::1:1080" is itself a valid address and the port could not be
    // told apart; IPv4 must not have them. Port 0 is accepted, while 65536 does not fit 16 bits.
    auto ep = velmora::parse_socket_addr(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    // The address alone prints without brackets, so they are added back to match the input form.
    std::string got = ep->address().is_v6()
                          ? fmt::format("[{}]:{}", ep->address().to_string(), ep->port())
                          : fmt::format("{}:{}", ep->address().to_string(), ep->port());
    EXPECT_EQ(got, c.formatted);
  }
}
