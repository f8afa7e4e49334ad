// Rate of a count (bytes, events) over a sliding window of one-millisecond buckets. The scale
// sets the unit: 8000 turns bytes per millisecond into bits per second, 1000 counts into
// counts per second. Belongs to one thread or to its owner's lock.
#ifndef COMMON_RTCORE_RTC_BASE_WINDOWED_RATE_H_
#define COMMON_RTCORE_RTC_BASE_WINDOWED_RATE_H_

#include <cstdint>
#include <memory>
#include <optional>

namespace rtcore {

class WindowedRate {
 public:
  WindowedRate(int64_t max_window_ms, float scale);
  ~WindowedRate();

  WindowedRate(const WindowedRate&) = delete;
  WindowedRate& operator=(const WindowedRate&) = delete;

  // Adds one sample; samples older than the window are ignored.
  void Update(int64_t count, int64_t now_ms);
  // None without samples, over a window of 1 ms, or with a single sample while the active
  // window is shorter than the window in use.
  std::optional<uint32_t> Rate(int64_t now_ms);
  // The count within the window in use.
  uint64_t Sum(int64_t now_ms);
  // False unless 0 < window_ms <= the maximum; old buckets are dropped at once.
  bool SetWindowSize(int64_t window_ms, int64_t now_ms);

 private:
  struct Bucket {
    int64_t sum = 0;
    int64_t samples = 0;
  };

  void EraseOld(int64_t now_ms);

  std::unique_ptr<Bucket[]> bucket_array_;
  uint64_t window_sum_ = 0;
  int64_t window_samples_ = 0;
  int64_t first_time_ms_;  // -max_window_ms_ until the first sample
  uint32_t first_index_ = 0;
  const float unit_scale_;
  const int64_t max_window_ms_;
  int64_t window_ms_;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_WINDOWED_RATE_H_
