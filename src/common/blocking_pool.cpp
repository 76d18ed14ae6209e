#include "common/blocking_pool.hpp"

namespace velmora {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace velmora
