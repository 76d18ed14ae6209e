// The RTT estimator alone (samples in, SRTT, RTTVAR and RTO out, per RFC 6298), then the
// samples the core takes from its handshake and its data (Karn's rule as the core applies it).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "netstack/rtt.hpp"
#include "netstack/support/core_fixture.hpp"

namespace velmora::netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t us_per_ms = 1000;

TEST(Rtt, ScriptedSamplesGiveSrttRttvarAndRto) {
  enum Op { start, ack, cancel, back_off };
  struct Step {
    Op op;
    std::int64_t at_ms;   // start, ack: when
    std::uint32_t seq;    // start: the end of the timed segment; ack: the ACK
    std::int32_t srtt;    // then: microseconds, -1 for none yet
    std::int32_t rttvar;
    std::int64_t rto;
    bool timing;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first sample: SRTT = R, RTTVAR = R/2, RTO = SRTT + 4 RTTVAR",
       {{start, 0, 100, -1, 0, 1'000'000, true}, {ack, 100, 100, 100'000, 50'000, 300'000, false}}},
      {"later samples: RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R|, SRTT = 7/8 SRTT + 1/8 R",
       {{start, 0, 100, -1, 0, 1'000'000, true},
        {ack, 100, 100, 100'000, 50'000, 300'000, false},
        {start, 1000, 200, 100'000, 50'000, 300'000, true},
        {ack, 1200, 250, 112'500, 62'500, 362'500, false},
        {start, 2000, 300, 112'500, 62'500, 362'500, true},
        {ack, 2112, 300, 112'437, 47'000, 300'437, false}}},
      {"RTO is at least 200 ms, and 4 RTTVAR at least the clock's 1 ms",
       {{start, 0, 1, -1, 0, 1'000'000, true}, {ack, 0, 1, 0, 0, 200'000, false}}},
      {"RTO is at most 60 s",
       {{start, 0, 1, -1, 0, 1'000'000, true},
        {ack, 50'000, 1, 50'000'000, 25'000'000, 60'000'000, false}}},
      {"time-outs double RTO up to 60 s and drop the sample",
       {{start, 0, 1, -1, 0, 1'000'000, true},
        {back_off, 0, 0, -1, 0, 2'000'000, false},
        {ack, 1000, 1, -1, 0, 2'000'000, false},
        {back_off, 0, 0, -1, 0, 4'000'000, false},
        {back_off, 0, 0, -1, 0, 8'000'000, false},
        {back_off, 0, 0, -1, 0, 16'000'000, false},
        {back_off, 0, 0, -1, 0, 32'000'000, false},
        {back_off, 0, 0, -1, 0, 60'000'000, false},
        {back_off, 0, 0, -1, 0, 60'000'000, false}}},
      {"the next sample after a back-off sets RTO from SRTT and RTTVAR again",
       {{start, 0, 1, -1, 0, 1'000'000, true},
        {ack, 100, 1, 100'000, 50'000, 300'000, false},
        {back_off, 0, 0, 100'000, 50'000, 600'000, false},
        {start, 1000, 2, 100'000, 50'000, 600'000, true},
        {ack, 1100, 2, 100'000, 37'500, 250'000, false}}},
      {"Karn's rule: a retransmission cancels the timed segment",
       {{start, 0, 1, -1, 0, 1'000'000, true},
        {cancel, 0, 0, -1, 0, 1'000'000, false},
        {ack, 100, 1, -1, 0, 1'000'000, false}}},
      {"one segment at a time: a second start keeps the first",
       {{start, 0, 100, -1, 0, 1'000'000, true},
        {start, 50, 200, -1, 0, 1'000'000, true},
        {ack, 100, 100, 100'000, 50'000, 300'000, false}}},
      {"an ACK short of the timed segment gives no sample",
       {{start, 0, 100, -1, 0, 1'000'000, true},
        {ack, 10, 99, -1, 0, 1'000'000, true},
        {ack, 20, 100, 20'000, 10'000, 200'000, false}}},
      {"sequence numbers wrap",
       {{start, 0, 0x10, -1, 0, 1'000'000, true},
        {ack, 10, 0xfffffff0u, -1, 0, 1'000'000, true},
        {ack, 30, 0x20, 30'000, 15'000, 200'000, false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RttEstimator e;
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      const Step& s = k.steps[i];
      SCOPED_TRACE(fmt::format("step {}", i));
      switch (s.op) {
        case start: e.start(s.at_ms * us_per_ms, s.seq); break;
        case ack: e.on_ack(s.seq, s.at_ms * us_per_ms); break;
        case cancel: e.cancel(); break;
        case back_off: e.back_off(); break;
      }
      EXPECT_EQ(e.srtt(), s.srtt);
      EXPECT_EQ(e.rttvar(), s.rttvar);
      EXPECT_EQ(e.rto(), s.rto);
      EXPECT_EQ(e.timing(), s.timing);
    }
  }
}

class CoreRtt : public CoreFixture {
 protected:
  // Writes 100 bytes and runs the clock until they go out again: the time-out the core used.
  std::chrono::milliseconds time_out_of_next_segment(ConnId id) {
    std::uint8_t b[100] = {};
    EXPECT_EQ(c().write(id, b, sizeof b, now).n, sizeof b);
    EXPECT_EQ(out().size(), 1u);
    TimePoint sent = now;
    while (c().next_deadline() != TimePoint::max()) {
      now = std::max(now, c().next_deadline());
      c().poll(now);
      if (!out().empty()) break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - sent);
  }
};

TEST_F(CoreRtt, TheHandshakeGivesTheFirstSampleUnlessTheSynAckWentOutAgainOnItsTimer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds third_ack_after;
    std::chrono::milliseconds duplicate_syn_at;  // 0: none
    std::chrono::milliseconds rto;
  } cases[] = {
      {"a quick third ACK: the 200 ms floor", 10ms, 0ms, 200ms},
      {"100 ms: SRTT 100 ms, RTTVAR 50 ms", 100ms, 0ms, 300ms},
      {"the SYN-ACK sent again on its timer gives no sample", 1010ms, 0ms, 1000ms},
      {"a SYN-ACK sent again for a duplicate SYN: timed from the first", 100ms, 50ms, 300ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    core.reset();
    in(syn(1460, -1, false, false));
    our_isn = one().tcp.seq;
    TimePoint t0 = now;
    if (k.duplicate_syn_at.count()) {
      advance(k.duplicate_syn_at);
      in(syn(1460, -1, false, false));
      EXPECT_EQ(one().tcp.flags, S | A);
    }
    run_until(t0 + k.third_ack_after);
    out();
    in(seg(1, A));
    auto a = c().accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(time_out_of_next_segment(a->id), k.rto);
  }
}

TEST_F(CoreRtt, DataSamplesSkipRetransmittedSegments) {
  ConnId id = open();  // at once: a sample of 0, RTO 200 ms
  std::uint32_t acked = 1;
  auto ack_all = [&] {
    acked += 100;
    in(seg(1, A, {}, acked));
  };
  EXPECT_EQ(time_out_of_next_segment(id), 200ms);
  ack_all();  // no sample from a segment sent twice: RTO stays doubled
  EXPECT_EQ(time_out_of_next_segment(id), 400ms);
  ack_all();
  std::uint8_t b[100] = {};
  ASSERT_EQ(c().write(id, b, sizeof b, now).n, sizeof b);
  out();
  advance(100ms);
  ack_all();  // sent once: a sample (SRTT 12.5 ms, RTTVAR 25 ms), RTO from them again
  EXPECT_EQ(time_out_of_next_segment(id), 200ms);
}

}  // namespace
}  // namespace velmora::netstack::testing
