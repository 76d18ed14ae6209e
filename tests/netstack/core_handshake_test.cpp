// What each kind of segment does to a half-open connection (SYN-RECEIVED): one table, one
// segment per case after a fresh SYN and SYN-ACK.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "netstack/support/core_fixture.hpp"

namespace velmora::netstack::testing {
namespace {

class SynReceived : public CoreFixture {};

TEST_F(SynReceived, EachSegmentKindHasItsOutcome) {
  constexpr std::uint8_t none = 0xff;  // no reply at all
  constexpr std::uint32_t beyond = 70000;  // past the SYN-ACK's window of 65535
  enum Entry { half_open, accepted, gone };
  struct Case {
    const char* name;
    std::uint32_t off;      // the segment's sequence offset from the peer's ISN
    std::uint8_t flags;
    std::uint32_t ack_off;  // its ACK as an offset from our ISN
    std::string data;
    std::uint8_t reply;     // flags of the one reply, or none
    std::uint32_t reply_ack_off;  // its ACK as an offset from the peer's ISN (RST: its seq)
    Entry entry;
    TcpState state;         // once accepted
    Drop dropped;           // counted once (count_: none)
  } cases[] = {
      {"third ACK", 1, A, 1, "", none, 0, accepted, TcpState::established, Drop::count_},
      {"third ACK with data", 1, A | P, 1, "abc", A, 4, accepted, TcpState::established,
       Drop::count_},
      {"third ACK with FIN", 1, A | F, 1, "", A, 2, accepted, TcpState::close_wait, Drop::count_},
      {"third ACK with data and FIN", 1, A | P | F, 1, "abc", A, 5, accepted,
       TcpState::close_wait, Drop::count_},
      {"ACK of something else", 1, A, 50, "", R, 50, half_open, {}, Drop::count_},
      {"ACK before the window", 0, A, 1, "", A, 1, half_open, {}, Drop::unacceptable},
      {"ACK beyond the window", beyond, A, 1, "", A, 1, half_open, {}, Drop::unacceptable},
      {"data without ACK", 1, P, 1, "abc", none, 0, half_open, {}, Drop::count_},
      {"RST in the window", 1, R, 1, "", none, 0, gone, {}, Drop::count_},
      {"RST outside the window", beyond, R, 1, "", none, 0, half_open, {}, Drop::count_},
      {"the same SYN again", 0, S, 0, "", S | A, 1, half_open, {}, Drop::count_},
      {"a SYN with a new sequence", 5000, S, 0, "", S | A, 5001, half_open, {}, Drop::count_},
      {"SYN and ACK", 0, S | A, 1, "", R, 1, half_open, {}, Drop::count_},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    core.reset();
    in(syn(1460, -1, false, false));
    OutPacket sa = one();
    our_isn = sa.tcp.seq;

    Seg s = seg(k.off, k.flags, bytes(k.data), k.ack_off);
    if (k.flags & S) {
      s = syn(1460, -1, false, false);
      s.seq = peer_isn + k.off;
      s.flags = k.flags;
      s.ack = our_isn + k.ack_off;
    }
    in(s);
    auto o = out();
    if (k.reply == none) {
      EXPECT_TRUE(o.empty()) << o[0].describe();
    } else {
      ASSERT_EQ(o.size(), 1u);
      EXPECT_EQ(o[0].tcp.flags, k.reply) << o[0].describe();
      if (k.reply == R) {
        EXPECT_EQ(o[0].tcp.seq, our_isn + k.reply_ack_off);
      } else {
        EXPECT_EQ(o[0].tcp.ack, peer_isn + k.reply_ack_off);
      }
      if (k.reply == (S | A) && k.off == 0) EXPECT_EQ(o[0].tcp.seq, our_isn);  // the same one
    }

    Counters n = c().counters();
    EXPECT_EQ(n.in_state(TcpState::syn_received), k.entry == half_open ? 1u : 0u);
    auto a = c().accept();
    EXPECT_EQ(a.has_value(), k.entry == accepted);
    if (a) {
      EXPECT_EQ(c().state(a->id), k.state);
      EXPECT_EQ(read_all(a->id), bytes(k.data));
    }
    for (std::size_t d = 0; d < static_cast<std::size_t>(Drop::count_); ++d)
      EXPECT_EQ(n.drops[d], d == static_cast<std::size_t>(k.dropped) ? 1u : 0u)
          << drop_name(static_cast<Drop>(d));
  }
}

}  // namespace
}  // namespace velmora::netstack::testing
