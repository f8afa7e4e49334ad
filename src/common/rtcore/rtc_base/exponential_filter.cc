#include "common/rtcore/rtc_base/exponential_filter.h"

#include <cmath>

namespace rtc {

void ExponentialFilter::Reset(float alpha) {
  alpha_ = alpha;
  filtered_ = kValueUndefined;
}

float ExponentialFilter::Apply(float exponent, float sample) {
  if (filtered_ == kValueUndefined) {
    filtered_ = sample;
  } else {
    const float factor = exponent == 1.0f ? alpha_ : std::pow(alpha_, exponent);
    filtered_ = factor * filtered_ + (1 - factor) * sample;
  }
  if (max_ != kValueUndefined && filtered_ > max_) filtered_ = max_;
  return filtered_;
}

}  // namespace rtc
