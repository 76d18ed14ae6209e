// Process-wide event logger: one line per event on standard error.
//
//   2026-01-02T03:04:05.123456Z  INFO velmora::ssh: uploading helper to ~/.local/share/...
//
// Nothing is written before init_logging() and nothing ever goes to standard output (the
// helper's standard output carries protocol bytes).
#pragma once

#include <atomic>
#include <string_view>

#include <fmt/format.h>

namespace velmora::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Installs the logger once; later calls change nothing. Unknown words count as "info".
void init_logging(std::string_view level_word);

extern std::atomic<int> g_max_level;

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Writes one formatted event line (no level check).
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::trace, target, f, std::forward<A>(a)...);
}

}  // namespace velmora::log
