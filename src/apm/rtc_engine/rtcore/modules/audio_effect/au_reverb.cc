/*
 * Adds reverberation to 16-bit audio in blocks. The parameters must pass AU_reverb_cfg first,
 * because the processing calls read the delays and gains it derives. ProcessInterleaved checks the
 * sizes and splits stereo, then luodewithset runs each channel: four combs add into one float
 * buffer, two all-passes filter that buffer in turn, and the result is mixed with the input. Each
 * channel's histories carry over between calls, so blocks must arrive in order; AU_reverb_clear
 * zeroes the histories but leaves the parameters.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/au_reverb.h"

#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

namespace {

constexpr float kCombMs[4] = {30, 35, 40, 45};
// The longest comb at the highest rate: 45 ms at 48000 Hz is 2160 samples. Likewise 5 ms gives the
// 240 of kMaxAp.
constexpr int kMaxComb = 2160;
constexpr int kMaxAp = 240;

// y[n] = x[n] (mode 0) or x[n - D] (mode 1), plus g y[n - D]. The histories carry the last D
// inputs and outputs; `sum` accumulates the comb's output.
void RunComb(int16_t* in_hist, float* out_hist, int delay, float gain, int mode, const int16_t* x,
             int count, float* sum) {
  float xs[kMaxComb + kAuMaxPiece];
  float ys[kMaxComb + kAuMaxPiece];
  for (int i = 0; i < delay; ++i) xs[i] = in_hist[i];
  std::memcpy(ys, out_hist, sizeof(float) * delay);
  for (int n = 0; n < count; ++n) {
    xs[delay + n] = x[n];
    // The history fills the first `delay` places, so index n is the sample `delay` steps before
    // index delay + n, for inputs and outputs alike.
    const float direct = mode == 0 ? xs[delay + n] : xs[n];
    ys[delay + n] = direct + gain * ys[n];
    sum[n] += ys[delay + n];
  }
  // The inputs came from 16-bit samples, so the cast back loses nothing. If count is below delay,
  // the tail kept here still begins with older history.
  for (int i = 0; i < delay; ++i) in_hist[i] = static_cast<int16_t>(xs[count + i]);
  std::memcpy(out_hist, ys + count, sizeof(float) * delay);
}

// y[n] = g x[n] + x[n - D] - g y[n - D], in place on `s`.
void RunAllpass(float* in_hist, float* out_hist, int delay, float gain, float* s, int count) {
  float xs[kMaxAp + kAuMaxPiece];
  float ys[kMaxAp + kAuMaxPiece];
  std::memcpy(xs, in_hist, sizeof(float) * delay);
  std::memcpy(ys, out_hist, sizeof(float) * delay);
  for (int n = 0; n < count; ++n) {
    xs[delay + n] = s[n];
    ys[delay + n] = gain * s[n] + xs[n] - gain * ys[n];
    s[n] = ys[delay + n];
  }
  std::memcpy(in_hist, xs + count, sizeof(float) * delay);
  std::memcpy(out_hist, ys + count, sizeof(float) * delay);
}

// Drops the fraction: 35 ms at 11025 Hz is 385.875, so the comb runs with 385 samples.
int Delay(float d) { return static_cast<int>(d); }

int ProcessInterleaved(AuReverb* rv, const int16_t* in, int count, int16_t* out, const float* dry,
                       const float* wet) {
  const int channels = rv->params.channels;
  // Parameters never configured hold no channel count.
  if (channels != 1 && channels != 2) return -2;
  // Bounds the frames by the size of the stack buffers. An odd stereo count loses its last sample:
  // 5 gives 2 frames and out[4] is not written.
  if (count < 0 || count / channels > kAuMaxPiece) return -2;
  if (channels == 1) {
    luodewithset(&rv->history[0], &rv->params, in, count, out, dry, wet);
    return 0;
  }
  const int frames = count / 2;
  int16_t split[2][kAuMaxPiece] = {};  // zeroed: GCC cannot see that only written samples are read
  for (int i = 0; i < frames; ++i) {
    split[0][i] = in[2 * i];
    split[1][i] = in[2 * i + 1];
  }
  for (int c = 0; c < 2; ++c) {
    // Working in place is fine here: the combs have read the whole input before the mix writes,
    // and the mix reads each sample before replacing it.
    luodewithset(&rv->history[c], &rv->params, split[c], frames, split[c], dry, wet);
  }
  for (int i = 0; i < frames; ++i) {
    out[2 * i] = split[0][i];
    out[2 * i + 1] = split[1][i];
  }
  return 0;
}

}  // namespace

void AU_reverb_clear(AuReverb* rv) { std::memset(rv->history, 0, sizeof(rv->history)); }

int AU_reverb_cfg(AuReverb* rv) {
  AuReverbParams& p = rv->params;
  // The limits on all-pass delay and rate keep every delay within its history. Written as a
  // negation, the test also refuses NaN delays, for which the comparisons are false.
  if (!(p.ap1 > p.ap2 && p.ap1 > 0 && p.ap1 <= kApMaxMs && p.ap2 > 0 && p.ap2 <= kApMaxMs) ||
      p.sample_rate <= 0 || p.sample_rate > kAuReverbMaxRate || p.reverb_time <= 0 ||
      (p.comb_mode != 0 && p.comb_mode != 1) || (p.channels != 1 && p.channels != 2) ||
      !std::isfinite(p.dry) || !std::isfinite(p.wet)) {
    return -2;
  }
  const float fs = static_cast<float>(p.sample_rate);
  for (int k = 0; k < 4; ++k) {
    p.comb_delays[k] = fs * kCombMs[k] / 1000.0f;
    // Makes each comb fall by 60 dB over reverb_time whatever its delay: T / D trips round the
    // loop multiply to 10^-3. For 30 ms and 1000 ms the gain is 10^-0.09, about 0.813. A positive
    // time keeps the gain below 1, so the feedback dies away.
    p.comb_gains[k] = static_cast<float>(std::pow(10.0, -3.0 * kCombMs[k] / p.reverb_time));
  }
  p.ap_delays[0] = p.ap1 * fs / 1000.0f;
  p.ap_delays[1] = p.ap2 * fs / 1000.0f;
  p.ap_gains[0] = p.ap_gains[1] = 0.7f;
  return 0;
}

void luodewithset(AuReverbChannel* h, const AuReverbParams* p, const int16_t* in, int count,
                  int16_t* out, const float* dry, const float* wet) {
  // Must start at zero, because each comb adds to it.
  float s[kAuMaxPiece] = {};
  int16_t* comb_in[4] = {h->comb1_in, h->comb2_in, h->comb3_in, h->comb4_in};
  float* comb_out[4] = {h->comb1_out, h->comb2_out, h->comb3_out, h->comb4_out};
  for (int k = 0; k < 4; ++k) {
    RunComb(comb_in[k], comb_out[k], Delay(p->comb_delays[k]), p->comb_gains[k], p->comb_mode, in,
            count, s);
  }
  RunAllpass(h->ap1_in, h->ap1_out, Delay(p->ap_delays[0]), p->ap_gains[0], s, count);
  RunAllpass(h->ap2_in, h->ap2_out, Delay(p->ap_delays[1]), p->ap_gains[1], s, count);
  for (int n = 0; n < count; ++n) {
    // A null array falls back to the fixed gain, separately for dry and wet.
    const float d = dry != nullptr ? dry[n] : p->dry;
    const float w = wet != nullptr ? wet[n] : p->wet;
    out[n] = AemClamp16(in[n] * d + s[n] * w);
  }
}

void luodemodel(AuReverbChannel* history, const AuReverbParams* params, const int16_t* in,
                int count, int16_t* out) {
  luodewithset(history, params, in, count, out, nullptr, nullptr);
}

int AU_reverb_proc(AuReverb* rv, const int16_t* in, int count, int16_t* out) {
  return ProcessInterleaved(rv, in, count, out, nullptr, nullptr);
}

// The gain arrays are indexed by frame, so both stereo channels use the same pair for frame n.
int reverbforPLC_proc(AuReverb* rv, const int16_t* in, int count, int16_t* out, const float* dry,
                      const float* wet) {
  return ProcessInterleaved(rv, in, count, out, dry, wet);
}
