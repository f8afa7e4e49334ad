/*
 * Adapts SoundTouch, which returns output in uneven amounts, to callers that work in fixed frames.
 * Samples go in as floats, whatever the processor has ready is clamped to 16 bits and queued in a
 * ring, and each call takes zero, one or two whole input-sized frames from that ring. Settings go
 * straight to the processor and affect the calls that follow.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/tempo_stage.h"

#include <SoundTouch.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/effect_ring.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

namespace {

constexpr int kRingSize = 4096;
// The margin keeps rounding in a nominal ratio of 1, such as tempo x 2 with rate x 0.5, from
// counting as longer output.
constexpr double kLongerThanInput = 1.0000009536743164;  // 1 + 2^-20

void ApplyTimeStretchSettings(soundtouch::SoundTouch* st) {
  st->setSetting(SETTING_USE_QUICKSEEK, 0);
  st->setSetting(SETTING_USE_AA_FILTER, 1);
  st->setSetting(SETTING_SEQUENCE_MS, 40);
  st->setSetting(SETTING_SEEKWINDOW_MS, 15);
  st->setSetting(SETTING_OVERLAP_MS, 8);
}

}  // namespace

TempoStage* TempoStage_Create(int sample_rate, int channels) {
  // SoundTouch throws on a channel count it cannot take, and fails on a rate of 0.
  if (channels < 1 || channels > 2 || sample_rate < 1 || sample_rate > 192000) return nullptr;
  // Zeroed memory leaves both pointers null, so a stage that fails halfway can go to
  // TempoStage_Free.
  auto* stage = static_cast<TempoStage*>(std::calloc(1, sizeof(TempoStage)));
  if (stage == nullptr) return nullptr;
  stage->processor = new (std::nothrow) soundtouch::SoundTouch();
  if (stage->processor == nullptr || EffectRing_Create(&stage->ring, kRingSize, sizeof(int16_t))) {
    TempoStage_Free(stage);
    return nullptr;
  }
  // SoundTouch needs the rate and channel count before it accepts samples.
  stage->processor->setSampleRate(static_cast<unsigned>(sample_rate));
  stage->processor->setChannels(static_cast<unsigned>(channels));
  EffectRing_Init(stage->ring);
  return stage;
}

int TempoStage_Free(TempoStage* stage) {
  if (stage == nullptr) return -1;
  EffectRing_Free(stage->ring);
  delete stage->processor;
  std::free(stage);
  return 0;
}

int TempoStage_Clear(TempoStage* stage) {
  if (stage == nullptr || stage->processor == nullptr) return -1;
  stage->processor->clear();
  return 0;
}

int TempoStage_SetParams(TempoStage* stage, const TempoParams* params) {
  if (stage == nullptr || stage->processor == nullptr || params == nullptr) return -1;
  soundtouch::SoundTouch* st = stage->processor;
  st->setTempoChange(params->tempo_change);
  // A factor of 0 would make the processor divide by zero (an endless tempo) once it runs.
  st->setPitch(params->pitch > 0 ? params->pitch : 1.0);
  st->setRateChange(params->rate_change);
  ApplyTimeStretchSettings(st);
  return 0;
}

// Percent relative to normal speed: 100 doubles the tempo and -50 halves it. Pitch is unaffected.
int TempoStage_SetTempoChange(TempoStage* stage, float percent) {
  if (stage == nullptr || stage->processor == nullptr) return -1;
  stage->processor->setTempoChange(percent);
  return 0;
}

// Unlike tempo, rate shifts speed and pitch together.
int TempoStage_SetRateChange(TempoStage* stage, float percent) {
  if (stage == nullptr || stage->processor == nullptr) return -1;
  stage->processor->setRateChange(percent);
  return 0;
}

// `n` counts interleaved samples, and `out` needs room for 2 * n. A return of 0 with *out_count at
// 0 is a success that has no frame ready yet.
int TempoStage_Process(TempoStage* stage, const int16_t* in, int n, int16_t* out, int* out_count) {
  if (stage == nullptr || stage->processor == nullptr || in == nullptr || out == nullptr ||
      out_count == nullptr || n < 0 || n > kTempoStageMaxCount) {
    return -1;
  }
  soundtouch::SoundTouch* st = stage->processor;
  const int channels = static_cast<int>(st->numChannels());
  float work[kTempoStageMaxCount];
  for (int i = 0; i < n; ++i) work[i] = in[i];
  st->putSamples(work, static_cast<unsigned>(n / channels));
  int16_t received[kTempoStageMaxCount];
  // One receive call returns at most a buffer full, so it repeats until the processor has nothing
  // ready.
  for (;;) {
    const int frames = static_cast<int>(
        st->receiveSamples(work, static_cast<unsigned>(kTempoStageMaxCount / channels)));
    if (frames == 0) break;
    for (int i = 0; i < frames * channels; ++i) received[i] = AemClamp16(work[i]);
    EffectRing_Write(stage->ring, received, static_cast<size_t>(frames * channels));
  }
  const size_t want = static_cast<size_t>(n);
  // Less than a frame stays queued for later calls; `out` is silenced though nothing is reported.
  if (EffectRing_AvailableRead(stage->ring) < want) {
    std::memset(out, 0, sizeof(int16_t) * n);
    *out_count = 0;
    return 0;
  }
  EffectRing_Read(stage->ring, nullptr, out, want);
  *out_count = n;
  // A second frame goes out only when the settings lengthen the audio. At a tempo of -50 % the
  // ratio is 2, and one frame per call would let the ring fill up.
  if (EffectRing_AvailableRead(stage->ring) >= want &&
      st->getInputOutputSampleRatio() > kLongerThanInput) {
    EffectRing_Read(stage->ring, nullptr, out + n, want);
    *out_count = 2 * n;
  }
  return 0;
}

// Output length over input length. Pitch does not enter into it, because SoundTouch offsets the
// pitch resampling with tempo.
float TempoStage_GetRatio(const TempoStage* stage) {
  if (stage == nullptr || stage->processor == nullptr) return 1.0f;
  return static_cast<float>(stage->processor->getInputOutputSampleRatio());
}
