#include "main/data_runtime.hpp"

#include <atomic>

namespace velmora {

namespace {
std::atomic<asio::thread_pool*> created{nullptr};
}

asio::thread_pool& data_path_pool(unsigned threads) {
  // Deliberately leaked: destroying it at exit would destroy the suspended flow tasks while
  // other static objects are already gone.
  static asio::thread_pool* pool = [threads] {
    auto* p = new asio::thread_pool(threads);
    created.store(p);
    return p;
  }();
  return *pool;
}

void stop_data_path_pool() {
  if (auto* p = created.load()) {
    p->stop();
    p->join();
  }
}

}  // namespace velmora
