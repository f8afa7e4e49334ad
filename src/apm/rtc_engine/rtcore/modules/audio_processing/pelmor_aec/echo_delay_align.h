// Echo delay estimation and far-end alignment. The aligner keeps a delay line of far audio
// and, for every near frame, hands back the far frame that lines up with its echo, using two
// fingerprint estimators: the first compares far audio as it enters the delay line with the
// near audio, the second compares far audio as the caller delivers it (before the queue).
// The echo leak monitor, a third estimator, measures how much of the canceller's output still
// matches the far end.
//
// Plain records, caller-owned and large (heap). Calling order for the aligner: fill the
// configuration, ECAlign_cfg, ECAlign_reset; then interleaved far and near calls of exactly
// `framelen` samples. Far and near calls on one record must not overlap.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_DELAY_ALIGN_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_DELAY_ALIGN_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/audio_fingerprint.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/sample_fifo.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

namespace pelmor_apm {

constexpr int BUFFLEN = kSampleFifoSize;
// Delay results: none certified yet, and no far frame in the delay line yet.
constexpr float kEcDelayNone = -2345.6f;
constexpr float kEcDelayNoFar = -123.f;

struct ECDelay {
  FpCertify fp;
  Generator dither;
  float echoms;
  float faractivems;
  LevelVadState vad;
  int32_t far_rate;
  int32_t near_rate;
  int32_t predelayms;  // must be 0
  int32_t preset;      // 0..3
};

void ECDelay_cfg(ECDelay* est);
// 1 and the delay in ms, or 0 and kEcDelayNone while none is certified.
int ECDelay_procnear(ECDelay* est, float* delay, const int16_t* near, int count);

// Reasons of the last re-alignment.
enum EcRealign {
  kRealignNone = 0,
  kRealignFirst = 1,
  kRealignSecond = 2,
  kRealignFlushed = 3,
};

struct ECAlign {
  SampleBuffer delay_line;
  SampleBuffer queue;
  ECDelay first;
  ECDelay second;
  int32_t remainlen;
  int32_t farnew;
  int32_t farseen;
  int32_t readpos;
  int32_t realign;
  int32_t queueon;
  // Configuration.
  int32_t oriFs;
  int32_t tbiFs;
  int32_t preset;
  int32_t usebufrear;  // 0 or 1
  int32_t framelen;
  int32_t marginms;  // 0..50
};

// 0, or -1 (with a log line, nothing changed) for a configuration the aligner cannot hold:
// a delay line past BUFFLEN, a line shorter than 20 ms, marginms outside 0..50, a preset
// outside 0..3 or a frame longer than 20 ms at 48 kHz.
int ECAlign_cfg(ECAlign* al);
void ECAlign_reset(ECAlign* al);
void ECAlign_profar1(ECAlign* al, const int16_t* far, int count);
float ECAlign_pronear1(ECAlign* al, int16_t* aligned, int aligned_len, const int16_t* near,
                       int count);
void ECAlign_profar(ECAlign* al, const int16_t* far, int count);
// Delay in ms (>= 0), kEcDelayNone while none is certified, kEcDelayNoFar before any far frame
// reached the delay line. `aligned` receives the far frame lined up with the near frame.
float ECAlign_pronear(ECAlign* al, int16_t* aligned, int aligned_len, const int16_t* near,
                      int count);

// Echo leak monitor: an estimator on the canceller's output.
void ECLeak_reset(ECDelay* leak);
void ECLeak_cfg(ECDelay* leak);
void ECLeak_profar(ECDelay* leak, const int16_t* far, int count);
// 1 when the output frame is loud and matches the far end (echoms grows), else 0.
int ECLeak_pronear(ECDelay* leak, const int16_t* out, int count);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_DELAY_ALIGN_H_
