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

inline constexpr unsigned kDataPathThreads = 2;

// Created on first use. Never destroyed: tasks on it end with the process.
asio::thread_pool& data_path_pool();

// Stops and joins the pool's threads if it was ever created (called once, at the end of main).
void stop_data_path_pool();

}  // namespace velmora
