// Echo requests taken off the TUN device before they reach the user-space stack: answered at
// once for the tunnel's own addresses, otherwise by one `ping` on the server over the master
// connection, whose success becomes an echo reply on the TUN device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/bounded_queue.hpp"
#include "icmp/echo.hpp"

namespace velmora {
struct Config;
}

namespace velmora::icmp {

using Packet = std::vector<uint8_t>;
using PacketQueue = BoundedQueue<Packet>;

// Remote pings in flight at most.
inline constexpr int kPingPermits = 16;

// A counting semaphore taken without waiting.
class PingPermits {
 public:
  explicit PingPermits(int count) : free_(count) {}
  bool try_acquire() noexcept;
  void release() noexcept { free_.fetch_add(1, std::memory_order_acq_rel); }
  int available() const noexcept { return free_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> free_;
};

// One taken permit; gives it back when released.
class PingPermit {
 public:
  explicit PingPermit(std::shared_ptr<PingPermits> p) : p_(std::move(p)) {}
  PingPermit(PingPermit&&) noexcept = default;
  PingPermit& operator=(PingPermit&&) = delete;
  ~PingPermit() {
    if (p_) p_->release();
  }

 private:
  std::shared_ptr<PingPermits> p_;
};

struct IcmpHandler {
  std::shared_ptr<const Config> config;
  std::string control_path;
  std::shared_ptr<PingPermits> permits;
  // Where remote pings run: the runtime, never the packet thread that hands them over (each
  // starts an ssh child and may read the password file).
  asio::any_io_executor runtime;
};

IcmpHandler new_icmp_handler(const Config& config, std::string control_path,
                             asio::any_io_executor runtime);

// Whether `packet` was an echo request (then it is answered or dropped here). Never waits; a
// remote ping runs as a task of its own on the caller's executor.
bool handle_icmp_packet(IcmpHandler& handler, std::span<const uint8_t> packet,
                        std::shared_ptr<PacketQueue> sender);

// One remote ping: "ping -n -c 1 -W 2 {destination}" on the server, bounded by 5 seconds; a
// success puts the echo reply into the TUN queue.
asio::awaitable<void> run_icmp_echo(std::shared_ptr<const Config> config, std::string control_path,
                                    EchoRequest request, PingPermit permit,
                                    std::shared_ptr<PacketQueue> sender, std::string destination);

}  // namespace velmora::icmp
