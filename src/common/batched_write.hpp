// The loop of a task that drains a queue of frames into a stream: the frames that are ready
// together go out in one gathered write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "common/asio_error.hpp"

namespace velmora {

// Bytes of frames that one gathered write takes at most.
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// Receives items from `queue` and writes their frames to `out`: behind the first item, every
// item that is ready at once goes into the same write, up to `limit` bytes. `add(item, batch)`
// appends the item's frames to `batch` (none, one or more) and returns their bytes. Ends when
// the queue's wait fails (it was closed) or a write fails. `queue` and `out` belong to the
// caller's frame, which outlives the loop.
template <class Queue, class Stream, class Add>
asio::awaitable<void> write_in_batches(Queue& queue, Stream& out, Add add,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                       std::size_t limit = kWriteBatchBytes) {
  std::vector<std::vector<std::uint8_t>> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto [ec, first] = co_await queue.async_receive(use_nothrow_awaitable);
    if (ec) co_return;
    batch.clear();
    std::size_t total = add(std::move(first), batch);
    while (total < limit && queue.try_receive([&](std::error_code e, auto item) {
             if (!e) total += add(std::move(item), batch);
           })) {
    }
    if (batch.empty()) continue;
    buffers.clear();
    for (auto& f : batch) buffers.emplace_back(asio::buffer(f));
    auto [wec, n] = co_await asio::async_write(out, buffers, use_nothrow_awaitable);
    if (wec) co_return;
  }
}

}  // namespace velmora
