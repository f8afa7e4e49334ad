/*
 * Counts go into a ring of one-millisecond buckets, with a running sum and sample count beside it,
 * so a query needs no pass over the live buckets. Update, Rate, Sum and a successful SetWindowSize
 * first call EraseOld, which drops expired buckets and moves the window's start up to the given
 * time.
 */
#include "common/rtcore/rtc_base/windowed_rate.h"

#include "common/rtcore/rtc_base/checks.h"

namespace rtcore {

WindowedRate::WindowedRate(int64_t max_window_ms, float scale)
    : bucket_array_(new Bucket[max_window_ms > 0 ? max_window_ms : 1]()),
      first_time_ms_(-max_window_ms),
      unit_scale_(scale),
      max_window_ms_(max_window_ms),
      window_ms_(max_window_ms) {
  RTC_CHECK_GT(max_window_ms, 0);
}

WindowedRate::~WindowedRate() = default;

void WindowedRate::EraseOld(int64_t now_ms) {
  if (first_time_ms_ == -max_window_ms_) return;  // no sample yet
  const int64_t new_oldest = now_ms - window_ms_ + 1;
  // The start does not move back: after the window is enlarged, dropped buckets stay dropped and
  // the longer span fills with time.
  if (now_ms - window_ms_ < first_time_ms_) return;
  // Ends early once no samples are left, so after a long gap the assignment below jumps over the
  // remaining empty buckets.
  while (window_samples_ > 0 && first_time_ms_ < new_oldest) {
    Bucket& oldest = bucket_array_[first_index_];
    window_sum_ -= static_cast<uint64_t>(oldest.sum);
    window_samples_ -= oldest.samples;
    oldest = Bucket();
    if (++first_index_ == static_cast<uint64_t>(max_window_ms_)) first_index_ = 0;
    ++first_time_ms_;
  }
  first_time_ms_ = new_oldest;
}

void WindowedRate::Update(int64_t count, int64_t now_ms) {
  if (now_ms < first_time_ms_) return;
  EraseOld(now_ms);
  if (first_time_ms_ == -max_window_ms_) first_time_ms_ = now_ms;
  // After EraseOld the offset is below max_window_ms_, so one subtraction wraps it: with 1000
  // buckets, first index 990 and offset 15 give 1005, which is bucket 5.
  int64_t index = first_index_ + (now_ms - first_time_ms_);
  if (index >= max_window_ms_) index -= max_window_ms_;
  bucket_array_[index].sum += count;
  ++bucket_array_[index].samples;
  window_sum_ += static_cast<uint64_t>(count);
  ++window_samples_;
}

std::optional<uint32_t> WindowedRate::Rate(int64_t now_ms) {
  EraseOld(now_ms);
  const int64_t active_window = now_ms - first_time_ms_ + 1;
  if (window_samples_ == 0 || now_ms - first_time_ms_ <= 0 ||
      (window_samples_ == 1 && active_window < window_ms_)) {
    return std::nullopt;
  }
  // With scale 8000, 1000 bytes over 100 active milliseconds give 80 * 1000 = 80000 bits per
  // second; adding 0.5 rounds to nearest.
  const float scale = unit_scale_ / static_cast<float>(active_window);
  return static_cast<uint32_t>(scale * static_cast<float>(window_sum_) + 0.5f);
}

uint64_t WindowedRate::Sum(int64_t now_ms) {
  EraseOld(now_ms);
  return window_sum_;
}

bool WindowedRate::SetWindowSize(int64_t window_ms, int64_t now_ms) {
  if (window_ms <= 0 || window_ms > max_window_ms_) return false;
  window_ms_ = window_ms;
  EraseOld(now_ms);
  return true;
}

}  // namespace rtcore
