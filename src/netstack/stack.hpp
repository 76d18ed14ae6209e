// The user-space TCP/IP stack as the tunnel uses it: asynchronous handles around one core.
//
//   auto stack = netstack::build(settings);
//   asio::co_spawn(ex, stack.runner->run(), asio::detached);   // owns the core's time
//   co_await stack.sink.send(packet);                          // from the TUN reader
//   auto p = co_await stack.stream.next();                     // to the TUN writer
//   auto conn = co_await stack.tcp->accept();                  // stream + source + destination
//
// Every handle may be used from any thread of the runtime; one reader and one writer may wait on
// a stream at a time. The core is guarded by one mutex held only for the duration of a core
// call; waiting operations park their completion handler and are resumed on their own executor.
// With a device attached (PacketStream::write_directly) and input handed over with
// PacketSink::deliver, packets take no queue through the runtime: the thread that changed the
// core writes what the change emitted, or leaves that to a writer task.
// Operations support per-operation cancellation (so `op || timer` works).
//
// Lifetime: a waiting operation must not outlive the object it was started on, and the stack's
// handles must be released before the runtime their operations wait on is destroyed. Releasing
// the Runner (or its task ending) stops the stack: waiters wake, accept() and receive() yield
// nothing, the sink throws, and streams throw "netstack is gone" instead of waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "netstack/core.hpp"
#include "netstack/types.hpp"

namespace velmora::netstack {

struct Shared;
struct StreamSlots;

// Raw IP packets into the stack.
class PacketSink {
 public:
  explicit PacketSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Waits while the input queue is full; throws velmora::Error once the stack is gone.
  asio::awaitable<void> send(std::vector<std::uint8_t> packet);
  // Runs one input batch through the stack on the calling thread, at once (no queue, no trip
  // through the runtime); the ACKs owed for it go out with the batch. The bytes are not kept.
  // Throws velmora::Error once the stack is gone.
  void deliver(std::span<const std::span<const std::uint8_t>> packets);

 private:
  std::shared_ptr<Shared> s_;
};

// IP packets the stack emits, one whole packet per item.
class PacketStream {
 public:
  explicit PacketStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The next packet; nothing once the stack is gone.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> next();
  // Optional: hands a written packet's buffer back for reuse.
  void recycle(std::vector<std::uint8_t>&& buffer);
  // From now on the stack writes every packet it emits to the descriptor `fd` (a packet device
  // such as TUN: one packet per write) itself, from whichever thread made it, in the order the
  // core emitted them; next() yields nothing more. The stack writes through a duplicate of `fd`,
  // closed when the stack stops. A failed write calls `on_error(errno)`: true drops that packet
  // and goes on; false stops the output for good. Throws velmora::Error when `fd` cannot be
  // duplicated.
  // With `writer`, the writing of more than one packet is a task on that executor (one at a
  // time, in the same order), so that the thread that made the packets goes straight back to
  // its work: the device's reader to reading, a flow to its socket. A lone packet is written
  // at once.
  void write_directly(int fd, std::function<bool(int)> on_error,
                      std::optional<asio::any_io_executor> writer = std::nullopt);

 private:
  std::shared_ptr<Shared> s_;
  std::vector<std::vector<std::uint8_t>> batch_;
  std::size_t pos_ = 0;
};

// Feeds input batches and timers to the core. Run it as one task; the stack is gone when it
// ends or when the Runner is destroyed.
class Runner {
 public:
  explicit Runner(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Runner(Runner&&) = default;
  Runner& operator=(Runner&&) = default;
  ~Runner();
  asio::awaitable<void> run();

 private:
  std::shared_ptr<Shared> s_;
};

class TcpStream {
 public:
  TcpStream(std::shared_ptr<Shared> s, ConnId id, StreamSlots* slots)
      : s_(std::move(s)), id_(id), slots_(slots) {}
  TcpStream(TcpStream&& o) noexcept : s_(std::move(o.s_)), id_(o.id_), slots_(o.slots_) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  // Resets the connection unless both directions finished and nothing is left unread.
  ~TcpStream();

  // Bytes read into `buf`, 0 after the peer's FIN. Throws velmora::Error on reset ("connection
  // reset by peer"), time-out ("connection timed out", ErrorKind::timed_out) and after abort.
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf);
  // What read() would give without waiting: bytes read into `buf` (0 after the peer's FIN), or
  // nothing when it would have to wait. Throws as read() does.
  std::optional<std::size_t> try_read(asio::mutable_buffer buf);
  // Queues all of `buf`, waiting while the send buffer is full. Throws as read() does, and
  // after shutdown_write().
  asio::awaitable<void> write(asio::const_buffer buf);
  // FIN after the queued data; reading goes on.
  void shutdown_write();
  // RST now.
  void abort();
  std::optional<TcpState> state() const;

 private:
  void release() noexcept;

  std::shared_ptr<Shared> s_;
  ConnId id_;
  StreamSlots* slots_;
};

struct Accepted {
  TcpStream stream;
  asio::ip::tcp::endpoint source;       // the application's end
  asio::ip::tcp::endpoint destination;  // what it connected to
};

class TcpListener {
 public:
  explicit TcpListener(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The next established connection; nothing once the stack is gone.
  asio::awaitable<std::optional<Accepted>> accept();

 private:
  std::shared_ptr<Shared> s_;
};

struct UdpDatagram {
  std::vector<std::uint8_t> payload;
  asio::ip::udp::endpoint source;       // the application's end
  asio::ip::udp::endpoint destination;  // where it sent the datagram
};

enum class UdpSend : std::uint8_t {
  sent,
  too_large,        // this datagram cannot be built: drop it
  family_mismatch,  // likewise
  bad_address,      // likewise (port 0, non-unicast address)
  stack_gone,       // fatal: the stack has stopped
};
const char* udp_send_name(UdpSend r) noexcept;

class UdpSocket {
 public:
  explicit UdpSocket(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The next datagram from an application; nothing once the stack is gone. When the queue is
  // full the stack drops new datagrams and counts them (Drop::udp_queue_full).
  asio::awaitable<std::optional<UdpDatagram>> receive();
  // A datagram from `source` to `destination` (the application). Never waits.
  UdpSend send(std::span<const std::uint8_t> payload, const asio::ip::udp::endpoint& source,
               const asio::ip::udp::endpoint& destination);

 private:
  std::shared_ptr<Shared> s_;
};

// Counters for tests, benchmarks and status output.
class Monitor {
 public:
  explicit Monitor(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Counters counters() const;
  // Frees what the stack keeps for reuse (Core::trim); for a run that has gone quiet.
  void trim();

 private:
  std::shared_ptr<Shared> s_;
};

struct Stack {
  PacketSink sink;
  PacketStream stream;
  std::optional<Runner> runner;
  std::optional<UdpSocket> udp;
  std::optional<TcpListener> tcp;
  Monitor monitor;
};

// Throws velmora::Error for settings the stack cannot run with (MTU outside 576..9000, ICMP on,
// zero queues or buffers).
Stack build(const Settings& settings);

Endpoint to_endpoint(const asio::ip::address& addr, std::uint16_t port);
asio::ip::address to_address(const Endpoint& e);

}  // namespace velmora::netstack
