// Fixed-point digital gain compressor of the automatic gain control. Per 10 ms frame it
// measures the envelope of the lowest band in ten 1 ms subframes, maps it to a gain through a
// 32-entry table built from the configuration (indexed by the leading zero bits of the
// envelope energy), lowers the gain while no voice is present (gate), keeps peaks below full
// scale and applies the gain, interpolated per sample, to every band in place.
//
// One state per capture channel, used from the capture thread only; nothing is allocated.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_AGC_DIGITAL_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_AGC_DIGITAL_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kAgcGainCurveSize = 32;

// Voice activity statistics of the capture (Qn: n fractional bits).
struct AgcVoiceState {
  int32_t decimatorState[8];
  int16_t highPassState;
  int16_t updateCount;     // 3 at the start, saturates at 250
  int16_t voiceLogRatio;   // Q10, -2048..2048
  int16_t longMean;        // Q10
  int32_t longVariance;    // Q8
  int16_t longDeviation;   // Q10
  int16_t shortMean;       // Q10
  int32_t shortVariance;   // Q8
  int16_t shortDeviation;  // Q10
};

struct AgcCompressorState {
  int32_t slowEnvelope;
  int32_t fastEnvelope;
  int32_t lastGain;                      // Q16
  int32_t gainCurve[kAgcGainCurveSize];  // Q16, by leading zero bits of the envelope
  int16_t gateLevel;
  AgcVoiceState voice;
};

// Initial values; returns 0.
int agcdigital_init(AgcCompressorState* state);
// Fills the 32 gains for a compression gain, target level (dB below full scale), limiter
// switch and reference gain. 0, or -1 (curve untouched) when the difference gain
// (2 * compression_gain_db + 1) / 3 lies outside 0..127.
int agcdigital_gaintable(int32_t* gain_curve, int16_t compression_gain_db,
                         int16_t target_level_dbfs, uint8_t limiter_enable,
                         int16_t reference_gain_db);
// Updates the voice statistics from one 10 ms block of the lowest band (80 or 160 samples);
// returns the voice log-likelihood ratio (Q10).
int16_t agcdigital_vad_proc(AgcVoiceState* voice, const int16_t* samples, int count);
// One 10 ms frame: 80 samples per band at 8000 Hz, 160 otherwise. The band arrays may be the
// same (in place). 0, or -1 for another rate (audio untouched).
int agcdigital_proc(AgcCompressorState* state, const int16_t* const* in_bands, int num_bands,
                    int16_t* const* out_bands, int sample_rate);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_AGC_DIGITAL_H_
