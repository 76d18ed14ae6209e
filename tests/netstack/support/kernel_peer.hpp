// The Linux kernel as the stack's peer: a network namespace made by the test holding a TUN
// device whose descriptor the test keeps, and the stack running behind that descriptor.
//
//   NetnsTun net(1500);            // 10.99.0.1/24 and fd99::1/64 inside, default routes via TUN
//   StackHarness h(net, {});       // stack + pumps + handlers on their own threads
//   int s = net.socket(AF_INET, SOCK_STREAM);   // a kernel socket inside the namespace
//   connect(s, 10.99.0.2:9) ...    // ends in the stack
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "common_support/sha256.hpp"
#include "netstack/stack.hpp"

namespace velmora::netstack::testing {

class NetnsTun {
 public:
  // Inside: `addr4` (with prefix) and, unless empty, `addr6`; default routes through the device
  // when `default_routes` is set.
  explicit NetnsTun(std::size_t mtu, const std::string& addr4 = "10.99.0.1/24",
                    const std::string& addr6 = "fd99::1/64", bool default_routes = true);
  ~NetnsTun();
  NetnsTun(const NetnsTun&) = delete;
  NetnsTun& operator=(const NetnsTun&) = delete;

  int fd() const { return fd_; }
  const std::string& ns() const { return ns_; }
  std::size_t mtu() const { return mtu_; }
  // A socket created inside the namespace (close-on-exec).
  int socket(int domain, int type) const;
  // Moves the calling thread into the namespace (for threads that make many sockets).
  void enter() const;
  // Absolute SNMP/netstat counters of the namespace (nstat).
  std::map<std::string, std::uint64_t> nstat() const;

 private:
  std::string ns_, dev_;
  int fd_ = -1;
  std::size_t mtu_;
};

// Packet loss and reordering applied by the test's own pumps, deterministically.
struct Impairment {
  unsigned drop_every = 0;     // drop every n-th TCP segment that carries data (0: none)
  unsigned reorder_every = 0;  // hold every n-th one back behind the next packet
};

class Impairer {
 public:
  explicit Impairer(Impairment cfg) : cfg_(cfg) {}
  // Appends the packets to deliver now, in order.
  void apply(std::vector<std::uint8_t>&& p, std::vector<std::vector<std::uint8_t>>& out);

 private:
  Impairment cfg_;
  std::uint64_t n_ = 0;
  std::vector<std::uint8_t> held_;
  bool holding_ = false;
};

// Two TUN devices in two namespaces joined by a trivial user-space relay (one read and one
// write per packet, like the stack's pumps): the kernel's TCP at both ends, for reference.
class RelayPair {
 public:
  RelayPair(std::size_t mtu, Impairment one_way = {}, Impairment other_way = {}, int threads = 2);
  ~RelayPair();
  const NetnsTun& client() const { return a_; }  // 10.98.0.1
  const NetnsTun& server() const { return b_; }  // 10.98.0.2

 private:
  NetnsTun a_, b_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
};

// Ports the harness's handlers listen on (any address).
enum : std::uint16_t {
  port_echo = 7,
  port_digest = 9,     // reads to EOF, answers the SHA-256 of what it read, closes
  port_slow_digest = 10,  // the same after a 30 s pause before reading
  port_half_close = 13,   // writes "hello", shuts down, expects "world" then EOF
  port_generate = 19,     // request "<bytes> <seed>\n", answers pattern bytes, closes
  port_discard = 12,      // reads to EOF, then closes
  port_chargen = 20,      // request "<bytes>\n", answers that many bytes of one buffer, closes
  port_hold = 21,         // keeps the connection open and idle, no task
  port_close_first = 22,  // closes at once, then reads to EOF: TIME-WAIT on the stack's side
};

struct HarnessStats {
  std::atomic<int> half_close_ok{0};
  std::atomic<int> handler_errors{0};
  std::atomic<int> connections{0};
};

class StackHarness {
 public:
  StackHarness(NetnsTun& net, Settings settings, Impairment up = {}, Impairment down = {},
               int threads = 2);
  ~StackHarness();
  Counters counters() const { return stack_.monitor.counters(); }
  HarnessStats& stats() { return *stats_; }
  std::size_t held() const;
  void drop_held();

 private:
  NetnsTun& net_;
  Stack stack_;
  std::shared_ptr<HarnessStats> stats_ = std::make_shared<HarnessStats>();
  mutable std::mutex held_m_;
  std::vector<Accepted> held_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
};

// The generator both sides use: `n` bytes from `seed`, the same at any chunking.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  void fill(std::uint8_t* p, std::size_t n);

 private:
  std::uint64_t x_;
  std::uint64_t word_ = 0;
  unsigned left_ = 0;
};

using velmora::testing::Sha256;
using velmora::testing::sha256_hex;

// Blocking helpers for the kernel side (bounded by socket time-outs).
void set_timeouts(int fd, int seconds);
bool connect_to(int fd, const std::string& addr, std::uint16_t port);
bool send_all(int fd, const std::uint8_t* p, std::size_t n);
// Reads to EOF; false on error or time-out.
bool recv_all(int fd, const std::function<void(const std::uint8_t*, std::size_t)>& sink);

}  // namespace velmora::netstack::testing
