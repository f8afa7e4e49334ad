/*
 * Keeps past output in a straight buffer: each call slides the last `delay` samples to just before
 * a fixed write start and writes new output from there, so reads need no wrap-around. last_count
 * ties the calls together by marking where the previous output ended.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/feedback_delay.h"

#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

void FeedbackDelay_Init(FeedbackDelay* d) {
  std::memset(d, 0, sizeof(FeedbackDelay));
  d->sample_rate = 44100;
  d->feedback = 0.5f;
  d->delay = 13231;
  d->write_start = 87175;
}

int FeedbackDelay_Config(FeedbackDelay* d, int sample_rate, float delay_s, float feedback) {
  const double delay = std::trunc(sample_rate * static_cast<double>(delay_s));
  // The delayed samples are moved in front of the write start each call.
  // A non-finite feedback would make every sample NaN.
  if (sample_rate <= 0 || !(delay >= 0 && delay <= kFeedbackDelayWriteStart) ||
      !std::isfinite(feedback)) {
    return -2;
  }
  std::memset(d, 0, sizeof(FeedbackDelay));
  d->sample_rate = sample_rate;
  d->feedback = feedback;
  d->delay = static_cast<int32_t>(delay);
  return 0;
}

int FeedbackDelay_Process(FeedbackDelay* d, const int16_t* in, int n, int16_t* out,
                          int* out_count) {
  if (d == nullptr || in == nullptr || out == nullptr || out_count == nullptr) return -1;
  if (n < 0 || n > kFeedbackDelayMaxCount) return -2;
  const int w = kFeedbackDelayWriteStart;
  const int delay = d->delay;
  d->write_start = w;
  // The ranges can overlap, hence memmove. With delay 100 and last_count 30, line[w - 70 .. w +
  // 30) moves to line[w - 100 .. w).
  std::memmove(d->line + w - delay, d->line + w + d->last_count - delay, sizeof(int16_t) * delay);
  for (int i = 0; i < n; ++i) {
    const int16_t y =
        AemClampSym16((1 - d->feedback) * in[i] + d->feedback * d->line[w + i - delay]);
    // With a delay of 1 to n - 1, later samples read outputs stored earlier in this loop.
    out[i] = y;
    d->line[w + i] = y;
  }
  d->last_count = n;
  *out_count = n;
  return 0;
}

void FeedbackDelay_Free(FeedbackDelay* /*d*/) {}
