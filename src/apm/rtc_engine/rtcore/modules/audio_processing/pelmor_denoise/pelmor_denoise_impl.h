// Per-channel noise suppression handle of the APM's 10 ms capture step. Takes the capture
// signal split into 1 to 3 bands of 10 ms, optionally pairs two frames into one 20 ms core
// block (always at 8 kHz, where the core's block is 160 samples), computes the level activity
// flag and the music flags for the core, switches the core to its music policy when music is
// heard under policy 0, and runs the core. Used from the APM's processing thread only.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_DENOISE_PELMOR_DENOISE_IMPL_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_DENOISE_PELMOR_DENOISE_IMPL_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"

namespace pelmor_apm {

struct NsCoreState;

constexpr int kNsMaxBands = 3;
constexpr int kNsBlockBuffer = 320;

struct NsInstance {
  NsCoreState* core;
  int32_t policy;  // last accepted by PelmorNs_set_policy, -1 after PelmorNs_Init
  int16_t num_bands;
  int32_t rate;
  int32_t band_size;
  int32_t frame_mode;
  uint8_t process_paired;
  uint8_t analysis_paired;
  float input_block[kNsMaxBands][kNsBlockBuffer];
  float core_output[kNsMaxBands][kNsBlockBuffer];
  float staging[kNsMaxBands][kNsBlockBuffer];
  float analysis_block[kNsBlockBuffer];
  MusicDetState music;
  LevelVadState vad;
  int32_t activity;
  uint8_t music_held;
  uint8_t music_now;  // the APM hands channel 0's flag to the AGC
};

// Null when memory is short.
NsInstance* PelmorNs_Create();
void PelmorNs_Free(NsInstance* inst);
// 0; -1 for a null instance; -2 for a rate other than 8000, 16000, 32000, 48000.
int PelmorNs_Init(NsInstance* inst, int rate);
// 0, or -1 for a policy outside 0..3. Repeating the stored policy does nothing.
int PelmorNs_set_policy(NsInstance* inst, int policy, float value);
void PelmorNs_set_frame_mode(NsInstance* inst, int on);
// `low_band`: one band-size frame of band 0 before echo cancellation.
void PelmorNs_Analyze(NsInstance* inst, const float* low_band);
// 0; -1 for a null instance; -2 when num_bands differs from the instance's band count.
// in_bands and out_bands may be the same arrays.
int PelmorNs_Process(NsInstance* inst, const float* const* in_bands, int num_bands,
                     float* const* out_bands);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_DENOISE_PELMOR_DENOISE_IMPL_H_
