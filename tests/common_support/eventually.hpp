// Waiting for something another thread or process makes happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::testing {

// Whether `done` becomes true within `limit`, checked every `every`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace velmora::testing
