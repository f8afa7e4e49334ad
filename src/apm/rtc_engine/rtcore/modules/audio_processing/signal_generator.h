// Test and dither signal generator: uniform or Gaussian noise or a sine at a level in dB
// relative to full scale, alone or mixed into (or, for the sine, multiplied with) a signal,
// mono or interleaved stereo.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SIGNAL_GENERATOR_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SIGNAL_GENERATOR_H_

#include <cstdint>

namespace pelmor_apm {

enum GeneratorType { kGeneratorGaussian = 0, kGeneratorUniform = 1, kGeneratorSine = 8 };
constexpr int32_t kGeneratorSeed = 13579;

struct Generator {
  int32_t random_state;
  float phase;  // running sine phase, radians
  int32_t phase_loaded;
  float amplitude;
  float increment;      // radians per sample
  int32_t type;         // GeneratorType; other values produce nothing
  float level_db;       // relative to 32768
  float frequency;      // Hz, sine only
  float initial_phase;  // radians, sine only
  float sample_rate;
  int32_t channels;  // 1 mono, other values interleaved stereo
  int32_t mult;      // sine only: 1 multiplies the input, 0 adds
};

void gr_init(Generator* gen);
void gr_cfg(Generator* gen);
// Writes `count` samples; `in` null for the generator alone, else `count` input samples.
void gr_proc(Generator* gen, const int16_t* in, int count, int16_t* out);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SIGNAL_GENERATOR_H_
