// Automatic gain control: brings the captured voice to a configured level. A fixed-point
// compressor with limiter applies the gain; an adaptive strategy watches speech (pitch tracker,
// or the voice classifier in mode 5), noise and babble, steers the compression gain and, in
// agcMode 1, proposes microphone and boost levels to the host.
//
// Per 10 ms frame: Pelmor_Agc_ProcessCaptureRawAudio before noise suppression, then
// Pelmor_Agc_AnalyzeCaptureAudio and Pelmor_Agc_ProcessCaptureAudio after it, then
// Pelmor_Agc_GetStatus. One instance per capture chain, used from its thread only.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_PELMOR_AGC_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_PELMOR_AGC_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/noise_level.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/agc_digital.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/pitch_track.h"

namespace pelmor_apm {

struct NsInstance;

enum { PelmorAgcGainAdaptiveOff = 0, PelmorAgcModeMainSpeakerAggressive = 5 };

struct AgcConfig {
  int16_t targetLevelDbfs;    // 0..30, default 9
  int16_t compressionGaindB;  // >= 0, default 9
  int16_t limiterEnable;      // 0 or 1
  int16_t adaptiveMode;       // 0..5
  int16_t minBoostLevel;
  int16_t maxBoostLevel;
  int16_t boostLevelStep;
  int16_t boostIsAvailable;
  int16_t historyBoostLevel;
  int16_t historyMicLevel;
  int16_t historyDigitalGain;
};

struct AgcStatus {
  int16_t curMicLevel;
  int16_t targetLevel;
  int16_t comGain;
  float reservedLevel;
  float rawDataLeveldB;
  float procdDataLeveldB;
  float rawNoisyLeveldB;
  float procdNoisyLeveldB;
  float noisyDataLeveldB;
  float outputNoiseLeveldB;
  float babbleLeveldB;
  float mainSpeakerMaxGaindB;
  int16_t speechReliable;
  int16_t babbleClass;
  int32_t saturationCount;
  int16_t musicActive;
  int16_t boostIsAvailable;
  int16_t inMicBoostLevel;
  int16_t minBoostLevel;
  int16_t maxBoostLevel;
  int16_t boostLevelStep;
  int32_t boostAdjustCounter;
  int16_t boostLevel;
  int16_t micLevel;
  int16_t digitalGain;
  float olp;
};

constexpr int kAgcBabbleHistory = 15;
constexpr int kAgcMaxChannels = 2;

// Per-frame strategy state.
struct AgcStrategy {
  float pitchMs;
  int32_t speechMs, windowMs;
  float speechRatio;
  int16_t speechReliable;
  float rawSpeechLevel, procSpeechLevel, speechPeakLevel;
  float noisyLevel, noisyProcLevel, captureNoise, outputNoise;
  int32_t babbleMs, babbleWindowMs;
  float babbleRatios[4];
  float babbleRaw;
  float babbleHistory[kAgcBabbleHistory];
  int32_t babbleCount;
  float babbleLevel;
  int16_t babbleClass;
  int32_t voiceMs, voiceWindowMs;
  float voiceRatio;
  float voiceProb;
  float negMaxGainSmooth;
  int32_t mainSpeakerFound;
  int32_t noiseLimitCount;
  int32_t compStep;
  int32_t holdFrames;
  int32_t noiseSuppressed;
  int32_t frameCount;
  int32_t levelCounter, levelInterval, fastSteps, micStep;
  int32_t lowCount, highCount, lowFlag;
  int32_t satCount, satHold, saturationCount;
  int32_t musicCount, musicActive;
  int32_t calibrated, reinitRequest;
  int32_t voicedFrames, overloadFrames;
  float olp;
  int32_t boostAdjustCounter;
};

struct AgcInstance {
  int32_t sampleRate;
  int32_t channels;
  int32_t numBands;
  int32_t bandLength;
  int32_t initialised;
  int32_t dcRemove;
  int32_t agcMode;
  int16_t minLevel, maxLevel;

  int16_t compressionGaindB;
  int16_t targetLevelDbfs;  // the compressor's target
  int16_t limiterEnable;
  int16_t adaptiveMode;
  int16_t referenceGaindB;
  int16_t maxCompGain;
  int16_t tarCompGaindB;
  float mainSpeakerMaxGaindB;
  float alph;
  float offset;
  int32_t limiterOnly, fixedGainOnly;
  float targetAmplitude;
  int16_t curMicLevel, inMicBoostLevel;
  float speechWindowRatio;
  int32_t speechWindowMs, speechWindowMaxMs;

  AgcConfig stored;
  AgcConfig current;
  AgcCompressorState compressor[kAgcMaxChannels];
  AgcStrategy s;
  PitchTrackState pitch;
  NoiseFloorState noiseFloor;
  MusicDetState classifier;
  EnvelopeState rawMeter, procMeter;
  DcRemoverState dc;
};

// Null (logged) when memory is short.
AgcInstance* Pelmor_Agc_Create();
// 0; -1 null; -2 rate or channels; -3 agcMode other than 1 or 2; -4 compressor.
int Pelmor_Agc_Init(AgcInstance* inst, int32_t sampleRate, int32_t channels, int16_t minLevel,
                    int16_t maxLevel, int32_t agcMode);
// 0; -1 null, not initialised, limiter, target or gain; -2 gain curve.
int Pelmor_Agc_Set_Config(AgcInstance* inst, AgcConfig config);
int Pelmor_Agc_Update_Config(AgcInstance* inst, AgcConfig config);
int Pelmor_Agc_ProcessCaptureRawAudio(AgcInstance* inst, int16_t* const* rawBands,
                                      int16_t* const* bands, int numBands, int bandLength,
                                      int dcRemove, int16_t* saturationWarning);
int Pelmor_Agc_AnalyzeCaptureAudio(AgcInstance* inst, int16_t* const* bands, int numBands,
                                   int bandLength, int noiseSuppressed);
int Pelmor_Agc_ProcessCaptureAudio(AgcInstance* inst, int16_t* const* inBands,
                                   int16_t* const* outBands, int numBands, int bandLength,
                                   int16_t inMicLevel, int16_t* outMicLevel,
                                   int16_t inMicBoostLevel, int16_t* outMicBoostLevel,
                                   int echoActive, int musicDetected);
int Pelmor_Agc_GetStatus(AgcInstance* inst, AgcStatus* status);
int Pelmor_Agc_Destory(AgcInstance* inst);
// 1 when the suppressor exists and its last processed frame reported music, else 0.
int ns_music_flag(const NsInstance* ns);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_PELMOR_AGC_H_
