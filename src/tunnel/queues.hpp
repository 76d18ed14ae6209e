// The queues between the data path's tasks: the TUN queue of packets for the device, and the
// UDP reply queue of datagrams for the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bounded_queue.hpp"
#include "udpgw/client.hpp"

namespace velmora {

using Packet = std::vector<uint8_t>;
using PacketQueue = BoundedQueue<Packet>;  // the TUN queue: everything written to the device
using ReplyQueue = BoundedQueue<UdpgwReply>;

inline constexpr size_t kTunQueueCapacity = 256;
inline constexpr size_t kTunInputBatch = 32;  // packets read from the device per stack call
inline constexpr size_t kUdpReplyQueueCapacity = 1024;

}  // namespace velmora
