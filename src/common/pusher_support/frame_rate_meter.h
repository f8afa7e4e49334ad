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
  // The timestamps of the window that ends at now_us, per second of the time that window
  // covers: the whole window, or only the time since the first timestamp while the meter is
  // younger than that. 0 once nothing arrived within the window, and while under 5 ms are
  // covered.
  float GetRate(int64_t now_us) const;
  void Clear();

 private:
  int64_t window_us_;
  std::deque<int64_t> timestamps_;
  bool has_first_ = false;
  int64_t first_us_ = 0;  // the first timestamp since construction or Clear
};

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_FRAME_RATE_METER_H_
