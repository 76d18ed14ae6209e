// The threads that carry a tunnel's packets and flow copies.
//
// The stack's work is a chain of short steps (a packet in, its ACK out, a flow woken, a socket
// read, segments out). On the full worker pool every step may land on another idle processor,
// and waking one costs more than the step itself, most of all on virtual machines. The data path
// therefore runs on threads of its own, next to the runtime's workers that keep everything else
// (supervision, ssh processes, control): one for the packets, the stack and the flows, so that
// no step of a new connection waits for another processor, and one that writes the stack's
// packets to the device, so that the reader and the flows go on while the kernel takes each
// packet in.
#pragma once

#include <asio/thread_pool.hpp>

namespace velmora {

// The tunnel's packets, stack and flows.
inline constexpr unsigned kDataPathThreads = 1;
// The helper's relays splice inside the kernel: one thread as well.
inline constexpr unsigned kHelperDataPathThreads = 1;

// Created on first use, with `threads` threads (later calls get the same pool). Never
// destroyed: tasks on it end with the process.
asio::thread_pool& data_path_pool(unsigned threads = kDataPathThreads);

// The thread that writes the stack's packets to the TUN device; created on first use, never
// destroyed.
asio::thread_pool& device_writer_pool();

// Stops and joins the pools' threads if they were ever created (called once, at the end of
// main).
void stop_data_path_pool();

}  // namespace velmora
