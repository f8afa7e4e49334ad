/*
 * Runs audio through a chain of optional effect stages, with one set of stage objects per channel.
 * The setters choose presets or parameters and raise or clear the `_on` flags; SoundEffect_Process
 * splits stereo input, sends each channel through the enabled stages and interleaves the results.
 * Stages read one half of a work area and write the other, and the two swap roles after a stage
 * succeeds. The setters share the flags, so call order matters: a voice-changer preset rewrites
 * the reverb and tempo flags that other setters may have raised.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/sound_effect_interface.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_voicechange.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/feedback_delay.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/fft_eq.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/graphic_eq.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/phaser.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/preset_reverb.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/tempo_stage.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/tremolo.h"

namespace {

constexpr char kAemLogSource[] = "sound_effect_interface";

// Voice modes run from 0 to 9, with 0 meaning off, while beautify modes run from 1 to 11.
constexpr int kVoicePresets = 10;
constexpr int kBeautifyPresets = 11;
// Limits, in percent, for both the tempo and the rate change.
constexpr float kTempoMin = -50.0f;
constexpr float kTempoMax = 100.0f;

// Stage defaults at creation and in the voice-changer presets.
constexpr float kPhaserBaseS = 0.013f;
constexpr float kPhaserDepthS = 0.0f;
constexpr float kPhaserModulationHz = 2.0f;
constexpr float kPhaserFeedback = 0.8f;
constexpr float kTremoloHz = 40.0f;
constexpr float kTremoloDepth = 0.5f;
constexpr float kEchoDelayS = 0.2f;
constexpr float kEchoFeedback = 0.5f;
constexpr float kVoiceChangerPitch = -7.0f;
constexpr int kVoiceChangerKey = 5;
constexpr int kCreationReverbMode = 1;

struct BandSetting {
  float gain_db;
  float q;
};

// Beautify modes 1 to 11: gain / Q of bands 30 Hz .. 16 kHz, then the output gain.
struct BeautifyPreset {
  BandSetting bands[kGraphicEqBands];
  float output_gain;
};

// Indexed by mode - 1. Gains are in dB, whereas the final number is a linear factor that
// RunChannel applies after the stages.
const BeautifyPreset kBeautify[kBeautifyPresets] = {
    {{{10, 2}, {6, 2}, {5, 2}, {6, 2}, {-6, 2}, {-0.5f, 2}, {0, 2}, {1, 3}, {3, 2}, {-1.5f, 2}},
     1.1f},
    {{{-10, 1}, {-5, 1}, {0, 2}, {1, 2}, {-8, 3}, {1.5f, 6}, {-5, 2.5f}, {3, 1}, {-4, 1}, {0, 1}},
     1.6f},
    {{{-60, 2},
      {15, 1},
      {12, 2},
      {7, 1.2f},
      {-3, 3},
      {4, 2},
      {-2, 2},
      {4.5f, 2},
      {6, 2.5f},
      {-9, 1}},
     1.0f},
    {{{-58, 4},
      {1, 3},
      {3, 3},
      {6, 2},
      {0, 1},
      {-1, 2},
      {-2, 1},
      {-2, 1},
      {-14, 1.5f},
      {-15, 1.5f}},
     1.0f},
    {{{0, 3}, {7, 3}, {8, 2}, {0, 2}, {-3, 2}, {-2, 2}, {-2, 2}, {-3, 2}, {-0.5f, 1}, {3, 0.8f}},
     1.0f},
    {{{-40, 3}, {-4, 3}, {2, 1}, {2, 2}, {0, 2}, {0, 1}, {-4, 2}, {-8, 2}, {-10, 1.2f}, {-9, 1.5f}},
     1.0f},
    {{{-16, 3}, {-10, 3}, {2, 2}, {-1, 2}, {0, 2}, {-5, 2}, {-4.5f, 2}, {4, 2}, {4, 1}, {-3, 1}},
     1.0f},
    {{{-75, 2},
      {0, 2},
      {2, 1},
      {10, 2},
      {10, 2},
      {7, 1},
      {4, 2},
      {-4, 2},
      {-12.5f, 1.5f},
      {-38, 1}},
     1.0f},
    {{{-18, 2}, {-5, 2}, {1, 2}, {0, 2}, {-5, 2}, {-6.5f, 1}, {-3, 2}, {1, 1}, {3, 2}, {-1, 2}},
     1.0f},
    {{{-8, 1}, {-10, 1}, {-9, 1}, {-4, 2}, {-6, 2}, {6, 1}, {0, 2}, {6, 1}, {2, 1}, {-9, 1}}, 1.0f},
    {{{-13.5f, 1},
      {-8, 2},
      {-3, 1},
      {2, 2},
      {-4, 2},
      {2.5f, 1},
      {-1, 2},
      {1.5f, 1},
      {2, 1.5f},
      {-3, 1}},
     1.0f},
};

bool SupportedRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 24000 || rate == 32000 || rate == 44100 ||
         rate == 48000;
}

// Memory comes from calloc and no constructor runs, which fits the plain structs used here and the
// std::free calls in DestroyChannel.
template <typename T>
T* Zeroed() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Builds the stages for channel c with neutral or default settings; they stay idle until a setter
// raises their flag. A stage that cannot be allocated leaves a null pointer and does not stop the
// others from being built.
void CreateChannel(SoundEffectHandle* h, int c) {
  const int rate = h->sample_rate;
  h->tempo[c] = TempoStage_Create(rate, 1);
  const TempoParams neutral = {0, 1.0f, 0};
  TempoStage_SetParams(h->tempo[c], &neutral);
  h->reverb[c] = Reverb_Create(kCreationReverbMode, static_cast<float>(rate));
  if ((h->fft_eq[c] = Zeroed<FftEq>()) != nullptr) {
    FftEq_Create(h->fft_eq[c], rate, kFftEqMaxBands);
    const float unity[kFftEqMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    FftEq_SetBandGains(h->fft_eq[c], unity);
  }
  if ((h->phaser[c] = Zeroed<Phaser>()) != nullptr) {
    Phaser_Init(h->phaser[c]);
    // Phaser_Init assumes 44100 Hz, so the delay is set again for the real rate: 0.013 s is 573
    // samples there but 624 at 48 kHz. The phaser's own pre-equaliser keeps the 44100 Hz it was
    // created with.
    Phaser_Config(h->phaser[c], rate, kPhaserBaseS, kPhaserDepthS, kPhaserModulationHz,
                  kPhaserFeedback);
  }
  if ((h->tremolo[c] = Zeroed<Tremolo>()) != nullptr) {
    Tremolo_Init(h->tremolo[c]);
    Tremolo_Config(h->tremolo[c], rate, kTremoloHz, kTremoloDepth);
  }
  if ((h->delay[c] = Zeroed<FeedbackDelay>()) != nullptr) FeedbackDelay_Init(h->delay[c]);
  if ((h->graphic_eq[c] = Zeroed<GraphicEq>()) != nullptr) {
    GraphicEq_Create(h->graphic_eq[c], rate);
  }
  if (audio_voicechange_create(&h->voice_changer[c]) == 0) {
    audio_voicechange_init(h->voice_changer[c], 1, rate, 1, 0, kVoiceChangerPitch, 0);
  }
}

// Where a struct owns inner buffers, its own free function runs before the struct itself is
// released.
void DestroyChannel(SoundEffectHandle* h, int c) {
  TempoStage_Free(h->tempo[c]);
  // Reverb_Delete logs a null handle, so a reverb that was never created is skipped quietly.
  if (h->reverb[c] != nullptr) Reverb_Delete(h->reverb[c]);
  FftEq_Free(h->fft_eq[c]);
  std::free(h->fft_eq[c]);
  Phaser_Free(h->phaser[c]);
  std::free(h->phaser[c]);
  std::free(h->tremolo[c]);
  std::free(h->delay[c]);
  GraphicEq_Free(h->graphic_eq[c]);
  std::free(h->graphic_eq[c]);
  if (h->voice_changer[c] != nullptr) audio_voicechange_free(h->voice_changer[c]);
}

// Whether every enabled stage can take `n` samples per channel into a work buffer of
// `capacity`: a stage fed past its limits would write past its buffers, or leave the work
// buffer unwritten and let stale samples through.
bool FrameFits(const SoundEffectHandle* h, int n, int capacity) {
  if (n > capacity) return false;
  // Slowing down yields more samples than went in: at the -50 % tempo limit 480 samples become
  // about 960, so double the room is required.
  if (h->tempo_on && 2 * n > capacity) return false;
  if (h->reverb_on && n > kReverbMaxCount) return false;
  // The graphic equaliser accepts exactly 10 ms: 480 samples at 48 kHz, 441 at 44.1 kHz.
  if (h->graphic_eq_on && n != h->sample_rate / 100) return false;
  if (h->delay_on && n > kFeedbackDelayMaxCount) return false;
  if (h->phaser_on && n > kPhaserMaxCount) return false;
  return true;
}

// Sets the three values together on all channels, replacing whatever an earlier tempo or rate call
// left there.
void SetTempo(SoundEffectHandle* h, float tempo_change, float pitch, float rate_change) {
  const TempoParams params = {tempo_change, pitch, rate_change};
  for (int c = 0; c < h->channels; ++c) TempoStage_SetParams(h->tempo[c], &params);
}

// Runs the enabled stages over one channel; returns the final buffer and count.
int16_t* RunChannel(SoundEffectHandle* h, int c, int16_t* cur, int16_t* other, int* count) {
  // A stage that fails (one whose creation failed, for one) is passed over: swapping to its
  // unwritten output would send stale stack contents on.
  auto run = [&](bool on, auto process, auto* stage) {
    if (!on) return;
    int produced = *count;
    // Returning before the swap keeps the last good samples in `cur`, with their count unchanged,
    // for the next stage.
    if (process(stage, cur, *count, other, &produced) != 0) return;
    *count = produced;
    // After a success the output becomes the next input. The final samples may therefore lie in
    // either buffer, which is why the function returns a pointer.
    int16_t* swap = cur;
    cur = other;
    other = swap;
  };
  // The order is fixed and audible: reverb comes first, so the tempo and pitch change also acts on
  // its tail. Later stages receive the count that the tempo stage produced, not the one passed in.
  run(h->reverb_on, Reverb_Process, h->reverb[c]);
  run(h->tempo_on, TempoStage_Process, h->tempo[c]);
  run(h->fft_eq_on, FftEq_Process, h->fft_eq[c]);
  run(h->graphic_eq_on, GraphicEq_Process, h->graphic_eq[c]);
  run(h->delay_on, FeedbackDelay_Process, h->delay[c]);
  run(h->phaser_on, Phaser_Process, h->phaser[c]);
  run(h->tremolo_on, Tremolo_Process, h->tremolo[c]);
  run(h->voice_changer_on, audio_voicechange_proc, h->voice_changer[c]);
  // A gain of exactly 1 skips the pass. Otherwise samples are clamped, since a factor such as 1.6
  // can push them beyond 16 bits.
  if (h->output_gain != 1.0f) {
    for (int i = 0; i < *count; ++i) cur[i] = AemClampSym16(cur[i] * h->output_gain);
  }
  return cur;
}

}  // namespace

SoundEffectHandle* SoundEffect_Create(int sample_rate, int channels) {
  if (channels > kSoundEffectMaxChannels || !SupportedRate(sample_rate)) {
    AEM_LOG("SoundEffect_Create: unsupported format rate %d channels %d\n", sample_rate, channels);
    return nullptr;
  }
  auto* h = Zeroed<SoundEffectHandle>();
  if (h == nullptr) {
    AEM_LOG("SoundEffect_Create: malloc failed \n");
    return nullptr;
  }
  h->sample_rate = sample_rate;
  // Zero or negative channel counts give a valid handle without stages; processing it returns 0
  // and reports no samples.
  h->channels = channels > 0 ? channels : 0;
  // The zeroed handle would otherwise have a gain of 0 and mute the output.
  h->output_gain = 1.0f;
  for (int c = 0; c < h->channels; ++c) CreateChannel(h, c);
  AEM_LOG("SoundEffect_Create \n");
  return h;
}

int SoundEffect_Destroy(SoundEffectHandle* h) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_Destroy handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  // Channels go first, as their pointers live in the handle.
  for (int c = 0; c < h->channels; ++c) DestroyChannel(h, c);
  AEM_LOG("SoundEffect_Destroy \n");
  std::free(h);
  return 0;
}

int SoundEffect_Process(SoundEffectHandle* h, const int16_t* in, int in_count, int16_t* out,
                        int* out_count) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_Process handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  if (in == nullptr || out == nullptr || out_count == nullptr) {
    AEM_LOG("SoundEffect_Process: input is erro in %p,out %p\n", static_cast<const void*>(in),
            static_cast<void*>(out));
    return kSoundEffectErrBadArgument;
  }
  const int channels = h->channels;
  // Stereo divides each work buffer between the channels, so the room per channel is half as
  // large.
  const int capacity = channels == 2 ? kSoundEffectWorkSize / 2 : kSoundEffectWorkSize;
  const int n = channels == 2 ? in_count / 2 : in_count;
  // Checked before any buffer is touched.
  if (in_count < 0 || (channels == 2 && in_count % 2 != 0) || !FrameFits(h, n, capacity)) {
    return kSoundEffectErrBadArgument;
  }
  // Two uninitialised buffers, one to read and one to write. In stereo the left channel uses the
  // first half of both and the right channel starts at `capacity`.
  int16_t work[2][kSoundEffectWorkSize];
  if (channels == 2) {
    for (int i = 0; i < n; ++i) {
      work[0][i] = in[2 * i];
      work[0][capacity + i] = in[2 * i + 1];
    }
  } else {
    std::memcpy(work[0], in, sizeof(int16_t) * n);
  }
  *out_count = 0;
  int16_t* result[kSoundEffectMaxChannels] = {};
  int counts[kSoundEffectMaxChannels] = {};
  for (int c = 0; c < channels; ++c) {
    counts[c] = n;
    // Both pointers get the same channel offset, so swapping them never leaves the channel's own
    // half.
    result[c] = RunChannel(h, c, work[0] + c * capacity, work[1] + c * capacity, &counts[c]);
    *out_count += counts[c];
  }
  if (channels == 2) {
    // *out_count is the sum over both channels, so 480 + 480 gives 960 and half of it is the frame
    // count. This relies on both channels producing the same number, which equal settings and
    // flags provide. The caller's buffer must have room for more than in_count samples when the
    // tempo stage lengthens the audio.
    for (int i = 0; i < *out_count / 2; ++i) {
      out[2 * i] = result[0][i];
      out[2 * i + 1] = result[1][i];
    }
  } else if (channels == 1) {
    std::memcpy(out, result[0], sizeof(int16_t) * counts[0]);
  }
  return 0;
}

// Selects one preset by configuring its stages and then replacing the stage flags, so stages from
// the previous preset switch off. The graphic equaliser and the output gain are left as they are,
// which lets a beautify preset stay active. To combine a preset with a separate reverb, call
// SoundEffect_SetReverbPreMode afterwards, because this call overwrites the reverb flag.
int SoundEffect_SetVoiceChangerPreMode(SoundEffectHandle* h, int mode) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect SetVoiceChangerPreMode handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  if (mode < 0 || mode >= kVoicePresets) {
    AEM_LOG("SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode %d\n", mode);
    return kSoundEffectErrBadArgument;
  }
  AEM_LOG("SoundEffect_SetVoiceChangerPreMode:mode %d\n", mode);
  // The flags are gathered here and stored together after the switch; a mode that names no stage,
  // such as 0, therefore turns these stages off.
  uint16_t tempo = 0, reverb = 0, delay = 0, phaser = 0, tremolo = 0, voice = 0;
  const int rate = h->sample_rate;
  switch (mode) {
    case 1:
    case 2:
    case 3: {
      // Pitch is a ratio with 1 as neutral: 0.75 lowers the voice by about 5 semitones, 1.414
      // raises it by about 6 and 1.6 by about 8.
      const float pitch[] = {0.75f, 1.414f, 1.6f};
      SetTempo(h, 0, pitch[mode - 1], 0);
      tempo = 1;
      break;
    }
    case 4:
      for (int c = 0; c < h->channels; ++c) {
        Phaser_Config(h->phaser[c], rate, kPhaserBaseS, kPhaserDepthS, kPhaserModulationHz,
                      kPhaserFeedback);
      }
      phaser = 1;
      break;
    // The phaser is enabled without a new configuration; it still has the settings from
    // CreateChannel, which use the same constants as mode 4.
    case 5:
      SetTempo(h, 0, 0.75f, 0);
      for (int c = 0; c < h->channels; ++c) {
        Tremolo_Config(h->tremolo[c], rate, kTremoloHz, kTremoloDepth);
      }
      tempo = phaser = tremolo = 1;
      break;
    case 6:
      for (int c = 0; c < h->channels; ++c) Reverb_ResetPreMode(h->reverb[c], 7);
      reverb = 1;
      break;
    case 7:
      for (int c = 0; c < h->channels; ++c) {
        // The delay is initialised again before it is configured, whereas the phaser and tremolo
        // presets only configure.
        FeedbackDelay_Init(h->delay[c]);
        FeedbackDelay_Config(h->delay[c], rate, kEchoDelayS, kEchoFeedback);
      }
      delay = 1;
      break;
    case 8:
      SetTempo(h, 0, 0, 0);
      for (int c = 0; c < h->channels; ++c) {
        audio_voicechange_set(h->voice_changer[c], "key", kVoiceChangerKey, nullptr);
      }
      voice = 1;
      break;
    case 9:
      SetTempo(h, 0, 0.75f, 0);
      // Reverb preset 6 here, against 7 in mode 6. The delay lines keep their content, so an
      // earlier tail can still be heard.
      for (int c = 0; c < h->channels; ++c) Reverb_ResetPreMode(h->reverb[c], 6);
      tempo = reverb = 1;
      break;
    default:
      break;
  }
  h->tempo_on = tempo;
  h->reverb_on = reverb;
  h->fft_eq_on = 0;
  h->delay_on = delay;
  h->phaser_on = phaser;
  h->tremolo_on = tremolo;
  h->voice_changer_on = voice;
  return 0;
}

// Changes the reverb alone and leaves the other stages as they were. Modes 1 to 8 load a preset,
// and 0 switches the stage off.
int SoundEffect_SetReverbPreMode(SoundEffectHandle* h, int mode) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_SetReverbPreMode handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  if (mode < 0 || mode > kReverbPresets) {
    AEM_LOG("Reverb Reset PreMode:mode is erro!!! mode %d\n", mode);
    return kSoundEffectErrBadArgument;
  }
  AEM_LOG("SoundEffect_SetReverbPreMode:mode %d\n", mode);
  // For mode 0 the reverb itself refuses the call, logs it and keeps its old preset; clearing the
  // flag below is what turns the stage off.
  for (int c = 0; c < h->channels; ++c) Reverb_ResetPreMode(h->reverb[c], mode);
  h->reverb_on = mode != 0;
  return 0;
}

// Loads the band gains and Q values into each channel's equaliser and sets the shared output gain.
// From then on SoundEffect_Process accepts only frames of exactly 10 ms, because FrameFits checks
// the equaliser's frame length.
int SoundEffect_SetBeautifyPreMode(SoundEffectHandle* h, int mode) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_SetBeautifyPreMode handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  if (mode < 1 || mode > kBeautifyPresets) {
    AEM_LOG("VoiceBeautify PreMode:mode is erro!!! mode %d\n", mode);
    return kSoundEffectErrBadArgument;
  }
  AEM_LOG("SoundEffect_SetBeautifyPreMode:mode %d\n", mode);
  const BeautifyPreset& preset = kBeautify[mode - 1];
  for (int c = 0; c < h->channels; ++c) {
    for (int b = 0; b < kGraphicEqBands; ++b) {
      GraphicEq_SetBand(h->graphic_eq[c], b, preset.bands[b].gain_db, preset.bands[b].q);
    }
  }
  h->output_gain = preset.output_gain;
  h->graphic_eq_on = 1;
  return 0;
}

namespace {

// Limits to -50..100, so 250 becomes 100 and -80 becomes -50. NaN fails both comparisons and would
// pass through, hence the callers reject it first.
float ClampTempo(float percent) {
  return percent < kTempoMin ? kTempoMin : (percent > kTempoMax ? kTempoMax : percent);
}

}  // namespace

int SoundEffect_SetTempoChange(SoundEffectHandle* h, float percent) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_SetTempoChange handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  AEM_LOG("SoundEffect_SetTempoChange,value %1.0f \n", percent);
  if (std::isnan(percent)) return kSoundEffectErrBadArgument;  // no place in the clamp range
  // Even 0 % enables the stage. It stays on until a voice-changer preset that does not use it is
  // selected.
  h->tempo_on = 1;
  for (int c = 0; c < h->channels; ++c) TempoStage_SetTempoChange(h->tempo[c], ClampTempo(percent));
  return 0;
}

// Works like the tempo setter, with the same limits and the same stage flag, but sets the stage's
// rate change.
int SoundEffect_SetRateChange(SoundEffectHandle* h, float percent) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_SetRateChange handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  AEM_LOG("SoundEffect_SetRateChange,value %1.0f \n", percent);
  if (std::isnan(percent)) return kSoundEffectErrBadArgument;  // no place in the clamp range
  h->tempo_on = 1;
  for (int c = 0; c < h->channels; ++c) TempoStage_SetRateChange(h->tempo[c], ClampTempo(percent));
  return 0;
}

// Clears the tempo stages only; reverb tails, delay lines, settings and flags remain.
int SoundEffect_Clear(SoundEffectHandle* h) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_Clear handle is NULL \n");
    return kSoundEffectErrNullHandle;
  }
  for (int c = 0; c < h->channels; ++c) TempoStage_Clear(h->tempo[c]);
  return 0;
}

float SoundEffect_GetInputOutputSampleRatio(SoundEffectHandle* h) {
  if (h == nullptr) {
    AEM_LOG("SoundEffect_GetInputOutputSampleRatio handle is NULL \n");
    return 1.0f;
  }
  // Without channels the index below would be -1, so the neutral ratio is returned.
  if (h->channels <= 0) return 1.0f;
  // One channel can speak for both, since the setters here give the channels equal tempo
  // parameters.
  return TempoStage_GetRatio(h->tempo[h->channels - 1]);
}
