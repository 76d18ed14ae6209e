// Congestion control of one connection: Reno with NewReno's partial ACKs (RFC 5681, RFC 6582).
// Slow start from ten segments, congestion avoidance above ssthresh, fast retransmit on the
// third duplicate ACK with recovery until the data outstanding then is acknowledged, and one
// segment after a retransmission time-out. Windows and flights in bytes; the caller sends.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmora::netstack {

class NewReno {
 public:
  static constexpr std::uint32_t initial_segments = 10;
  static constexpr std::uint32_t unlimited = 0x7fffffff;  // ssthresh before the first loss
  static constexpr std::uint32_t max_cwnd = 1u << 30;

  std::uint32_t cwnd() const noexcept { return cwnd_; }
  std::uint32_t ssthresh() const noexcept { return ssthresh_; }
  bool in_recovery() const noexcept { return in_recovery_; }

  // The connection is established; its sequence numbers start after `iss`.
  void start(std::uint32_t mss, std::uint32_t iss) noexcept {
    cwnd_ = initial_segments * mss;
    ssthresh_ = unlimited;
    recover_ = iss;
  }

  // An ACK up to `ack` that acknowledged `acked` new bytes and leaves `flight` outstanding.
  // True for a partial ACK in recovery: the next hole must go out at once.
  bool on_ack(std::uint32_t ack, std::uint32_t acked, std::uint32_t flight,
              std::uint32_t mss) noexcept {
    bool partial = false;
    if (in_recovery_) {
      if (static_cast<std::int32_t>(recover_ - ack) <= 0) {  // all of it: recovery ends
        cwnd_ = std::min(ssthresh_, std::max(flight, mss) + mss);
        in_recovery_ = false;
        dupacks_ = 0;
      } else {
        cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + mss;  // deflated by what left, plus one
        partial = true;
      }
    } else {
      dupacks_ = 0;
      if (cwnd_ < ssthresh_) {
        cwnd_ += std::min(acked, 2u * mss);
      } else {
        std::uint64_t inc = std::uint64_t{mss} * std::min(acked, cwnd_) / cwnd_;
        cwnd_ += static_cast<std::uint32_t>(std::max<std::uint64_t>(inc, 1));
      }
    }
    if (cwnd_ > max_cwnd) cwnd_ = max_cwnd;
    return partial;
  }

  // A duplicate ACK of `ack` (the oldest unacknowledged byte) with data sent up to `snd_max`.
  // True when it starts fast retransmit: the first unacknowledged segment must go again.
  bool on_duplicate_ack(std::uint32_t ack, std::uint32_t snd_max, std::uint32_t mss) noexcept {
    ++dupacks_;
    if (dupacks_ == 3 && !in_recovery_ && static_cast<std::int32_t>(recover_ - 1 - ack) < 0) {
      ssthresh_ = std::max((snd_max - ack) / 2, 2u * mss);
      recover_ = snd_max;
      in_recovery_ = true;
      cwnd_ = ssthresh_ + 3u * mss;
      return true;
    }
    if (dupacks_ > 3 && in_recovery_) cwnd_ += mss;  // each one says a segment has left
    return false;
  }

  // A retransmission time-out with `flight` outstanding up to `snd_max`.
  void on_timeout(std::uint32_t flight, std::uint32_t snd_max, std::uint32_t mss) noexcept {
    ssthresh_ = std::max(flight / 2, 2u * mss);
    cwnd_ = mss;
    in_recovery_ = false;
    dupacks_ = 0;
    recover_ = snd_max;
  }

 private:
  std::uint32_t cwnd_ = 0, ssthresh_ = 0;
  std::uint32_t recover_ = 0;  // snd_max when recovery began; none starts below it
  std::uint8_t dupacks_ = 0;
  bool in_recovery_ = false;
};

}  // namespace velmora::netstack
