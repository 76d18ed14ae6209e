/*
 * Checks the ICMP echo code with packets built by hand: a request goes through the parser, the
 * parsed result through the reply builder, and selected bytes and checksums of the reply are
 * examined. The two builders leave the checksum fields zero, so the accepted cases also show that
 * a request is taken without a valid checksum. Apart from an empty and a truncated one, the
 * refused packets are such requests with one address or field changed. The last test covers
 * reading a TTL from ping's text and telling when ping itself cannot be used.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "icmp/echo.hpp"

using namespace velmora::icmp;

namespace {

// Builds an IPv4 echo request with identifier 0x1234 and sequence 7. The option size must be a
// multiple of 4 and at most 40, since the low half of byte 0 holds the header length in 32-bit
// words: 4 option bytes give 24 / 4 = 6, so 0x46. The default fragment field sets just the
// don't-fragment bit.
std::vector<uint8_t> v4_request(const char* src, const char* dst, std::vector<uint8_t> data,
                                size_t options = 0, uint16_t frag = 0x4000) {
  const size_t ihl = 20 + options;
  std::vector<uint8_t> p(ihl + 8 + data.size(), 0);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = 64;
  p[9] = 1;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  p[ihl] = 8;
  p[ihl + 4] = 0x12;
  p[ihl + 5] = 0x34;
  p[ihl + 6] = 0x00;
  p[ihl + 7] = 0x07;
  std::copy(data.begin(), data.end(), p.begin() + static_cast<long>(ihl + 8));
  return p;
}

// Builds an IPv6 echo request: 40 header bytes, 8 of ICMPv6, then the data. The length field
// leaves out the fixed header, so 5 data bytes give 13 in a packet of 53.
std::vector<uint8_t> v6_request(const char* src, const char* dst, std::vector<uint8_t> data) {
  std::vector<uint8_t> p(48 + data.size(), 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((8 + data.size()) >> 8);
  p[5] = static_cast<uint8_t>(8 + data.size());
  p[6] = 58;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p[40] = 128;
  p[44] = 0xab;
  p[45] = 0xcd;
  p[47] = 1;
  std::copy(data.begin(), data.end(), p.begin() + 48);
  return p;
}

// The one's-complement sum over a correct checksummed region folds to 0xffff.
bool checksum_ok(std::span<const uint8_t> bytes, uint32_t initial = 0) {
  // The checksum function returns the complement of the folded sum, so 0xffff comes back as 0. The
  // initial value brings in words that lie outside the region.
  return internet_checksum(bytes, initial) == 0;
}

}  // namespace

TEST(IcmpEcho, ParsesAndAnswersIpv4WithOptions) {
  auto p = v4_request("10.0.0.2", "192.0.2.9", {1, 2, 3}, 4);
  auto r = parse_icmp_echo_request(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identifier, 0x1234);
  EXPECT_EQ(r->sequence, 7);
  EXPECT_EQ(r->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(r->destination_text(), "192.0.2.9");

  auto reply = build_icmp_echo_reply(*r, 117);
  // 20 header bytes, 8 of ICMP and 3 of data; the request had 35 with its options.
  ASSERT_EQ(reply.size(), 31u);
  EXPECT_EQ(reply[0], 0x45);  // plain header even though the request had options
  EXPECT_EQ(reply[8], 117);
  EXPECT_EQ(reply[20], 0);
  EXPECT_TRUE(checksum_ok(std::span(reply).first(20)));
  EXPECT_TRUE(checksum_ok(std::span(reply).subspan(20)));
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 16),
            std::vector<uint8_t>(p.begin() + 16, p.begin() + 20));  // source = request's dest
}

TEST(IcmpEcho, ParsesAndAnswersIpv6WithPseudoHeaderChecksum) {
  auto p = v6_request("fd31::2", "fd31::99", {9, 9, 9, 9, 9});
  auto r = parse_icmp_echo_request(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destination_text(), "fd31::99");
  auto reply = build_icmp_echo_reply(*r, 64);
  ASSERT_EQ(reply.size(), 53u);
  EXPECT_EQ(reply[40], 129);
  EXPECT_EQ(reply[7], 64);
  // Verify with the pseudo-header: addresses, length, next header.
  uint32_t acc = 0;
  // Sixteen 16-bit words from the two addresses cannot overflow 32 bits. The length added next is
  // 13, and 58 is the protocol number of ICMPv6.
  for (size_t i = 8; i < 40; i += 2) acc += static_cast<uint32_t>(reply[i] << 8 | reply[i + 1]);
  acc += static_cast<uint32_t>(reply.size() - 40) + 58;
  EXPECT_TRUE(checksum_ok(std::span(reply).subspan(40), acc));
}

TEST(IcmpEcho, RefusesWhatIsNotAnEchoRequestForUs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  auto frag = v4_request("10.0.0.2", "192.0.2.9", {}, 0, 0x2000);  // more fragments
  auto offset = v4_request("10.0.0.2", "192.0.2.9", {}, 0, 0x0001);
  auto reply = v4_request("10.0.0.2", "192.0.2.9", {});
  reply[20] = 0;
  auto short_total = v4_request("10.0.0.2", "192.0.2.9", {1, 2});
  // The packet has 30 bytes and its two headers need 28, so 27 is too small here and 200 below
  // runs past the end.
  short_total[3] = 27;
  auto long_total = v4_request("10.0.0.2", "192.0.2.9", {1, 2});
  long_total[3] = 200;
  auto udp = v4_request("10.0.0.2", "192.0.2.9", {});
  udp[9] = 17;
  auto v6ext = v6_request("fd31::2", "fd31::99", {});
  v6ext[6] = 0;  // hop-by-hop header: not followed
  Case cases[] = {
      {"loopback", v4_request("10.0.0.2", "127.0.0.1", {})},
      {"multicast", v4_request("10.0.0.2", "224.0.0.1", {})},
      {"zero", v4_request("10.0.0.2", "0.0.0.0", {})},
      {"broadcast", v4_request("10.0.0.2", "255.255.255.255", {})},
      {"v6 loopback", v6_request("fd31::2", "::1", {})},
      {"v6 any", v6_request("fd31::2", "::", {})},
      {"v6 multicast", v6_request("fd31::2", "ff02::1", {})},
      {"fragment", frag},
      {"fragment offset", offset},
      {"echo reply", reply},
      {"total below header", short_total},
      {"total beyond packet", long_total},
      {"udp", udp},
      {"v6 extension header", v6ext},
      {"empty", {}},
      {"truncated", std::vector<uint8_t>(19, 0x45)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_icmp_echo_request(c.packet)) << c.name;
}

TEST(IcmpEcho, PingOutputAndUsability) {
  // 300 does not fit a byte, so the search goes on to the next token, where a plus sign is
  // accepted. Leading zeros stay decimal: 0064 is 64.
  struct {
    const char* out;
    std::optional<uint8_t> ttl;
  } ttls[] = {
      {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=117 time=1.2 ms", 117},
      {"16 bytes from fd31::1: icmp_seq=1 hlim=64 time=0.1 ms", 64},
      {"ttl=300 ttl=+5", 5},
      {"no token here", std::nullopt},
      {"ttl= ttl=abc", std::nullopt},
      {"ttl=0064", 64},
  };
  for (const auto& c : ttls) EXPECT_EQ(parse_ping_ttl(c.out), c.ttl) << c.out;

  velmora::proc::ExitStatus missing;
  // A shell exits with 127 when it cannot find a command, so this case needs no text. Ping also
  // exits with 1 when no answer came, so there the text has to tell the cases apart.
  missing.code = 127;
  velmora::proc::ExitStatus one;
  one.code = 1;
  EXPECT_TRUE(ping_unusable(missing, ""));
  EXPECT_TRUE(ping_unusable(one, "sh: 1: ping: Not Found"));
  EXPECT_TRUE(ping_unusable(one, "ping: socket: Operation not permitted"));
  EXPECT_FALSE(ping_unusable(one, ""));
}
