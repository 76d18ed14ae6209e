#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

// None of the libraries the program uses (Asio, CLI11, toml++, nlohmann-json, fmt, nettle)
// write log records of their own, so there is no facade to bridge into this writer.

namespace velmora::log {

std::atomic<int> g_max_level{0};

namespace {

std::once_flag g_once;
std::atomic<bool> g_colour{false};
std::mutex g_write_mutex;

Level level_from_word(std::string_view word) {
  std::string w(word);
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (w == "off") return Level::off;
  if (w == "error") return Level::error;
  if (w == "warn") return Level::warn;
  if (w == "debug") return Level::debug;
  if (w == "trace") return Level::trace;
  return Level::info;
}

constexpr std::string_view level_text(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    default: return "     ";
  }
}

constexpr std::string_view level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    default: return "";
  }
}

}  // namespace

void init_logging(std::string_view level_word) {
  std::call_once(g_once, [&] {
    const char* nc = std::getenv("NO_COLOR");
    g_colour.store(!(nc && *nc), std::memory_order_relaxed);
    g_max_level.store(static_cast<int>(level_from_word(level_word)), std::memory_order_release);
  });
}

void write(Level level, std::string_view target, std::string_view message) {
  // Nothing is written before init_logging(), nor at "off".
  if (g_max_level.load(std::memory_order_acquire) == 0) return;
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                  static_cast<long>(micros));
  std::string line;
  line.reserve(message.size() + target.size() + 64);
  if (g_colour.load(std::memory_order_relaxed)) {
    fmt::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m: {}\n",
                   stamp, level_colour(level), level_text(level), target, message);
  } else {
    fmt::format_to(std::back_inserter(line), "{} {} {}: {}\n", stamp, level_text(level), target,
                   message);
  }
  // One line at a time, so that lines of concurrent events never interleave. A standard error
  // that cannot be written loses the line.
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace velmora::log
