/*
 * Pins down the byte layout of UDP gateway frames and the errors for malformed ones. Decoding is
 * checked on hand-written bodies, encoding against exact bytes and by decoding the result again,
 * so a mistake shared by both directions still shows. A frame is a two-byte big-endian length,
 * which doesn't count itself, and then the body. The decoder takes the body alone, so tests that
 * start from a whole frame strip the length first. The stream tests push encoded frames through a
 * pipe into the reader and compare the frames and the error that come out.
 */
#include "udpgw_proto/frame.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "helper/support/test_io.hpp"
#include "udpgw_proto/frame_reader.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::udp;

// `payload` counts filler bytes of 0xAB appended after the literal head; with 0 the head is the
// whole body.
Bytes body_of(std::initializer_list<uint8_t> head, size_t payload = 0) {
  Bytes b(head);
  b.resize(b.size() + payload, 0xAB);
  return b;
}

// When `error` is set, the fields after it are not compared. An empty `address` expects the
// decoder to report none, as for a close frame.
struct DecodeCase {
  const char* name;
  Bytes body;
  std::string error;  // empty: decodes
  uint8_t flags = 0;
  uint16_t id = 0;
  std::optional<udp::endpoint> address = {};
  size_t payload = 0;
};

TEST(UdpFrameDecode, TableOfBodies) {
  const auto v4 = udp::endpoint(asio::ip::make_address("10.1.2.3"), 53);
  const auto v6 = udp::endpoint(asio::ip::make_address("fd31::1"), 0x1234);
  // The full IPv6 head is 22 bytes: flags, two of id, type 4, 16 of address, two of port. A
  // nonzero `cut` truncates to that many bytes and ignores `payload`: 19 leaves 15 address bytes,
  // 21 leaves one port byte. A `cut` of 0 keeps the head and appends the payload.
  auto v6body = [&](size_t cut, size_t payload) {
    Bytes b{0x02, 0x00, 0x07, 0x04, 0xfd, 0x31, 0, 0, 0, 0, 0, 0,
            0,    0,    0,    0,    0,    0,    0, 1, 0x12, 0x34};
    b.resize(cut == 0 ? b.size() + payload : cut, 0xAB);
    return b;
  };
  const std::vector<DecodeCase> cases = {
      {"empty", {}, "short UDP frame"},
      {"one byte", {0x02}, "short UDP frame"},
      {"two bytes", {0x02, 0x00}, "short UDP frame"},
      {"data with nothing after the id", {0x02, 0x00, 0x01}, "short DATA frame"},
      {"close frame", {0x04, 0x12, 0x34}, "", 0x04, 0x1234},
      {"close frame with trailing bytes", {0x04, 0x00, 0x01, 9, 9}, "", 0x04, 1},
      {"no flags", {0x00, 0x00, 0x05}, "", 0x00, 5},
      {"IPv4 address cut", {0x02, 0, 1, 1, 10, 1, 2}, "short IPv4 address in UDP frame"},
      {"IPv4 port cut (9 bytes)", {0x02, 0, 1, 1, 10, 1, 2, 3, 0}, "short DATA frame port"},
      {"IPv4 empty payload (10 bytes)", {0x02, 0, 1, 1, 10, 1, 2, 3, 0, 53}, "", 0x02, 1, v4, 0},
      {"IPv4 with payload", body_of({0x02, 0, 1, 1, 10, 1, 2, 3, 0, 53}, 100), "", 0x02, 1, v4, 100},
      {"both flags is a data frame", {0x06, 0, 2, 1, 10, 1, 2, 3, 0, 53}, "", 0x06, 2, v4, 0},
      {"IPv6 address cut", v6body(19, 0), "short IPv6 address in UDP frame"},
      {"IPv6 port cut", v6body(21, 0), "short DATA frame port"},
      {"IPv6 empty payload", v6body(0, 0), "", 0x02, 7, v6, 0},
      {"IPv6 with payload", v6body(0, 33), "", 0x02, 7, v6, 33},
      {"domain name refused", {0x02, 0, 1, 3, 4, 'a', 'b', 'c', 'd', 0, 53},
       "unsupported UDP ATYP 3 (domain names are not used by the client)"},
      {"unknown type", {0x02, 0, 1, 9, 0, 0, 0, 0, 0, 0},
       "unsupported UDP ATYP 9 (domain names are not used by the client)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      try {
        decode_udp_frame(c.body);
        ADD_FAILURE() << "decoded";
      } catch (const Error& e) {
        EXPECT_EQ(e.full(), c.error);
      }
      continue;
    }
    UdpFrame f = decode_udp_frame(c.body);
    EXPECT_EQ(f.flags, c.flags);
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.payload.size(), c.payload);
  }
}

TEST(UdpFrameEncode, PayloadLimitsAndRoundTrip) {
  const auto v4 = udp::endpoint(asio::ip::make_address("192.168.7.9"), 4444);
  const auto v6 = udp::endpoint(asio::ip::make_address("2001:db8::5"), 53);
  struct Case {
    udp::endpoint to;
    size_t payload;
    bool fits;
  };
  // The body length must fit in 16 bits. An IPv4 head takes 10 bytes, so 65535 - 10 = 65525
  // payload bytes still fit; an IPv6 head takes 22, which leaves 65513. One byte more makes a body
  // of 65536 in both cases, hence the same error text.
  for (auto c : {Case{v4, 65525, true}, Case{v4, 65526, false}, Case{v6, 65513, true},
                 Case{v6, 65514, false}, Case{v4, 0, true}}) {
    SCOPED_TRACE(c.payload);
    Bytes payload(c.payload, 0x5A);
    if (!c.fits) {
      try {
        encode_udp_frame(FLAG_DATA, 1, c.to, payload);
        ADD_FAILURE() << "encoded";
      } catch (const Error& e) {
        EXPECT_EQ(e.full(), "UDP frame is too large (65536 bytes)");
      }
      continue;
    }
    Bytes frame = encode_udp_frame(FLAG_DATA, 0xBEEF, c.to, payload);
    // The size found from the length prefix includes the prefix's own two bytes, so it equals the
    // whole buffer.
    auto size = complete_udp_frame_size(frame);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, frame.size());
    EXPECT_LE(frame.size() - 2, 65535u);
    UdpFrame back = decode_udp_frame(std::span<const uint8_t>(frame).subspan(2));
    EXPECT_EQ(back.flags, FLAG_DATA);
    EXPECT_EQ(back.id, 0xBEEF);
    EXPECT_EQ(back.address, c.to);
    EXPECT_EQ(back.payload, payload);
  }
}

TEST(UdpFrameEncode, ExactBytesAndAddressRules) {
  const Bytes payload{'h', 'i'};
  // The length 0x0C is 12: flags 1, id 2, type 1, address 4, port 2, payload 2. Id and port use
  // distinct bytes so that a swapped order would show.
  EXPECT_EQ(encode_udp_frame(FLAG_DATA, 0x0102,
                             udp::endpoint(asio::ip::make_address("1.2.3.4"), 0x0506), payload),
            (Bytes{0x00, 0x0C, 0x02, 0x01, 0x02, 0x01, 1, 2, 3, 4, 0x05, 0x06, 'h', 'i'}));
  // Without FLAG_DATA the address is not written even when given.
  EXPECT_EQ(encode_udp_frame(FLAG_CLOSE, 9, udp::endpoint(asio::ip::make_address("1.2.3.4"), 1), {}),
            (Bytes{0x00, 0x03, 0x04, 0x00, 0x09}));
  try {
    encode_udp_frame(FLAG_DATA, 1, std::nullopt, payload);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "DATA frame requires an address");
  }
  Bytes frame = encode_udp_frame(FLAG_DATA, 0, udp::endpoint(asio::ip::make_address("1.2.3.4"), 1), payload);
  // Rewrites the id in place. It sits at offsets 3 and 4, behind the two length bytes and the
  // flags.
  set_udp_frame_id(frame, 0xA1B2);
  EXPECT_EQ(frame[3], 0xA1);
  EXPECT_EQ(frame[4], 0xB2);
}

// The reader over a pipe: what a stream that ends at various points gives.
class UdpFrameReaderTest : public ::testing::Test {
 protected:
  // Writes `bytes`, closes the pipe and collects frames until the end or an error.
  std::pair<std::vector<UdpFrame>, std::string> read_all(const Bytes& bytes) {
    Pipe p = make_pipe();
    // Writing needs its own thread: a pipe holds a limited amount, so a large stream written
    // before the reader starts would block for good. `bytes` is captured by reference, which holds
    // because the thread is joined before this method returns.
    std::thread writer([&, w = std::move(p.write)]() mutable {
      send_all(w, bytes);
      // Closing the write end is what gives the reader its end of stream; otherwise its last read
      // would keep waiting.
      w.reset();
    });
    asio::posix::stream_descriptor in(loop.io, p.read.release());
    // The coroutine uses the lambda's captures after it suspends. The lambda is a temporary that
    // lasts until the end of this statement, so it outlives the coroutine that `run` waits for.
    auto result = loop.run([&]() -> asio::awaitable<std::pair<std::vector<UdpFrame>, std::string>> {
      std::vector<UdpFrame> frames;
      UdpFrameReader reader(in);
      try {
        while (auto f = co_await reader.next()) frames.push_back(std::move(*f));
      } catch (const Error& e) {
        // Frames read before the error are returned along with it, so a test can check both.
        co_return std::pair{std::move(frames), e.full()};
      }
      co_return std::pair{std::move(frames), std::string()};
    }());
    writer.join();
    return result;
  }
  Loop loop{1};
};

TEST_F(UdpFrameReaderTest, EndOfStreamBetweenFramesAndInsideThem) {
  const auto to = udp::endpoint(asio::ip::make_address("10.0.0.1"), 7);
  Bytes a = encode_udp_frame(FLAG_DATA, 1, to, Bytes(3000, 1));
  Bytes b = encode_udp_frame(FLAG_CLOSE, 2, std::nullopt, {});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());

  auto [frames, error] = read_all(both);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(error, "");
  EXPECT_EQ(frames[0].payload.size(), 3000u);
  EXPECT_TRUE(frames[1].is_close());

  // An end after half a length prefix counts as a normal end: both frames arrive and no error is
  // raised.
  Bytes one_more = both;
  one_more.push_back(0x00);  // the first byte of a length, then the end
  std::tie(frames, error) = read_all(one_more);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(error, "");

  // The length promises 3010 body bytes (10 of head, 3000 of payload) but 3009 arrive, which is an
  // error, unlike an end inside the length.
  Bytes cut(a.begin(), a.end() - 1);  // the end inside a body
  std::tie(frames, error) = read_all(cut);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(error, "unexpected end of stream inside a UDP frame");

  // The body is complete by its length, but flags and id need three bytes, so the decoder's own
  // error comes through the reader.
  std::tie(frames, error) = read_all({0x00, 0x02, 0x02, 0x00});  // L = 2
  EXPECT_EQ(error, "short UDP frame");
}

TEST_F(UdpFrameReaderTest, ManyFramesAcrossBufferRefills) {
  const auto to = udp::endpoint(asio::ip::make_address("::1"), 9);
  Bytes stream;
  for (int i = 0; i < 40; ++i) {
    // Payloads grow from 0 to 39 * 1637 = 63843 bytes, under the IPv6 limit, about 1.28 MB in
    // total. Each is filled with its own index, so bytes that slip from one frame into another are
    // noticed.
    Bytes f = encode_udp_frame(FLAG_DATA, static_cast<uint16_t>(i + 1), to,
                               Bytes(static_cast<size_t>(i * 1637 % 65000), static_cast<uint8_t>(i)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  auto [frames, error] = read_all(stream);
  // Must stop the test on a mismatch, since the loop below indexes 40 frames.
  ASSERT_EQ(frames.size(), 40u);
  EXPECT_EQ(error, "");
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(frames[i].id, i + 1);
    EXPECT_EQ(frames[i].payload, Bytes(static_cast<size_t>(i * 1637 % 65000), static_cast<uint8_t>(i)));
  }
}

}  // namespace
}  // namespace velmora
