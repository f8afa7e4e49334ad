// The audio processing module's function interface: one handle holding the capture chain's
// modules (echo canceller, noise suppressor, AGC, howling detector), its format and its
// settings. The host creates it, initialises it with the capture format, changes settings
// by parameter id and hands it interleaved 16-bit microphone PCM of any block length; the
// chain processes it in 10 ms steps and returns it at the out rate.
//
// One handle is driven from one thread at a time (no locks). The log sink and the dump-file
// registry are process-wide. Every call returns a result code below; none throws.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

namespace pelmor_apm {

struct PelmorAPHandle;

constexpr int kPelmorApOk = 0;
// Unsupported rate, or processing before a successful initialisation.
constexpr int kPelmorApErrUnsupported = 1;
// Resampler or echo-canceller set-up failed.
constexpr int kPelmorApErrResampleOrAec = 2;
constexpr int kPelmorApErrNs = 3;
constexpr int kPelmorApErrAgc = 4;
constexpr int kPelmorApErrHowling = 5;
// A processing stage failed; the output was not written.
constexpr int kPelmorApErrProcess = 6;
// Channel counts outside 1..2 microphones, 0..2 references.
constexpr int kPelmorApErrChannels = 7;
// A block that does not fit the chain's sample FIFOs (or a negative count); nothing taken.
constexpr int kPelmorApErrTooManySamples = 8;
// Null handle, null pointer or missing module instance.
constexpr int kPelmorApErrNull = 201;

constexpr int kPelmorApMaxChannels = 2;

// Parameter ids of PelmorAP_SetConfig, with the width of the value they read.
enum PelmorAPParam {
  kApmParamAecOn = 101,               // uint8
  kApmParamNlpMode = 102,             // int32
  kApmParamDelayAgnostic = 103,       // int32
  kApmParamExtendedFilter = 104,      // int32
  kApmParamRefinedFilter = 105,       // int32
  kApmParamNone = 106,                // any, ignored
  kApmParamAecDump = 107,             // uint8
  kApmParamHardAec = 108,             // uint8
  kApmParamNsOn = 201,                // uint8
  kApmParamAnsMode = 202,             // int32
  kApmParamNsFrameMode = 203,         // uint8, 1 = 20 ms pairing
  kApmParamReserved204 = 204,         // uint8
  kApmParamHowlingOn = 205,           // uint8 (also 401)
  kApmParamExternalNsLevel = 206,     // int32
  kApmParamAgcOn = 301,               // uint8
  kApmParamAgcMode = 302,             // int32
  kApmParamTarLevel = 303,            // int16
  kApmParamComGain = 304,             // int16
  kApmParamLimiter = 305,             // uint8
  kApmParamAdapMode = 306,            // int16
  kApmParamInMicLevel = 307,          // int16
  kApmParamMinMicLevel = 309,         // int16
  kApmParamMaxMicLevel = 310,         // int16
  kApmParamBoostAvailable = 311,      // uint8
  kApmParamInBoostLevel = 312,        // int16
  kApmParamMinBoostLevel = 314,       // int32
  kApmParamMaxBoostLevel = 315,       // int32
  kApmParamBoostLevelStep = 316,      // int32
  kApmParamReserved317 = 317,         // uint8
  kApmParamHistoryBoostLevel = 318,   // int32
  kApmParamHistoryMicLevel = 319,     // int32
  kApmParamHistoryDigitalGain = 320,  // int32
  kApmParamHowlingOn2 = 401,          // uint8
  kApmParamHowlingMode = 403,         // int32
  kApmParamConfig = 501,              // PelmorAPConfig
  kApmParamDump = 502,                // uint8
  kApmParamChannelCopy = 505,         // uint8
};

// The value of parameter 501.
struct PelmorAPConfig {
  uint8_t AECon;
  uint8_t ANSon;
  uint8_t AGCon;
  int32_t NlpMode;
  int32_t DelayAgnostic;
  int32_t extendedFilter;
  int32_t refinedFilter;
  int32_t AnsMode;
  int32_t nsFrameMode;
  int32_t AgcMode;
  int32_t TarLevel;
  int32_t ComGain;
  int32_t limiterEnable;
  int32_t AdapMode;
};

const char* PelmorAP_GetVersion();
// Sets the process-wide log sink of the module family; null restores the kit's logger. 0.
int PelmorAP_SetLogCallback(ApmLogSink callback);
// Null when memory is short or a module cannot be created. Each argument is a 0/1 switch.
PelmorAPHandle* PelmorAP_Create(uint8_t aecOn, uint8_t ansOn, uint8_t agcOn, uint8_t hdOn);
// 0; 1 unsupported rate; 2 echo canceller or resampler; 3 suppressor; 4 AGC; 5 howling
// detector; 7 channel counts; 201 null handle. Processing is refused until it returns 0.
int PelmorAP_Init(PelmorAPHandle* handle, int micNum, int refNum, int nearRate, int farRate,
                  int outRate);
// `value` points to the id's value type. 0, 201 for a null handle or value, or the result of
// the module call the id makes.
int PelmorAP_SetConfig(PelmorAPHandle* handle, int id, const void* value);
// `in` holds `count` interleaved samples at the near rate; `out` receives *outCount samples at
// the out rate (at most count x out rate / near rate + 1). 0, 1 not initialised, 6 a stage
// failed, 8 the block does not fit the FIFOs, 201 null pointers.
int PelmorAP_ProcessCaptureAudio(PelmorAPHandle* handle, const int16_t* in, int count, int16_t* out,
                                 int* outCount);
// 0, or 201 for a null handle.
int PelmorAP_Destroy(PelmorAPHandle* handle);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_H_
