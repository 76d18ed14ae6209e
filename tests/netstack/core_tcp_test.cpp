// Scripted segments against the core: segment in, expected segments out, clock steps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "netstack/support/core_fixture.hpp"

namespace velmora::netstack::testing {
namespace {

using namespace std::chrono_literals;

class Tcp : public CoreFixture {};

TEST_F(Tcp, SynAckCarriesTheOptionsThePeerOffered) {
  struct Case {
    bool v6;
    std::uint16_t mss;  // 0: none offered
    int ws;
    bool sack, ts;
    std::uint16_t want_mss;
  } cases[] = {
      {false, 1460, 7, true, true, 1460},  {false, 0, -1, false, false, 1460},
      {false, 536, 2, false, true, 1460},  {true, 1440, 7, true, false, 1440},
      {true, 0, -1, false, true, 1440},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("v6 {} mss {} ws {} sack {} ts {}", k.v6, k.mss, k.ws, k.sack, k.ts));
    core.reset();
    if (k.v6) use_v6();
    in(syn(k.mss, k.ws, k.sack, k.ts));
    OutPacket sa = one();
    EXPECT_EQ(sa.tcp.flags, S | A);
    EXPECT_EQ(sa.tcp.ack, peer_isn + 1);
    EXPECT_EQ(sa.tcp.mss, k.want_mss);
    EXPECT_EQ(sa.tcp.wscale, k.ws >= 0 ? 3 : -1);
    EXPECT_EQ(sa.tcp.sack_permitted, k.sack);
    EXPECT_EQ(sa.tcp.ts, k.ts);
    if (k.ts) EXPECT_EQ(sa.tcp.ts_ecr, 5u);
    EXPECT_EQ(sa.tcp.window, 65535);  // a SYN's window is never scaled
    EXPECT_EQ(sa.src, dst);
    EXPECT_EQ(sa.dst, app);
    EXPECT_EQ(sa.ttl, 64);
    if (!k.v6) EXPECT_TRUE(sa.df);
    // Not accepted before the third ACK.
    EXPECT_FALSE(c().accept());
    our_isn = sa.tcp.seq;
    Seg ack = seg(1, A);
    ack.ts = k.ts;
    in(ack);
    EXPECT_TRUE(out().empty());
    auto a = c().accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->source, app);
    EXPECT_EQ(a->destination, dst);
    EXPECT_EQ(c().state(a->id), TcpState::established);
  }
}

TEST_F(Tcp, SendMssFollowsPeerMssAndTimestamps) {
  struct Case {
    std::uint16_t mss;
    bool ts;
    bool v6;
    std::size_t want;
  } cases[] = {{1460, false, false, 1460}, {1460, true, false, 1448}, {0, false, false, 536},
               {0, false, true, 1220},     {9000, false, false, 1460}, {1000, true, true, 988},
               // A tiny offer is raised to the floor, also when timestamps take their share.
               {5, false, false, 64},      {5, true, false, 64},       {70, true, true, 64}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("mss {} ts {} v6 {}", k.mss, k.ts, k.v6));
    core.reset();
    app = ep(k.v6 ? "fd99::1" : "10.99.0.1", 40000);
    dst = ep(k.v6 ? "fd99::2" : "10.99.0.2", 80);
    in(syn(k.mss, 7, false, k.ts));
    our_isn = one().tcp.seq;
    Seg ack = seg(1, A);
    ack.ts = k.ts;
    in(ack);
    auto a = c().accept();
    ASSERT_TRUE(a);
    auto data = pattern(5000);
    ASSERT_EQ(c().write(a->id, data.data(), data.size(), now).n, data.size());
    auto o = out();
    ASSERT_GE(o.size(), 2u);
    EXPECT_EQ(o[0].tcp.payload.size(), k.want);
    EXPECT_EQ(o[0].tcp.ts, k.ts);
  }
}

TEST_F(Tcp, DataBothWaysWithOneAckPerBatch) {
  // Full segments in one batch: one ACK at the batch's end for all of them, and within a
  // long batch one after each 32 full segments or 64 KiB, whichever comes first.
  struct Case {
    std::uint32_t mss, segments;
    std::vector<std::uint32_t> acked;  // segments each ACK covers, in order
  } cases[] = {{1460, 1, {1}},         {1460, 2, {2}},  {1460, 3, {3}},
               {1460, 32, {32}},       {1460, 33, {32, 33}},
               {1460, 70, {32, 64, 70}},
               {536, 40, {32, 40}},    {4000, 17, {16, 17}},
               {8960, 7, {7}},         {8960, 20, {7, 14, 20}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("mss {}, {} segments", k.mss, k.segments));
    core.reset();
    settings.mtu = k.mss + 40;
    in(syn(static_cast<std::uint16_t>(k.mss), 7, false, false));  // a window for them all
    our_isn = one().tcp.seq;
    in(seg(1, A));
    auto a = c().accept();
    ASSERT_TRUE(a);
    ConnId id = a->id;
    auto d = pattern(k.segments * k.mss);
    std::vector<Seg> batch;
    for (std::uint32_t i = 0; i < k.segments; ++i)
      batch.push_back(seg(1 + i * k.mss, A, {d.begin() + i * k.mss, d.begin() + (i + 1) * k.mss}));
    in(batch);
    std::vector<std::uint32_t> acked;
    for (const OutPacket& o : out()) acked.push_back((o.tcp.ack - peer_isn - 1) / k.mss);
    EXPECT_EQ(acked, k.acked);
    EXPECT_EQ(read_all(id), d);
  }
  settings.mtu = 1500;
  core.reset();
  ConnId id = open();
  // Batches of one segment each: each is acknowledged at the end of its own batch.
  auto d = pattern(2 * 1460);
  in(seg(1, A, {d.begin(), d.begin() + 1460}));
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + 1460);
  in(seg(1 + 1460, A, {d.begin() + 1460, d.end()}));
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + 2 * 1460);
  EXPECT_EQ(read_all(id), d);
  // A small segment alone: its ACK comes at the end of the batch.
  in(seg(1 + 2 * 1460, A | P, bytes("tail")));
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + 2 * 1460 + 4);
  EXPECT_EQ(read_all(id), bytes("tail"));

  // Our data: no Nagle, a small write goes at once; the ACK frees the buffer.
  auto w = bytes("hello");
  EXPECT_EQ(c().write(id, w.data(), w.size(), now).n, 5u);
  OutPacket s = one();
  EXPECT_EQ(s.tcp.seq, our_isn + 1);
  EXPECT_EQ(s.tcp.payload, w);
  EXPECT_TRUE(s.tcp.flags & P);
  in(seg(1 + 2 * 1460 + 4, A, {}, 6));
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(c().counters().buffer_bytes, 0u);  // drained buffers went back to the pool
}

TEST_F(Tcp, OutOfOrderSegmentsAreKeptAndAckedAtOnce) {
  ConnId id = open();
  auto d = pattern(4000);
  auto part = [&](std::size_t b, std::size_t e) {
    return std::vector<std::uint8_t>(d.begin() + b, d.begin() + e);
  };
  in(seg(1 + 1000, A, part(1000, 2000)));  // hole at 0..1000
  OutPacket dup = one();
  EXPECT_EQ(dup.tcp.ack, peer_isn + 1);
  in(seg(1 + 3000, A, part(3000, 4000)));  // second hole
  EXPECT_EQ(one().tcp.ack, peer_isn + 1);
  in(seg(1 + 1500, A, part(1500, 2500)));  // overlaps the first span
  EXPECT_EQ(one().tcp.ack, peer_isn + 1);
  std::uint8_t buf[10];
  EXPECT_EQ(c().read(id, buf, sizeof buf, now).status, IoStatus::would_block);
  in(seg(1, A, part(0, 1000)));  // fills the first hole: ACK at once up to 2500
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + 2500);
  in(seg(1 + 2500, A, part(2500, 3000)));
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + 4000);
  EXPECT_EQ(read_all(id), d);
  // A duplicate is acknowledged, not stored again.
  in(seg(1, A, part(0, 1000)));
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + 4000);
}

TEST_F(Tcp, AcksReportHeldSpansAsSackBlocksLatestFirst) {
  for (bool ts : {false, true}) {
    SCOPED_TRACE(ts ? "with timestamps" : "without timestamps");
    core.reset();
    in(syn(1460, 7, true, ts));
    our_isn = one().tcp.seq;
    Seg ack = seg(1, A);
    ack.ts = ts;
    in(ack);
    ASSERT_TRUE(c().accept());
    auto data = pattern(100);
    auto at = [&](std::uint32_t off) {
      Seg s = seg(1 + off, A, data);
      s.ts = ts;
      return s;
    };
    in(at(1000));
    in(at(3000));
    in(at(2000));
    in(at(5000));
    auto o = out();
    ASSERT_EQ(o.size(), 4u);
    std::uint32_t b = peer_isn + 1;
    using Span = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(o[0].tcp.sack, (std::vector<Span>{{b + 1000, b + 1100}}));
    EXPECT_EQ(o[2].tcp.sack,
              (std::vector<Span>{{b + 2000, b + 2100}, {b + 3000, b + 3100}, {b + 1000, b + 1100}}));
    // At most three blocks fit beside the timestamps: the newest first.
    EXPECT_EQ(o[3].tcp.sack.size(), 3u);
    EXPECT_EQ(o[3].tcp.sack[0], (Span{b + 5000, b + 5100}));
    EXPECT_EQ(o[3].tcp.ack, b);
  }
}

TEST_F(Tcp, AFullOutputQueueHoldsDataBackUntilItDrains) {
  settings.output_queue = 4;
  ConnId id = open();
  auto d = pattern(14 * 1460);  // more than the initial window: ACKs release the rest
  ASSERT_EQ(c().write(id, d.data(), d.size(), now).n, d.size());
  EXPECT_EQ(c().output_size(), 4u);  // the core stopped at the queue's limit
  std::vector<std::uint8_t> got;
  while (got.size() < d.size()) {
    auto o = out();  // draining lets the held-back segments out
    ASSERT_FALSE(o.empty());
    for (const OutPacket& p : o) {
      EXPECT_EQ(p.tcp.seq, our_isn + 1 + got.size());
      got.insert(got.end(), p.tcp.payload.begin(), p.tcp.payload.end());
    }
    in(seg(1, A, {}, 1 + static_cast<std::uint32_t>(got.size())));
  }
  EXPECT_EQ(got, d);
  EXPECT_EQ(c().counters().retransmissions, 0u);
}

TEST_F(Tcp, DataInASynIsNotAcknowledged) {
  Seg s = syn();
  s.payload = bytes("early");
  in(s);
  OutPacket sa = one();
  EXPECT_EQ(sa.tcp.ack, peer_isn + 1);  // the kernel sends it again after the handshake
}

TEST_F(Tcp, TooManyHolesDropTheSegmentButKeepTheRest) {
  ConnId id = open();
  auto d = pattern(40 * 100);
  for (int i = 1; i <= 9; ++i)  // spans at 200, 400, ...: the ninth does not fit the list
    in(seg(1 + i * 200, A, {d.begin() + i * 200, d.begin() + i * 200 + 100}));
  out();
  for (int i = 0; i <= 9; ++i)
    in(seg(1 + i * 200 + (i ? 100 : 0), A,
           {d.begin() + i * 200 + (i ? 100 : 0), d.begin() + i * 200 + 200}));
  auto r = read_all(id);
  // Everything up to the dropped span arrived in order; the peer resends the rest.
  ASSERT_EQ(r.size(), 1800u);
  EXPECT_TRUE(std::equal(r.begin(), r.end(), d.begin()));
}

TEST_F(Tcp, ZeroWindowProbesAndKeepalivesAreAnsweredAndReadReopensTheWindow) {
  settings.tcp_receive_buffer = 16384;
  ConnId id = open();
  auto d = pattern(20000);
  std::uint32_t off = 0;
  // Fill the window.
  for (;;) {
    std::uint32_t n = std::min<std::uint32_t>(1460, 20000 - off);
    in(seg(1 + off, A, {d.begin() + off, d.begin() + off + n}));
    auto o = out();
    ASSERT_FALSE(o.empty());
    std::uint32_t acked = o.back().tcp.ack - peer_isn - 1;
    if (acked == off) break;  // nothing taken: the window is closed
    off = acked;
    if (o.back().tcp.window == 0) break;
  }
  ASSERT_GT(off, 15000u);
  // Zero-window probe with one byte, and a keepalive at rcv.nxt - 1: both get an ACK.
  in(seg(1 + off, A, {d[off]}));
  OutPacket probe_ack = one();
  EXPECT_EQ(probe_ack.tcp.ack, peer_isn + 1 + off);
  EXPECT_EQ(probe_ack.tcp.window, 0);
  in(seg(off, A, {0}));
  EXPECT_EQ(one().tcp.ack, peer_isn + 1 + off);
  // Reading opens the window and says so at once.
  std::uint8_t buf[4000];
  ASSERT_EQ(c().read(id, buf, sizeof buf, now).n, 4000u);
  OutPacket upd = one();
  EXPECT_EQ(upd.tcp.ack, peer_isn + 1 + off);
  EXPECT_GE(upd.tcp.window, 1460);
}

TEST_F(Tcp, PersistTimerProbesAZeroWindowForMinutesWithoutGivingUp) {
  ConnId id = open(0);
  auto d = pattern(3000);
  ASSERT_EQ(c().write(id, d.data(), d.size(), now).n, d.size());
  EXPECT_TRUE(out().empty());  // nothing fits a closed window
  std::vector<TimePoint> probes;
  TimePoint end = now + 10min;
  while (now < end) {
    run_until(std::min(end, c().next_deadline()));
    for (const OutPacket& o : out()) {
      ASSERT_TRUE(o.tcp.payload.empty());
      EXPECT_EQ(o.tcp.seq, our_isn);  // snd.una - 1
      probes.push_back(now);
      in(seg(1, A, {}, 1, 0));  // answered, still closed
    }
  }
  ASSERT_GE(probes.size(), 8u);
  for (std::size_t i = 1; i < probes.size(); ++i) {
    auto gap = probes[i] - probes[i - 1];
    EXPECT_LE(gap, 60s);
    if (i > 1) EXPECT_GE(gap, probes[i - 1] - probes[i - 2]);  // backs off
  }
  EXPECT_EQ(c().state(id), TcpState::established);
  // The window opens: the data goes.
  in(seg(1, A, {}, 1, 65535));
  auto o = out();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].tcp.seq, our_isn + 1);
}

TEST_F(Tcp, RetransmissionBacksOffAndGivesUpWithReset) {
  ConnId id = open();
  auto d = bytes("lost");
  c().write(id, d.data(), d.size(), now);
  TimePoint sent = now;
  EXPECT_EQ(one().tcp.payload, d);
  std::vector<std::chrono::microseconds> at;
  bool reset = false;
  while (!reset && now - sent < 10min) {
    run_until(c().next_deadline());
    for (const OutPacket& o : out()) {
      if (o.tcp.flags & R) {
        reset = true;
      } else {
        EXPECT_EQ(o.tcp.payload, d);
        at.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - sent));
      }
    }
  }
  ASSERT_TRUE(reset);
  ASSERT_GE(at.size(), 5u);
  EXPECT_GE(at[0], 200ms);  // never below the minimum RTO
  for (std::size_t i = 2; i < at.size(); ++i)
    EXPECT_NEAR((at[i] - at[i - 1]).count(), 2.0 * (at[i - 1] - at[i - 2]).count(),
                (at[i - 1] - at[i - 2]).count() * 0.05 + 2000);
  std::uint8_t buf[8];
  EXPECT_EQ(c().read(id, buf, sizeof buf, now).status, IoStatus::timed_out);
  EXPECT_EQ(c().counters().timeouts, at.size() + 1);
}

// A flight that takes many time-outs to drain, acknowledged a segment at a time with each ACK
// inside the time-out: every ACK that advances restarts the timer, so nothing is resent; once
// the ACKs stop, the time-out runs a whole RTO from the last of them.
TEST_F(Tcp, AnAckThatAdvancesRestartsTheRetransmissionTimer) {
  ConnId id = open();  // the handshake's RTT sample leaves the RTO at its 200 ms minimum
  auto d = pattern(30 * 1460);
  ASSERT_EQ(c().write(id, d.data(), d.size(), now).n, d.size());
  std::uint32_t sent = 0;
  auto take = [&] {
    for (const OutPacket& o : out()) {
      EXPECT_EQ(o.tcp.seq, our_isn + 1 + sent) << "resent: " << o.describe();
      sent = std::max<std::uint32_t>(sent, o.tcp.seq + o.tcp.payload.size() - our_isn - 1);
    }
  };
  take();
  ASSERT_EQ(sent, 10u * 1460);
  std::uint32_t acked = 0;
  while (acked + 1460 < d.size()) {
    run_until(now + 150ms);
    take();
    acked += 1460;
    in(seg(1, A, {}, 1 + acked));
    take();
  }
  EXPECT_GT(now - TimePoint(std::chrono::seconds(1000)), 4s);  // about twenty time-outs long
  EXPECT_EQ(sent, d.size());
  EXPECT_EQ(c().counters().timeouts, 0u);
  EXPECT_EQ(c().counters().retransmissions, 0u);

  TimePoint last_ack = now;
  std::vector<OutPacket> again;
  while (again.empty() && now - last_ack < 10s) {
    run_until(c().next_deadline());
    again = out();
  }
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tcp.seq, our_isn + 1 + acked);
  EXPECT_GE(now - last_ack, 200ms);
  EXPECT_EQ(c().counters().timeouts, 1u);
}

TEST_F(Tcp, ThreeDuplicateAcksRetransmitAndPartialAcksContinue) {
  ConnId id = open();
  auto d = pattern(10 * 1460);
  c().write(id, d.data(), d.size(), now);
  auto sent = out();
  ASSERT_EQ(sent.size(), 10u);  // the initial window is ten segments
  // Segments 0 and 3 are lost: duplicate ACKs for 0.
  for (int i = 0; i < 3; ++i) in(seg(1, A, {}, 1));
  OutPacket r1 = one();
  EXPECT_EQ(r1.tcp.seq, our_isn + 1);
  EXPECT_EQ(r1.tcp.payload.size(), 1460u);
  // A partial ACK up to segment 3 retransmits segment 3 at once.
  in(seg(1, A, {}, 1 + 3 * 1460));
  auto o = out();
  ASSERT_GE(o.size(), 1u);
  EXPECT_EQ(o[0].tcp.seq, our_isn + 1 + 3 * 1460);
  EXPECT_EQ(c().counters().fast_retransmits, 1u);
  EXPECT_GE(c().counters().retransmissions, 2u);
  in(seg(1, A, {}, 1 + 10 * 1460));
  EXPECT_EQ(c().state(id), TcpState::established);
}

TEST_F(Tcp, ResetRules) {
  // RST inside the window resets; outside it is ignored.
  {
    ConnId id = open();
    in(seg(1 + 100000, R));
    EXPECT_TRUE(out().empty());
    EXPECT_EQ(c().state(id), TcpState::established);
    in(seg(1 + 10, R));
    EXPECT_TRUE(out().empty());
    std::uint8_t b[4];
    EXPECT_EQ(c().read(id, b, 4, now).status, IoStatus::reset);
    EXPECT_EQ(c().counters().resets_received, 1u);
  }
  // Unknown tuples: RST with seq = their ACK, or ACK = their seq + length.
  {
    core.reset();
    Seg s = seg(1, A | P, bytes("abc"), 777);
    in(s);
    OutPacket r = one();
    EXPECT_EQ(r.tcp.flags, R);
    EXPECT_EQ(r.tcp.seq, our_isn + 777);
    in(seg(1, F, {}));
    r = one();
    EXPECT_EQ(r.tcp.flags, R | A);
    EXPECT_EQ(r.tcp.ack, peer_isn + 2);
    in(seg(1, R));  // a RST for nothing gets no answer
    EXPECT_TRUE(out().empty());
  }
  // A SYN on an established connection gets a challenge ACK; an ACK of unsent data an ACK.
  {
    core.reset();
    ConnId id = open();
    in(syn());
    OutPacket ch = one();
    EXPECT_EQ(ch.tcp.flags, A);
    EXPECT_EQ(ch.tcp.ack, peer_isn + 1);
    in(seg(1, A | P, bytes("x"), 5000));
    OutPacket ack = one();
    EXPECT_EQ(ack.tcp.flags, A);
    EXPECT_EQ(ack.tcp.ack, peer_isn + 1);  // its data was not taken
    EXPECT_EQ(c().state(id), TcpState::established);
  }
  // A wrong third ACK gets a RST with seq = its ACK.
  {
    core.reset();
    in(syn());
    our_isn = one().tcp.seq;
    in(seg(1, A, {}, 50));
    OutPacket r = one();
    EXPECT_EQ(r.tcp.flags, R);
    EXPECT_EQ(r.tcp.seq, our_isn + 50);
    EXPECT_FALSE(c().accept());
  }
}

TEST_F(Tcp, SynAckIsResentOnDuplicateSynAndTimerThenForgotten) {
  in(syn());
  our_isn = one().tcp.seq;
  in(syn());  // the SYN-ACK was lost
  EXPECT_EQ(one().tcp.seq, our_isn);
  TimePoint start = now;
  std::vector<std::chrono::seconds> at;
  while (now - start < 5min) {
    if (c().next_deadline() == TimePoint::max()) break;
    run_until(c().next_deadline());
    for (const OutPacket& o : out()) {
      EXPECT_EQ(o.tcp.flags, S | A);
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - start));
    }
  }
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{1s, 3s, 7s, 15s, 31s}));
  EXPECT_EQ(c().counters().in_state(TcpState::syn_received), 0u);
  in(seg(1, A));  // the entry is gone: the late ACK is reset
  EXPECT_EQ(one().tcp.flags, R);
}

TEST_F(Tcp, FullHalfOpenAndConnectionLimits) {
  settings.max_half_open = 2;
  settings.max_connections = 3;
  for (std::uint16_t p = 1; p <= 3; ++p) {
    app.port = 1000 + p;
    in(syn());
  }
  EXPECT_EQ(out().size(), 2u);  // the third SYN is dropped silently: the kernel retries
  EXPECT_EQ(c().counters().drop(Drop::syn_queue_full), 1u);
  for (std::uint16_t p = 1; p <= 2; ++p) {  // complete both
    app.port = 1000 + p;
    in(seg(1, A, {}, 0));  // wrong ACK: RST, stays half-open
  }
  out();
  core.reset();
  settings.max_half_open = 10;
  for (std::uint16_t p = 1; p <= 4; ++p) {
    app.port = 2000 + p;
    in(syn());
  }
  auto o = out();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[3].tcp.flags, R | A);  // over the connection limit
  EXPECT_EQ(c().counters().drop(Drop::connection_limit), 1u);

  // A third ACK that finds the accept queue full is counted; the SYN-ACK sent again brings the
  // ACK back once there is room.
  core.reset();
  settings.accept_queue = 1;
  std::uint32_t isn[2];
  for (std::uint16_t p = 0; p < 2; ++p) {
    app.port = 3000 + p;
    in(syn(1460, -1, false, false));
    isn[p] = one().tcp.seq;
  }
  for (std::uint16_t p = 0; p < 2; ++p) {
    app.port = 3000 + p;
    our_isn = isn[p];
    in(seg(1, A));
  }
  EXPECT_EQ(c().counters().drop(Drop::accept_queue_full), 1u);
  ASSERT_TRUE(c().accept());
  EXPECT_FALSE(c().accept());
  advance(1000ms);
  OutPacket again = one();
  EXPECT_EQ(again.tcp.flags, S | A);
  EXPECT_EQ(again.dst.port, 3001);
  in(seg(1, A));
  EXPECT_TRUE(c().accept());
}

TEST_F(Tcp, HalfCloseBothWays) {
  // The peer closes first: reads end while writes go on.
  {
    ConnId id = open();
    in(seg(1, A | F, bytes("bye")));
    OutPacket a = one();
    EXPECT_EQ(a.tcp.ack, peer_isn + 5);
    EXPECT_EQ(read_all(id), bytes("bye"));
    std::uint8_t b[4];
    EXPECT_EQ(c().read(id, b, 4, now).n, 0u);
    EXPECT_EQ(c().state(id), TcpState::close_wait);
    auto w = bytes("still here");
    EXPECT_EQ(c().write(id, w.data(), w.size(), now).n, w.size());
    EXPECT_EQ(one().tcp.payload, w);
    c().shutdown_write(id, now);
    OutPacket fin = one();
    EXPECT_TRUE(fin.tcp.flags & F);
    EXPECT_EQ(fin.tcp.seq, our_isn + 1 + w.size());
    EXPECT_EQ(c().state(id), TcpState::last_ack);
    in(seg(5, A, {}, 2 + w.size()));
    EXPECT_EQ(c().state(id), TcpState::closed);
    c().release(id, now);
    EXPECT_TRUE(out().empty());
    EXPECT_EQ(c().counters().resets_sent, 0u);
  }
  // We close first: the FIN follows queued data and reads go on.
  {
    core.reset();
    ConnId id = open();
    auto w = pattern(3000);
    c().write(id, w.data(), w.size(), now);
    c().shutdown_write(id, now);
    auto o = out();
    ASSERT_GE(o.size(), 3u);
    EXPECT_TRUE(o.back().tcp.flags & F);
    EXPECT_EQ(o.back().tcp.seq + o.back().tcp.payload.size(), our_isn + 1 + 3000);
    in(seg(1, A, {}, 2 + 3000));
    EXPECT_EQ(c().state(id), TcpState::fin_wait_2);
    in(seg(1, A, bytes("more data")));
    EXPECT_EQ(read_all(id), bytes("more data"));
    out();
    in(seg(10, A | F, {}, 2 + 3000));
    EXPECT_EQ(one().tcp.ack, peer_isn + 11);
    std::uint8_t b[4];
    EXPECT_EQ(c().read(id, b, 4, now).n, 0u);
    EXPECT_EQ(c().counters().time_wait_entries, 1u);
    c().release(id, now);
    EXPECT_TRUE(out().empty());
  }
}

TEST_F(Tcp, TimeWaitReacksFinsAndYieldsToANewSyn) {
  ConnId id = open();
  c().shutdown_write(id, now);
  EXPECT_TRUE(one().tcp.flags & F);
  in(seg(1, A | F, {}, 2));
  EXPECT_EQ(one().tcp.ack, peer_isn + 2);
  c().release(id, now);
  EXPECT_EQ(c().counters().time_wait_entries, 1u);
  in(seg(1, A | F, {}, 2));  // our ACK was lost: the FIN comes again
  OutPacket re = one();
  EXPECT_EQ(re.tcp.flags, A);
  EXPECT_EQ(re.tcp.seq, our_isn + 2);
  EXPECT_EQ(re.tcp.ack, peer_isn + 2);
  // The kernel reuses the port: a new SYN opens a new connection.
  peer_isn += 100000;
  in(syn());
  OutPacket sa = one();
  EXPECT_EQ(sa.tcp.flags, S | A);
  our_isn = sa.tcp.seq;
  in(seg(1, A));
  auto a = c().accept();
  ASSERT_TRUE(a);
  EXPECT_EQ(c().state(a->id), TcpState::established);
  EXPECT_EQ(c().counters().time_wait_entries, 0u);
  // TIME-WAIT entries expire after about ten seconds.
  c().shutdown_write(a->id, now);
  out();
  in(seg(1, A | F, {}, 2));
  out();
  c().release(a->id, now);
  EXPECT_EQ(c().counters().time_wait_entries, 1u);
  run_until(now + 11s);
  EXPECT_EQ(c().counters().time_wait_entries, 0u);
  in(seg(1, A | F, {}, 2));
  EXPECT_EQ(one().tcp.flags, R);
}

TEST_F(Tcp, ReleaseResetsUnlessBothDirectionsFinished) {
  struct Case {
    const char* name;
    bool peer_fin, our_fin, unread;
    bool want_reset;
  } cases[] = {
      {"open both ways", false, false, false, true},
      {"peer finished only", true, false, false, true},
      {"we finished only", false, true, false, true},
      {"unread data", true, true, true, true},
      {"orderly both ways", true, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    core.reset();
    ConnId id = open();
    if (k.peer_fin) {
      in(seg(1, A | F, k.unread ? bytes("left") : std::vector<std::uint8_t>{}));
      if (!k.unread) read_all(id);
    }
    if (k.our_fin) c().shutdown_write(id, now);
    out();
    c().release(id, now);
    auto o = out();
    bool reset = !o.empty() && (o.back().tcp.flags & R);
    EXPECT_EQ(reset, k.want_reset);
    if (!k.want_reset) {
      // The orphan finishes: the peer's ACK of our FIN closes it.
      in(seg(k.peer_fin ? 2 : 1, A, {}, 2));
      EXPECT_EQ(c().counters().in_state(TcpState::last_ack), 0u);
      EXPECT_EQ(c().counters().orphans, 0u);
    }
    EXPECT_EQ(c().state(id), std::nullopt);  // the handle is dead either way
  }
}

TEST_F(Tcp, AbortSendsResetAndStaleHandlesStayHarmless) {
  ConnId id = open();
  c().abort(id, now);
  OutPacket r = one();
  EXPECT_TRUE(r.tcp.flags & R);
  EXPECT_EQ(r.tcp.seq, our_isn + 1);
  std::uint8_t b[4];
  EXPECT_EQ(c().read(id, b, 4, now).status, IoStatus::closed);
  c().release(id, now);
  // A new connection may reuse the slot; the old handle must not reach it.
  ConnId id2 = open();
  EXPECT_EQ(id2.index, id.index);
  EXPECT_EQ(c().read(id, b, 4, now).status, IoStatus::closed);
  c().release(id, now);
  EXPECT_EQ(c().state(id2), TcpState::established);
}

// Bytes beyond the advertised right edge are never taken, in order or out of order: the receive
// buffer is a ring, and a byte past the edge lands on data the application has not read yet.
TEST_F(Tcp, SegmentsAreCutAtTheAdvertisedRightEdge) {
  struct Case {
    const char* name;
    std::uint32_t before;  // the segment starts this far before the edge
    std::uint32_t past;    // and ends this far past it
    bool hole;             // 100 bytes before it are missing until after it arrived
  } cases[] = {
      {"one byte past", 100, 1, false},
      {"one byte past, out of order", 100, 1, true},
      {"starts at the edge", 0, 1, false},
      {"a full segment past", 100, 1360, false},
      {"a full segment past, out of order", 100, 1360, true},
  };
  struct Buffer {
    std::size_t bytes;
    int wscale;  // offered by the peer: -1 none
  } buffers[] = {{16384, -1}, {262144, 7}};
  for (const Buffer& b : buffers) {
    for (const Case& k : cases) {
      SCOPED_TRACE(fmt::format("{}, {} byte buffer", k.name, b.bytes));
      core.reset();
      settings.tcp_receive_buffer = b.bytes;
      in(syn(1460, b.wscale, false, false));
      OutPacket sa = one();
      our_isn = sa.tcp.seq;
      int shift = sa.tcp.wscale < 0 ? 0 : sa.tcp.wscale;
      in(seg(1, A));
      auto a = c().accept();
      ASSERT_TRUE(a);
      std::uint32_t edge = sa.tcp.window;  // offset of the first byte past the window
      auto d = pattern(b.bytes + 4000, 7);
      auto piece = [&](std::uint32_t from, std::uint32_t to) {
        return std::vector<std::uint8_t>(d.begin() + from, d.begin() + to);
      };
      // Fill the window up to the segment under test, nothing read, the edge learnt from the
      // ACKs (each may round it up by less than one unit of the scale).
      std::uint32_t off = 0;
      auto fill = [&](std::uint32_t n) {
        in(seg(1 + off, A, piece(off, off + n)));
        off += n;
        for (const OutPacket& o : out()) {
          ASSERT_EQ(o.tcp.ack, peer_isn + 1 + off);
          std::uint32_t right = o.tcp.ack - peer_isn - 1 + (std::uint32_t{o.tcp.window} << shift);
          EXPECT_GE(right, edge);  // never moved left
          edge = right;
        }
      };
      const std::uint32_t keep = k.before + (k.hole ? 100 : 0);
      while (edge - off > keep + 1460) fill(1460);
      if (edge - off > keep) fill(edge - off - keep);
      const std::uint32_t start = off + (k.hole ? 100 : 0);
      ASSERT_LT(edge - start, k.before + (1u << shift));
      in(seg(1 + start, A, piece(start, edge + k.past)));
      auto acks = out();
      if (k.hole) {
        in(seg(1 + off, A, piece(off, start)));
        acks = out();
      }
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back().tcp.ack, peer_isn + 1 + edge) << acks.back().describe();
      EXPECT_EQ(acks.back().tcp.window, 0) << acks.back().describe();
      // Everything up to the edge arrived intact; the peer resends the rest once it may.
      std::vector<std::uint8_t> got = read_all(a->id);
      EXPECT_TRUE(got == piece(0, edge)) << "read " << got.size() << " bytes, not the first "
                                         << edge << " of the stream";
      out();
      in(seg(1 + edge, A, piece(edge, edge + k.past)));
      EXPECT_EQ(one().tcp.ack, peer_isn + 1 + edge + k.past);
      EXPECT_TRUE(read_all(a->id) == piece(edge, edge + k.past));
    }
  }
}

TEST_F(Tcp, ReceiveWindowIsScaledAndItsRightEdgeNeverMovesLeft) {
  in(syn(1460, 7, false, false));
  our_isn = one().tcp.seq;
  in(seg(1, A));
  auto a = c().accept();
  ASSERT_TRUE(a);
  std::uint32_t edge = 0;
  auto d = pattern(200000);
  for (std::uint32_t off = 0; off < 200000; off += 1460) {
    std::uint32_t n = std::min<std::uint32_t>(1460, 200000 - off);
    in(seg(1 + off, A, {d.begin() + off, d.begin() + off + n}));
    for (const OutPacket& o : out()) {
      std::uint32_t right = o.tcp.ack + (std::uint32_t{o.tcp.window} << 3);
      EXPECT_GE(right, edge) << o.describe();
      EXPECT_LE(right - peer_isn - 1, 262144u) << o.describe();
      edge = right;
    }
  }
  EXPECT_LE(edge - peer_isn - 1, 262144u);
}

// The windows of all connections together, beyond a floor of ten segments each, never exceed
// the budget of the queue in front of the stack; a busy connection cannot take all of it, the
// budget comes back as data arrives, and nothing of it stays counted once connections end.
TEST_F(Tcp, WindowsTogetherStayWithinTheWindowBudget) {
  constexpr std::uint32_t mss = 1460, floor = 10 * mss, budget = 20000;
  settings.window_budget = budget;
  struct Peer {
    Endpoint app;
    std::uint32_t isn, ours = 0, sent = 0, edge = 0;  // edge: right edge of the last window seen
  };
  std::vector<Peer> peers;
  for (std::uint16_t i = 0; i < 4; ++i) peers.push_back({ep("10.99.0.1", 41000 + i), 5000u * i});
  auto send = [&](Peer& p, std::uint8_t flags, std::vector<std::uint8_t> data = {}) {
    Seg s;
    s.seq = p.isn + 1 + p.sent;
    s.ack = p.ours + 1;
    s.flags = flags;
    s.payload = std::move(data);
    p.sent += static_cast<std::uint32_t>(s.payload.size());
    auto pkt = tcp_packet(p.app, dst, s);
    c().on_packet(pkt.data(), pkt.size(), now);
  };
  // Every window the core sends: the edges never move left, and the windows beyond what each
  // connection has received, less their floors, fit the budget together.
  auto check = [&](const char* when) {
    c().end_batch(now);
    for (const OutPacket& o : out()) {
      for (Peer& p : peers) {
        if (!(o.dst == p.app)) continue;
        std::uint32_t edge = o.tcp.ack + o.tcp.window;
        if (p.edge) {
          EXPECT_GE(static_cast<std::int32_t>(edge - p.edge), 0) << when << ": " << o.describe();
        }
        p.edge = edge;
      }
    }
    std::uint64_t beyond = 0;
    for (const Peer& p : peers) {
      if (!p.edge) continue;
      std::uint32_t open = p.edge - (p.isn + 1 + p.sent);
      beyond += open > floor ? open - floor : 0;
    }
    EXPECT_LE(beyond, budget) << when;
    EXPECT_EQ(c().counters().window_bytes, beyond) << when;
  };

  std::vector<ConnId> ids;
  for (Peer& p : peers) {
    Seg s;
    s.seq = p.isn;
    s.flags = S;
    s.mss = mss;
    auto pkt = tcp_packet(p.app, dst, s);
    c().on_packet(pkt.data(), pkt.size(), now);
    auto o = out();
    ASSERT_EQ(o.size(), 1u);
    p.ours = o[0].tcp.seq;
    p.edge = o[0].tcp.ack + o[0].tcp.window;
    // The first takes half of the budget, the next half of the rest, and none less than its floor.
    EXPECT_GE(o[0].tcp.window, floor);
    send(p, A);
    check("handshakes");
    auto a = c().accept();
    ASSERT_TRUE(a);
    ids.push_back(a->id);
  }
  EXPECT_EQ(peers[0].edge - peers[0].isn - 1, floor + budget / 2);
  EXPECT_EQ(peers[1].edge - peers[1].isn - 1, floor + budget / 4);

  // The first connection sends all it may, ten times over; the windows follow the budget.
  auto data = pattern(64 * mss);
  for (int round = 0; round < 10; ++round) {
    Peer& p = peers[0];
    while (p.edge - (p.isn + 1 + p.sent) >= mss) {
      send(p, A, {data.begin(), data.begin() + mss});
      check("first sends");
    }
    read_all(ids[0]);
    check("first read");
  }
  // The others still get their floor and more once data arrives for them.
  for (std::size_t i = 1; i < peers.size(); ++i) {
    send(peers[i], A, {data.begin(), data.begin() + mss});
    check("others send");
    EXPECT_GE(peers[i].edge - (peers[i].isn + 1 + peers[i].sent), floor);
  }
  // All four send in turn, a segment at a time, as parallel senders whose windows never run
  // dry: the budget ends up shared evenly, not kept by the connections that grew first.
  for (int round = 0; round < 40; ++round) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      send(peers[i], A, {data.begin(), data.begin() + mss});
      read_all(ids[i]);
      check("all send");
    }
  }
  for (const Peer& p : peers) {
    std::uint32_t beyond = p.edge - (p.isn + 1 + p.sent) - floor;
    EXPECT_LE(beyond, budget / peers.size()) << p.app.port;
    EXPECT_GE(beyond, budget / peers.size() / 2) << p.app.port;
  }
  for (ConnId id : ids) c().abort(id, now);
  out();
  EXPECT_EQ(c().counters().window_bytes, 0u);
}

// Cycles of connections that carry data both ways and close, either side first or with a reset,
// leave nothing behind in the core but what it keeps for reuse, and trim() gives that back.
TEST_F(Tcp, ChurnLeavesNothingBehindAndTrimReturnsThePools) {
  settings.window_budget = 100000;
  auto up = pattern(1000), down = pattern(3000, 7);
  std::uint8_t buf[4096];
  for (int cycle = 0; cycle < 5; ++cycle) {
    for (std::uint16_t i = 0; i < 20; ++i) {
      app.port = static_cast<std::uint16_t>(20000 + 100 * cycle + i);
      ConnId id = open();
      ASSERT_EQ(c().write(id, down.data(), down.size(), now).n, down.size());
      in(seg(1, A | P, up));
      if (i % 3 == 2) {  // the peer resets with our data unacknowledged and its own unread
        in(seg(1001, R | A, {}, 1));
        EXPECT_EQ(c().read(id, buf, sizeof buf, now).status, IoStatus::reset);
        c().release(id, now);
        while (auto p = c().pop_output(now)) c().recycle(std::move(*p));
        continue;
      }
      ASSERT_EQ(read_all(id), up);
      in(seg(1001, A, {}, 3001));
      if (i % 3 == 1) {  // we close first: FIN-WAIT, then TIME-WAIT
        c().shutdown_write(id, now);
        in(seg(1001, A, {}, 3002));
        in(seg(1001, F | A, {}, 3002));
      } else {  // the peer closes first: CLOSE-WAIT, LAST-ACK
        in(seg(1001, F | A, {}, 3001));
        EXPECT_EQ(c().read(id, buf, sizeof buf, now).n, 0u);
        c().shutdown_write(id, now);
        in(seg(1002, A, {}, 3002));
      }
      c().release(id, now);
      while (auto p = c().pop_output(now)) c().recycle(std::move(*p));
    }
    Counters k = c().counters();
    for (std::size_t s = 0; s < static_cast<std::size_t>(TcpState::count_); ++s) {
      if (static_cast<TcpState>(s) == TcpState::time_wait) continue;
      EXPECT_EQ(k.connections[s], 0u) << "cycle " << cycle << ": "
                                       << state_name(static_cast<TcpState>(s));
    }
    EXPECT_EQ(k.time_wait_entries, 7u) << "cycle " << cycle;
    EXPECT_EQ(k.orphans, 0u);
    EXPECT_EQ(k.buffer_bytes, 0u) << "cycle " << cycle;
    EXPECT_EQ(k.window_bytes, 0u) << "cycle " << cycle;
    EXPECT_GT(k.chunks_pooled + k.packet_buffers_pooled, 0u);
    advance(11000ms);  // TIME-WAIT ends
    EXPECT_EQ(c().counters().time_wait_entries, 0u);
  }
  c().trim();
  Counters k = c().counters();
  EXPECT_EQ(k.chunks_pooled, 0u);
  EXPECT_EQ(k.packet_buffers_pooled, 0u);
  // And the core works as before.
  app.port = 30000;
  ConnId id = open();
  in(seg(1, A | P, up));
  EXPECT_EQ(read_all(id), up);
}

}  // namespace
}  // namespace velmora::netstack::testing
