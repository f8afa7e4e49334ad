// Skew-compensating linear resampler and skew estimator of the echo canceller: absorbs a
// small clock difference between capture and playout. Frames of at most 320 samples.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SKEW_RESAMPLER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SKEW_RESAMPLER_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kSkewBufferSize = 640;
constexpr int kSkewFrameOffset = 160;
constexpr int kSkewMaxFrame = 320;
constexpr int kSkewEstimateCount = 400;

struct SkewResampler {
  float buffer[kSkewBufferSize];
  float position;
  int32_t device_rate;
  int32_t raw_skew[kSkewEstimateCount];
  int32_t raw_count;
  float skew_estimate;
};

SkewResampler* skew_resampler_create();
void skew_resampler_free(SkewResampler* record);
int skew_resampler_init(SkewResampler* record, int32_t device_rate);
// Resamples `size` samples by 1 + skew into `out`; *out_size gets the count. Returns 0, or -1
// for a frame longer than 320 samples or |skew| >= 0.5 (nothing changes).
int skew_resample_linear(SkewResampler* record, const int16_t* in, int size, float skew,
                         int16_t* out, int* out_size);
// Collects 400 raw skews, then estimates once. Returns 0, or -1 when the estimate failed.
int skew_get(SkewResampler* record, int32_t raw_skew, float* estimate);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SKEW_RESAMPLER_H_
