// The echo canceller instance: between the wrapper and the block-processing core. It accepts
// 10 ms frames of 80 or 160 samples per band, turns the far end into 128-sample blocks for the
// core, keeps the core's far buffer in step with the reported delay (start-up fill and a
// slowly filtered delay estimate), pairs 80-sample frames at 8 kHz, and watches output level
// and far-buffer drift. Every call is validated with the result codes below.
//
// One owner thread per instance.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_CANCELLATION_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_CANCELLATION_H_

#include <cstdint>

struct RingBuffer;

namespace pelmor_apm {

struct AecCore;
struct SkewResampler;

constexpr int32_t kAecInstOk = 0;
constexpr int32_t kAecInstInitFailed = 12000;
constexpr int32_t kAecInstNotInitialised = 12002;
constexpr int32_t kAecInstNullPointer = 12003;
constexpr int32_t kAecInstBadParameter = 12004;
constexpr int32_t kAecInstBadParameterWarning = 12050;

struct AecInstConfig {
  int16_t nlpMode;
  int16_t skewMode;
  int16_t metricsMode;
};

struct AecLevel {
  int32_t instant, average, max, min;
};

struct AecInstMetrics {
  AecLevel rerl, erl, erle, aNlp;
  float divergent_filter_fraction;
};

struct AecInstStatus {
  int32_t dominantPartition;
  int32_t unused1;
  int32_t reserved1;
  int32_t echoState;
  float suppressedMean;
  int32_t reserved2;
  int32_t mdfResetCount;
  AecInstMetrics metrics;
  int32_t delayLogging;
  int32_t delayAgnostic;
  int32_t extendedFilter;
  uint8_t refinedFilter;
  int32_t numPartitions;
  int32_t extremeDivergence;
  int32_t enableSpeex;
  int32_t outMax;
  int32_t farAhead;
  int32_t farFreeBlocks;
  int32_t unused2;
  float nearRatioMean;
  int32_t last;  // MDF far-activity ready flag in suppression mode 5, else startupDone
};

struct AecInstance {
  int32_t sampleRate, splitRate, deviceRate;
  float rateRatio;
  int32_t rate_factor;
  int16_t initMarker;
  int16_t skewMode;
  int32_t skewFrames;
  int32_t resampleOn;
  float skew;
  SkewResampler* resampler;
  int16_t reportedDelayMs;
  int16_t filteredDelay;
  int32_t knownDelay;
  int32_t delayChangeCount;
  int16_t previousDelayDiff;
  int32_t startupPhase;
  int32_t checkingStartup;
  int32_t startupBlocks;
  int16_t stableCount;
  int32_t stableSum;
  int16_t firstDelayMs;
  int16_t startupFrames;
  int32_t farStarted;
  RingBuffer* farPreBuf;
  AecCore* core;
  int16_t outMax;
  int32_t outFrames;
  int32_t farFrames;
  int32_t processedFrames;
  int32_t lastFarAhead;
  RingBuffer* nearRing;
  RingBuffer* outRing;
  float nearBands[3][160];
  float outBands[3][160];
};

AecInstance* AecInst_Create();
void AecInst_Free(AecInstance* inst);
int32_t AecInst_Init(AecInstance* inst, int32_t sampleRate, int32_t deviceRate);
int32_t AecInst_SetConfig(AecInstance* inst, AecInstConfig config, int32_t delayLogging);
int32_t AecInst_SetSpeex(AecInstance* inst, int value);
int32_t AecInst_SetExtendedFilter(AecInstance* inst, int value);
int32_t AecInst_SetRefinedFilter(AecInstance* inst, int value);
int32_t AecInst_SetDelayAgnostic(AecInstance* inst, int value);
int32_t AecInst_SetMdfBlocks(AecInstance* inst, int blocks);
int32_t AecInst_RestartHold(AecInstance* inst);
int32_t AecInst_ResetFarend(AecInstance* inst);
int32_t AecInst_SetDump(AecInstance* inst, int on, int reinit);
int32_t AecInst_BufferFarend(AecInstance* inst, const float* far, int16_t count);
int32_t AecInst_Process(AecInstance* inst, const float* const* near, int numBands,
                        float* const* out, int16_t count, int16_t delayMs, int32_t skew);
int32_t AecInst_GetMetrics(AecInstance* inst, AecInstMetrics* metrics);
int32_t AecInst_GetStatus(AecInstance* inst, AecInstStatus* status);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_CANCELLATION_H_
