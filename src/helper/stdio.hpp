// The helper's standard input and output: the ssh session that started it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace velmora {

// Ends the process at once with status 0 (standard error flushed, nothing else drained).
[[noreturn]] void exit_helper_process() noexcept;

// Reads `fd` in pieces of up to 64 bytes and throws the data away; when the input ends or a
// read fails it calls `on_end` (empty: exit_helper_process). Works for pipes, sockets and
// terminals through the event loop, and for inputs that the event loop refuses (regular files,
// /dev/null) on a plain thread of its own.
asio::awaitable<void> watch_helper_stdin(int fd, std::function<void()> on_end);

// The first line of `fd` without its line feed; nothing when the input ends before one. What
// follows the line in the same read is dropped (nothing else is expected behind it). Throws
// the read error, or "first line of standard input is longer than {} bytes".
asio::awaitable<std::optional<std::string>> read_first_line(int fd, size_t max_bytes);

// Writes all of `text` to `fd`, waiting while the descriptor is full. Throws velmora::Error.
asio::awaitable<void> write_all_to_fd(int fd, std::string_view text);

}  // namespace velmora
