#include "netstack/buffer.hpp"

#include <cstdlib>
#include <cstring>

#include "netstack/checksum.hpp"

namespace velmora::netstack {

ChunkPool::~ChunkPool() {
  for (auto* c : free_) std::free(c);
}

// The budget counts chunks handed out, not those parked in free_. With a budget of 40000 bytes two
// chunks fit (32768) and a third (49152) is refused.
std::uint8_t* ChunkPool::take() noexcept {
  if ((in_use_ + 1) * chunk_size > budget_) return nullptr;
  std::uint8_t* c;
  if (!free_.empty()) {
    c = free_.back();
    free_.pop_back();
  } else {
    c = static_cast<std::uint8_t*>(std::malloc(chunk_size));
    if (!c) return nullptr;
  }
  ++in_use_;
  return c;
}

void ChunkPool::trim() noexcept {
  for (auto* c : free_) std::free(c);
  free_.clear();  // the reserved capacity stays: give() must not allocate
}

void ChunkPool::give(std::uint8_t* chunk) noexcept {
  --in_use_;
  if (free_.size() < max_pooled) {
    free_.push_back(chunk);  // capacity reserved below, so this does not allocate mostly
  } else {
    std::free(chunk);
  }
}

SeqRing::~SeqRing() { std::free(slots_); }

// Rounds up to a power of two so that a mask can replace the modulo: 40000 gives 65536, hence 4
// slots, and 0 gives a single chunk. A later change would no longer match the slot table, which
// write sizes from nslots_.
void SeqRing::set_capacity(std::size_t capacity) noexcept {
  std::size_t c = ChunkPool::chunk_size;
  while (c < capacity) c <<= 1;
  mask_ = static_cast<std::uint32_t>(c - 1);
  nslots_ = static_cast<std::uint32_t>(c / ChunkPool::chunk_size);
}

template <class Piece>
bool SeqRing::walk(std::uint32_t seq, std::size_t len, Piece piece) const noexcept {
  std::uint32_t pos = seq & mask_;
  while (len) {
    const std::uint32_t slot = pos / ChunkPool::chunk_size;
    const std::uint32_t off = pos % ChunkPool::chunk_size;
    std::size_t n = ChunkPool::chunk_size - off;
    if (n > len) n = len;
    if (!piece(slot, off, n)) return false;
    len -= n;
    pos = (pos + static_cast<std::uint32_t>(n)) & mask_;
  }
  return true;
}

bool SeqRing::write(std::uint32_t seq, const std::uint8_t* src, std::size_t len,
                    ChunkPool& pool) noexcept {
  if (len == 0) return true;
  if (!slots_) {
    slots_ = static_cast<std::uint8_t**>(std::calloc(nslots_, sizeof(std::uint8_t*)));
    if (!slots_) return false;
  }
  // Make sure every chunk exists first, so a failure stores nothing.
  const bool room = walk(seq, len, [&](std::uint32_t slot, std::uint32_t, std::size_t) {
    return slots_[slot] || (slots_[slot] = pool.take());
  });
  if (!room) return false;
  walk(seq, len, [&](std::uint32_t slot, std::uint32_t off, std::size_t n) {
    std::memcpy(slots_[slot] + off, src, n);
    src += n;
    return true;
  });
  return true;
}

void SeqRing::read(std::uint32_t seq, std::uint8_t* dst, std::size_t len) const noexcept {
  walk(seq, len, [&](std::uint32_t slot, std::uint32_t off, std::size_t n) {
    std::memcpy(dst, slots_[slot] + off, n);
    dst += n;
    return true;
  });
}

std::uint64_t SeqRing::read_sum(std::uint32_t seq, std::uint8_t* dst, std::size_t len,
                                std::uint64_t acc) const noexcept {
  std::size_t done = 0;
  walk(seq, len, [&](std::uint32_t slot, std::uint32_t off, std::size_t n) {
    // A run that starts at an odd offset of the checksum adds its bytes swapped.
    if (done & 1) {
      acc += swap_sum(copy_and_sum(dst, slots_[slot] + off, n, 0));
    } else {
      acc = copy_and_sum(dst, slots_[slot] + off, n, acc);
    }
    dst += n;
    done += n;
    return true;
  });
  return acc;
}

void SeqRing::keep_only(std::uint32_t begin, std::uint32_t end, ChunkPool& pool) noexcept {
  if (!slots_) return;
  std::uint32_t live = end - begin;
  std::uint32_t b = begin & mask_;
  bool any = false;
  for (std::uint32_t i = 0; i < nslots_; ++i) {
    if (!slots_[i]) continue;
    std::uint32_t start = i * static_cast<std::uint32_t>(ChunkPool::chunk_size);
    // A chunk is live if it starts inside the range or if the range begins inside it. With
    // capacity 65536 and range 20000 to 40000, slot 2 (32768) passes the first test and slot 1
    // (16384) the second, while slots 0 and 3 are given back.
    bool used = live != 0 && (((start - b) & mask_) < live ||
                              ((b - start) & mask_) < ChunkPool::chunk_size);
    if (used) {
      any = true;
    } else {
      pool.give(slots_[i]);
      slots_[i] = nullptr;
    }
  }
  if (!any) {
    std::free(slots_);
    slots_ = nullptr;
  }
}

void SeqRing::clear(ChunkPool& pool) noexcept { keep_only(0, 0, pool); }

std::size_t SeqRing::chunks() const noexcept {
  std::size_t n = 0;
  if (slots_)
    for (std::uint32_t i = 0; i < nslots_; ++i) n += slots_[i] != nullptr;
  return n;
}

}  // namespace velmora::netstack
