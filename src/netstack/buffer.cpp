#include "netstack/buffer.hpp"

#include <cstdlib>
#include <cstring>

#include "netstack/checksum.hpp"

namespace velmora::netstack {

ChunkPool::~ChunkPool() {
  for (auto* c : free_) std::free(c);
}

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

void SeqRing::set_capacity(std::size_t capacity) noexcept {
  std::size_t c = ChunkPool::chunk_size;
  while (c < capacity) c <<= 1;
  mask_ = static_cast<std::uint32_t>(c - 1);
  nslots_ = static_cast<std::uint32_t>(c / ChunkPool::chunk_size);
}

bool SeqRing::write(std::uint32_t seq, const std::uint8_t* src, std::size_t len,
                    ChunkPool& pool) noexcept {
  if (len == 0) return true;
  if (!slots_) {
    slots_ = static_cast<std::uint8_t**>(std::calloc(nslots_, sizeof(std::uint8_t*)));
    if (!slots_) return false;
  }
  // Make sure every chunk exists first, so a failure stores nothing.
  {
    std::uint32_t pos = seq & mask_;
    std::size_t left = len;
    while (left) {
      std::uint32_t slot = pos / ChunkPool::chunk_size;
      std::size_t in = ChunkPool::chunk_size - pos % ChunkPool::chunk_size;
      if (!slots_[slot] && !(slots_[slot] = pool.take())) return false;
      std::size_t n = in < left ? in : left;
      left -= n;
      pos = (pos + static_cast<std::uint32_t>(n)) & mask_;
    }
  }
  std::uint32_t pos = seq & mask_;
  while (len) {
    std::uint32_t slot = pos / ChunkPool::chunk_size;
    std::uint32_t off = pos % ChunkPool::chunk_size;
    std::size_t n = ChunkPool::chunk_size - off;
    if (n > len) n = len;
    std::memcpy(slots_[slot] + off, src, n);
    src += n;
    len -= n;
    pos = (pos + static_cast<std::uint32_t>(n)) & mask_;
  }
  return true;
}

void SeqRing::read(std::uint32_t seq, std::uint8_t* dst, std::size_t len) const noexcept {
  std::uint32_t pos = seq & mask_;
  while (len) {
    std::uint32_t slot = pos / ChunkPool::chunk_size;
    std::uint32_t off = pos % ChunkPool::chunk_size;
    std::size_t n = ChunkPool::chunk_size - off;
    if (n > len) n = len;
    std::memcpy(dst, slots_[slot] + off, n);
    dst += n;
    len -= n;
    pos = (pos + static_cast<std::uint32_t>(n)) & mask_;
  }
}

std::uint64_t SeqRing::read_sum(std::uint32_t seq, std::uint8_t* dst, std::size_t len,
                                std::uint64_t acc) const noexcept {
  std::uint32_t pos = seq & mask_;
  std::size_t done = 0;
  while (len) {
    std::uint32_t slot = pos / ChunkPool::chunk_size;
    std::uint32_t off = pos % ChunkPool::chunk_size;
    std::size_t n = ChunkPool::chunk_size - off;
    if (n > len) n = len;
    if (done & 1) {
      acc += swap_sum(copy_and_sum(dst, slots_[slot] + off, n, 0));
    } else {
      acc = copy_and_sum(dst, slots_[slot] + off, n, acc);
    }
    dst += n;
    len -= n;
    done += n;
    pos = (pos + static_cast<std::uint32_t>(n)) & mask_;
  }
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
