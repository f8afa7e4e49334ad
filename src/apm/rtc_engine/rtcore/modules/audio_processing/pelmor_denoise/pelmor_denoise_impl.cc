/*
 * Collects 10 ms band frames into blocks of the core's size and hands its output back one frame
 * per call. PelmorNs_Init must follow PelmorNs_Create before audio is passed, since it sets the
 * band layout and configures the core and the level detector. Analysis and processing keep
 * separate pairing flags, so in paired operation each runs the core on every second call.
 * PelmorNs_Process also computes the activity and music flags, which the next PelmorNs_Analyze
 * passes to the core.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/ns_core.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "pelmor_denoise_impl";
constexpr int kMusicPolicy = 2;

// 20 ms core blocks pair two frames; at 8 kHz the core always takes 160 samples, so the
// 80-sample frames are paired whatever the switch says (else the core reads past the frame).
bool Paired(const NsInstance* inst) { return inst->frame_mode != 0 || inst->rate == 8000; }

}  // namespace

NsInstance* PelmorNs_Create() {
  NsInstance* inst = static_cast<NsInstance*>(std::calloc(1, sizeof(NsInstance)));
  if (inst == nullptr) return nullptr;
  inst->core = nscore_create();
  // The music detector is set up only once the core exists. free() accepts null, so one cleanup
  // path serves both failures.
  if (inst->core == nullptr || musicdet_init(&inst->music, 16000, 0) != 0) {
    std::free(inst->core);
    std::free(inst);
    return nullptr;
  }
  inst->activity = 0;
  APM_LOG("[PelmerApm]::PelmorNs_Create.\n");
  return inst;
}

void PelmorNs_Free(NsInstance* inst) {
  if (inst == nullptr) return;
  std::free(inst->core);
  // The detector state is embedded in the instance, so it has to be released before the instance
  // itself.
  musicdet_free(&inst->music);
  APM_LOG("[PelmerApm]::PelmorNs_Free.\n");
  std::free(inst);
}

int PelmorNs_Init(NsInstance* inst, int rate) {
  if (inst == nullptr) return -1;
  // Checked before the first write, so a refused rate leaves the running setup untouched.
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -2;
  // One band up to 16 kHz, then one per 16 kHz of rate: 32000 gives 2 and 48000 gives 3.
  inst->num_bands = static_cast<int16_t>(rate <= 16000 ? 1 : rate / 16000);
  inst->rate = rate;
  // A 10 ms frame per band: 80 samples at 8 kHz, otherwise 160, as 480 samples at 48 kHz split
  // into 3 bands of 160.
  inst->band_size = rate == 8000 ? 80 : 160;
  // Both flags at 0 make the next analysis and processing calls the first half of a pair.
  inst->process_paired = 0;
  inst->analysis_paired = 0;
  // The core comes out of configuration with 20 ms blocks: the switch says so too, so that
  // frames are paired until the owner chooses otherwise.
  inst->frame_mode = 1;
  inst->vad.channels = 1;
  inst->vad.rate = rate;
  levelvad_cfg_ns(&inst->vad);
  levelvad_reset(&inst->vad);
  const int ret = nscore_cfg(inst->core, rate);
  if (ret < 0) return ret;
  std::memset(inst->input_block, 0, sizeof(inst->input_block));
  // The first paired call hands out the second half of this buffer before the core has run, so it
  // must hold silence and not old audio.
  std::memset(inst->core_output, 0, sizeof(inst->core_output));
  std::memset(inst->staging, 0, sizeof(inst->staging));
  std::memset(inst->analysis_block, 0, sizeof(inst->analysis_block));
  // Matches none of the policies 0..3, so the first valid one set after this reaches the core
  // instead of passing for a repeat.
  inst->policy = -1;
  APM_LOG("[PelmerApm]::PelmorNs_Init.\n");
  return 0;
}

int PelmorNs_set_policy(NsInstance* inst, int policy, float value) {
  if (inst == nullptr) return -1;
  // Compares with the stored policy, not the core's. After the automatic switch to music the
  // stored value is still 0, so setting 0 again leaves the core in its music policy.
  if (policy == inst->policy) return 0;
  const int ret = nscore_set_policy(inst->core, policy);
  if (ret != 0) return ret;
  // The value is only logged; one without an int value (NaN, huge) shows as 0.
  const int shown = std::fabs(value) < 2147483648.f ? static_cast<int>(value) : 0;
  APM_LOG("PelmorNs_set_policy, set mode: %d, %d.\n", policy, shown);
  inst->policy = policy;
  return 0;
}

void PelmorNs_set_frame_mode(NsInstance* inst, int on) {
  if (inst == nullptr) return;
  // Wrapper and core must change together: Paired() decides how many samples are collected, and
  // the core's block length decides how many are read.
  inst->frame_mode = on;
  nscore_set_frame_mode(inst->core, on);
}

void PelmorNs_Analyze(NsInstance* inst, const float* low_band) {
  if (inst == nullptr) return;
  const size_t n = static_cast<size_t>(inst->band_size);
  if (!Paired(inst)) {
    std::memcpy(inst->analysis_block, low_band, sizeof(float) * n);
  } else if (!inst->analysis_paired) {
    std::memcpy(inst->analysis_block, low_band, sizeof(float) * n);
    inst->analysis_paired = 1;
    return;
  } else {
    // The second frame goes right behind the first: samples 160..319, or 80..159 at 8 kHz.
    std::memcpy(inst->analysis_block + n, low_band, sizeof(float) * n);
    inst->analysis_paired = 0;
  }
  // These flags date from the latest PelmorNs_Process call, because analysis runs ahead of
  // processing within a step.
  nscore_analyze(inst->core, inst->analysis_block, inst->activity, inst->music_held,
                 inst->music_now);
}

int PelmorNs_Process(NsInstance* inst, const float* const* in_bands, int num_bands,
                     float* const* out_bands) {
  if (inst == nullptr) {
    APM_LOG("[PelmerApm]::PelmorNs_Process handle id null.\n");
    return -1;
  }
  // Refused before the detectors run or a buffer is touched, so neither state nor output changes.
  if (num_bands != inst->num_bands) {
    APM_LOG("[PelmerApm]::PelmorNs_Process num bands error: %d.\n", inst->num_bands);
    return -2;
  }
  const int n = inst->band_size;
  int16_t pcm[kNsBlockBuffer];
  // The detectors see each 10 ms frame of band 0, including calls that only store half a block.
  float_to_s16(in_bands[0], n, pcm);
  inst->activity = levelvad_proc(&inst->vad, pcm, n);
  MusicDetOutput music;
  musicdet_proc(&inst->music, pcm, n, n, 16000, &music);
  inst->music_held = music.musicHeld != 0 ? 1 : 0;
  inst->music_now = music.musicNow != 0 ? 1 : 0;

  // Moves the core only; inst->policy stays 0. The check of the core's policy keeps the switch and
  // its log line from repeating on each further frame of music.
  if (inst->policy == 0 && inst->activity && inst->music_held &&
      nscore_get_policy(inst->core) != kMusicPolicy) {
    nscore_set_policy(inst->core, kMusicPolicy);
    APM_LOG("PelmorNs_Process, change to musicmode：%d=》2, \n", inst->policy);
  }

  const size_t bytes = sizeof(float) * static_cast<size_t>(n);
  // The core works on the instance's buffers, since a paired block is twice as long as the
  // caller's frames.
  float* in_ptrs[kNsMaxBands];
  float* out_ptrs[kNsMaxBands];
  for (int b = 0; b < num_bands; ++b) {
    in_ptrs[b] = inst->input_block[b];
    out_ptrs[b] = inst->core_output[b];
  }
  if (!Paired(inst)) {
    for (int b = 0; b < num_bands; ++b) std::memcpy(inst->input_block[b], in_bands[b], bytes);
    nscore_proc(inst->core, in_ptrs, num_bands, out_ptrs);
    for (int b = 0; b < num_bands; ++b) std::memcpy(inst->staging[b], inst->core_output[b], bytes);
  } else if (inst->process_paired) {
    // Second half of a pair: the block is now complete, so the core runs and the first half of its
    // fresh output is returned.
    for (int b = 0; b < num_bands; ++b) std::memcpy(inst->input_block[b] + n, in_bands[b], bytes);
    nscore_proc(inst->core, in_ptrs, num_bands, out_ptrs);
    for (int b = 0; b < num_bands; ++b) std::memcpy(inst->staging[b], inst->core_output[b], bytes);
    inst->process_paired = 0;
  } else {
    // First half of a pair: stores the input and returns the second half of the previous core
    // block. Output thus lags by one frame, and the first call after PelmorNs_Init gives zeros.
    for (int b = 0; b < num_bands; ++b) {
      std::memcpy(inst->input_block[b], in_bands[b], bytes);
      std::memcpy(inst->staging[b], inst->core_output[b] + n, bytes);
    }
    inst->process_paired = 1;
  }
  // Written only after all bands of input have been copied, which is what lets in_bands and
  // out_bands be the same arrays.
  for (int b = 0; b < num_bands; ++b) std::memcpy(out_bands[b], inst->staging[b], bytes);
  return 0;
}

}  // namespace pelmor_apm
