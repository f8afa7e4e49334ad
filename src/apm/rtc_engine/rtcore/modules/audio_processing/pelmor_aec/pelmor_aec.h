// The echo canceller as the audio processing module sees it: one handle owning an instance
// (and through it the core), an echo leak monitor and a fingerprint far-end aligner. It takes
// 10 ms frames of float samples (16-bit range) split into bands, feeds far frames to the
// instance, optionally re-times the far end by the measured acoustic delay, cancels echo on
// near frames, watches the output for echo that still matches the far end, and passes the
// audio through while a trusted hardware canceller is in use. Optional raw dumps.
//
// One owner thread per handle. All calls return 0, -1 for a null handle or one without
// instance, -2 for a length that is not a multiple of the band length, or the instance's code.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_PELMOR_AEC_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_PELMOR_AEC_H_

#include <cstdint>
#include <cstdio>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_delay_align.h"

namespace pelmor_apm {

struct AecInstance;

constexpr int kAecLastFarSize = 720;

struct AecHandleConfig {
  int16_t nlpMode;
  int16_t skewMode;
  int16_t metricsMode;
  int32_t delayLogging;
};

struct AecHandle {
  int32_t sampleRate;
  int32_t frameSamples;
  int32_t bandSamples;
  int32_t numBands;
  int32_t nlpmode;
  int32_t enable_speex, extended_filter, refine_filter, delay_agnostic, enable_reinit;
  int32_t dumpEnabled;
  AecHandleConfig aecConfig;
  AecInstance* instance;
  ECDelay leakMonitor;
  ECAlign aligner;
  float alignedDelayMs;
  float leakThisFrame;
  int32_t echoLeakMs;
  float echoLeakRatio;
  int32_t hardAecUsed;
  int32_t hardAecLeak;
  float lastFar[kAecLastFarSize];
  int32_t delayFound;
  FILE* nearDump;
  FILE* farDump;
  FILE* outDump;
  FILE* infoDump;
  int32_t nearFrames, farFrames;
  float farLevel;
  int32_t farLoudCountdown;
  int32_t farLoud;
  int32_t processStarted;
};

struct AecStatus {
  int32_t dominantPartition;
  int32_t minusOne;
  int32_t reserved1;
  int32_t echoState;
  float suppressedMean;
  int32_t reserved2;
  int32_t mdfResetCount;
  int32_t erlAverage;
  int32_t erleAverage;
  int32_t aNlpAverage;
  int32_t delayLogging;
  int32_t hardAecUsed;
  int32_t delayAgnostic;
  int32_t extendedFilter;
  int32_t refinedFilter;
  int32_t numPartitions;
  int32_t extremeDivergence;
  int32_t enableSpeex;
  int32_t outMax;
  int32_t frameDifference;
  int32_t farFreeBlocks;
  int32_t notWritten;
  int32_t alignedDelay;
  int32_t echoLeakMs;
  float echoLeakRatio;
  float nearRatioMean;
  int32_t last;
};

AecHandle* Aec_Create();
int32_t Aec_Destory(AecHandle* handle);
int32_t Aec_Init(AecHandle* handle, int32_t sampleRate, int32_t nlpmode, int32_t enable_speex);
int32_t Aec_set_config(AecHandle* handle, int32_t nlpmode, int32_t skewMode, int32_t metricsMode,
                       int32_t delayLogging);
int32_t Aec_SetEnableSpeex(AecHandle* handle, int32_t on);
int32_t Aec_SetExtendedFilter(AecHandle* handle, int32_t on);
int32_t Aec_SetRefineFilter(AecHandle* handle, int32_t on);
int32_t Aec_SetDelayAgnostic(AecHandle* handle, int32_t mode);
int32_t Aec_SetAlignPreset(AecHandle* handle, int32_t preset);
int32_t IsHardAecUsed(AecHandle* handle, int32_t used);
int32_t Aec_ReInitFarendBuffer(AecHandle* handle);
int32_t Aec_SetReinit(AecHandle* handle, int32_t value);
// Raw dumps of band 0 under the caches directory; off unless the host switches them on.
int32_t Aec_EnableAudioDump(AecHandle* handle, int32_t on);
int32_t Aec_BufferFarend(AecHandle* handle, const float* far, int32_t len);
int32_t Pelmor_Aec_Process(AecHandle* handle, const float* const* near, int32_t numBands,
                           float* const* out, int32_t len, int16_t delayMs, int32_t skew);
int32_t Aec_ReInit(AecHandle* handle);
int32_t Aec_ProcessFarend(AecHandle* handle, const float* far, int32_t len);
int32_t Aec_ProcessNearend(AecHandle* handle, const float* const* near, int32_t numBands,
                           float* const* out, int32_t len, int16_t delayMs, int32_t skew);
int32_t Aec_GetStatus(AecHandle* handle, AecStatus* status);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_PELMOR_AEC_H_
