// The option writer: each combination the stack sends, and the exact bytes it puts down.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/tcp_options.hpp"

namespace velmora::netstack::testing {
namespace {

TEST(TcpOptions, EachCombinationGivesItsBytes) {
  using B = std::vector<std::uint8_t>;
  const B ts = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};  // value, echo
  auto cat = [](std::initializer_list<B> parts) {
    B r;
    for (const B& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  const B mss1460 = {2, 4, 0x05, 0xb4};
  const B ws3 = {1, 3, 3, 3};
  struct Case {
    const char* name;
    std::uint16_t mss;
    int wscale;
    bool sack_permitted, timestamps;
    std::vector<SackBlock> sack;
    B want;
  } cases[] = {
      {"nothing", 0, -1, false, false, {}, {}},
      {"SYN-ACK: MSS alone", 1460, -1, false, false, {}, mss1460},
      {"SYN-ACK: IPv6 MSS", 1440, -1, false, false, {}, {2, 4, 0x05, 0xa0}},
      {"SYN-ACK: MSS, window scale", 1460, 3, false, false, {}, cat({mss1460, ws3})},
      {"SYN-ACK: MSS, SACK-permitted", 1460, -1, true, false, {}, cat({mss1460, {1, 1, 4, 2}})},
      {"SYN-ACK: MSS, timestamps", 1460, -1, false, true, {},
       cat({mss1460, {1, 1, 8, 10}, ts})},
      {"SYN-ACK: MSS, window scale, SACK-permitted", 1460, 3, true, false, {},
       cat({mss1460, ws3, {1, 1, 4, 2}})},
      {"SYN-ACK: MSS, window scale, timestamps", 1460, 3, false, true, {},
       cat({mss1460, ws3, {1, 1, 8, 10}, ts})},
      {"SYN-ACK: all four, SACK-permitted in the timestamps' padding", 1460, 14, true, true, {},
       cat({mss1460, {1, 3, 3, 14}, {4, 2, 8, 10}, ts})},
      {"segment: timestamps", 0, -1, false, true, {}, cat({{1, 1, 8, 10}, ts})},
      {"ACK: one SACK block", 0, -1, false, false, {{0x01020304, 0x05060708}},
       {1, 1, 5, 10, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"ACK: timestamps and three SACK blocks fill the 40 bytes",
       0,
       -1,
       false,
       true,
       {{0x10, 0x20}, {0x30, 0x40}, {0xfffffff0, 0x05}},
       cat({{1, 1, 8, 10},
            ts,
            {1, 1, 5, 26},
            {0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x40},
            {0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 5}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OutOptions o;
    o.mss = k.mss;
    o.wscale = static_cast<std::int8_t>(k.wscale);
    o.sack_permitted = k.sack_permitted;
    o.timestamps = k.timestamps;
    o.ts_val = 0x11223344;
    o.ts_ecr = 0x55667788;
    o.sack_blocks = static_cast<std::uint8_t>(k.sack.size());
    for (std::size_t i = 0; i < k.sack.size(); ++i) o.sack[i] = k.sack[i];
    EXPECT_EQ(o.length(), k.want.size());
    EXPECT_EQ(o.length() % 4, 0u);
    B buf(48, 0xee);
    std::uint8_t* end = o.write(buf.data());
    EXPECT_EQ(end - buf.data(), static_cast<std::ptrdiff_t>(k.want.size()));
    EXPECT_EQ(B(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k.want.size())), k.want);
    for (std::size_t i = k.want.size(); i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xee) << "written past the end at " << i;
  }
}

}  // namespace
}  // namespace velmora::netstack::testing
