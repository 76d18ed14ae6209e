// Input validation of the IP layer and the UDP socket of the core.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "netstack/checksum.hpp"
#include "netstack/support/core_fixture.hpp"

namespace velmora::netstack::testing {
namespace {

// Feeds hand-built packets to the core and checks the drop counter, reply or datagram that
// results. Fixture helpers build a valid packet, some tests then patch bytes at fixed header
// offsets, and raw() passes it in; out(), one() and udp_receive() show what came of it. The core
// and its counters last through a test, so the case table and the loop over both families call
// core.reset() before each round. Offsets assume a 20-byte IPv4 header or a 40-byte IPv6 one.
class Input : public CoreFixture {};

// Works on a copy and covers 20 bytes, so it suits IPv4 headers without options. The old checksum
// is zeroed first because the sum runs over it. Without this step a patched header would fail as
// bad_ip_checksum instead of for the reason under test.
std::vector<std::uint8_t> fix_ip_checksum(std::vector<std::uint8_t> p) {
  p[10] = p[11] = 0;
  store_checksum(&p[10], sum_bytes(p.data(), 20));
  return p;
}

TEST_F(Input, MalformedPacketsAreDroppedAndCountedByReason) {
  Seg s;
  s.seq = 1;
  s.flags = S;
  s.mss = 1460;
  auto good4 = tcp_packet(app, dst, s);
  auto good6 = tcp_packet(ep("fd99::1", 40000), ep("fd99::2", 80), s);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    Drop want;
  };
  std::vector<Case> cases;
  // Takes the packet by value, so good4 and good6 stay intact for later cases and for the control
  // at the end.
  auto mutate = [&](const char* name, std::vector<std::uint8_t> p, auto f, Drop want) {
    f(p);
    cases.push_back({name, std::move(p), want});
  };
  mutate("empty", {}, [](auto& p) {}, Drop::malformed_ip);
  mutate("version 5", good4, [](auto& p) { p[0] = 0x55; }, Drop::malformed_ip);
  // Four words are 16 bytes, below the 20-byte minimum. The checksum is left stale, yet the reason
  // must still be malformed_ip.
  mutate("IHL 4", good4, [](auto& p) { p[0] = 0x44; }, Drop::malformed_ip);
  mutate("total length beyond buffer", good4,
         [](auto& p) { p[3] += 1; p = fix_ip_checksum(p); }, Drop::malformed_ip);
  mutate("truncated", good4, [](auto& p) { p.resize(19); }, Drop::malformed_ip);
  mutate("header checksum", good4, [](auto& p) { p[10] ^= 1; }, Drop::bad_ip_checksum);
  mutate("more fragments", good4,
         [](auto& p) { p[6] = 0x20; p = fix_ip_checksum(p); }, Drop::fragment);
  // 0x40 is the don't-fragment bit; it does not excuse the offset of one unit (8 bytes) in the
  // next byte.
  mutate("fragment offset", good4,
         [](auto& p) { p[6] = 0x40; p[7] = 1; p = fix_ip_checksum(p); }, Drop::fragment);
  mutate("ICMP", good4, [](auto& p) { p[9] = 1; p = fix_ip_checksum(p); }, Drop::protocol);
  // The new address also makes the TCP checksum stale, as its pseudo-header covers both addresses,
  // but the drop must count as bad_address.
  mutate("multicast destination", good4,
         [](auto& p) { p[16] = 224; p = fix_ip_checksum(p); }, Drop::bad_address);
  mutate("loopback source", good4,
         [](auto& p) { p[12] = 127; p = fix_ip_checksum(p); }, Drop::bad_address);
  mutate("zero source", good4,
         [](auto& p) { std::memset(&p[12], 0, 4); p = fix_ip_checksum(p); }, Drop::bad_address);
  mutate("TCP checksum", good4, [](auto& p) { p[36] ^= 1; }, Drop::bad_tcp_checksum);
  // Offset 15 claims a 60-byte TCP header, more than the packet holds.
  mutate("TCP data offset past the end", good4, [](auto& p) { p[32] = 0xf0; },
         Drop::malformed_tcp);
  mutate("TCP header cut", good4, [](auto& p) { p.resize(30); p[3] = 30; p = fix_ip_checksum(p); },
         Drop::malformed_tcp);
  mutate("IPv6 payload length beyond buffer", good6, [](auto& p) { p[5] += 1; },
         Drop::malformed_ip);
  mutate("IPv6 unknown next header", good6, [](auto& p) { p[6] = 59; }, Drop::protocol);
  mutate("IPv6 multicast", good6, [](auto& p) { p[24] = 0xff; }, Drop::bad_address);
  // Turns the source into ::ffff:a.b.c.d; IPv6 has no header checksum to refresh.
  mutate("IPv6 mapped IPv4", good6,
         [](auto& p) { std::memset(&p[8], 0, 10); p[18] = p[19] = 0xff; }, Drop::bad_address);
  // An option whose length runs past the header.
  {
    Seg bad = s;
    bad.raw_options = {8, 12, 0, 0};
    cases.push_back({"option past header", tcp_packet(app, dst, bad), Drop::malformed_tcp});
    Seg zero = s;
    // Kind 1 is a one-byte no-op, then kind 5 gives length 0: a parser that advanced by that
    // length would never move on.
    zero.raw_options = {1, 5, 0, 0};
    cases.push_back({"option length 0", tcp_packet(app, dst, zero), Drop::malformed_tcp});
  }
  {
    Seg p0 = s;
    Endpoint a0 = app;
    a0.port = 0;
    cases.push_back({"port 0", tcp_packet(a0, dst, p0), Drop::bad_address});
  }
  // IPv6 fragment header with an offset; hop-by-hop header that runs past the end.
  {
    auto p = good6;
    // The offset field holds 0x0008, whose low three bits are flags, so the offset is 1 unit, or 8
    // bytes, with no more fragments to follow.
    std::vector<std::uint8_t> frag = {6, 0, 0, 8, 0, 0, 0, 1};
    p.insert(p.begin() + 40, frag.begin(), frag.end());
    p[6] = 44;
    p[5] += 8;
    cases.push_back({"IPv6 fragment", p, Drop::fragment});
    auto h = good6;
    // Length 200 means (200 + 1) * 8 = 1608 bytes, far past the end.
    std::vector<std::uint8_t> hbh = {6, 200, 0, 0, 0, 0, 0, 0};
    h.insert(h.begin() + 40, hbh.begin(), hbh.end());
    h[6] = 0;
    h[5] += 8;
    cases.push_back({"IPv6 hop-by-hop too long", h, Drop::malformed_ip});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    core.reset();
    raw(k.packet);
    EXPECT_EQ(c().counters().drop(k.want), 1u);
    EXPECT_TRUE(out().empty());
  }
  // Control: the unmodified packets open connections, and trailing bytes are trimmed.
  core.reset();
  auto padded = good4;
  padded.push_back(0xee);
  raw(padded);
  raw(good6);
  auto o = out();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].tcp.flags, S | A);
  EXPECT_EQ(o[1].tcp.flags, S | A);
}

TEST_F(Input, IPv6ExtensionHeadersAreWalked) {
  use_v6();
  Seg s;
  s.seq = 1;
  s.flags = S;
  auto p = tcp_packet(app, dst, s);
  std::vector<std::uint8_t> hbh = {60, 0, 1, 4, 0, 0, 0, 0};   // hop-by-hop, then dest opts
  std::vector<std::uint8_t> dopt = {44, 0, 1, 4, 0, 0, 0, 0};  // dest opts, then fragment
  std::vector<std::uint8_t> frag = {6, 0, 0, 0, 0, 0, 0, 9};   // atomic fragment, then TCP
  // Each insert at 40 pushes the earlier ones back, so the headers go in last to first and the
  // chain reads 0, 60, 44, 6. Each is 8 bytes, hence the 24 added to the payload length.
  p.insert(p.begin() + 40, frag.begin(), frag.end());
  p.insert(p.begin() + 40, dopt.begin(), dopt.end());
  p.insert(p.begin() + 40, hbh.begin(), hbh.end());
  p[6] = 0;
  p[5] += 24;
  raw(p);
  EXPECT_EQ(one().tcp.flags, S | A);
}

TEST_F(Input, DisabledProtocolsAreDropped) {
  settings.tcp = false;
  settings.udp = false;
  raw(tcp_packet(app, dst, syn()));
  raw(udp_packet(app, dst, bytes("q")));
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(c().counters().drop(Drop::tcp_disabled), 1u);
  EXPECT_EQ(c().counters().drop(Drop::udp_disabled), 1u);
}

class Udp : public CoreFixture {};

TEST_F(Udp, DatagramsInAndRepliesOut) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    core.reset();
    if (v6) use_v6();
    raw(udp_packet(app, dst, bytes("query")));
    auto d = c().udp_receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, bytes("query"));
    EXPECT_EQ(d->source, app);
    EXPECT_EQ(d->destination, dst);
    EXPECT_FALSE(c().udp_receive());
    auto reply = pattern(1000);
    // The reply's source comes first: dst, the address the application had sent to.
    EXPECT_EQ(c().udp_send(reply.data(), reply.size(), dst, app, now), UdpSendStatus::sent);
    OutPacket o = one();
    EXPECT_EQ(o.proto, 17);
    EXPECT_EQ(o.src, dst);
    EXPECT_EQ(o.dst, app);
    EXPECT_EQ(o.udp_payload, reply);
    EXPECT_EQ(o.ttl, 64);
  }
}

TEST_F(Udp, RepliesThatCannotBeBuiltAreErrorsForThatDatagramOnly) {
  // 28 is the IPv4 header (20) plus the UDP header (8), so 1472 bytes fill a 1500-byte packet and
  // 1473 are one too many.
  std::vector<std::uint8_t> big(1500 - 28 + 1);
  EXPECT_EQ(c().udp_send(big.data(), big.size(), dst, app, now), UdpSendStatus::too_large);
  EXPECT_EQ(c().udp_send(big.data(), big.size() - 1, dst, app, now), UdpSendStatus::sent);
  EXPECT_EQ(c().udp_send(big.data(), 1, ep("fd99::2", 53), app, now),
            UdpSendStatus::family_mismatch);
  EXPECT_EQ(c().udp_send(big.data(), 1, ep("224.0.0.1", 53), app, now),
            UdpSendStatus::bad_address);
  // Only the 1472-byte datagram was queued; the three refused ones left nothing behind.
  EXPECT_EQ(out().size(), 1u);
}

TEST_F(Udp, ChecksumsOfZeroAreHandledPerFamily) {
  // Input: IPv4 without checksum is taken, IPv6 without checksum is not.
  auto p4 = udp_packet(app, dst, bytes("a"));
  p4[26] = p4[27] = 0;
  raw(p4);
  EXPECT_TRUE(c().udp_receive());
  auto p6 = udp_packet(ep("fd99::1", 1), ep("fd99::2", 2), bytes("a"));
  p6[46] = p6[47] = 0;
  raw(p6);
  EXPECT_FALSE(c().udp_receive());
  EXPECT_EQ(c().counters().drop(Drop::bad_udp_checksum), 1u);
  // Output: a payload whose sum makes the checksum 0 is sent as 0xFFFF. Search for one.
  for (std::uint32_t x = 0; x < 0x10000; ++x) {
    // The two bytes form one 16-bit word of the sum, so trying all values takes the sum through
    // every result, including the one whose complement is 0.
    std::uint8_t pl[2] = {std::uint8_t(x >> 8), std::uint8_t(x)};
    c().udp_send(pl, 2, dst, app, now);
    // Taking each packet out at once keeps the output queue from filling during the search.
    auto p = c().pop_output(now);
    ASSERT_TRUE(p);
    if ((*p)[26] == 0xff && (*p)[27] == 0xff) {
      EXPECT_TRUE(decode(*p).valid);
      return;
    }
    // On the wire 0 would mean that no checksum was computed.
    ASSERT_FALSE((*p)[26] == 0 && (*p)[27] == 0);
  }
  FAIL() << "no payload gave a checksum of 0xFFFF";
}

// A datagram whose checksum is not zero ("none", IPv4 only) must match its bytes and the
// addresses of its pseudo-header; one that does not is dropped and counted.
TEST_F(Udp, AWrongChecksumDropsTheDatagram) {
  struct Case {
    const char* name;
    void (*spoil)(std::vector<std::uint8_t>& p, std::size_t udp_at);
  } cases[] = {
      {"checksum field", [](auto& p, std::size_t u) { p[u + 7] ^= 0x01; }},
      {"payload byte", [](auto& p, std::size_t u) { p[u + 8] ^= 0x20; }},
      {"source port", [](auto& p, std::size_t u) { p[u + 1] ^= 0x01; }},
      // Only the pseudo-header covers the addresses.
      {"destination address",
       [](auto& p, std::size_t u) {
         p[u - 1] ^= 0x01;
         if (u == 20) p = fix_ip_checksum(p);
       }},
  };
  for (bool v6 : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(fmt::format("{} {}", v6 ? "IPv6" : "IPv4", k.name));
      core.reset();
      if (v6) use_v6();
      std::size_t u = v6 ? 40 : 20;
      auto p = udp_packet(app, dst, bytes("query"));
      k.spoil(p, u);
      ASSERT_FALSE(p[u + 6] == 0 && p[u + 7] == 0);
      raw(p);
      EXPECT_FALSE(c().udp_receive());
      EXPECT_EQ(c().counters().drop(Drop::bad_udp_checksum), 1u);
      raw(udp_packet(app, dst, bytes("query")));  // control: the datagram as it was sent
      EXPECT_TRUE(c().udp_receive());
    }
  }
}

TEST_F(Udp, FullQueueDropsAndCounts) {
  settings.udp_queue = 3;
  for (int i = 0; i < 5; ++i) raw(udp_packet(app, dst, bytes("d")));
  // Five datagrams against room for three leave two drops. The payloads are equal, so the test
  // fixes how many are kept, not which.
  EXPECT_EQ(c().counters().drop(Drop::udp_queue_full), 2u);
  int n = 0;
  while (c().udp_receive()) ++n;
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace velmora::netstack::testing
