// Congestion control alone: scripted ACKs, duplicate ACKs and time-outs, and the window,
// threshold and recovery state after each.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "netstack/congestion.hpp"

namespace velmora::netstack::testing {
namespace {

TEST(Congestion, ScriptedAcksDuplicatesAndTimeOuts) {
  constexpr std::uint32_t mss = 1000;
  constexpr std::uint32_t unlimited = 0x7fffffff;
  enum Op { ack, dup, timeout };
  struct Step {
    Op op;
    std::uint32_t seq;     // ack: the ACK; dup: the ACK repeated; timeout: unused
    std::uint32_t amount;  // ack: bytes newly acknowledged; timeout: flight
    std::uint32_t other;   // ack: flight left; dup, timeout: snd_max
    bool send_now;         // ack: a partial ACK's hole; dup: fast retransmit
    std::uint32_t cwnd, ssthresh;
    bool recovery;
    int times = 1;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"slow start grows by what was acknowledged, at most two segments an ACK",
       {{ack, 1001, 1000, 9000, false, 11000, unlimited, false},
        {ack, 5001, 4000, 5000, false, 13000, unlimited, false},
        {ack, 5501, 500, 4500, false, 13500, unlimited, false}}},
      {"fast retransmit on the third duplicate, inflation, a partial ACK, then the full ACK",
       {{dup, 1, 0, 15001, false, 10000, unlimited, false, 2},
        {dup, 1, 0, 15001, true, 10500, 7500, true},  // ssthresh = flight / 2, plus 3 segments
        {dup, 1, 0, 15001, false, 11500, 7500, true},
        {dup, 1, 0, 15001, false, 12500, 7500, true},
        {ack, 3001, 3000, 12000, true, 10500, 7500, true},  // deflated by 3000, plus one
        {dup, 3001, 0, 15001, false, 11500, 7500, true},
        {ack, 15001, 12000, 0, false, 2000, 7500, false},  // min(ssthresh, flight + 1 segment)
        // Back in slow start below ssthresh, then congestion avoidance above it.
        {ack, 17001, 2000, 0, false, 4000, 7500, false},
        {ack, 19001, 2000, 0, false, 6000, 7500, false},
        {ack, 21001, 2000, 0, false, 8000, 7500, false},
        {ack, 29001, 8000, 0, false, 9000, 7500, false},  // one segment per window
        {ack, 29901, 900, 0, false, 9100, 7500, false},   // its share of one segment
        {ack, 29902, 1, 0, false, 9101, 7500, false}}},   // at least one byte
      {"duplicates that are not the third, or below a time-out's point, do nothing",
       {{ack, 1001, 1000, 9000, false, 11000, unlimited, false},
        {dup, 1001, 0, 10001, false, 11000, unlimited, false, 2},
        {ack, 2001, 1000, 8000, false, 12000, unlimited, false},  // counts from zero again
        {dup, 2001, 0, 10001, false, 12000, unlimited, false, 2},
        {timeout, 0, 8000, 10001, false, 1000, 4000, false},
        {dup, 2001, 0, 10001, false, 1000, 4000, false, 5},  // below the data sent before it
        {ack, 3001, 1000, 7000, false, 2000, 4000, false},
        {dup, 3001, 0, 10001, false, 2000, 4000, false, 5}}},
      {"a time-out ends recovery: one segment, ssthresh from the flight",
       {{dup, 1, 0, 10001, false, 10000, unlimited, false, 2},
        {dup, 1, 0, 10001, true, 8000, 5000, true},
        {timeout, 0, 10000, 10001, false, 1000, 5000, false},
        {ack, 1001, 1000, 9000, false, 2000, 5000, false}}},
      {"ssthresh is at least two segments; a partial ACK deflates to at least one",
       {{dup, 1, 0, 1501, false, 10000, unlimited, false, 2},
        {dup, 1, 0, 1501, true, 5000, 2000, true},
        {ack, 1001, 6000, 500, true, 1000, 2000, true},
        {timeout, 0, 500, 1501, false, 1000, 2000, false}}},
      {"the window stops at 2^30",
       {{ack, 0, 2000, 0, false, 1u << 30, unlimited, false, 600'000}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NewReno cc;
    cc.start(mss, 0);
    ASSERT_EQ(cc.cwnd(), 10 * mss);
    ASSERT_EQ(cc.ssthresh(), unlimited);
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      const Step& s = k.steps[i];
      SCOPED_TRACE(fmt::format("step {}", i));
      bool send_now = false;
      for (int n = 0; n < s.times; ++n) {
        switch (s.op) {
          case ack: send_now = cc.on_ack(s.seq, s.amount, s.other, mss); break;
          case dup: send_now = cc.on_duplicate_ack(s.seq, s.other, mss); break;
          case timeout: cc.on_timeout(s.amount, s.other, mss); break;
        }
      }
      EXPECT_EQ(send_now, s.send_now);
      EXPECT_EQ(cc.cwnd(), s.cwnd);
      EXPECT_EQ(cc.ssthresh(), s.ssthresh);
      EXPECT_EQ(cc.in_recovery(), s.recovery);
    }
  }
}

}  // namespace
}  // namespace velmora::netstack::testing
