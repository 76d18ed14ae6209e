#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "netstack/buffer.hpp"
#include "netstack/checksum.hpp"

using velmora::netstack::ChunkPool;
using velmora::netstack::SeqRing;

namespace {

constexpr std::size_t kChunk = ChunkPool::chunk_size;

std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace

// Bytes come back as they went in wherever they lie: inside one chunk, over a chunk's edge at
// an odd offset, over the end of the ring and over the end of the sequence space; the copy that
// sums gives the sum of the bytes it copied.
TEST(SeqRing, BytesAndTheirSumComeBackAcrossChunksAndWraps) {
  struct Case {
    const char* name;
    std::uint32_t seq;
    std::size_t len;
  } cases[] = {
      {"inside one chunk", 100, 1000},
      {"over a chunk edge, odd start", kChunk - 333, 1001},
      {"over two chunk edges", kChunk - 1, kChunk + 2},
      {"over the end of the ring", 4 * kChunk - 500, 1200},
      {"over the end of the sequence space", 0xffffffffu - 700, 1500},
      {"the whole ring", 7, 4 * kChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPool pool(16 * kChunk);
    SeqRing ring;
    ring.set_capacity(4 * kChunk);
    const std::vector<std::uint8_t> in = pattern(c.len, static_cast<std::uint8_t>(c.seq));
    ASSERT_TRUE(ring.write(c.seq, in.data(), in.size(), pool));
    std::vector<std::uint8_t> out(c.len), summed(c.len);
    ring.read(c.seq, out.data(), out.size());
    EXPECT_TRUE(out == in);
    const std::uint64_t sum = ring.read_sum(c.seq, summed.data(), summed.size(), 0);
    EXPECT_TRUE(summed == in);
    EXPECT_EQ(velmora::netstack::fold(sum),
              velmora::netstack::fold(velmora::netstack::sum_bytes(in.data(), in.size())));
    ring.clear(pool);
  }
}

// A write that needs more chunks than the pool has fails and leaves the bytes already stored
// as they were.
TEST(SeqRing, AWriteBeyondThePoolStoresNothing) {
  ChunkPool pool(kChunk);
  SeqRing ring;
  ring.set_capacity(4 * kChunk);
  const std::vector<std::uint8_t> first = pattern(100, 1);
  ASSERT_TRUE(ring.write(kChunk - 200, first.data(), first.size(), pool));
  const std::vector<std::uint8_t> second = pattern(300, 9);
  EXPECT_FALSE(ring.write(kChunk - 150, second.data(), second.size(), pool));
  std::vector<std::uint8_t> out(first.size());
  ring.read(kChunk - 200, out.data(), out.size());
  EXPECT_TRUE(out == first);
  ring.clear(pool);
}
