/*
 * Changes a voice in two steps: SoundTouch shifts pitch or speed, then one effect is applied.
 * AU_vc_cfg must run before AU_vc_proc, since it passes the rate, channel count and settings on to
 * the stages. AU_vc_proc sends a piece through AU_st_proc unless the voice type is none, gathers
 * the result in effect_frames and applies the effect in frames of the piece's length. For the
 * steered types it first measures the voice's pitch on 20 ms frames from pitch_frames and sets the
 * shift that leads to the target.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/voice_changer_core.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/au2_gr.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

namespace {

constexpr int kMaxChannels = 2;
// Five output samples per input sample for a full stereo piece; AU_vc_proc hands this to
// AU_st_proc as the capacity, and what exceeds it stays in the processor.
constexpr int kPitchStageCapacity = 5 * kAuMaxPiece * kMaxChannels;

// Ring modulator and the echo block's generator: a unit sine at 16.741497 Hz.
constexpr float kRingModLevelDb = -90.309f;
constexpr float kRingModFrequency = 16.741497f;

int FrameLength(int sample_rate) { return static_cast<int>(0.02 * sample_rate); }

// The pitch each steered voice type moves the voice to, in Hz.
float TargetPitch(int vt) {
  switch (vt) {
    case 4:
      return 260.0f;
    case 5:
      return 380.0f;
    case 6:
      return 110.0f;
    case 10:
      return 140.0f;
    default:  // 13
      return 200.0f;
  }
}

// Fundamental of a 20 ms frame in Hz by normalised autocorrelation on a ~8 kHz decimation,
// or 0 when the frame is quiet or not clearly periodic.
float EstimatePitch(const int16_t* frame, int length, int sample_rate) {
  // Averaging q samples gives one analysis sample: at 48000 Hz q is 6 and fs 8000, so 960 samples
  // become 160; at 44100 Hz q is 5 and fs 8820.
  const int q = std::max(1, sample_rate / 8000);
  const float fs = static_cast<float>(sample_rate) / q;
  float x[kAuMaxPiece];
  const int n = std::min(length / q, kAuMaxPiece);
  double energy = 0;
  for (int i = 0; i < n; ++i) {
    float sum = 0;
    for (int j = 0; j < q; ++j) sum += frame[i * q + j];
    x[i] = sum / q;
    energy += x[i] * x[i];
  }
  if (n == 0 || energy / n < 100.0 * 100.0) return 0;
  const int min_lag = static_cast<int>(fs / 400);
  // Lags cover 70 to 400 Hz, but at least half the frame must still overlap: with 160 samples at
  // 8000 Hz the lags run from 20 to 80, so a pitch below 100 Hz is not found at its own period.
  const int max_lag = std::min(static_cast<int>(fs / 70), n / 2);
  float best = 0;
  int best_lag = 0;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i + lag < n; ++i) {
      xy += x[i] * x[i + lag];
      xx += x[i] * x[i];
      yy += x[i + lag] * x[i + lag];
    }
    const float r = xx > 0 && yy > 0 ? static_cast<float>(xy / std::sqrt(xx * yy)) : 0;
    // Strictly greater keeps the shorter lag when a multiple of the period scores the same, which
    // would give a pitch an octave or more too low.
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  return best > 0.5f && best_lag > 0 ? fs / best_lag : 0;
}

// Applies the effect of `et` to one frame of n interleaved samples. An effect that refuses the
// frame (one stored by "et" but never configured) passes it through: `out` is always written.
void ApplyEffect(vc_channel_memory* vc, const int16_t* frame, int n, int16_t* out) {
  int result = 0;
  switch (vc->et) {
    case kEtReverb:
      result = AU_reverb_proc(&vc->reverb, frame, n, out);
      break;
    case kEtRingModulation:
      AU2_gr_proc(&vc->ring_modulator, frame, n, out);
      break;
    case kEtEcho:
      result = AU_echo_proc(&vc->echo, frame, n, out);
      break;
    default:
      result = -1;
      break;
  }
  if (result != 0) std::memcpy(out, frame, sizeof(int16_t) * n);
}

void ConfigureRingModulator(pelmor_apm::Generator* g, int sample_rate, int channels) {
  g->sample_rate = static_cast<float>(sample_rate);
  g->channels = channels;
  g->type = pelmor_apm::kGeneratorSine;
  g->level_db = kRingModLevelDb;
  g->frequency = kRingModFrequency;
  g->initial_phase = 0;
  g->mult = 1;
  AU2_gr_cfg(g);
}

}  // namespace

bool VcKnownVoiceType(int vt) {
  return vt == kVtNone || vt == kVtSoundTouch || vt == 4 || vt == 5 || vt == 6 || vt == 10 ||
         vt == 13;
}

bool VcKnownEffectType(int et) {
  // 0 is accepted besides kEtNone; both reach the default branch of ApplyEffect, which passes the
  // audio through.
  return et == kEtNone || et == 0 || et == kEtReverb || et == kEtRingModulation || et == kEtEcho;
}

int AU_st_init(VoiceChangerBySoundTouch_channel_memory* st, int channels, int sample_rate,
               int settings_flag, float tempo_change, float pitch_shift, float rate_change) {
  st->channels = channels;
  st->sample_rate = sample_rate;
  st->settings_flag = settings_flag;
  st->tempo_change = tempo_change;
  st->pitch_shift = pitch_shift;
  st->rate_change = rate_change;
  return AU_st_cfg(st);
}

int AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* st) {
  // SoundTouch throws on a channel count it cannot take.
  if (st->processor == nullptr || st->channels < 1 || st->channels > kMaxChannels ||
      st->sample_rate <= 0) {
    return -2;
  }
  soundtouch::SoundTouch* p = st->processor;
  // What the processor holds is laid out for its old channel count: moved between its stages
  // under a new count it would be read past the ends of their buffers.
  if (p->numChannels() != static_cast<unsigned>(st->channels)) {
    p->clear();
    st->out_frames.count = 0;
  }
  p->setSampleRate(static_cast<unsigned>(st->sample_rate));
  p->setChannels(static_cast<unsigned>(st->channels));
  p->setTempoChange(st->tempo_change);
  p->setPitchSemiTones(st->pitch_shift);
  p->setRateChange(st->rate_change);
  p->setSetting(SETTING_USE_QUICKSEEK, 0);
  p->setSetting(SETTING_USE_AA_FILTER, 1);
  // With flag 0 the processor keeps the windows it already has, including ones set by an earlier
  // configuration.
  if (st->settings_flag != 0) {
    p->setSetting(SETTING_SEQUENCE_MS, 40);
    p->setSetting(SETTING_SEEKWINDOW_MS, 15);
    p->setSetting(SETTING_OVERLAP_MS, 8);
  }
  return 0;
}

void AU_st_clear(VoiceChangerBySoundTouch_channel_memory* /*st*/) {}

int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* st, const int16_t* in, int n, int16_t* out,
               int* out_count, int out_capacity) {
  // The stock processor stands in for the transposer's channel count and error indicator.
  const int channels = st->channels;
  // n counts samples over all channels while SoundTouch counts frames, so n must be a multiple of
  // the channel count; the upper bound keeps n within the work buffer.
  if (channels < 1 || channels > kMaxChannels || n < 0 || n > kAuMaxPiece * channels ||
      n % channels != 0) {
    return -2;
  }
  soundtouch::SoundTouch* p = st->processor;
  float work[kAuMaxPiece * kMaxChannels];
  for (int i = 0; i < n; ++i) work[i] = in[i];
  p->putSamples(work, static_cast<unsigned>(n / channels));
  const bool plain = st->tempo_change == 0 && st->rate_change == 0;
  // Plain pitch: gather into the frame buffer and hand out exactly n, zeros where short.
  // Otherwise: everything that comes, up to the capacity.
  int written = 0;
  for (;;) {
    // A pass receives at most n samples, which is known to fit in work; the loop repeats until the
    // processor has nothing ready or the destination is full.
    const int room = plain ? std::min(n, kBufoptSize - static_cast<int>(st->out_frames.count))
                           : std::min(n, out_capacity - written);
    const int frames = room / channels;
    if (frames <= 0) break;
    const int got =
        static_cast<int>(p->receiveSamples(work, static_cast<unsigned>(frames))) * channels;
    if (got == 0) break;
    int16_t* dst = plain ? st->out_frames.samples + st->out_frames.count : out + written;
    for (int i = 0; i < got; ++i) dst[i] = AemClamp16(work[i]);
    if (plain) {
      st->out_frames.count += got;
    } else {
      written += got;
    }
  }
  if (!plain) {
    *out_count = written;
    return 0;
  }
  *out_count = std::min(n, out_capacity);
  return putoutbuf2(&st->out_frames, out, *out_count);
}

void AU_vc_clear(vc_channel_memory* vc) {
  AU_reverb_clear(&vc->reverb);
  AU_echo_clear(&vc->echo);
  AU2_gr_clear(&vc->ring_modulator);
  bufclear2(&vc->effect_frames);
  bufclear2(&vc->pitch_frames);
  vc->effect_frames.count = 0;
  vc->pitch_frames.count = 0;
}

int AU_vc_cfg(vc_channel_memory* vc) {
  if (!VcKnownVoiceType(vc->vt) || !VcKnownEffectType(vc->et) || vc->channel < 1 ||
      vc->channel > kMaxChannels || vc->samplerate <= 0 || vc->samplerate > kAuReverbMaxRate) {
    return -2;
  }
  VoiceChangerBySoundTouch_channel_memory& st = vc->st;
  st.sample_rate = vc->samplerate;
  st.channels = vc->channel;
  st.settings_flag = 1;
  if (vc->vt == kVtSoundTouch) {
    st.pitch_shift = vc->stored_pitch;
    st.tempo_change = vc->stored_tempo;
    st.rate_change = vc->stored_rate;
    st.settings_flag = vc->stored_flag;
  } else {
    // Steered types start from no shift, and AU_vc_proc then sets it from the measured pitch. Zero
    // tempo and rate also select the fixed-count path in AU_st_proc.
    st.pitch_shift = st.tempo_change = st.rate_change = 0;
  }
  AU_st_cfg(&st);
  ConfigureRingModulator(&vc->ring_modulator, vc->samplerate, vc->channel);
  switch (vc->et) {
    case kEtReverb: {
      AuReverbParams& p = vc->reverb.params;
      p.channels = vc->channel;
      p.sample_rate = vc->samplerate;
      p.dry = 0.38f;
      p.wet = 0.09f;
      p.ap1 = 2.3f;
      p.ap2 = 1.2f;
      p.reverb_time = 1300;
      p.comb_mode = 0;
      return AU_reverb_cfg(&vc->reverb);
    }
    case kEtRingModulation:
      ConfigureRingModulator(&vc->echo.generator, vc->samplerate, vc->channel);
      return 0;
    case kEtEcho: {
      AuEcho& e = vc->echo;
      e.channels = vc->channel;
      e.sample_rate = vc->samplerate;
      e.wet = 1.0f;
      e.feedback = 0;
      e.dry = 0;
      // The delay swings by depth_ms around delay_ms, from 13 - 11 = 2 ms to 13 + 11 = 24 ms, and
      // with dry at 0 only the delayed signal is heard.
      e.delay_ms = 13;
      e.depth_ms = 11;
      e.mod_frequency = 2.461f;
      return AU_echo_cfg(&e);
    }
    default:
      return 0;
  }
}

int AU_vc_proc(vc_channel_memory* vc, const int16_t* in, int count, int16_t* out, int* out_count,
               int out_capacity) {
  const int channels = vc->channel;
  const int frame_length = FrameLength(vc->samplerate);
  // Pieces above 20 ms would overrun the stages' per-call buffers.
  if (channels < 1 || channels > kMaxChannels || count < 0 || count % channels != 0 ||
      count / channels > frame_length || count / channels > kAuMaxPiece) {
    *out_count = 0;
    return -2;
  }
  *out_count = count;
  int16_t pitched[kPitchStageCapacity];
  const int16_t* stage = in;
  int stage_count = count;
  if (vc->vt != kVtNone) {
    if (vc->vt != kVtSoundTouch) {
      int16_t first[kAuMaxPiece];
      // Pitch is measured on the first channel alone, and pieces are regrouped so that
      // EstimatePitch gets 20 ms frames whatever the piece size.
      for (int i = 0; i < count / channels; ++i) first[i] = in[i * channels];
      putinbuf2(&vc->pitch_frames, first, count / channels);
      int16_t frame[kAuMaxPiece];
      while (putoutAPI_ForReframe2(&vc->pitch_frames, frame, frame_length)) {
        const float f0 = EstimatePitch(frame, frame_length, vc->samplerate);
        // A quiet or unclear frame leaves the last shift in place, so the pitch does not jump back
        // in pauses.
        if (f0 > 0) {
          // Semitones from the measured to the target pitch: 130 Hz towards 260 Hz is 12 * log2(2)
          // = 12, just inside the limit of one octave either way.
          const float shift = 12.0f * std::log2(TargetPitch(vc->vt) / f0);
          vc->st.pitch_shift = std::max(-12.0f, std::min(12.0f, shift));
          // Set before AU_st_proc below, so that it is in force when this piece is processed; if
          // several frames are complete, the last one with a pitch wins.
          vc->st.processor->setPitchSemiTones(vc->st.pitch_shift);
        }
      }
    }
    AU_st_proc(&vc->st, in, count, pitched, &stage_count, kPitchStageCapacity);
    stage = pitched;
  }
  putinbuf2(&vc->effect_frames, stage, stage_count);
  int written = 0;
  int16_t frame[kAuMaxPiece * kMaxChannels];
  // Frames are as long as the piece, so output comes in multiples of count and a remainder waits
  // in effect_frames; count > 0 also keeps an empty piece from looping without progress.
  while (count > 0 && written + count <= out_capacity &&
         putoutAPI_ForReframe2(&vc->effect_frames, frame, count)) {
    ApplyEffect(vc, frame, count, out + written);
    written += count;
  }
  *out_count = written;
  return vc->vt == kVtSoundTouch ? 0 : -1;
}
