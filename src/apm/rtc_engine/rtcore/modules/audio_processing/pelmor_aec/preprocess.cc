/*
 * Takes 16-bit audio one frame at a time, lowers the parts of its spectrum where leftover echo
 * dominates, and can level the loudness. Each call joins the previous frame to the current one,
 * windows and transforms them, and sums bin powers into bands. These are compared with the echo
 * power obtained from the linked canceller. The resulting band gains are spread back to the bins,
 * and the inverse transform is overlap-added into the caller's buffer. Settings travel through one
 * request switch. Smoothed powers and overlap halves live in the state, so frames must arrive in
 * order.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/real_fft_wrap.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "preprocess";

// The frame counter stops here, past 10000, the last threshold that reads it, so a long run cannot
// overflow it.
constexpr int kMaxAdapt = 20000;
// A ratio of 100 is 20 dB; with the cap, a gain settles slightly below 1 even when there is no
// echo.
constexpr float kSnrMax = 100.f;
// Keeps 0/0 out of the ratios when echo noise and power are both zero.
constexpr float kTiny = 1e-15f;
constexpr float kAgcClip = 28000.f;

// Samples at theta 0, 0.5, 1 and so on up to 10; the last entry serves as the upper neighbour for
// interpolation.
constexpr float kHypergeomTable[21] = {0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f,
                                       1.81865f, 1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f,
                                       2.50391f, 2.60144f, 2.69551f, 2.78647f, 2.87458f, 2.96015f,
                                       3.04333f, 3.12431f, 3.20326f};

float Bark(float f) {
  return 13.1f * std::atan(0.00074f * f) + 2.24f * std::atan(1.85e-8f * f * f) + 0.0001f * f;
}

// Gives each bin two adjacent bands with weights that sum to 1. At 16000 Hz with 128 bins, bin 16
// is 1000 Hz, about 8.49 on the warped scale; with a band step of about 0.919 that is 9.24 steps,
// so 0.76 goes to band 9 and 0.24 to band 10.
void FilterBankCreate(FilterBank* bank, int banks, int rate, int len) {
  bank->nb_banks = banks;
  bank->len = len;
  bank->bank_left.assign(len, 0);
  bank->bank_right.assign(len, 0);
  bank->filter_left.assign(len, 0.f);
  bank->filter_right.assign(len, 0.f);
  const float top = Bark(rate / 2.f);
  const float step = top / (banks - 1);
  for (int i = 0; i < len; ++i) {
    const float f = static_cast<float>(i) * rate / (2.f * len);
    const float b = Bark(f);
    if (b > top) break;
    int left = static_cast<int>(std::floor(b / step));
    float w = (b - left * step) / step;
    // Keeps left + 1 a valid band index if rounding puts a bin on the last band centre.
    if (left > banks - 2) {
      left = banks - 2;
      w = 1.f;
    }
    bank->bank_left[i] = left;
    bank->bank_right[i] = left + 1;
    bank->filter_left[i] = 1.f - w;
    bank->filter_right[i] = w;
  }
}

// Adds without averaging, so the bands together hold the same power as the bins and a wide band
// gets a larger value.
void BinsToBands(const FilterBank& bank, const float* ps, float* bands) {
  std::fill(bands, bands + bank.nb_banks, 0.f);
  for (int i = 0; i < bank.len; ++i) {
    bands[bank.bank_left[i]] += bank.filter_left[i] * ps[i];
    bands[bank.bank_right[i]] += bank.filter_right[i] * ps[i];
  }
}

// Interpolates between two bands. As the weights sum to 1, equal band values come out unchanged in
// each bin.
void BandsToBins(const FilterBank& bank, const float* bands, float* ps) {
  for (int i = 0; i < bank.len; ++i) {
    ps[i] = bank.filter_left[i] * bands[bank.bank_left[i]] +
            bank.filter_right[i] * bands[bank.bank_right[i]];
  }
}

// Interpolates the table in steps of 0.5 and switches to a closed form from theta 10 on. For theta
// 1.25, j is 2 and f is 0.5, so the mean of 1.20461 and 1.37534 is divided by sqrt(1.2501), giving
// about 1.154. The small addend keeps theta 0 from dividing by zero.
float Hypergeom(float theta) {
  const int j = static_cast<int>(std::floor(2.f * theta));
  if (j < 0) return 1.f;
  if (j >= 20) return 1.f + 0.1296f / theta;
  const float f = 2.f * theta - j;
  return ((1.f - f) * kHypergeomTable[j] + f * kHypergeomTable[j + 1]) / std::sqrt(theta + 0.0001f);
}

// Powers reported as ints saturate instead of overflowing the conversion.
int ToInt(float v) { return v >= 2147483520.f ? 2147483520 : static_cast<int>(v); }

// Converts an amplitude factor to decibels, rounded to the nearest: 8.6858 is 20 / ln(10), so a
// factor of 30 gives 29.5 and is reported as 30.
int DbOf(float v) { return static_cast<int>(std::floor(0.5f + 8.6858f * std::log(v))); }

int Warn(const char* text, int code) {
  APM_LOG("warning: %s %d\n", text, code);
  return -1;
}

// Writes the limited value back into the caller's variable as well as returning it.
int ClampPercent(int* value) {
  *value = std::min(100, std::max(0, *value));
  return *value;
}

// Measures weighted loudness on the power spectrum taken before suppression, but applies the gain
// to the suppressed spectrum in ft. It therefore has to run after the band gains and before the
// inverse transform.
void Agc(PreprocessState* st, float P) {
  const int N = st->ps_size;
  float loudness = 1.f;
  for (int i = 2; i < N; ++i) {
    loudness += 2.f * N * st->ps[i] * st->loudness_weight[i];
  }
  loudness = std::sqrt(loudness);
  if (P > 0.3f) {
    // Likely speech moves the average faster: P = 1 would give a rate of 0.03, P = 0.5 gives
    // 0.0075. The accumulator collects the same weights, so dividing by it corrects the average
    // while it is still filling.
    const float rate = 0.03f * P * P;
    st->loudness = (1.f - rate) * st->loudness + rate * std::pow(0.001f * loudness, 5.f);
    st->loudness_accum = (1.f - rate) * st->loudness_accum + rate;
    if (st->init_max < st->max_gain && st->nb_adapt > 20) st->init_max *= 1.f + 0.1f * P * P;
  }
  // The power of -0.2 undoes the fifth power and inverts it. With a level of 8000 and a steady
  // loudness of 2000, the average is 2^5 = 32, its power is 0.5, and the target gain is 8 * 0.5 =
  // 4.
  float target =
      0.001f * st->agc_level * std::pow(st->loudness / (0.0001f + st->loudness_accum), -0.2f);
  // A rise needs probable speech and more than 20 frames of history, so pauses are not pumped up;
  // a fall is accepted in any frame.
  if ((P > 0.5f && st->nb_adapt > 20) || target < st->agc_gain) {
    if (target > st->max_increase_step * st->agc_gain) {
      target = st->max_increase_step * st->agc_gain;
    }
    // The limit on falling is lifted when loudness jumps to ten times the previous frame or more,
    // so a sudden loud sound is turned down at once.
    if (target < st->max_decrease_step * st->agc_gain && loudness < 10.f * st->prev_loudness) {
      target = st->max_decrease_step * st->agc_gain;
    }
    target = std::min(target, st->max_gain);
    // This ceiling starts at 1 and grows by at most 10 percent per frame, which holds back
    // amplification at the start.
    target = std::min(target, st->init_max);
    st->agc_gain = target;
  }
  for (int i = 0; i < 2 * N; ++i) st->ft[i] *= st->agc_gain;
  st->prev_loudness = loudness;
}

}  // namespace

PreprocessState* speex_preprocess_create(int frame_size, int sampling_rate) {
  // The bit test accepts powers of two: 128 & 127 is 0, while 100 & 99 is 96.
  if (frame_size < 2 || frame_size > 1024 || (frame_size & (frame_size - 1)) != 0 ||
      sampling_rate <= 0) {
    return nullptr;
  }
  // The parentheses zero the plain fields, so the counters, the canceller link, the residual mode
  // and the optional features start at 0 without being listed below.
  auto* st = new PreprocessState();
  const int N = frame_size;
  const int M = kPreprocessBands;
  st->frame_size = N;
  st->ps_size = N;
  st->sampling_rate = sampling_rate;
  st->nbands = M;
  st->denoise_enabled = 1;
  st->speech_prob_start = 0.35f;
  st->speech_prob_continue = 0.2f;
  st->echo_suppress = -90;
  st->echo_suppress_active = -90;
  FilterBankCreate(&st->bank, M, sampling_rate, N);
  for (auto* v : {&st->frame, &st->ft, &st->window}) v->assign(2 * N, 0.f);
  // These arrays hold N bin values followed by M band values, so index N is the first band.
  for (auto* v : {&st->ps, &st->gain, &st->noise, &st->old_ps, &st->gain2, &st->prior, &st->post,
                  &st->zeta, &st->echo_noise, &st->residual_echo}) {
    v->assign(N + M, 0.f);
  }
  for (auto* v : {&st->S, &st->Smin, &st->Stmp, &st->inbuf, &st->outbuf}) v->assign(N, 0.f);
  std::fill(st->noise.begin(), st->noise.end(), 1.f);
  std::fill(st->old_ps.begin(), st->old_ps.end(), 1.f);
  std::fill(st->gain.begin(), st->gain.end(), 1.f);
  std::fill(st->prior.begin(), st->prior.end(), 1.f);
  std::fill(st->post.begin(), st->post.end(), 1.f);
  st->update_prob.assign(N, 1);
  // The squares of two window values N samples apart sum to 1. The window is applied before and
  // after the transform, so overlapping halves add up to the input when the gains are 1. At x = 1,
  // t is about 0.5, so changing to 1 - t leaves no jump.
  for (int i = 0; i < 2 * N; ++i) {
    const float x = 4.f * i / (2 * N);
    const float y = x < 1.f ? x : x < 2.f ? 2.f - x : x < 3.f ? x - 2.f : 4.f - x;
    float t = 0.5f - 0.5f * std::cos(static_cast<float>(M_PI) / 2.f * 1.271903f * y);
    t *= t;
    if (x >= 1.f && x < 3.f) t = 1.f - t;
    st->window[i] = std::sqrt(t);
  }
  st->agc_level = 8000.f;
  st->loudness_weight.assign(N, 0.f);
  for (int i = 0; i < N; ++i) {
    const float f = static_cast<float>(i) * sampling_rate / (2.f * N);
    float w =
        0.35f - 0.35f * f / 16000.f + 0.73f * std::exp(-0.5f * (f - 3800) * (f - 3800) / 9e5f);
    w = std::max(0.01f, w);
    st->loudness_weight[i] = w * w;
  }
  // Must not be zero: Agc raises it to a negative power, possibly before any loudness has been
  // averaged.
  st->loudness = 1e-15f;
  st->agc_gain = 1.f;
  st->max_gain = 30.f;
  // These defaults amount to 12 dB per second up and 40 dB per second down, converted to a factor
  // per frame.
  st->max_increase_step = std::exp(1.38156f * N / sampling_rate);
  st->max_decrease_step = std::exp(-4.6052f * N / sampling_rate);
  st->prev_loudness = 1.f;
  st->init_max = 1.f;
  st->fft = spx_fft_init(2 * N);
  return st;
}

// Frees the transform and the state but not the linked canceller, which stays with its owner.
void speex_preprocess_destroy(PreprocessState* st) {
  if (st == nullptr) return;
  spx_fft_destroy(st->fft);
  delete st;
}

// Overwrites x with output that belongs to the previous frame, since a sample is complete only
// after its second overlapping half arrives. The residual estimate reads x first, while it still
// holds the input, together with the noise estimate left by the previous frame.
int speex_preprocess_process(PreprocessState* st, int16_t* x) {
  const int N = st->ps_size;
  const int M = st->nbands;
  const int N2 = 2 * N;
  float* ps = st->ps.data();

  if (st->nb_adapt < kMaxAdapt) ++st->nb_adapt;
  ++st->min_count;
  // The weight of new data starts at 1 and falls as 1/n: 0.1 at frame 10, then 0.03 from frame 34
  // on.
  const float beta = std::max(1.f / st->nb_adapt, 0.03f);
  const bool first = st->nb_adapt == 1;

  // Residual echo from the linked canceller.
  if (st->echo_state != nullptr) {
    float* res = st->residual_echo.data();
    const int mode = st->residual_mode;
    // With another frame size or a mode not handled here, the residual keeps its earlier contents,
    // which are zeros if no estimator has run.
    if (st->echo_state->frame_size == N) {
      if (mode == 0 || mode == 3 || mode == 5) {
        mdf_residual_spectral(st->echo_state, res, x, st->noise.data());
      } else if (mode == 6) {
        mdf_residual_correlation(st->echo_state, res);
      }
    }
    // The negated comparison also catches NaN, which would otherwise stay in the smoothed spectra.
    // Bin 0 stands for the whole estimate: if it is bad, all bins are cleared.
    if (!(res[0] >= 0.f) || res[0] >= N * 1e9f) std::fill(res, res + N, 0.f);
    // Rises at once but falls by at most 40 percent per frame, so 1000 is followed by at least 600
    // and 360. This covers echo tails that the estimate drops too early.
    for (int i = 0; i < N; ++i) st->echo_noise[i] = std::max(0.6f * st->echo_noise[i], res[i]);
    BinsToBands(st->bank, st->echo_noise.data(), st->echo_noise.data() + N);
  } else {
    std::fill(st->echo_noise.begin(), st->echo_noise.end(), 0.f);
  }

  // Analysis.
  float* frame = st->frame.data();
  std::memcpy(frame, st->inbuf.data(), sizeof(float) * N);
  for (int i = 0; i < N; ++i) {
    frame[N + i] = x[i];
    st->inbuf[i] = x[i];
  }
  for (int i = 0; i < N2; ++i) frame[i] *= st->window[i];
  float* ft = st->ft.data();
  spx_fft(st->fft, frame, ft);
  // The transform is packed: DC first, then a real and imaginary pair per bin, and the Nyquist
  // value at N2 - 1.
  ps[0] = ft[0] * ft[0];
  for (int i = 1; i < N; ++i) ps[i] = ft[2 * i - 1] * ft[2 * i - 1] + ft[2 * i] * ft[2 * i];
  BinsToBands(st->bank, ps, ps + N);

  // Noise minimum tracking.
  float* S = st->S.data();
  S[0] = 0.8f * S[0] + 0.2f * ps[0];
  for (int i = 1; i < N - 1; ++i) {
    S[i] = 0.8f * S[i] + 0.05f * ps[i - 1] + 0.1f * ps[i] + 0.05f * ps[i + 1];
  }
  S[N - 1] = 0.8f * S[N - 1] + 0.2f * ps[N - 1];
  if (first) {
    std::fill(st->Smin.begin(), st->Smin.end(), 0.f);
    std::fill(st->Stmp.begin(), st->Stmp.end(), 0.f);
  }
  const int window = st->nb_adapt < 100     ? 15
                     : st->nb_adapt < 1000  ? 50
                     : st->nb_adapt < 10000 ? 150
                                            : 300;
  // Smin covers the running window and the one before it, because Stmp restarts here. A floor that
  // has risen is therefore picked up after at most two windows, and the windows lengthen as
  // history grows.
  if (st->min_count > window) {
    st->min_count = 0;
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Stmp[i], S[i]);
      st->Stmp[i] = S[i];
    }
  } else {
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Smin[i], S[i]);
      st->Stmp[i] = std::min(st->Stmp[i], S[i]);
    }
  }
  // Set when a bin is more than 2.5 times its recent minimum. With a minimum of 50, a level of 100
  // leaves the flag clear and 200 sets it.
  for (int i = 0; i < N; ++i) st->update_prob[i] = 0.4f * S[i] > st->Smin[i];

  // Noise estimate.
  float* noise = st->noise.data();
  for (int i = 0; i < N; ++i) {
    // Flagged bins are probably not background, so there the noise may move down but not up.
    if (!st->update_prob[i] || noise[i] > ps[i]) {
      noise[i] = std::max(0.f, (1.f - beta) * noise[i] + beta * ps[i]);
    }
  }
  BinsToBands(st->bank, noise, noise + N);
  if (first) std::copy(st->ps.begin(), st->ps.end(), st->old_ps.begin());

  // Signal-to-echo ratios.
  float* echo = st->echo_noise.data();
  // Mixes the current ratio with one based on the previous cleaned power. If old_ps equals e and
  // ps is 3e, post is 2, gamma is 0.3225, and prior is 0.3225 * 2 + 0.6775 * 1 = 1.3225.
  for (int i = 0; i < N + M; ++i) {
    const float e = echo[i] + kTiny;
    const float post = std::min(ps[i] / e - 1.f, kSnrMax);
    const float r = st->old_ps[i] / (st->old_ps[i] + e);
    const float gamma = 0.1f + 0.89f * r * r;
    st->post[i] = post;
    st->prior[i] =
        std::min(gamma * std::max(0.f, post) + (1.f - gamma) * st->old_ps[i] / e, kSnrMax);
  }
  float* zeta = st->zeta.data();
  const float* prior = st->prior.data();
  zeta[0] = 0.7f * zeta[0] + 0.3f * prior[0];
  for (int i = 1; i < N - 1; ++i) {
    zeta[i] = 0.7f * zeta[i] + 0.15f * prior[i] + 0.075f * (prior[i - 1] + prior[i + 1]);
  }
  // Begins at the last bin, since its right neighbour in the array is a band, not a bin.
  for (int i = N - 1; i < N + M; ++i) zeta[i] = 0.7f * zeta[i] + 0.3f * prior[i];
  float zeta_sum = 0.f;
  for (int i = N; i < N + M; ++i) zeta_sum += zeta[i];
  // Runs from 0.1 to just below 1; a mean ratio of 0.15 gives about 0.55. A mean of zero makes the
  // inner quotient infinite and P 0.1.
  const float P = 0.1f + 0.899f / (1.f + 0.15f / (zeta_sum / M));

  // Band gains, spread to the bins.
  for (int i = N; i < N + M; ++i) {
    const float r = prior[i] / (1.f + prior[i]);
    const float theta = r * (1.f + st->post[i]);
    st->gain[i] = std::min(1.f, r * Hypergeom(theta));
    // Stores the cleaned power for the next frame's prior, so it must come after prior has been
    // computed from the old value.
    st->old_ps[i] = 0.2f * st->old_ps[i] + 0.8f * st->gain[i] * st->gain[i] * ps[i];
    st->gain2[i] = st->gain[i] * st->gain[i];
  }
  if (st->denoise_enabled) {
    // The bins get the squared band gain, applied to amplitudes below: a band gain of 0.5 becomes
    // 0.25, or 12 dB of attenuation.
    BandsToBins(st->bank, st->gain2.data() + N, st->gain.data());
  } else {
    std::fill(st->gain.begin(), st->gain.begin() + N, 1.f);
  }
  const float* g = st->gain.data();
  ft[0] *= g[0];
  for (int i = 1; i < N; ++i) {
    ft[2 * i - 1] *= g[i];
    ft[2 * i] *= g[i];
  }
  // The Nyquist value has no gain of its own and shares that of the last bin.
  ft[N2 - 1] *= g[N - 1];

  if (st->agc_enabled) Agc(st, P);

  // Synthesis with overlap-add.
  spx_ifft(st->fft, ft, frame);
  if (st->agc_enabled) {
    float peak = 0.f;
    for (int i = 0; i < N2; ++i) peak = std::max(peak, std::fabs(frame[i]));
    // Scales the whole block by one factor, which keeps the waveform's shape where clipping would
    // not: a peak of 56000 halves every sample.
    if (peak > kAgcClip) {
      const float scale = kAgcClip / peak;
      for (int i = 0; i < N2; ++i) frame[i] *= scale;
    }
  }
  for (int i = 0; i < N2; ++i) frame[i] *= st->window[i];
  for (int i = 0; i < N; ++i) {
    const float v = std::min(32767.f, std::max(-32767.f, st->outbuf[i] + frame[i]));
    x[i] = static_cast<int16_t>(v);
  }
  // The second half waits here until the next call adds its first half.
  std::memcpy(st->outbuf.data(), frame + N, sizeof(float) * N);

  st->speech_prob = P;
  if (!st->vad_enabled) return 1;
  // Two thresholds prevent flicker: with the defaults speech starts above 0.35 and lasts until P
  // drops to 0.2 or less.
  const bool speech = P > st->speech_prob_start || (st->was_speech && P > st->speech_prob_continue);
  st->was_speech = speech;
  return speech ? 1 : 0;
}

// The type behind ptr depends on the request: mostly int, but float for the gain control level,
// the canceller itself when linking, and a pointer to a pointer when fetching the canceller or the
// gains.
int speex_preprocess_ctl(PreprocessState* st, int request, void* ptr) {
  int* iptr = static_cast<int*>(ptr);
  const int N = st->ps_size;
  const float frames_per_second = static_cast<float>(st->sampling_rate) / N;
  switch (request) {
    case kPreprocessSetDenoise:
      st->denoise_enabled = *iptr;
      return 0;
    case kPreprocessGetDenoise:
      *iptr = st->denoise_enabled;
      return 0;
    case kPreprocessSetAgc:
      st->agc_enabled = *iptr;
      return 0;
    case kPreprocessGetAgc:
      *iptr = st->agc_enabled;
      return 0;
    case kPreprocessSetVad:
      APM_LOG("warning: %s\n", "The VAD has been replaced by a hack pending a complete rewrite");
      st->vad_enabled = *iptr;
      return 0;
    case kPreprocessGetVad:
      *iptr = st->vad_enabled;
      return 0;
    case kPreprocessSetAgcLevel:
      st->agc_level = std::min(32768.f, std::max(1.f, *static_cast<float*>(ptr)));
      return 0;
    case kPreprocessGetAgcLevel:
      *static_cast<float*>(ptr) = st->agc_level;
      return 0;
    case kPreprocessSetDereverb:
      st->dereverb_enabled = *iptr;
      return 0;
    case kPreprocessGetDereverb:
      *iptr = st->dereverb_enabled;
      return 0;
    case 10:
    case 11:
    case 12:
    case 13:
      return 0;
    case kPreprocessSetProbStart:
      st->speech_prob_start = ClampPercent(iptr) / 100.f;
      return 0;
    case kPreprocessGetProbStart:
      *iptr = static_cast<int>(st->speech_prob_start * 100.f);
      return 0;
    case kPreprocessSetProbContinue:
      st->speech_prob_continue = ClampPercent(iptr) / 100.f;
      return 0;
    case kPreprocessGetProbContinue:
      *iptr = static_cast<int>(st->speech_prob_continue * 100.f);
      return 0;
    case kPreprocessSetNoiseSuppress:
      // The sign of the argument does not matter: 25 and -25 both store -25.
      st->noise_suppress = -std::abs(*iptr);
      return 0;
    case kPreprocessGetNoiseSuppress:
      *iptr = st->noise_suppress;
      return 0;
    case kPreprocessSetEchoSuppress:
      st->echo_suppress = -std::abs(*iptr);
      return 0;
    case kPreprocessGetEchoSuppress:
      *iptr = st->echo_suppress;
      return 0;
    case kPreprocessSetEchoSuppressActive:
      st->echo_suppress_active = -std::abs(*iptr);
      return 0;
    case kPreprocessGetEchoSuppressActive:
      *iptr = st->echo_suppress_active;
      return 0;
    case kPreprocessSetEchoState:
      // Stores the pointer without taking ownership. The canceller must outlive further processing
      // or be unlinked first by passing null.
      st->echo_state = static_cast<EchoState*>(ptr);
      return 0;
    case kPreprocessGetEchoState:
      *static_cast<EchoState**>(ptr) = st->echo_state;
      return 0;
    case kPreprocessSetAgcIncrement:
      // Converts decibels per second to a factor per frame. At 125 frames per second, 12 gives
      // exp(0.01105), about 1.011.
      st->max_increase_step = std::exp(0.11513f * *iptr / frames_per_second);
      return 0;
    case kPreprocessGetAgcIncrement:
      *iptr = static_cast<int>(
          std::floor(0.5f + 8.6858f * std::log(st->max_increase_step) * frames_per_second));
      return 0;
    case kPreprocessSetAgcDecrement:
      // The sign is used as given, so a falling rate is passed as a negative number: -40 at 125
      // frames per second gives about 0.964.
      st->max_decrease_step = std::exp(0.11513f * *iptr / frames_per_second);
      return 0;
    case kPreprocessGetAgcDecrement:
      *iptr = static_cast<int>(
          std::floor(0.5f + 8.6858f * std::log(st->max_decrease_step) * frames_per_second));
      return 0;
    case kPreprocessSetAgcMaxGain:
      st->max_gain = std::exp(0.11513f * *iptr);
      return 0;
    case kPreprocessGetAgcMaxGain:
      *iptr = DbOf(st->max_gain);
      return 0;
    case kPreprocessGetAgcLoudness:
      *iptr = static_cast<int>(std::pow(st->loudness, 0.2f));
      return 0;
    case kPreprocessGetAgcGain:
      *iptr = DbOf(st->agc_gain);
      return 0;
    case kPreprocessGetPsdSize:
    case kPreprocessGetNoisePsdSize:
      *iptr = N;
      return 0;
    case kPreprocessGetPsd:
      // The caller's array needs room for N ints, the number reported by the size request.
      for (int i = 0; i < N; ++i) iptr[i] = ToInt(st->ps[i]);
      return 0;
    case kPreprocessGetNoisePsd:
      for (int i = 0; i < N; ++i) iptr[i] = ToInt(st->noise[i]);
      return 0;
    case kPreprocessGetProb:
      *iptr = static_cast<int>(st->speech_prob * 100.f);
      return 0;
    case kPreprocessSetAgcTarget:
      st->agc_level = static_cast<float>(std::min(32768, std::max(1, *iptr)));
      return 0;
    case kPreprocessGetAgcTarget:
      *iptr = static_cast<int>(st->agc_level);
      return 0;
    case kPreprocessGetGains:
      *static_cast<float**>(ptr) = st->gain.data();
      return 0;
    case kPreprocessSetResidualMode:
      st->residual_mode = *iptr;
      return 0;
    default:
      return Warn("Unknown speex_preprocess_ctl request: ", request);
  }
}

}  // namespace pelmor_apm
