// Fuzzes the stack's core with packets and socket calls. The input is a script of operations:
// raw packets (exercising validation), well-formed segments with fuzzed fields (reaching the
// TCP state machine: ACK numbers are relative to what the core sent), clock steps and the
// application's calls. Every packet the core emits must be well formed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/core.hpp"
#include "netstack/support/segments.hpp"

using namespace velmora::netstack;
using namespace velmora::netstack::testing;

namespace {

// Reads the fuzz input as a stream of fields. i_ never passes n_: u8 stops at the end and take
// clamps its length, so n_ - i_ cannot wrap around. Only a borrowed pointer is held, so the input
// must outlive the object.
class Script {
 public:
  Script(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  // Past the end this yields 0 instead of failing, so an operation cut off in the middle still
  // runs with zero fields and any input is a complete script.
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, n_ - i_);
    std::vector<std::uint8_t> v(d_ + i_, d_ + i_ + n);
    i_ += n;
    return v;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

// Both ends of one flow plus the numbers that fuzzed segments are built from. ours stays 0 until
// drain sees a SYN-ACK for this pair.
struct Peer {
  Endpoint app, dst;
  std::uint32_t isn = 0x10000;  // the application's
  std::uint32_t ours = 0;       // learnt from our SYN-ACK
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script s(data, size);
  Settings settings;
  // The first two input bytes choose the sizes: an MTU of 1280, 2280, 3280 or 4280, and buffers
  // from 16 KiB (shift 0) to 256 KiB (shift 4).
  settings.mtu = 1280 + (s.u8() % 4) * 1000;
  settings.tcp_receive_buffer = settings.tcp_send_buffer = 16384u << (s.u8() % 5);
  settings.udp_queue = 4;
  settings.accept_queue = 4;
  settings.max_half_open = 4;
  settings.max_connections = 8;
  settings.max_time_wait = 4;
  settings.output_queue = 16;
  settings.buffer_budget = 512 * 1024;
  Core core(settings);
  // Time is simulated and moves only in operation 3, so the same input always gives the stack the
  // same clock.
  TimePoint now(std::chrono::seconds(1));
  // Seed scripts name these peers by index, so reordering the table changes what the existing
  // seeds do.
  Peer peers[4] = {
      {ep("10.99.0.1", 1000), ep("10.99.0.2", 80)},
      {ep("10.99.0.1", 1001), ep("10.99.0.2", 80)},
      {ep("fd99::1", 1000), ep("fd99::2", 443)},
      {ep("10.99.0.3", 5), ep("10.99.0.4", 53)},
  };
  // Accepted connections not yet released. An aborted one stays listed, so later operations can
  // still call into it.
  std::vector<ConnId> conns;
  std::vector<std::uint8_t> buf(70000);

  // Empties the output queue, checks each packet, and learns the core's initial sequence number
  // from a SYN-ACK (flags 0x12), which later ACK fields are relative to.
  auto drain = [&] {
    while (auto p = core.pop_output(now)) {
      OutPacket o = decode(*p);
      if (!o.valid || p->size() > settings.mtu) std::abort();  // we emitted a broken packet
      if (o.proto == 6 && o.tcp.flags == 0x12)
        for (Peer& pr : peers)
          if (pr.app == o.dst && pr.dst == o.src) pr.ours = o.tcp.seq;
      // p is moved from here, so this has to follow every check on it.
      core.recycle(std::move(*p));
    }
  };

  while (s.more()) {
    // Operation numbers and field order are a format shared with the seed writer; changing either
    // gives stored inputs another meaning.
    switch (s.u8() % 10) {
      case 0: {  // raw bytes
        auto p = s.take(s.u16() % 2048);
        core.on_packet(p.data(), p.size(), now);
        break;
      }
      case 1: {  // a well-formed segment with fuzzed fields
        Peer& pr = peers[s.u8() % 4];
        Seg g;
        g.flags = s.u8();
        // The 64 lets a segment start slightly before the initial number: field 64 gives isn
        // itself, 65 gives isn + 1, and 0 gives isn - 64.
        g.seq = pr.isn + s.u16() - 64;
        std::uint16_t a = s.u16();
        g.ack = pr.ours + a - 64;
        g.window = s.u16();
        std::uint8_t opts = s.u8();
        if (opts & 1) g.mss = s.u16();
        if (opts & 2) g.wscale = s.u8() % 16;
        g.sack_permitted = opts & 4;
        if (opts & 8) {
          g.ts = true;
          g.ts_val = s.u32();
          g.ts_ecr = s.u32();
        }
        if (opts & 16) g.raw_options = s.take(s.u8() % 12);
        std::size_t len = s.u16() % 3000;
        g.payload.assign(len, static_cast<std::uint8_t>(len));
        auto p = tcp_packet(pr.app, pr.dst, g);
        core.on_packet(p.data(), p.size(), now);
        break;
      }
      case 2: {  // a datagram
        Peer& pr = peers[s.u8() % 4];
        auto p = udp_packet(pr.app, pr.dst, s.take(s.u8()));
        core.on_packet(p.data(), p.size(), now);
        break;
      }
      case 3:
        now += std::chrono::milliseconds(s.u16());
        core.poll(now);
        break;
      case 4:
        core.end_batch(now);
        break;
      case 5:
        if (auto a = core.accept()) conns.push_back(a->id);
        break;
      case 6: {
        // This check keeps the modulo below from dividing by zero. The fields stay unread in that
        // case, so they are taken as the drain byte and the next operations.
        if (conns.empty()) break;
        ConnId id = conns[s.u8() % conns.size()];
        // A 16-bit field plus one asks for 1 to 65536 bytes, which fits the 70000-byte buffer.
        core.read(id, buf.data(), s.u16() % buf.size() + 1, now);
        break;
      }
      case 7: {
        if (conns.empty()) break;
        ConnId id = conns[s.u8() % conns.size()];
        std::size_t n = s.u16() % buf.size() + 1;
        core.write(id, buf.data(), n, now);
        break;
      }
      case 8: {
        if (conns.empty()) break;
        std::size_t i = s.u8() % conns.size();
        switch (s.u8() % 3) {
          case 0:
            core.shutdown_write(conns[i], now);
            break;
          case 1:
            core.abort(conns[i], now);
            break;
          default:
            core.release(conns[i], now);
            // Only release drops the id, so no later operation uses a released connection and the
            // final loop does not release it twice.
            conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        break;
      }
      case 9: {
        while (core.udp_receive()) {
        }
        Peer& a = peers[s.u8() % 4];
        Peer& b = peers[s.u8() % 4];
        std::size_t n = s.u16() % 9100;
        // Sent in the reply direction, from one peer's dst to another's app. The two peers may
        // differ, even in address family.
        core.udp_send(buf.data(), n, a.dst, b.app, now);
        break;
      }
    }
    core.wakes().clear();
    if (s.u8() & 1) drain();
  }
  // Releasing what is left can emit more packets, so the last drain comes after it.
  for (ConnId id : conns) core.release(id, now);
  drain();
  (void)core.counters();
  return 0;
}
