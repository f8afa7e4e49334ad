// Howling detection and suppression: watches the capture for acoustic feedback, the system's
// own sound returning through a loop of at least `delaymin` ms and building into a sustained
// tone. Detection on 20 ms blocks combines a fingerprint match between the signal and itself
// `delaymin` ms earlier, a narrow spectral peak staying in one sub-band, the absence of the
// pitch movement of speech, and the background level. After a detection the state suppresses
// for good, by work mode: 1 detection only, 2 its own echo canceller against the delayed
// output, 3 and 4 attenuation of the frames fed back into the loop reference.
//
// One state per channel, driven by the capture thread.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_HOWLING_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_HOWLING_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/audio_fingerprint.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pitch_estimator.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/sample_fifo.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

namespace pelmor_apm {

struct AecHandle;

constexpr int kHowlingBands = 16;
constexpr int kHowlingMarks = 150;
constexpr int kHowlingMaxPitchValues = 200;
constexpr int kHowlingLevelHistory = 40;
// 20 ms at 16 kHz, two channels.
constexpr int kHowlingMaxBlock = 640;

struct HowlingState {
  // Configuration.
  int32_t delaymin;
  int32_t samplerate;
  int32_t channel;
  int32_t workmode;
  int32_t alwaysdetect;
  int32_t sensitivity;
  int32_t longbackground;
  int32_t memneedhowling;

  AecHandle* aec;
  GeneralResampleState resampler;
  PitchEstimator pitch;
  RunDetector rundet;
  FpCertify fp;
  Generator noise;
  EnvelopeState envelope;
  SampleRing loop;

  int16_t block[kHowlingMaxBlock];
  int32_t phase;
  int32_t last_result;

  float minLevel;
  float level_history[kHowlingLevelHistory];
  int32_t level_count;
  int32_t loud_ms;
  int32_t quiet_ms;
  int32_t loud_2s;
  int32_t loud_9s;
  int32_t score;
  int32_t loud_frames;
  uint8_t marks[kHowlingBands][kHowlingMarks];
  int32_t last_pitch;
  int32_t pitch_frames;
  int32_t pitch_changes;
  int32_t rising;
  int32_t falling;
  int32_t pitch_values[kHowlingMaxPitchValues];
  int32_t pitch_value_count;
  int32_t level_hold;
  int32_t pitch_hold;
  int32_t attenuation_hold;
  int32_t last_row;  // fingerprint reconfigured for the last threshold row
};

HowlingState* howling_create();
void howling_free(HowlingState* st);
void howling_reset(HowlingState* st);
void howling_cfg(HowlingState* st);
// 10 ms of band 0 in (and out); returns memneedhowling * workmode, or in work mode 1 the
// detection of the current 20 ms block.
int howling_proc2(HowlingState* st, float* const* inBands, int bandLength, float* const* outBands);
int howling_proc_detectonly10(HowlingState* st, const int16_t* samples, int count);
int howling_proc_detectonly(HowlingState* st, const int16_t* samples, int count);
float howling_loopdelay(HowlingState* st);
void howling_set_workmode(HowlingState* st, int mode);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_HOWLING_H_
