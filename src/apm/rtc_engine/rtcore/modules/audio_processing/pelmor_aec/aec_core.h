// The echo canceller core: cancels echo in blocks of 128 samples with 129-bin spectra of
// 256-point transforms. It keeps the far-end block buffer and its delay corrections, turns
// 160-sample frames into 128-sample blocks (five blocks per four frames, 96 samples of output
// delay), runs the linear canceller (a partitioned frequency-domain adaptive filter, or the MDF
// canceller) and then residual echo suppression by `nlpmode`, with comfort noise and metrics.
//
// Plain record made by AecCore_Create; one thread per core.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_CORE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_CORE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core_kernels.h"

struct RingBuffer;

namespace pelmor_apm {

struct EchoState;
struct PreprocessState;

constexpr int kAecMaxBands = 3;
constexpr int kAecFrameSamples = 160;
constexpr int kAecFarBufferBlocks = 100;
constexpr int kAecXfwHistory = kAecMaxPartitions;
constexpr int kAecStartupCountdown = 150;

struct AecPowerLevel {
  BlockAverage frame;    // blocks of 5 values
  BlockAverage average;  // blocks of 51 frame means
  float minlevel;
};

struct AecStats {
  float instant, average, min, max, sum, hisum, himean;
  size_t counter, hicounter;
};

struct AecDivergentFraction {
  size_t occurrence, count;
  float fraction;
};

struct AecCore {
  AecTransform transform;
  AecCoherenceState coherence;
  int32_t knownDelay;
  int32_t delayEstCounter;

  float nearendBuffer[kAecMaxBands][PART_LEN - 32];
  int32_t nearendBufferSize;
  float outputBuffer[kAecMaxBands][PART_LEN2];
  int32_t outputBufferSize;
  float errorBuffer[PART_LEN2];
  float previousNearBlock[kAecMaxBands][PART_LEN];

  float xPow[PART_LEN1], dPow[PART_LEN1], dMinPow[PART_LEN1], dInitMinPow[PART_LEN1];
  const float* noisePow;
  float xfBuf[2][kAecMaxPartitions * PART_LEN1];
  float wfBuf[2][kAecMaxPartitions * PART_LEN1];
  float xfwBuf[kAecXfwHistory][2][PART_LEN1];

  // Suppression state.
  int32_t nlpmode;
  float outBuf[PART_LEN];
  float fbMin, fbLocalMin, xdAvgMin;
  int32_t newMinFlag, minCounter;
  float overdrive[3];
  float overdriveSmoothed[3];
  int16_t nearState, echoState, divergeState;
  float suppressedMean;
  float holdLevel, echoLevel;
  int32_t startupCountdown, holdBlocks, startupDone;
  int16_t residualLevel, residualLevel2;
  float echoSpec[PART_LEN1], nearSpec[PART_LEN1], errorSpec[PART_LEN1];
  float startGain[PART_LEN1], mainGain[PART_LEN1], probeGain[PART_LEN1];
  float nearRatio[PART_LEN1];
  float nearRatioMean;

  int32_t dominantPartition;
  int32_t blockPos;
  RingBuffer* farBuf;
  int32_t sysdelay;
  int32_t mult;
  int32_t sampleRate;
  size_t numBands;
  uint32_t seed;
  float mu, errorThreshold;
  int32_t noiseEstCounter;

  AecPowerLevel farlevel, nearlevel, linoutlevel, nlpoutlevel;
  int32_t metricsMode;
  int32_t stateCounter;
  AecStats erl, erle, aNlp, rerl;
  AecDivergentFraction divergentFilterFraction;
  int32_t delayLogging;
  int32_t frameCount;
  int32_t delayAgnostic;
  int32_t extendedFilter;
  uint8_t refinedFilter;
  int32_t numPartitions;
  int32_t extremeDivergence;
  int32_t enableSpeex;

  EchoState* mdf;
  PreprocessState* preprocess;
  int32_t farFree;
  const AecCoreKernels* kernels;
  int32_t dumpEnabled;
  FILE* nearDump;
  FILE* farDump;
  FILE* outDump;
};

AecCore* AecCore_Create();
void AecCore_Free(AecCore* core);
int AecCore_Init(AecCore* core, int sampleRate);
void AecCore_SetConfig(AecCore* core, int nlpmode, int metricsMode, int delayLogging);
void AecCore_SetExtendedFilter(AecCore* core, int on);
void AecCore_SetRefinedFilter(AecCore* core, int on);
void AecCore_SetSpeex(AecCore* core, int on);
void AecCore_SetDelayAgnostic(AecCore* core, int value);
// 0, or -1 when the MDF canceller refuses the block count.
int AecCore_SetMdfBlocks(AecCore* core, int blocks);
void AecCore_BufferFarendBlock(AecCore* core, const float* block);
int AecCore_MoveFarBuffer(AecCore* core, int blocks);
int AecCore_FarBufferBlocks(const AecCore* core);
void AecCore_ResetFarBuffer(AecCore* core);
int AecCore_Sysdelay(const AecCore* core);
void AecCore_SetSysdelay(AecCore* core, int value);
// `count` samples per band (a multiple of 160) in, the same out, 96 samples later.
void AecCore_ProcessFrames(AecCore* core, const float* const* near, size_t numBands, size_t count,
                           int knownDelay, float* const* out);
void AecCore_GetEchoStats(const AecCore* core, AecStats* erl, AecStats* erle, AecStats* aNlp,
                          float* divergentFraction);
void AecCore_RestartHold(AecCore* core);
// Inner dump files (near, far and output of band 0); with `reinit` an open set is replaced.
void AecCore_SetDump(AecCore* core, int on, int reinit);

// Block processing, split between the core and its suppression stage.
void AecCore_ResetSuppression(AecCore* core);
// Forms the output block of every band from the linear output e (errorBuffer[128..255]).
void AecCore_Suppress(AecCore* core, const float far[PART_LEN2],
                      const float near[kAecMaxBands][PART_LEN], float out[kAecMaxBands][PART_LEN]);
// apm_rdft-based transforms of the core (unscaled forward; inverse scaled by 1/128).
void AecTimeToFrequency(AecTransform* t, const float time[PART_LEN2], float freq[2][PART_LEN1],
                        float* mag);
void AecFrequencyToTime(AecTransform* t, const float freq[2][PART_LEN1], float time[PART_LEN2]);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_CORE_H_
