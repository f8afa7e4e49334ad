// Frames per second over a sliding window of timestamps. Not thread-safe: each user feeds and
// reads its own meter from one thread.
#ifndef COMMON_PUSHER_SUPPORT_FRAME_RATE_METER_H_
#define COMMON_PUSHER_SUPPORT_FRAME_RATE_METER_H_

#include <cstdint>
#include <deque>

namespace avcore {

class FrameRateMeter {
 public:
  explicit FrameRateMeter(int64_t window_us) : window_us_(window_us) {}

  // Drops the timestamps older than now_us - window, then appends now_us.
  void AddTimestamp(int64_t now_us);
  // 1000000 / mean spacing; 0 with fewer than two timestamps or a span under 5 ms.
  float GetRate() const;
  void Clear() { timestamps_.clear(); }

 private:
  int64_t window_us_;
  std::deque<int64_t> timestamps_;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_FRAME_RATE_METER_H_
