// The threads that carry a tunnel's packets and flow copies.
//
// The stack's work is a chain of short steps (a packet in, its ACK out, a flow woken, a socket
// read, segments out). On the full worker pool every step may land on another idle processor,
// and waking one costs more than the step itself, most of all on virtual machines. The data path
// therefore runs on a small pool of its own, next to the runtime's workers that keep everything
// else (supervision, ssh processes, control).
#pragma once

#include <asio/thread_pool.hpp>

namespace velmora {

// The tunnel's packets and flows: two threads, so that the flows' socket copies and the device's
// packets keep pace with each other at full speed.
inline constexpr unsigned kDataPathThreads = 2;
// The helper's relays splice inside the kernel: one thread, so that no step waits for another
// processor to wake.
inline constexpr unsigned kHelperDataPathThreads = 1;

// Created on first use, with `threads` threads (later calls get the same pool). Never
// destroyed: tasks on it end with the process.
asio::thread_pool& data_path_pool(unsigned threads = kDataPathThreads);

// Stops and joins the pool's threads if it was ever created (called once, at the end of main).
void stop_data_path_pool();

}  // namespace velmora
