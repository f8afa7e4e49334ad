// Exponential smoothing with an exponent per sample and an optional ceiling. Belongs to one
// thread or to its owner's lock.
#ifndef COMMON_RTCORE_RTC_BASE_EXPONENTIAL_FILTER_H_
#define COMMON_RTCORE_RTC_BASE_EXPONENTIAL_FILTER_H_

namespace rtc {

class ExponentialFilter {
 public:
  static constexpr float kValueUndefined = -1.0f;

  // A `max` of kValueUndefined means no ceiling.
  explicit ExponentialFilter(float alpha, float max = kValueUndefined) : alpha_(alpha), max_(max) {}

  // New alpha and no value.
  void Reset(float alpha);
  // The first sample after construction or Reset is taken as it is; later ones are weighted
  // with alpha^exponent. Returns the new filtered value.
  float Apply(float exponent, float sample);
  void SetAlpha(float alpha) { alpha_ = alpha; }
  // kValueUndefined before the first sample.
  float filtered() const { return filtered_; }

 private:
  float alpha_;
  float filtered_ = kValueUndefined;
  float max_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_EXPONENTIAL_FILTER_H_
