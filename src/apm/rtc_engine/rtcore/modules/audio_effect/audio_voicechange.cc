/*
 * Checks arguments and owns the handle's memory around the voice changer core, which does the
 * audio work. A handle is created, initialised with a format, then processed and retuned in any
 * order until it is freed. Settings are first stored in the handle and then applied by
 * Reconfigure, so storing a voice or effect type alone does not reconfigure the core.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_voicechange.h"

#include <SoundTouch.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "apm/rtc_engine/rtcore/modules/audio_effect/voice_changer_core.h"

namespace {

// One complete setting. Tempo and rate are changes in percent and pitch is in semitones, so 0
// leaves each as it is.
struct VoicePreset {
  int32_t vt;
  int32_t et;
  int32_t flag;
  float tempo;
  float pitch;
  float rate;
};

// "key" values 1 to 6.
constexpr VoicePreset kKeyPresets[] = {
    {10, 4, 1, 0, -6.7f, 0}, {4, -1, 1, 0, 7, 0}, {5, -1, 1, 0, 7, 0},
    {13, 1, 1, 0, 0, 0},     {-1, 5, 1, 0, 0, 0}, {-1, 1, 1, 0, 0, 0},
};
constexpr VoicePreset kRobotAlphaGo = {0, 4, 1, 0, -6.7f, 0};

bool SupportedRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 24000 || rate == 32000 || rate == 44100 ||
         rate == 48000;
}

void StorePreset(vc_channel_memory* vc, const VoicePreset& p) {
  vc->vt = p.vt;
  vc->et = p.et;
  vc->stored_flag = p.flag;
  vc->stored_tempo = p.tempo;
  vc->stored_pitch = p.pitch;
  vc->stored_rate = p.rate;
}

// Whether the pitch processor can run the settings: its own tempo (tempo / pitch) and rate
// (pitch x rate, as factors) within [0.01, 100], beyond which it stalls or overruns its counters,
// and at most five output samples per input sample, the bound audio_voicechange_proc's callers
// size their output for. Non-finite values fail every comparison.
bool ProcessorCanRun(float tempo_change, float pitch_semitones, float rate_change) {
  const double tempo = 1.0 + 0.01 * tempo_change;
  const double rate = 1.0 + 0.01 * rate_change;
  const double pitch = std::exp2(pitch_semitones / 12.0);
  auto within = [](double factor) { return factor >= 0.01 && factor <= 100.0; };
  // Output length grows as 1 / (tempo x rate). Changes of -50 in both give 0.5 x 0.5 = 0.25, four
  // samples out per sample in, which passes; -60 in both gives 0.16, or 6.25 samples, and is
  // refused.
  return within(tempo / pitch) && within(pitch * rate) && tempo * rate >= 0.2;
}

// Clears the core's state before configuring it from the stored fields; the configuration's code
// becomes the caller's result.
int Reconfigure(vc_channel_memory* vc) {
  AU_vc_clear(vc);
  return AU_vc_cfg(vc);
}

}  // namespace

int audio_voicechange_create(vc_channel_memory** handle) {
  if (handle == nullptr) return kVcErrNullHandle;
  // Zeroed memory leaves the channel count at 0, which makes audio_voicechange_proc refuse the
  // handle until it has been initialised.
  auto* vc = static_cast<vc_channel_memory*>(std::calloc(1, sizeof(vc_channel_memory)));
  if (vc == nullptr) return kVcErrNoMemory;
  vc->st.processor = new (std::nothrow) soundtouch::SoundTouch();
  if (vc->st.processor == nullptr) {
    std::free(vc);
    return kVcErrNoMemory;
  }
  *handle = vc;
  return 0;
}

int audio_voicechange_free(vc_channel_memory* handle) {
  if (handle == nullptr) return kVcErrNullHandle;
  delete handle->st.processor;
  std::free(handle);
  return 0;
}

int audio_voicechange_init(vc_channel_memory* handle, int channel, int samplerate,
                           int settings_flag, float tempo_change, float pitch_semitones,
                           float rate_change) {
  if (handle == nullptr) return kVcErrNullHandle;
  // All checks come before the first store, so a refused call keeps the previous format and
  // setting.
  if ((channel != 1 && channel != 2) || !SupportedRate(samplerate) ||
      !ProcessorCanRun(tempo_change, pitch_semitones, rate_change)) {
    return kVcErrBadArgument;
  }
  handle->channel = channel;
  handle->samplerate = samplerate;
  StorePreset(handle,
              {kVtSoundTouch, kEtNone, settings_flag, tempo_change, pitch_semitones, rate_change});
  return Reconfigure(handle);
}

int audio_voicechange_proc(vc_channel_memory* handle, const int16_t* in, int count, int16_t* out,
                           int* out_count) {
  if (handle == nullptr || in == nullptr || out == nullptr || out_count == nullptr) {
    return kVcErrNullHandle;
  }
  *out_count = 0;
  const int channels = handle->channel;
  // Whole frames only: pieces are multiples of the channel count too, so each one starts on the
  // first channel.
  if (channels < 1 || count < 0 || count % channels != 0) return kVcErrBadArgument;
  if (count == 0) return 0;
  // Five is the limit ProcessorCanRun enforces; change both together.
  const int capacity = 5 * count;
  auto* scratch = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * capacity));
  if (scratch == nullptr) return kVcErrNoMemory;
  // At 48000 Hz in stereo a piece is 960 x 2 = 1920 samples, so 5000 samples run as 1920, 1920 and
  // 1160.
  const int piece = static_cast<int>(0.02 * handle->samplerate) * channels;
  int total = 0;
  for (int start = 0; start < count; start += piece) {
    const int length = count - start < piece ? count - start : piece;
    int produced = 0;
    AU_vc_proc(handle, in + start, length, scratch + total, &produced, capacity - total);
    total += produced;
  }
  // Copied only after the last piece has been read, so `out` may be the same memory as `in`.
  std::memcpy(out, scratch, sizeof(int16_t) * total);
  std::free(scratch);
  *out_count = total;
  return 0;
}

int audio_voicechange_set(vc_channel_memory* handle, const char* key, int value, int* result) {
  if (handle == nullptr || key == nullptr) return kVcErrNullHandle;
  if (std::strcmp(key, "robot_AlphaGo") == 0) {
    StorePreset(handle, kRobotAlphaGo);
    return Reconfigure(handle);
  }
  if (std::strcmp(key, "getversion") == 0) {
    if (result == nullptr) return kVcErrBadArgument;
    *result = kVcVersion;
    return 0;
  }
  // "vt" and "et" only store their value, so both can be changed before one "set" applies them
  // together.
  if (std::strcmp(key, "vt") == 0) {
    if (!VcKnownVoiceType(value)) return kVcErrBadArgument;
    handle->vt = value;
    return 0;
  }
  if (std::strcmp(key, "et") == 0) {
    if (!VcKnownEffectType(value)) return kVcErrBadArgument;
    handle->et = value;
    return 0;
  }
  if (std::strcmp(key, "key") == 0) {
    if (value < 1 || value > 6) return kVcErrUnknownKey;
    StorePreset(handle, kKeyPresets[value - 1]);
    return Reconfigure(handle);
  }
  if (std::strcmp(key, "set") == 0) return Reconfigure(handle);
  return kVcErrUnknownKey;
}
