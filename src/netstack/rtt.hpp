// The retransmission time-out of one connection from its round-trip samples (RFC 6298), times
// in microseconds. One segment at a time is timed, from its first sending until an ACK covers
// it; Karn's rule: a segment sent again gives no sample, so a retransmission cancels the timing.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmora::netstack {

class RttEstimator {
 public:
  static constexpr std::int64_t granularity = 1000;  // the clock's: 1 ms
  static constexpr std::int64_t initial_rto = 1000 * granularity;
  static constexpr std::int64_t min_rto = 200 * granularity;
  static constexpr std::int64_t max_rto = 60000 * granularity;
  static_assert(max_rto < std::int64_t{1} << 31);  // RTO fits the record's 32 bits

  std::int64_t rto() const noexcept { return rto_; }
  std::int32_t srtt() const noexcept { return srtt_; }  // -1 before the first sample
  std::int32_t rttvar() const noexcept { return rttvar_; }
  bool timing() const noexcept { return start_ >= 0; }

  // Times a segment sent at `now` whose ACK reaches `end`, unless one is timed already.
  void start(std::int64_t now, std::uint32_t end) noexcept {
    if (timing()) return;
    start_ = now;
    end_ = end;
  }
  // An ACK up to `ack` arrived at `now`: a sample once it covers the timed segment.
  void on_ack(std::uint32_t ack, std::int64_t now) noexcept {
    if (!timing() || static_cast<std::int32_t>(end_ - ack) > 0) return;
    sample(now - start_);
    start_ = -1;
  }
  void cancel() noexcept { start_ = -1; }
  // A retransmission time-out: the next waits twice as long, up to the maximum.
  void back_off() noexcept {
    rto_ = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{rto_} * 2, max_rto));
    start_ = -1;
  }
  void sample(std::int64_t r) noexcept {
    if (srtt_ < 0) {
      srtt_ = static_cast<std::int32_t>(r);
      rttvar_ = static_cast<std::int32_t>(r / 2);
    } else {
      std::int64_t d = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = static_cast<std::int32_t>((3 * static_cast<std::int64_t>(rttvar_) + d) / 4);
      srtt_ = static_cast<std::int32_t>((7 * static_cast<std::int64_t>(srtt_) + r) / 8);
    }
    rto_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        srtt_ + std::max<std::int64_t>(granularity, 4 * std::int64_t{rttvar_}), min_rto, max_rto));
  }

 private:
  std::int64_t start_ = -1;  // when the timed segment went out; -1: none timed
  std::uint32_t end_ = 0;    // the sequence number its ACK reaches
  std::int32_t rto_ = static_cast<std::int32_t>(initial_rto);  // 32 bits keep each record small
  std::int32_t srtt_ = -1, rttvar_ = 0;
};

}  // namespace velmora::netstack
