// Per-sample decibel envelope over 16-bit samples: each value is the sample's level in dB
// (a lookup in the shared 32769-entry decibel table) or the previous value minus the decay,
// whichever is larger, so the envelope follows peaks at once and falls by 80 dB over the
// release time.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_ENVELOPE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_ENVELOPE_H_

#include <cstdint>

namespace pelmor_apm {

struct EnvelopeState {
  float level;       // dB, last envelope value
  float decay;       // dB per sample
  int32_t channels;  // 1 mono, 2 interleaved stereo
  int32_t rate;
  float param2;      // set to 0.5 by users, read by nothing
  float release_ms;  // 80 dB fall time
};

constexpr int kEnvelopeAverageMax = 1056;
constexpr float kEnvelopeResetLevel = -150.f;

// 20 log10(i / 32768) for i = 0..32768 (entry 0 is minus infinity); built by the first
// envelope_cfg.
const float* apm_db_table();

void envelope_cfg(EnvelopeState* env);
void envelope_reset(EnvelopeState* env);
// Mono: `count` values; stereo: one per interleaved pair (count / 2) from the larger magnitude.
void envelope_proc(EnvelopeState* env, const int16_t* samples, int count, float* out);
// Runs the envelope (at most 1056 values) and returns their mean in dB; `values` (optional)
// receives their number.
float envelopeagvdb_proc(EnvelopeState* env, const int16_t* samples, int count, int* values);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_ENVELOPE_H_
