// A core driven segment by segment with a fake clock: the application's side is the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "netstack/core.hpp"
#include "netstack/support/segments.hpp"

namespace velmora::netstack::testing {

class CoreFixture : public ::testing::Test {
 protected:
  static constexpr std::uint8_t F = 0x01, S = 0x02, R = 0x04, P = 0x08, A = 0x10;

  Settings settings;
  std::unique_ptr<Core> core;
  TimePoint now = TimePoint(std::chrono::seconds(1000));
  Endpoint app = ep("10.99.0.1", 40000);
  Endpoint dst = ep("10.99.0.2", 80);
  std::uint32_t peer_isn = 1000;  // the application's ISN
  std::uint32_t our_isn = 0;      // learnt from the SYN-ACK

  void SetUp() override { settings.mtu = 1500; }
  Core& c() {
    if (!core) core = std::make_unique<Core>(settings);
    return *core;
  }
  void use_v6() {
    app = ep("fd99::1", 40000);
    dst = ep("fd99::2", 443);
  }

  // Feeds one batch of segments from the application.
  void in(const std::vector<Seg>& segs) {
    for (const Seg& s : segs) {
      auto p = tcp_packet(app, dst, s);
      c().on_packet(p.data(), p.size(), now);
    }
    c().end_batch(now);
  }
  void in(const Seg& s) { in(std::vector<Seg>{s}); }
  void raw(const std::vector<std::uint8_t>& p) {
    c().on_packet(p.data(), p.size(), now);
    c().end_batch(now);
  }
  // Everything the core sent since the last call; every packet must be well formed.
  std::vector<OutPacket> out() {
    std::vector<OutPacket> r;
    while (auto p = c().pop_output(now)) {
      OutPacket o = decode(*p);
      EXPECT_TRUE(o.valid) << "malformed output packet";
      r.push_back(o);
    }
    return r;
  }
  OutPacket one() {
    auto o = out();
    EXPECT_EQ(o.size(), 1u);
    if (o.empty()) return {};
    return o[0];
  }
  void advance(std::chrono::milliseconds d) {
    now += d;
    c().poll(now);
  }
  // Runs the clock forward to `until`, stopping at every deadline.
  void run_until(TimePoint until) {
    while (c().next_deadline() <= until) {
      now = std::max(now, c().next_deadline());
      c().poll(now);
    }
    now = until;
    c().poll(now);
  }

  Seg syn(std::uint16_t mss = 1460, int ws = 7, bool sack = true, bool ts = false) {
    Seg s;
    s.seq = peer_isn;
    s.flags = S;
    s.mss = mss;
    s.wscale = ws;
    s.sack_permitted = sack;
    s.ts = ts;
    s.ts_val = 5;
    return s;
  }
  // Peer segment at the peer's sequence offset `off` (1 = first data byte).
  Seg seg(std::uint32_t off, std::uint8_t flags, std::vector<std::uint8_t> data = {},
          std::uint32_t ack_off = 1, std::uint16_t window = 65535) {
    Seg s;
    s.seq = peer_isn + off;
    s.ack = our_isn + ack_off;
    s.flags = flags;
    s.window = window;
    s.payload = std::move(data);
    return s;
  }

  // Handshake without options beyond MSS; returns the accepted connection.
  ConnId open(std::uint16_t window = 65535) {
    in(syn(1460, -1, false, false));
    OutPacket sa = one();
    EXPECT_EQ(sa.tcp.flags, S | A);
    our_isn = sa.tcp.seq;
    in(seg(1, A, {}, 1, window));
    auto a = c().accept();
    EXPECT_TRUE(a.has_value());
    return a ? a->id : ConnId{};
  }

  std::vector<std::uint8_t> read_all(ConnId id) {
    std::vector<std::uint8_t> r;
    std::uint8_t buf[65536];
    for (;;) {
      IoResult x = c().read(id, buf, sizeof buf, now);
      if (x.status != IoStatus::ok || x.n == 0) break;
      r.insert(r.end(), buf, buf + x.n);
    }
    return r;
  }
};

}  // namespace velmora::netstack::testing
