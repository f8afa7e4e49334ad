// The record behind a PelmorAPHandle, shared by the interface and the capture chain. All
// buffers of a processing step live here, so a step allocates nothing.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_HANDLE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_HANDLE_H_

#include <cstdint>
#include <memory>

#include "apm/rtc_engine/rtcore/modules/audio_processing/dump_file.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/pelmor_aec.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/pelmor_agc.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/sample_fifo.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/splitting_filter.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/three_band_filter_bank.h"
#include "common/rtcore/rtc_base/thread_checker.h"

namespace pelmor_apm {

struct HowlingState;
struct NsInstance;

// Source name of the module's log lines.
constexpr char kApmLogSource[] = "pelmor_apm";

constexpr int kApmMaxBands = 3;
constexpr int kApmBandLength = 160;
constexpr int kApmMaxFrame = 960;     // one channel, 20 ms at 48000 Hz
constexpr int kApmReportSteps = 500;  // steps between status logs
constexpr int kApmHowlingReportGap = 400;

// Dump files, in the order of PelmorAPHandle::dump_paths.
enum ApmDump { kDumpNear, kDumpOut, kDumpMeta, kDumpAecOut, kDumpAnsOut, kDumpAgcGain, kDumpCount };

// QMF filter states of one channel: analysis and synthesis pairs, and a synthesis pair for
// each dump tap.
struct ApmQmfStates {
  int32_t analysis[2][kQmfStateLength];
  int32_t synthesis[2][kQmfStateLength];
  int32_t aec_tap[2][kQmfStateLength];
  int32_t ns_tap[2][kQmfStateLength];
};

struct PelmorAPHandle {
  // Modules, one per microphone channel except the AGC.
  AecHandle* aec[kPelmorApMaxChannels];
  NsInstance* ns[kPelmorApMaxChannels];
  HowlingState* howling[kPelmorApMaxChannels];
  AgcInstance* agc;

  DcRemoverState dc[kPelmorApMaxChannels];
  SampleRing in_fifo;
  SampleRing out_fifo;
  GeneralResampleState near_resampler[kPelmorApMaxChannels];
  GeneralResampleState out_resampler[kPelmorApMaxChannels];
  // Three-band banks at 48000 Hz: main path, echo-canceller dump tap, suppressor dump tap.
  std::unique_ptr<ThreeBandBank> bank[kPelmorApMaxChannels];
  std::unique_ptr<ThreeBandBank> aec_tap_bank[kPelmorApMaxChannels];
  std::unique_ptr<ThreeBandBank> ns_tap_bank[kPelmorApMaxChannels];
  ApmQmfStates qmf[kPelmorApMaxChannels];

  // Switches: ANSon is the effective one, ns_request what the caller asked for.
  uint8_t AECon, ANSon, ns_request, AGCon, HDon;
  int32_t external_ns_level;
  uint8_t initialised;

  // Format and frame geometry (samples per channel).
  int32_t near_rate, far_rate, out_rate, SampleRate, num_bands, far_proc_rate;
  int32_t near_frame, far_frame, out_frame, step_length, band_length;
  int32_t MicNum, RefNum;
  int64_t frame_count;

  // Echo canceller settings.
  int32_t ref_delay, NlpMode, extended_filter, DelayAgnostic, refined_filter, hard_aec;
  // Suppressor settings.
  int32_t ns_frame_mode, AnsMode;
  float ns_policy_value;
  uint8_t music;
  // AGC settings.
  int16_t in_mic_level, out_mic_level, min_mic_level, max_mic_level;
  int16_t in_boost_level, out_boost_level;
  int32_t AgcMode;
  int16_t saturation_warning;
  AgcConfig agc_config;

  // Howling bookkeeping.
  int32_t howling_event, previous_howling;
  int64_t last_howling_frame;
  int32_t howling_mode;
  float loop_delay;

  // Work buffers: bands of channel c, band b at [c][b]; band tables index them as 3c + b.
  float float_bands[kPelmorApMaxChannels][kApmMaxBands][kApmBandLength];
  int16_t int_bands[kPelmorApMaxChannels][kApmMaxBands][kApmBandLength];
  int16_t raw_low[kPelmorApMaxChannels][kApmBandLength];
  int16_t channel[kPelmorApMaxChannels][kApmMaxFrame];
  float* float_table[kPelmorApMaxChannels * kApmMaxBands];
  int16_t* int_table[kPelmorApMaxChannels * kApmMaxBands];
  int16_t* raw_table[kPelmorApMaxChannels * kApmMaxBands];

  float out_fraction;

  // Dumps: paths (empty until the APM dump is first switched on) and switches.
  char dump_paths[kDumpCount][kDumpNameSize];
  uint8_t dump_on, channel_copy, aec_dump, reserved204, reserved317;

  // Statistics.
  AecStatus aec_status;
  AgcStatus agc_status;
  uint8_t params_logged;
  int32_t aec_reports, agc_reports;
  double aec_cost_us, agc_cost_us;

  // One caller at a time.
  rtc::SingleCallerChecker caller;
};

// Writes 16-bit values to one of the handle's dump files while the APM dump is on.
void ApmDumpWrite(PelmorAPHandle* h, ApmDump file, const int16_t* data, int count);
// Writes (a, b) to the meta file while the APM dump is on.
void ApmDumpMeta(PelmorAPHandle* h, int a, int b);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_HANDLE_H_
