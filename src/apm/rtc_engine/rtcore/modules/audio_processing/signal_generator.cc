/*
 * Produces blocks of noise or sine, alone or combined with an input block. The caller runs
 * gr_init, fills in the settings and then runs gr_cfg, which turns level and frequency into the
 * amplitude and phase step that gr_proc reads. A later change of type, level, frequency or rate
 * therefore needs gr_cfg again. The random state and the sine phase stay in the Generator, so
 * consecutive gr_proc calls continue one signal.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

#include <cmath>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr int32_t kRandomModulus = 1 << 20;
constexpr float kFullScale = 32768.0f;
constexpr float kTwoPi = 6.28318530717958647692f;

// The cast truncates toward zero, so 0.9 and -0.9 both become 0.
int16_t Sat16(float v) {
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

// Linear congruential step modulo 2^20, giving values in [0, 1). From the seed 13579 the state
// becomes 506080, which returns about 0.483.
float NextUniform01(int32_t* a) {
  *a = static_cast<int32_t>((static_cast<int64_t>(*a) * 2045 + 1) % kRandomModulus);
  return static_cast<float>(*a) / kRandomModulus;
}

float NoiseValue(Generator* g) {
  if (g->type == kGeneratorUniform) return (NextUniform01(&g->random_state) * 2 - 1) * g->amplitude;
  float sum = 0;
  // The sum of 12 uniform values has mean 6 and variance 1, so subtracting 6 approximates a unit
  // normal value, bounded to +-6.
  for (int k = 0; k < 12; ++k) sum += NextUniform01(&g->random_state);
  return (sum - 6) * g->amplitude;
}

// Saturated also without input: a full-scale value (32768 at 0 dB) would otherwise wrap to
// -32768 in the conversion.
int16_t Apply(const int16_t* in, int i, float value) {
  return in != nullptr ? Sat16(in[i] + value) : Sat16(value);
}

}  // namespace

void gr_init(Generator* g) {
  g->random_state = kGeneratorSeed;
  g->phase = 0;
  g->phase_loaded = 0;
}

void gr_cfg(Generator* g) {
  switch (g->type) {
    case kGeneratorSine:
      // At -6 dB this is 0.501 * 32768, about 16423.
      g->amplitude = std::pow(10.0f, g->level_db / 20) * kFullScale;
      g->increment = kTwoPi * g->frequency / g->sample_rate;
      break;
    case kGeneratorUniform:
      g->amplitude = std::pow(10.0f, g->level_db / 20) * kFullScale;
      break;
    case kGeneratorGaussian:
      g->amplitude = std::pow(10.0f, (g->level_db - 10) / 20) * kFullScale;
      break;
    default:
      break;
  }
}

void gr_proc(Generator* g, const int16_t* in, int count, int16_t* out) {
  if (count <= 0) return;
  const bool mono = g->channels == 1;
  if (g->type == kGeneratorUniform || g->type == kGeneratorGaussian) {
    if (mono) {
      for (int i = 0; i < count; ++i) out[i] = Apply(in, i, NoiseValue(g));
    } else {
      for (int i = 0; i < count; i += 2) {
        // One draw serves both channels of a pair.
        const float v = NoiseValue(g);
        out[i] = Apply(in, i, v);
        if (i + 1 < count) out[i + 1] = Apply(in, i + 1, v);
      }
    }
    return;
  }
  if (g->type != kGeneratorSine) return;
  if (in != nullptr) {
    RTC_CHECK(g->mult == 0 || g->mult == 1)
        << "gr_proc: mGenerator->mult == 0 || mGenerator->mult == 1";
  }
  // initial_phase is read only in the first sine block after gr_init; later blocks continue the
  // running phase.
  if (!g->phase_loaded) {
    g->phase = g->initial_phase;
    g->phase_loaded = 1;
  }
  const int values = mono ? count : count / 2;
  const int per_value = mono ? 1 : 2;
  for (int k = 0; k < values; ++k) {
    // The phase moves before the value is taken, so the first sample lies one step after
    // initial_phase.
    g->phase += g->increment;
    const float s = std::sin(g->phase) * g->amplitude;
    for (int c = 0; c < per_value; ++c) {
      const int i = k * per_value + c;
      if (in == nullptr) {
        out[i] = Sat16(s);
      } else if (g->mult == 1) {
        out[i] = Sat16(in[i] * s);
      } else {
        out[i] = Sat16(in[i] + s);
      }
    }
  }
  // Removes whole turns so the float phase stays small and keeps its precision over long runs.
  g->phase = g->phase - kTwoPi * std::trunc(g->phase / kTwoPi);
}

}  // namespace pelmor_apm
