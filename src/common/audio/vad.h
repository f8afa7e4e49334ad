// Fixed-point voice activity detector for 16-bit mono PCM at 8, 16, 32 or 48 kHz in frames of
// 10, 20 or 30 ms. The frame, brought to 8 kHz, is split into six sub-bands whose log energies
// are scored against two-component Gaussian mixtures of noise and speech that adapt on every
// frame; a hangover holds the decision for a few frames after speech ends.
#ifndef COMMON_AUDIO_VAD_H_
#define COMMON_AUDIO_VAD_H_

#include <cstddef>
#include <cstdint>

#include "common/audio/signal_processing_library.h"

constexpr int kVadChannels = 6;
constexpr int kVadGaussians = 2;
constexpr int kVadTableSize = kVadChannels * kVadGaussians;
constexpr int kVadMinMemory = 16;
constexpr int32_t kVadInitMarker = 42;

struct VadInstance {
  int32_t last_decision;
  int16_t frame_power;
  int32_t downsample_states[4];
  SigProcState48To8 resample48_state;
  int16_t noise_mean[kVadTableSize];
  int16_t speech_mean[kVadTableSize];
  int16_t noise_dev[kVadTableSize];
  int16_t speech_dev[kVadTableSize];
  int32_t model_frames;
  int16_t hangover_left;
  int16_t speech_run;
  int16_t min_ages[kVadMinMemory * kVadChannels];
  int16_t min_values[kVadMinMemory * kVadChannels];
  int16_t smoothed_min[kVadChannels];
  int16_t split_even_state[5];
  int16_t split_odd_state[5];
  int16_t highpass_state[4];
  int16_t hangover_short[3];
  int16_t hangover_long[3];
  int16_t band_threshold[3];
  int16_t sum_threshold[3];
  int32_t init_marker;
};

VadInstance* Vad_Create();
void Vad_Free(VadInstance* inst);
// Defaults, mode 0. -1 for a null instance, else 0.
int Vad_Init(VadInstance* inst);
// Mode 0 (least aggressive) to 3. -1 for a null or uninitialised instance or a bad mode.
int Vad_SetMode(VadInstance* inst, int mode);
// 1 when the frame is active (speech or hangover), 0 when not, -1 for bad arguments
// (null pointers, uninitialised instance, rate other than 8000/16000/32000/48000, length
// other than 10, 20 or 30 ms). `frame_power` (optional) receives the frame's power value.
int Vad_Process(VadInstance* inst, int rate, const int16_t* samples, size_t length,
                int16_t* frame_power);

#endif  // COMMON_AUDIO_VAD_H_
