#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/batched_write.hpp"
#include "common/process_setup.hpp"

namespace {

using Frame = std::vector<std::uint8_t>;
using Queue = asio::experimental::channel<void(std::error_code, Frame)>;
using Batch = std::vector<Frame>;

Frame frame_of(const std::string& text) { return Frame(text.begin(), text.end()); }

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// Items queued at once and items that come later reach the stream whole and in order, whatever
// the batch limit; an item that makes no frame writes nothing; an item may make two frames; the
// loop ends once the queue is closed.
TEST(BatchedWrite, EveryFrameGoesOutInOrderAndTheLoopEndsWithItsQueue) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{5}, velmora::kWriteBatchBytes}) {
    SCOPED_TRACE(limit);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    asio::io_context io;
    Queue queue(io, 64);
    asio::posix::stream_descriptor out(io, p[1]);
    auto add = [](Frame f, Batch& batch) -> std::size_t {
      if (f.empty()) return 0;                                // makes no frame
      if (f.front() == '2') batch.push_back(frame_of("<"));  // makes one more frame before it
      batch.push_back(std::move(f));
      return 1 + batch.back().size();
    };
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await velmora::write_in_batches(queue, out, add, limit);
          ended = true;
          out.close();
        },
        asio::detached);
    for (const char* t : {"a", "", "2b", "ccc"}) ASSERT_TRUE(queue.try_send(std::error_code{}, frame_of(t)));
    io.poll();
    io.restart();
    for (const char* t : {"d", "2e"}) ASSERT_TRUE(queue.try_send(std::error_code{}, frame_of(t)));
    io.poll();
    io.restart();
    queue.close();
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(read_all(p[0]), "a<2bcccd<2e");
    ::close(p[0]);
  }
}

// A stream that fails (its reader is gone) ends the loop; the items still queued stay there.
TEST(BatchedWrite, AFailedWriteEndsTheLoop) {
  velmora::ignore_sigpipe();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  asio::io_context io;
  Queue queue(io, 8);
  asio::posix::stream_descriptor out(io, p[1]);
  auto add = [](Frame f, Batch& batch) -> std::size_t {
    batch.push_back(std::move(f));
    return batch.back().size();
  };
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await velmora::write_in_batches(queue, out, add);
        ended = true;
      },
      asio::detached);
  ASSERT_TRUE(queue.try_send(std::error_code{}, frame_of("x")));
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(queue.is_open());
}
