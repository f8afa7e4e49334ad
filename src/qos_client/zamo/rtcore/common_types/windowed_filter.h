// Keeps the best sample seen within a sliding window as three (sample, time) estimates, best
// first, so the best can age out without storing every sample. `Compare` picks the better of two
// samples (std::greater for a maximum, std::less for a minimum); the window is in the unit of the
// times passed in (milliseconds, rounds or update counts). Not thread-safe.
//
//   WindowedFilter<int32_t, std::greater<int32_t>, int64_t> max_filter(30000, 0, 0);
//   max_filter.Update(sample, now_ms);
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_WINDOWED_FILTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_WINDOWED_FILTER_H_

namespace rtcore_qos {

template <class T, class Compare, typename TimeT, typename TimeDeltaT = TimeT>
class WindowedFilter {
 public:
  // `zero_value` means "no estimate yet"; every estimate starts as it.
  WindowedFilter(TimeDeltaT window_length, T zero_value, TimeT zero_time)
      : window_length_(window_length),
        zero_value_(zero_value),
        estimates_{{zero_value, zero_time}, {zero_value, zero_time}, {zero_value, zero_time}} {}

  void Update(T sample, TimeT time) {
    if (estimates_[0].sample == zero_value_ || !Compare()(estimates_[0].sample, sample) ||
        time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (!Compare()(estimates_[1].sample, sample)) {
      estimates_[1] = estimates_[2] = {sample, time};
    } else if (!Compare()(estimates_[2].sample, sample)) {
      estimates_[2] = {sample, time};
    }
    if (time - estimates_[0].time > window_length_) {
      // The best has aged out: promote the others.
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {sample, time};
      if (time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample &&
        time - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[1] = estimates_[2] = {sample, time};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample &&
        time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = {sample, time};
    }
  }

  void Reset(T sample, TimeT time) {
    estimates_[0] = estimates_[1] = estimates_[2] = {sample, time};
  }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }

 private:
  struct Sample {
    T sample;
    TimeT time;
  };
  TimeDeltaT window_length_;
  T zero_value_;
  Sample estimates_[3];
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_WINDOWED_FILTER_H_
