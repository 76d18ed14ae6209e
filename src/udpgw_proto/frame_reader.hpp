// Reads UDP gateway frames from an asynchronous byte stream (a pipe of an ssh child, the
// helper's standard input). Reads as much as the stream has ready into one buffer and cuts
// frames out of it, so a burst of small frames costs one read.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/asio_error.hpp"
#include "common/error.hpp"
#include "udpgw_proto/frame.hpp"

namespace velmora {

template <class Stream>
class UdpFrameReader {
 public:
  explicit UdpFrameReader(Stream& stream)
      : stream_(stream), buf_(2 * (kUdpFrameLengthSize + kUdpFrameMaxBody)) {}

  // The next frame; nothing when the stream ends between frames (or after the first byte of a
  // length). A stream that ends inside a body, a read error or a malformed frame throws.
  asio::awaitable<std::optional<UdpFrame>> next() {
    for (;;) {
      std::span<const uint8_t> ready(buf_.data() + begin_, end_ - begin_);
      if (auto size = complete_udp_frame_size(ready)) {
        UdpFrame frame = decode_udp_frame(ready.subspan(kUdpFrameLengthSize, *size - kUdpFrameLengthSize));
        begin_ += *size;
        if (begin_ == end_) begin_ = end_ = 0;
        co_return frame;
      }
      if (buf_.size() - end_ < kUdpFrameLengthSize + kUdpFrameMaxBody) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(buf_.data() + end_, buf_.size() - end_), use_nothrow_awaitable);
      if (ec == asio::error::eof) {
        if (end_ - begin_ < kUdpFrameLengthSize) co_return std::nullopt;
        throw Error("unexpected end of stream inside a UDP frame");
      }
      if (ec) throw error_of(ec);
      end_ += n;
    }
  }

 private:
  Stream& stream_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace velmora
