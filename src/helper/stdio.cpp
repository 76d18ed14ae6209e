/*
 * Moves bytes between plain descriptors and coroutines. Each coroutine first asks async_dup for a
 * private duplicate that the event loop can watch; when there is none, it falls back to plain
 * calls on the caller's own descriptor, on a detached thread for the watcher and inline for the
 * other two. The caller's descriptor stays open on both paths.
 */
#include "helper/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "common/asio_error.hpp"
#include "common/error.hpp"

namespace velmora {

namespace {

// A close-on-exec duplicate of `fd` in an asynchronous descriptor, or nothing when the event
// loop cannot watch this kind of file.
std::optional<asio::posix::stream_descriptor> async_dup(const asio::any_io_executor& ex, int fd) {
  // Asking for 3 or higher keeps the copy off the standard descriptor numbers, even when one of
  // them is closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw_os_error(fmt::format("duplicate descriptor {}", fd));
  asio::posix::stream_descriptor d(ex);
  std::error_code ec;
  d.assign(copy, ec);
  // A failed assign leaves the copy unowned, so it is closed by hand. EPERM is how epoll refuses
  // regular files.
  if (ec) {
    ::close(copy);
    if (ec.value() == EPERM) return std::nullopt;
    throw error_of(ec).context(fmt::format("watch descriptor {}", fd));
  }
  return d;
}

}  // namespace

void exit_helper_process() noexcept {
  std::fflush(stderr);
  ::_exit(0);
}

asio::awaitable<void> watch_helper_stdin(int fd, std::function<void()> on_end) {
  if (!on_end) on_end = [] { exit_helper_process(); };
  auto ex = co_await asio::this_coro::executor;
  auto d = async_dup(ex, fd);
  if (!d) {
    // The thread takes fd and on_end by value because this coroutine returns at once, while the
    // thread still reads. on_end then runs on that thread, not on the executor.
    std::thread([fd, on_end] {
      char buf[64];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      on_end();
    }).detach();
    co_return;
  }
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await d->async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (ec == asio::error::operation_aborted) co_return;  // the watcher itself was cancelled
    if (ec) break;
  }
  on_end();
}

asio::awaitable<std::optional<std::string>> read_first_line(int fd, size_t max_bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto d = async_dup(ex, fd);
  std::string line;
  char buf[128];
  for (;;) {
    size_t n = 0;
    if (d) {
      auto [ec, got] = co_await d->async_read_some(asio::buffer(buf), use_nothrow_awaitable);
      if (ec == asio::error::eof) co_return std::nullopt;
      if (ec) throw error_of(ec).context("read standard input");
      n = got;
    } else {
      // A regular file or the null device: reads do not wait for anybody.
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Error::os(errno).context("read standard input");
      if (got == 0) co_return std::nullopt;
      n = static_cast<size_t>(got);
    }
    std::string_view piece(buf, n);
    // Without a line feed nl is npos and substr keeps the whole piece; for "ab\ncd" nl is 2 and
    // only "ab" is kept. The limit is tested after the append, so a line of exactly max_bytes
    // passes.
    const size_t nl = piece.find('\n');
    line.append(piece.substr(0, nl));
    if (line.size() > max_bytes)
      throw Error(fmt::format("first line of standard input is longer than {} bytes", max_bytes));
    if (nl != std::string_view::npos) co_return line;
  }
}

// Holds only a view: the caller keeps the text alive until the coroutine has finished.
asio::awaitable<void> write_all_to_fd(int fd, std::string_view text) {
  auto ex = co_await asio::this_coro::executor;
  auto d = async_dup(ex, fd);
  if (d) {
    auto [ec, n] = co_await asio::async_write(*d, asio::buffer(text.data(), text.size()),
                                              use_nothrow_awaitable);
    if (ec) throw error_of(ec);
    co_return;
  }
  // A regular file: writes to it do not wait for anybody.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::os(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace velmora
