/*
 * Multiplies each sample by a slow sine around 0.7, computed from a running sample counter. Init
 * sets 30 Hz at a rate of 44100 and zeroes the counter, Config leaves the counter alone, and
 * Process advances it by n so that the sine continues over call borders.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/tremolo.h"

#include <cmath>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

void Tremolo_Init(Tremolo* t) {
  t->step = 30.0f / 44100.0f;
  t->depth = 0.5f;
  t->sample_rate = 44100;
  t->counter = 0;
}

int Tremolo_Config(Tremolo* t, int sample_rate, float frequency, float depth) {
  // A non-finite frequency or depth would make every gain NaN.
  if (sample_rate <= 0 || !std::isfinite(frequency) || !std::isfinite(depth)) return -2;
  t->step = frequency / static_cast<float>(sample_rate);
  t->depth = depth;
  t->sample_rate = sample_rate;
  return 0;
}

int Tremolo_Process(Tremolo* t, const int16_t* in, int n, int16_t* out, int* out_count) {
  if (t == nullptr || in == nullptr || out == nullptr || out_count == nullptr) return -1;
  for (int i = 0; i < n; ++i) {
    const auto phase = static_cast<int32_t>(t->counter + static_cast<uint32_t>(i));
    const float g = std::sin(static_cast<float>(phase) * 6.283185f * t->step) * t->depth + 0.7f;
    // The gain can pass 1, up to 1.2 at depth 0.5, so a sample of 30000 would reach 36000 without
    // the clamp.
    out[i] = AemClampSym16(in[i] * g);
  }
  t->counter += static_cast<uint32_t>(n);
  *out_count = n;
  return 0;
}

void Tremolo_Free(Tremolo* /*t*/) {}
