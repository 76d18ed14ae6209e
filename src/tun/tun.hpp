// The local end of the tunnel: a layer-3 TUN device (no packet-information prefix, one queue, no
// offload header). Every read yields and every write takes exactly one bare IPv4 or IPv6 packet.
//
// The device is not persistent: it disappears when its descriptor is closed, so the `TunDevice`
// value (and later its two halves) is the guard of the host change.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace velmora {

// Packets the kernel holds for a device's reader before it drops them (its own default is 500).
// A burst of new connections or a reader that is briefly descheduled must not overflow it: it
// holds more than the windows the stack advertises over all connections together (see
// tunnel_stack_settings).
inline constexpr unsigned kTunQueueLength = 4096;
// The kernel's own queue length, which a device keeps where its creator may not change it (a TUN
// device made inside an unprivileged user namespace: the kernel refuses the change there).
inline constexpr unsigned kTunDefaultQueueLength = 500;

// What `create_tun` gives the new device.
struct TunSettings {
  std::string name;            // may hold a "%d" template; the kernel's choice is used
  asio::ip::network_v4 addr;   // the device's address and prefix length (10.7.0.1/24)
  uint16_t mtu = 1500;
};

// 24 gives 255.255.255.0, 32 gives 255.255.255.255; above 32 counts as 32.
asio::ip::address_v4 prefix_netmask(unsigned prefix_length);

class TunPacketSink;
class TunPacketStream;

class TunDevice {
 public:
  TunDevice(int fd, std::string name, uint16_t mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  TunDevice(TunDevice&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)), mtu_(o.mtu_) {}
  TunDevice& operator=(TunDevice&& o) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();  // closes the descriptor (which removes a device we created)

  int fd() const { return fd_; }
  // The interface name as the kernel knows it.
  const std::string& name() const { return name_; }
  uint16_t mtu() const { return mtu_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Registers the device with the runtime and splits it into its writing and reading halves,
  // usable from two tasks at once. The device closes once both halves are gone.
  std::pair<TunPacketSink, TunPacketStream> split(const asio::any_io_executor& ex) &&;

 private:
  int fd_ = -1;
  std::string name_;
  uint16_t mtu_ = 0;
};

// Opens a new TUN device with the settings' name, IPv4 address, netmask, MTU and a queue of
// kTunQueueLength packets (where the kernel refuses that change, its own length stays, with a
// DEBUG event) and brings it up.
// A name that already belongs to a network device is refused. Error: "create TUN {name}" around
// the driver's error.
TunDevice create_tun(const TunSettings& settings);

// The kernel's index of the TUN device called `name`, or 0 when no TUN device has that name (no
// device at all, or one of another kind).
int tun_link_index(const std::string& name);

// Deletes the TUN device with this index when it still has this name, whoever holds its
// descriptors and whatever persistence a holder set on it: the device is taken by its index,
// so a device that took the name later is never touched. Returns false when the index names no
// device, or another name or a device that is no TUN. Error "delete TUN {name}" around the
// kernel's refusal.
bool delete_tun_link(int ifindex, const std::string& name);

// Takes over an open TUN descriptor that another process created and set up (address, MTU, up).
// Error: "adopt TUN {name} (fd {fd})" around the driver's error; the descriptor is then left
// open and untouched, and the caller still owns it.
TunDevice adopt_tun_fd(int fd, std::string name, uint16_t mtu);

// The writing half: one packet per write. Per-packet calls return an error code, never throw.
class TunPacketSink {
 public:
  explicit TunPacketSink(asio::posix::stream_descriptor d) : d_(std::move(d)) {}
  // Writes one whole IP packet; its bytes must stay valid until the write has completed.
  asio::awaitable<asio::error_code> write_packet(std::span<const uint8_t> packet);
  // Writes one packet now if the device takes it; asio::error::would_block when it cannot yet
  // (then wait_writable). Saves a trip through the runtime per packet on the hot path.
  asio::error_code try_write_packet(std::span<const uint8_t> packet);
  asio::awaitable<asio::error_code> wait_writable();
  // The descriptor, for a writer that writes packets itself (it must not close it).
  int native_handle() { return d_.native_handle(); }

 private:
  asio::posix::stream_descriptor d_;
};

// One read from the device: a packet, or the error that ended the stream (asio::error::eof at
// its end) with an empty packet.
struct TunRead {
  std::span<const uint8_t> packet;
  asio::error_code error;
};

// The reading half: one packet per read.
class TunPacketStream {
 public:
  // Any packet the device can deliver fits: IP packets are at most 65,535 bytes.
  static constexpr size_t buffer_size = 65536;

  explicit TunPacketStream(asio::posix::stream_descriptor d) : d_(std::move(d)), buf_(buffer_size) {}
  // The next packet; its bytes stay valid until the next call.
  asio::awaitable<TunRead> read_packet();
  // The next packet if one is waiting; asio::error::would_block otherwise (then wait_readable).
  TunRead try_read_packet();
  asio::awaitable<asio::error_code> wait_readable();

 private:
  asio::posix::stream_descriptor d_;
  std::vector<uint8_t> buf_;
};

}  // namespace velmora
