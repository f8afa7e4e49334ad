/*
 * Resamples frames by linear interpolation at a step of 1 + skew, and separately estimates the
 * skew from a series of raw values. Both parts keep their state in one SkewResampler: the
 * resampler its sample history and fractional position, the estimator its collected values and
 * result. skew_resampler_init restarts both and sets the device rate, from which the estimator
 * derives its limits.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/skew_resampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pelmor_apm {
namespace {

constexpr float kSkewMaxMagnitude = 0.5f;

int16_t ToS16(float v) {
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

// The first pass averages the values below 4 % of the rate (640 at 16000). The second keeps values
// near that average or below 0.25 % of the rate, and fits a line to their running sum; its slope
// is the skew per value.
int Estimate(const int32_t* raw, int n, int32_t rate, float* out) {
  const float limit_raw = 0.04f * rate;
  float sum = 0;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(static_cast<float>(raw[i])) < limit_raw) {
      sum += raw[i];
      ++kept;
    }
  }
  if (kept == 0) return -1;
  const float avg = sum / kept;
  float dev = 0;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(static_cast<float>(raw[i])) < limit_raw) dev += std::fabs(raw[i] - avg);
  }
  dev /= kept;
  // The window is five mean deviations plus 1 on each side, so identical values still pass: for 3
  // it is 2 to 4, ends excluded.
  const int32_t lower = static_cast<int32_t>(avg - (5 * dev + 1));
  const int32_t upper = static_cast<int32_t>(avg + (5 * dev + 1));
  const float small = 0.0025f * rate;
  double count = 0, running = 0, sum_n = 0, sum_s = 0, sum_ns = 0, sum_nn = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t v = raw[i];
    if (std::fabs(static_cast<float>(v)) < small || (v > lower && v < upper)) {
      count += 1;
      running += v;
      sum_n += count;
      sum_s += running;
      sum_ns += count * running;
      sum_nn += count * count;
    }
  }
  if (count == 0) return -1;
  const double mean_n = sum_n / count;
  // Least-squares denominator. A single kept value makes it 0, and the estimate is then 0.
  const double den = sum_nn - mean_n * sum_n;
  *out = den == 0 ? 0.0f : static_cast<float>((sum_ns - mean_n * sum_s) / den);
  return 0;
}

}  // namespace

SkewResampler* skew_resampler_create() {
  // Null when the allocation fails; skew_resampler_init needs a valid record.
  return static_cast<SkewResampler*>(std::calloc(1, sizeof(SkewResampler)));
}

void skew_resampler_free(SkewResampler* record) { std::free(record); }

int skew_resampler_init(SkewResampler* r, int32_t device_rate) {
  std::memset(r, 0, sizeof(*r));
  r->device_rate = device_rate;
  return 0;
}

int skew_resample_linear(SkewResampler* r, const int16_t* in, int size, float skew, int16_t* out,
                         int* out_size) {
  // A longer frame would write past the 640-value buffer.
  if (size < 0 || size > kSkewMaxFrame) return -1;
  // A step of 1 + skew near or below zero would never leave the loop (or overrun `out`).
  if (!(std::fabs(skew) < kSkewMaxMagnitude)) return -1;
  // y[0] keeps the last sample of the previous frame and the new frame starts at y[1], so
  // interpolation runs across the frame border at the cost of one sample of delay.
  for (int i = 0; i < size; ++i) r->buffer[kSkewFrameOffset + 1 + i] = in[i];
  const float* y = r->buffer + kSkewFrameOffset;
  // The step stays above 0.5, so `out` needs room for up to twice `size` samples.
  const float be = 1.0f + skew;
  int m = 0;
  while (true) {
    const float t = be * m + r->position;
    const int n = static_cast<int>(std::floor(t));
    // Stopping here keeps y[n + 1] at or before the newest sample, y[size].
    if (n >= size) break;
    out[m] = ToS16(y[n] + (t - n) * (y[n + 1] - y[n]));
    ++m;
  }
  *out_size = m;
  // Carries the overshoot into the next frame: 160 samples at a step of 1.01 give 159 outputs and
  // a position of 0.59.
  r->position += m * be - size;
  std::memmove(r->buffer, r->buffer + size, (kSkewBufferSize - size) * sizeof(float));
  return 0;
}

int skew_get(SkewResampler* r, int32_t raw_skew, float* estimate) {
  if (r->raw_count < kSkewEstimateCount) {
    r->raw_skew[r->raw_count++] = raw_skew;
    return 0;
  }
  if (r->raw_count == kSkewEstimateCount) {
    // Counting past 400 before the estimate makes it run once, even if it fails. The value of this
    // call is not stored.
    r->raw_count++;
    float est = 0;
    const int result = Estimate(r->raw_skew, kSkewEstimateCount, r->device_rate, &est);
    r->skew_estimate = result == 0 ? est : 0.0f;
    *estimate = r->skew_estimate;
    return result;
  }
  *estimate = r->skew_estimate;
  return 0;
}

}  // namespace pelmor_apm
