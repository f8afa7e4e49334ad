#include "apm/rtc_engine/rtcore/modules/audio_effect/phaser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

namespace {

constexpr char kAemLogSource[] = "phaser";
constexpr float kPreEqGains[kFftEqMaxBands] = {0.25f, 0.25f, 0.25f, 0.125f, 0.5f,
                                               0.5f,  1.0f,  0.5f,  1.0f,   1.0f};

}  // namespace

int Phaser_Init(Phaser* p) {
  std::memset(p, 0, sizeof(Phaser));
  p->base = 573;
  p->depth = 0;
  p->step = 2.0f / 44100.0f;
  p->feedback = 0.8f;
  p->history_length = 575;
  if (FftEq_Create(&p->pre_eq, 44100, kFftEqMaxBands) != 0) return -1;
  FftEq_SetBandGains(&p->pre_eq, kPreEqGains);
  return 0;
}

int Phaser_Config(Phaser* p, int sample_rate, float base_s, float depth_s, float modulation_hz,
                  float feedback) {
  // Rounded in floating point: a non-finite or huge duration has no integer value to take.
  const double base = std::round(sample_rate * static_cast<double>(base_s));
  const double depth = std::round(sample_rate * static_cast<double>(depth_s));
  const double history = base + 2 * depth + 2;
  // The history is moved in front of the write start each call; a non-finite modulation or
  // feedback would put NaN into the delay index and the samples.
  if (sample_rate <= 0 || !(base >= 0) || !(depth >= 0) || !(history <= kPhaserWriteStart) ||
      !std::isfinite(modulation_hz) || !std::isfinite(feedback)) {
    return -2;
  }
  p->base = static_cast<int32_t>(base);
  p->depth = static_cast<int32_t>(depth);
  p->step = modulation_hz / static_cast<float>(sample_rate);
  p->history_length = static_cast<int32_t>(history);
  if (depth_s > base_s) {
    AEM_LOG("delay greater than basic delay !!!");
    return -1;
  }
  p->feedback = feedback;
  FftEq_SetBandGains(&p->pre_eq, kPreEqGains);
  return 0;
}

int Phaser_Process(Phaser* p, const int16_t* in, int n, int16_t* out, int* out_count) {
  if (p == nullptr || in == nullptr || out == nullptr || out_count == nullptr) return -1;
  // The line holds 44100 samples from the write start 43075 on.
  if (n < 0 || n > kPhaserMaxCount) return -2;
  int16_t e[kPhaserMaxCount];
  int count = 0;
  if (FftEq_Process(&p->pre_eq, in, n, e, &count) != 0) return -1;  // no pre-equaliser
  const int w = kPhaserWriteStart;
  const int h = p->history_length;
  p->write_start = w;
  std::memmove(p->line + w - h, p->line + w + p->last_count - h, sizeof(int16_t) * h);
  int16_t prev = p->last_output;
  for (int i = 0; i < n; ++i) {
    // Within the history: a depth above the base, kept by a configuration refused for it,
    // would swing the delay below zero, past the samples written so far.
    const double d =
        std::clamp(std::sin(i * 2 * M_PI * p->step) * p->depth + p->base + 1, 1.0, h - 1.0);
    const int k = static_cast<int>(std::floor(d));
    const double f = d - k;
    out[i] = static_cast<int16_t>(f * p->line[w + i - 1 - k] + (1 - f) * p->line[w + i - k]);
    p->line[w + i] = AemClampSym16(prev * p->feedback + e[i]);
    prev = out[i];
  }
  p->last_output = prev;
  p->last_count = n;
  *out_count = n;
  return 0;
}

void Phaser_Free(Phaser* p) {
  if (p != nullptr) FftEq_Free(&p->pre_eq);
}
