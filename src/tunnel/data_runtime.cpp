#include "tunnel/data_runtime.hpp"

#include <atomic>

namespace velmora {

namespace {
std::atomic<asio::thread_pool*> created{nullptr};
std::atomic<asio::thread_pool*> created_writer{nullptr};

void stop_and_join(asio::thread_pool* p) {
  if (!p) return;
  p->stop();
  p->join();
}
}  // namespace

// Both pools are deliberately leaked: destroying them at exit would destroy the suspended flow
// tasks while other static objects are already gone.
asio::thread_pool& data_path_pool(unsigned threads) {
  static asio::thread_pool* pool = [threads] {
    auto* p = new asio::thread_pool(threads);
    created.store(p);
    return p;
  }();
  return *pool;
}

asio::thread_pool& device_writer_pool() {
  static asio::thread_pool* pool = [] {
    auto* p = new asio::thread_pool(1);
    created_writer.store(p);
    return p;
  }();
  return *pool;
}

void stop_data_path_pool() {
  stop_and_join(created.load());
  stop_and_join(created_writer.load());
}

}  // namespace velmora
