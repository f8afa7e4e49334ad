#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/pitch_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr int kFrame = 160;
constexpr int kOrder = 10;
constexpr int kWindowLength = 224;
constexpr int kTaper = 32;
constexpr int kAnalysisStart = 160;  // buffer position of the whitened block
constexpr int kAnalysisLength = 512;
constexpr int kFrameOffset = 320;  // of the analysed frame inside the whitened block
constexpr int kSubframe = 80;
constexpr int kMinLag = 32;   // 2 ms at 16 kHz
constexpr int kMaxLag = 288;  // 18 ms
constexpr float kFirstStageThreshold = 0.740005f;
constexpr int kMaxComplexity = 2;
constexpr float kBandwidthExpansion = 0.99f;
constexpr int32_t kNoiseBias[kPitchVadBands] = {50, 25, 16, 12};

// Normalised correlation of x[0..n) with x[-lag..n-lag).
float NormCorr(const float* x, int n, int lag) {
  double xy = 0, xx = 0, yy = 0;
  for (int i = 0; i < n; ++i) {
    xy += x[i] * x[i - lag];
    xx += x[i] * x[i];
    yy += x[i - lag] * x[i - lag];
  }
  return xx > 0 && yy > 0 ? static_cast<float>(xy / std::sqrt(xx * yy)) : 0.f;
}

typedef double Doubles2 __attribute__((vector_size(16)));

// Sums of one group of four lags; lane j holds lag first + 3 - j, so that the delayed samples
// of the lanes are contiguous.
struct LagSums {
  Doubles2 xy_lo = {0, 0}, xy_hi = {0, 0}, yy_lo = {0, 0}, yy_hi = {0, 0};

  void Add(Lanes4 xi, Lanes4 d) {
    const Lanes4 p = xi * d;
    const Lanes4 q = d * d;
    xy_lo += Doubles2{p[0], p[1]};
    xy_hi += Doubles2{p[2], p[3]};
    yy_lo += Doubles2{q[0], q[1]};
    yy_hi += Doubles2{q[2], q[3]};
  }
  // NormCorr of lags first .. first + 3 into out[0..3], given the sum of x squared.
  void Finish(double xx, float* out) const {
    const double xy[4] = {xy_lo[0], xy_lo[1], xy_hi[0], xy_hi[1]};
    const double yy[4] = {yy_lo[0], yy_lo[1], yy_hi[0], yy_hi[1]};
    for (int j = 0; j < 4; ++j)
      out[3 - j] = xx > 0 && yy[j] > 0 ? static_cast<float>(xy[j] / std::sqrt(xx * yy[j])) : 0.f;
  }
};

// NormCorr at G (1 to 3) groups of four lags, firsts[g] .. firsts[g] + 3, in one pass over x,
// each lane summing exactly as NormCorr does; group g goes to out[firsts[g] - base ..]. Several
// groups per pass keep more independent sums in flight.
template <int G>
void NormCorrGroups(const float* x, int n, const int* firsts, int base, float* out) {
  LagSums s0, s1, s2;
  const float* y0 = x - firsts[0] - 3;
  const float* y1 = x - firsts[G > 1 ? 1 : 0] - 3;
  const float* y2 = x - firsts[G > 2 ? 2 : 0] - 3;
  double xx = 0;
  for (int i = 0; i < n; ++i) {
    const Lanes4 xi = SplatLanes(x[i]);
    s0.Add(xi, LoadLanes(y0 + i));
    if constexpr (G > 1) s1.Add(xi, LoadLanes(y1 + i));
    if constexpr (G > 2) s2.Add(xi, LoadLanes(y2 + i));
    xx += x[i] * x[i];
  }
  s0.Finish(xx, out + firsts[0] - base);
  if constexpr (G > 1) s1.Finish(xx, out + firsts[1] - base);
  if constexpr (G > 2) s2.Finish(xx, out + firsts[2] - base);
}

// NormCorr at every lag from `lo` to `hi`, into out[0 .. hi - lo]: groups of four lags, the
// last one ending at `hi` (it may repeat lags of the one before, with the same values).
void NormCorrLags(const float* x, int n, int lo, int hi, float* out) {
  if (hi - lo + 1 < 4) {
    for (int lag = lo; lag <= hi; ++lag) out[lag - lo] = NormCorr(x, n, lag);
    return;
  }
  int firsts[kMaxLag / 4 + 2];
  int groups = 0;
  for (int f = lo; f + 3 <= hi; f += 4) firsts[groups++] = f;
  if (firsts[groups - 1] + 3 < hi) firsts[groups++] = hi - 3;
  int g = 0;
  for (; g + 3 <= groups; g += 3) NormCorrGroups<3>(x, n, firsts + g, lo, out);
  if (groups - g == 2) NormCorrGroups<2>(x, n, firsts + g, lo, out);
  if (groups - g == 1) NormCorrGroups<1>(x, n, firsts + g, lo, out);
}

// Preference for shorter lags, so that multiples of the period do not win on a tie.
float LagBias(int lag) { return 1.f - 0.08f * std::log2(static_cast<float>(lag) / kMinLag); }

// LagBias of every lag, and the taper of the whitening window (rising half).
struct PitchTables {
  float lag_bias[kMaxLag + 1];
  float taper[kTaper];
  PitchTables() {
    for (int lag = 1; lag <= kMaxLag; ++lag) lag_bias[lag] = LagBias(lag);
    lag_bias[0] = 0.f;
    for (int i = 0; i < kTaper; ++i)
      taper[i] = std::sin(static_cast<float>(M_PI) * (i + 0.5f) / (2 * kTaper));
  }
};

const PitchTables& Tables() {
  static const PitchTables tables;
  return tables;
}

}  // namespace

void pitch_vad_proc(PitchVadState* vad, const int16_t* samples, int count) {
  // Octave bands by repeated half-band splitting (sum and difference of sample pairs):
  // 4-8 kHz, 2-4 kHz, 1-2 kHz and 0-1 kHz.
  float low[kFrame];
  int n = std::min(count, kFrame);
  for (int i = 0; i < n; ++i) low[i] = samples[i];
  float energy[kPitchVadBands];
  for (int b = kPitchVadBands - 1; b >= 1; --b) {
    float e = 0.f;
    const int half = n / 2;
    for (int i = 0; i < half; ++i) {
      const float d = 0.5f * (low[2 * i] - low[2 * i + 1]);
      e += d * d;
      low[i] = 0.5f * (low[2 * i] + low[2 * i + 1]);
    }
    energy[b] = e;
    n = half;
  }
  energy[0] = 0.f;
  for (int i = 0; i < n; ++i) energy[0] += low[i] * low[i];

  float snr_db_sum = 0.f;
  for (int b = 0; b < kPitchVadBands; ++b) {
    const float e = energy[b] + static_cast<float>(kNoiseBias[b]);
    float noise = static_cast<float>(vad->noise_level[b]);
    // The noise level follows drops quickly and rises slowly, and hardly at all under loud
    // frames; while the counter is young, levels near it settle faster.
    float rate = e < noise ? 0.5f : (e < 4.f * noise ? 0.02f : 0.001f);
    if (vad->counter < 100 && e < 4.f * noise)
      rate = std::max(rate, 1.f / static_cast<float>(vad->counter + 1));
    noise += rate * (e - noise);
    noise = std::max(noise, static_cast<float>(kNoiseBias[b]));
    vad->noise_level[b] = static_cast<int32_t>(std::min(noise, 2e9f));
    const float snr = e / noise;
    // Smoothed energy-to-noise ratio, Q8.
    float smoothed = static_cast<float>(vad->smoothed_nrg_ratio[b]) / 256.f;
    smoothed += 0.25f * (snr - smoothed);
    vad->smoothed_nrg_ratio[b] = static_cast<int32_t>(std::min(smoothed * 256.f, 2e9f));
    const float snr_db = 10.f * std::log10(std::max(smoothed, 1.f));
    snr_db_sum += snr_db;
  }
  vad->counter = std::min(vad->counter + 1, 100000);
  // Mean band SNR to a probability: about 0.5 at 6 dB.
  const float mean_db = snr_db_sum / kPitchVadBands;
  const float p = 1.f / (1.f + std::exp(-0.6f * (mean_db - 6.f)));
  vad->speech_activity = std::min(255, static_cast<int32_t>(p * 256.f));
  // Spectral tilt: positive when the lowest band carries more energy than the highest.
  const float tilt_db =
      10.f * std::log10((energy[0] + kNoiseBias[0]) / (energy[3] + kNoiseBias[3]));
  const float t = std::max(-1.f, std::min(1.f, tilt_db / 40.f));
  vad->input_tilt = static_cast<int32_t>(t * 32767.f);
}

float pitch_schur(float* k, const float* r, int order) {
  // Schur recursion on the two rows of the generator.
  float c[kOrder + 1][2];
  for (int i = 0; i <= order; ++i) c[i][0] = c[i][1] = r[i];
  for (int m = 0; m < order; ++m) {
    const float denom = std::max(c[0][1], 1e-9f);
    const float rc = -c[m + 1][0] / denom;
    k[m] = rc;
    for (int n = 0; n < order - m; ++n) {
      const float c1 = c[n + m + 1][0];
      const float c2 = c[n][1];
      c[n + m + 1][0] = c1 + c2 * rc;
      c[n][1] = c2 + c1 * rc;
    }
  }
  return c[0][1];
}

void pitch_k2a(float* a, const float* k, int order) {
  float tmp[kOrder];
  for (int m = 0; m < order; ++m) {
    for (int n = 0; n < m; ++n) tmp[n] = a[n];
    for (int n = 0; n < m; ++n) a[n] = tmp[n] + tmp[m - n - 1] * k[m];
    a[m] = -k[m];
  }
}

int pitch_analysis_core(const float* frame, int* lags, int16_t* lag_index, int8_t* contour_index,
                        float* ltp_corr, int prev_lag, float search_threshold1,
                        float search_threshold2, int fs_khz, int complexity, int nb_subframes) {
  RTC_CHECK(fs_khz == 8 || fs_khz == 12 || fs_khz == 16) << "pitch_analysis_core fs_khz";
  RTC_CHECK(complexity >= 0 && complexity <= kMaxComplexity) << "pitch_analysis_core complexity";
  RTC_CHECK(search_threshold1 >= 0.f && search_threshold1 <= 1.f) << "pitch_analysis_core thr1";
  RTC_CHECK(search_threshold2 >= 0.f && search_threshold2 <= 1.f) << "pitch_analysis_core thr2";
  RTC_CHECK(nb_subframes >= 1 && nb_subframes <= 2) << "pitch_analysis_core subframes";
  const int length = nb_subframes * kSubframe;

  // Stage 1 at 4 kHz: the best normalised correlation of the whole frame over all lags.
  constexpr int kDecim = 4;
  float d[(kMaxLag + 2 * kSubframe) / kDecim + 4];
  const int hist = kMaxLag / kDecim + 2;
  const int dn = length / kDecim;
  for (int i = -hist; i < dn; ++i) {
    float s = 0.f;
    for (int j = 0; j < kDecim; ++j) s += frame[i * kDecim + j];
    d[i + hist] = s;
  }
  const PitchTables& tables = Tables();
  float corr[kMaxLag / kDecim + 1] = {0};
  NormCorrLags(d + hist, dn, kMinLag / kDecim, kMaxLag / kDecim, corr + kMinLag / kDecim);
  float best = 0.f;
  for (int l = kMinLag / kDecim; l <= kMaxLag / kDecim; ++l)
    best = std::max(best, corr[l] * tables.lag_bias[l * kDecim]);
  // Candidates: local peaks close to the best (at most complexity-dependent count).
  const int max_candidates = 2 + 2 * complexity;
  int candidates[8];
  int num = 0;
  for (int l = kMinLag / kDecim; l <= kMaxLag / kDecim && num < max_candidates; ++l) {
    const float v = corr[l] * tables.lag_bias[l * kDecim];
    const bool peak = (l == kMinLag / kDecim || corr[l] >= corr[l - 1]) &&
                      (l == kMaxLag / kDecim || corr[l] >= corr[l + 1]);
    if (peak && v > 0.f && v >= search_threshold1 * best) candidates[num++] = l * kDecim;
  }

  // Stage 2 at the full rate: each subframe may move by up to 4 samples around a candidate.
  auto refine = [&](int centre, int* sub_lags) {
    float total = 0.f;
    for (int s = 0; s < nb_subframes; ++s) {
      float sub_best = -1.f;
      const int lo = std::max(kMinLag, centre - 4), hi = std::min(kMaxLag, centre + 4);
      float values[9];
      NormCorrLags(frame + s * kSubframe, kSubframe, lo, hi, values);
      for (int l = lo; l <= hi; ++l) {
        const float v = values[l - lo];
        if (v > sub_best) {
          sub_best = v;
          sub_lags[s] = l;
        }
      }
      total += sub_best / static_cast<float>(nb_subframes);
    }
    return total;
  };
  float best_score = -1.f, best_total = 0.f;
  int best_lags[2] = {0, 0};
  for (int c = 0; c < num; ++c) {
    int sub_lags[2];
    const float total = refine(candidates[c], sub_lags);
    float score = total * tables.lag_bias[candidates[c]];
    if (prev_lag >= kMinLag && std::abs(candidates[c] - prev_lag) <= 8) score *= 1.05f;
    if (score > best_score) {
      best_score = score;
      best_total = total;
      std::copy(sub_lags, sub_lags + nb_subframes, best_lags);
    }
  }
  // A period whose half or third correlates almost as well is a multiple of the true one
  // (a fractional period makes the multiple fit the sample grid better).
  for (int div = 3; num > 0 && div >= 2; --div) {
    const int sub = (best_lags[0] + div / 2) / div;
    if (sub < kMinLag) continue;
    int sub_lags[2];
    const float total = refine(sub, sub_lags);
    if (total >= 0.85f * best_total) {
      best_total = total;
      std::copy(sub_lags, sub_lags + nb_subframes, best_lags);
      break;
    }
  }
  *ltp_corr = std::max(0.f, best_total);
  if (num == 0 || best_total < search_threshold2) {
    lags[0] = lags[1] = 0;
    *lag_index = 0;
    *contour_index = 0;
    return 1;
  }
  for (int s = 0; s < nb_subframes; ++s) lags[s] = best_lags[s] * fs_khz / 16;
  *lag_index = static_cast<int16_t>(best_lags[0] - kMinLag);
  *contour_index = static_cast<int8_t>(
      nb_subframes > 1 ? std::max(-4, std::min(4, best_lags[1] - best_lags[0])) : 0);
  return 0;
}

int pitchtrack_init(PitchTrackState* st) {
  if (st->initialised) return 0;
  std::memset(st, 0, sizeof(*st));
  st->initialised = 1;
  st->frame_length = kFrame;
  st->fs_khz = 16;
  st->prev_unvoiced = 1;
  st->prev_contour = 0;
  for (int b = 0; b < kPitchVadBands; ++b) {
    st->vad.noise_bias[b] = kNoiseBias[b];
    st->vad.noise_level[b] = 100 * kNoiseBias[b];
    st->vad.smoothed_nrg_ratio[b] = 25600;
  }
  st->vad.counter = 15;
  return 0;
}

void pitchtrack_proc(const int16_t* samples, float* pitch_ms, PitchTrackState* st) {
  pitch_vad_proc(&st->vad, samples, kFrame);
  float threshold = 0.596f - 0.1f * static_cast<float>(st->vad.speech_activity) / 256.f -
                    0.15f * (st->prev_unvoiced == 0 ? 1.f : 0.f) -
                    0.1f * static_cast<float>(st->vad.input_tilt) / 32768.f;
  threshold = std::min(1.f, std::max(0.f, threshold));

  float* buf = st->buffer;
  std::memmove(buf, buf + kFrame, sizeof(float) * 720);
  for (int i = 0; i < kFrame; ++i) buf[560 + i] = samples[i];
  std::fill(buf + 720, buf + kPitchBufferLength, 0.f);

  // Whitening: LPC from a tapered window ending at the look-ahead.
  const float* taper = Tables().taper;
  float win[kWindowLength];
  const float* src = buf + 448;
  for (int i = 0; i < kWindowLength; ++i) {
    float w = 1.f;
    if (i < kTaper) w = taper[i];
    if (i >= kWindowLength - kTaper) w = taper[kWindowLength - 1 - i];
    win[i] = w * src[i];
  }
  // Autocorrelation, lags 0 .. 11 in lanes. Zeros before the window leave each sum at +0
  // until its first real term, so every lag sums exactly its own terms in order.
  constexpr int kPad = 12;
  float padded[kPad + kWindowLength] = {0};
  std::memcpy(padded + kPad, win, sizeof(win));
  Doubles2 acc[3][2];
  for (auto& group : acc) group[0] = group[1] = Doubles2{0, 0};
  for (int i = 0; i < kWindowLength; ++i) {
    const Lanes4 wi = SplatLanes(win[i]);
    for (int g = 0; g < 3; ++g) {
      // Lane j holds lag 4 g + 3 - j.
      const Lanes4 p = wi * LoadLanes(padded + kPad + i - 4 * g - 3);
      acc[g][0] += Doubles2{p[0], p[1]};
      acc[g][1] += Doubles2{p[2], p[3]};
    }
  }
  float r[kOrder + 1];
  for (int lag = 0; lag <= kOrder; ++lag) {
    const int g = lag / 4, j = 3 - lag % 4;
    r[lag] = static_cast<float>(acc[g][j / 2][j % 2]);
  }
  r[0] += 0.001f * r[0] + 1.f;
  float k[kOrder], a[kOrder];
  pitch_schur(k, r, kOrder);
  pitch_k2a(a, k, kOrder);
  float bw = kBandwidthExpansion;
  for (int i = 0; i < kOrder; ++i) {
    a[i] *= bw;
    bw *= kBandwidthExpansion;
  }
  float residual[kAnalysisLength];
  const float* x = buf + kAnalysisStart;
  for (int n = 0; n < kOrder; ++n) residual[n] = 0.f;
  // Four samples at a time, each prediction summed in the same order.
  int n = kOrder;
  for (; n + 4 <= kAnalysisLength; n += 4) {
    Lanes4 pred = SplatLanes(0.f);
    for (int i = 0; i < kOrder; ++i) pred += SplatLanes(a[i]) * LoadLanes(x + n - 1 - i);
    StoreLanes(residual + n, LoadLanes(x + n) - pred);
  }
  for (; n < kAnalysisLength; ++n) {
    float pred = 0.f;
    for (int i = 0; i < kOrder; ++i) pred += a[i] * x[n - 1 - i];
    residual[n] = x[n] - pred;
  }

  int16_t lag_index;
  int8_t contour;
  const int unvoiced = pitch_analysis_core(
      residual + kFrameOffset, st->lags, &lag_index, &contour, &st->ltp_corr, 10 * st->prev_contour,
      kFirstStageThreshold, threshold, st->fs_khz, kMaxComplexity, 2);
  st->prev_unvoiced = unvoiced;
  st->prev_contour = contour;
  *pitch_ms = static_cast<float>(st->lags[0]) / 16.f;
}

}  // namespace pelmor_apm
