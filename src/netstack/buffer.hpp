// Byte buffers of the TCP connections: a window of the sequence space mapped onto 16 KiB chunks
// that are taken from a shared pool on first use and given back once no live byte is left in
// them, so an idle connection holds no buffer memory at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::netstack {

class ChunkPool {
 public:
  static constexpr std::size_t chunk_size = 16384;

  explicit ChunkPool(std::size_t budget_bytes) : budget_(budget_bytes) { free_.reserve(max_pooled); }
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A chunk, or nullptr once the budget is spent.
  std::uint8_t* take() noexcept;
  void give(std::uint8_t* chunk) noexcept;

  std::size_t in_use_bytes() const noexcept { return in_use_ * chunk_size; }
  std::size_t available_bytes() const noexcept {
    return budget_ > in_use_bytes() ? budget_ - in_use_bytes() : 0;
  }
  std::size_t pooled() const noexcept { return free_.size(); }
  // Frees the pooled chunks.
  void trim() noexcept;

 private:
  static constexpr std::size_t max_pooled = 256;
  std::size_t budget_;
  std::size_t in_use_ = 0;
  std::vector<std::uint8_t*> free_;
};

// Byte i of the sequence space lives at ring position i mod capacity; capacity is a power of
// two no smaller than a chunk, so 2^32 is a multiple of it and sequence wrap-around is free.
class SeqRing {
 public:
  SeqRing() = default;
  SeqRing(const SeqRing&) = delete;
  SeqRing& operator=(const SeqRing&) = delete;
  ~SeqRing();  // chunks must have been released with clear()

  void set_capacity(std::size_t capacity) noexcept;  // before first use
  std::size_t capacity() const noexcept { return mask_ + 1; }

  // Stores bytes at sequence `seq`. False when the pool is out of chunks (nothing stored then).
  bool write(std::uint32_t seq, const std::uint8_t* src, std::size_t len, ChunkPool& pool) noexcept;
  void read(std::uint32_t seq, std::uint8_t* dst, std::size_t len) const noexcept;
  // Copies out and adds the bytes to a checksum that is at an even offset at `seq`.
  std::uint64_t read_sum(std::uint32_t seq, std::uint8_t* dst, std::size_t len,
                         std::uint64_t acc) const noexcept;
  // Gives back every chunk that holds no byte of [begin, end).
  void keep_only(std::uint32_t begin, std::uint32_t end, ChunkPool& pool) noexcept;
  void clear(ChunkPool& pool) noexcept;
  std::size_t chunks() const noexcept;

 private:
  // Calls piece(slot, offset, n) for each run of [seq, seq + len) that lies in one chunk, in
  // order: the chunk's slot, the run's offset in it and its length. Stops early when piece
  // returns false; returns whether it went to the end.
  template <class Piece>
  bool walk(std::uint32_t seq, std::size_t len, Piece piece) const noexcept;

  std::uint8_t** slots_ = nullptr;  // allocated with the first chunk
  std::uint32_t mask_ = 0;
  std::uint32_t nslots_ = 0;
};

}  // namespace velmora::netstack
