// A bulk stream: one direction of a relay that has carried kAfter bytes. From then on its copy
// takes larger bites (a larger splice pipe in the helper, a larger buffer in a tunnel flow), so
// that it costs fewer system calls per byte; only bulk streams grow, so the memory of many small
// connections stays small.
#pragma once

#include <cstddef>

namespace velmora {

class BulkStream {
 public:
  static constexpr std::size_t kAfter = std::size_t{1} << 20;

  // Counts `n` more bytes carried; true once, with the bytes that make the direction bulk.
  bool carried(std::size_t n) {
    if (bulk_) return false;
    carried_ += n;
    bulk_ = carried_ >= kAfter;
    return bulk_;
  }

 private:
  std::size_t carried_ = 0;
  bool bulk_ = false;
};

}  // namespace velmora
