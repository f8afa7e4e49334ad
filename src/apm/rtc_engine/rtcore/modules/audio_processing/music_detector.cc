/*
 * Estimates how likely a 16 kHz mono stream is music, or voice, depending on the selector, by
 * feeding spectral features to a small recurrent network. musicdet_proc cuts the unread samples
 * into 20 ms blocks; musicdet_analyze brings them to 24 kHz and collects them in inmem, and a full
 * buffer goes through AnalysePass, which fills a slot of the info ring. musicdet_getinfo then
 * averages recent slots into a decision with a hold. MusicDetState carries phases, band ranges,
 * cepstral history and GRU state between blocks, so audio must arrive in order, after a successful
 * musicdet_init.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/opt_rfft.h"

namespace pelmor_apm {
namespace {

constexpr int kFftSize = 480;
constexpr int kHalf = 240;
constexpr int kTonalSkipBands = 9;
// Counted in analysed blocks: 25 blocks of 20 ms average over about half a second.
constexpr int kSummaryLength = 25;
constexpr float kMusicThreshold = 0.65f;
constexpr int32_t kHoldCalls = 299;
// Band b covers bins kBandEdges[b] up to, but not including, kBandEdges[b + 1]. At 24 kHz a
// 480-point transform has 50 Hz per bin, so the bands run from 200 Hz to 12 kHz and bins 0 to 3
// belong to none.
constexpr int kBandEdges[kMusicDetBands + 1] = {4,  8,  12, 16, 20,  24,  28,  32,  40, 48,
                                                56, 64, 80, 96, 112, 136, 160, 192, 240};
constexpr float kStdBias[9] = {5.684947f, 3.475288f, 1.770634f, 1.599784f, 3.773215f,
                               2.163313f, 1.260756f, 1.116868f, 1.918795f};
// Coefficients of the two all-pass paths of the half-band decimator.
constexpr float kHalfbandEven = 0.6074371f;
constexpr float kHalfbandOdd = 0.15063f;

// The analysis window is the rising half of a squared-sine (Hann) window of 480 points,
// sin^2(pi (i + 1) / 480); the band DCT is the orthonormal DCT-II of 16 points, first 8 rows.
struct MusicDetTables {
  float window[kHalf];
  float dct[8 * 16];
  MusicDetTables() {
    for (int i = 0; i < kHalf; ++i) {
      const double s = std::sin(M_PI * (i + 1) / kFftSize);
      window[i] = static_cast<float>(s * s);
    }
    for (int k = 0; k < 8; ++k) {
      const double norm = std::sqrt((k == 0 ? 1.0 : 2.0) / 16);
      for (int n = 0; n < 16; ++n)
        dct[k * 16 + n] = static_cast<float>(norm * std::cos(M_PI * (2 * n + 1) * k / 32));
    }
  }
};

// Built on the first call and shared afterwards. The function-local static also lets the exported
// pointers below be initialised from it without depending on the order of globals.
const MusicDetTables& Tables() {
  static const MusicDetTables tables;
  return tables;
}

// atan2 from a minimax polynomial of atan on [0, 1] (error about 1e-5 rad); 0 for vectors
// too short to have a meaningful angle.
float FastAtan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  if (x * x + y * y < 1e-18f) return 0.f;
  // Dividing the smaller by the larger keeps the ratio in [0, 1], where the polynomial holds; the
  // lines below undo the folding. For y = 1, x = -1 the polynomial gives about 0.785, and the x <
  // 0 step turns it into 2.356, close to 3 pi / 4.
  const float a = std::min(ax, ay) / std::max(ax, ay);
  const float s = a * a;
  float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
  if (ay > ax) r = 1.57079637f - r;
  if (x < 0.f) r = 3.14159274f - r;
  return y < 0.f ? -r : r;
}

inline float Square(float x) { return x * x; }

// FastAtan2 on four lanes, with the same operations and choices.
Lanes4 FastAtan2Lanes(Lanes4 y, Lanes4 x) {
  const Lanes4 ax = AbsLanes(x), ay = AbsLanes(y);
  const Mask4 tiny = x * x + y * y < SplatLanes(1e-18f);
  const Lanes4 lo = SelectLanes(ay < ax, ay, ax);  // std::min(ax, ay)
  const Lanes4 hi = SelectLanes(ax < ay, ay, ax);  // std::max(ax, ay)
  const Lanes4 a = lo / hi;
  const Lanes4 s = a * a;
  Lanes4 r =
      ((SplatLanes(-0.0464964749f) * s + SplatLanes(0.15931422f)) * s - SplatLanes(0.327622764f)) *
          s * a +
      a;
  r = SelectLanes(ay > ax, SplatLanes(1.57079637f) - r, r);
  r = SelectLanes(x < SplatLanes(0.f), SplatLanes(3.14159274f) - r, r);
  r = SelectLanes(y < SplatLanes(0.f), -r, r);
  // The lanes cannot return early, so a zero vector has already produced 0 / 0 = NaN in r. This
  // selection has to come last to replace it with 0.
  return SelectLanes(tiny, SplatLanes(0.f), r);
}

// std::round on four lanes (halves away from zero, the sign kept on a zero result).
Lanes4 RoundLanes(Lanes4 v) {
  const Lanes4 av = AbsLanes(v);
  if (AnyLane(~(av < SplatLanes(4194304.f)))) {  // large or NaN: the library's rounding
    float x[4];
    StoreLanes(x, v);
    for (float& e : x) e = std::round(e);
    return LoadLanes(x);
  }
  // Conversion to int truncates towards zero and loses the sign of a zero, so the sign bit is put
  // back. For -2.5, t is -2, the remainder reaches 0.5 and the signed one gives -3; -0.3 becomes
  // -0.
  const Mask4 sign = LaneBits(v) & static_cast<int32_t>(0x80000000u);
  const Lanes4 t = __builtin_convertvector(__builtin_convertvector(v, Mask4), Lanes4);
  const Lanes4 r = LaneFloats(LaneBits(t) | sign);
  const Lanes4 one = LaneFloats(LaneBits(SplatLanes(1.f)) | sign);
  return SelectLanes(AbsLanes(v - r) >= SplatLanes(0.5f), r + one, r);
}

// For each stored frame, takes the squared log-energy distance to its nearest other frame, then
// returns the root mean square per band. A sound that recurs within the eight frames scores low
// even if the frames between differ. The order of the frames does not matter, so the ring needs no
// unrolling.
float SpectralVariability(const MusicDetState* st) {
  // The frames side by side per band, so the distances to four frames run in lanes, each
  // summed over the bands in order.
  float by_band[kMusicDetBands][kMusicDetFrames];
  for (int j = 0; j < kMusicDetFrames; ++j)
    for (int k = 0; k < kMusicDetBands; ++k) by_band[k][j] = st->logE[j][k];
  static_assert(kMusicDetFrames == 8, "two groups of four frames");
  float sum = 0.f;
  for (int i = 0; i < kMusicDetFrames; ++i) {
    Lanes4 lo = SplatLanes(0.f), hi = SplatLanes(0.f);
    for (int k = 0; k < kMusicDetBands; ++k) {
      const Lanes4 e = SplatLanes(st->logE[i][k]);
      const Lanes4 a = e - LoadLanes(by_band[k]), b = e - LoadLanes(by_band[k] + 4);
      lo += a * a;
      hi += b * b;
    }
    float dist[kMusicDetFrames];
    StoreLanes(dist, lo);
    StoreLanes(dist + 4, hi);
    float min_dist = 1e15f;
    for (int j = 0; j < kMusicDetFrames; ++j) {
      // A frame's distance to itself is 0 and would win every minimum.
      if (j != i) min_dist = std::min(min_dist, dist[j]);
    }
    sum += min_dist;
  }
  return std::sqrt(sum / kMusicDetFrames / kMusicDetBands);
}

// The analysis proper on a full buffer: returns 1 and the features when the block is valid.
int AnalysePass(MusicDetState* st, MusicDetInfo* info, float* features_out) {
  const MusicDetTables& t = Tables();
  CfftComplex in[kFftSize], out[kFftSize];
  // Two real frames overlapping by half share one complex transform: samples 0 to 479 go in the
  // real part and 240 to 719 in the imaginary part. The stored half window is applied from both
  // ends at once.
  for (int i = 0; i < kHalf; ++i) {
    const float w = t.window[i];
    in[i].r = w * st->inmem[i];
    in[i].i = w * st->inmem[kHalf + i];
    in[kFftSize - i - 1].r = w * st->inmem[kFftSize - i - 1];
    in[kFftSize - i - 1].i = w * st->inmem[kFftSize + kHalf - i - 1];
  }
  // Keeps the last 240 samples as the start of the next buffer. It must follow the windowing loop,
  // which still reads the samples overwritten here, and precede the early returns, so that a
  // rejected block also leaves the buffer ready.
  std::memmove(st->inmem, st->inmem + kMusicDetBufSize - kHalf, sizeof(float) * kHalf);
  cfft_forward(st->fft, in, out);
  if (std::isnan(out[0].r)) return 0;

  // Phase-based tonality: a steady sinusoid has a second phase difference near an integer.
  float tonality[kHalf] = {0}, tonality2[kHalf] = {0}, noisiness[kHalf] = {0};
  const float pi4 = static_cast<float>(M_PI * M_PI * M_PI * M_PI);
  const float tonal_scale = 40.f * 16.f * pi4;
  // Bins 1 .. 236 four at a time, the same steps as the loop below.
  int first = 1;
  for (; first + 4 <= kHalf; first += 4) {
    const int i = first;
    const CfftComplex* a = out + i;
    const CfftComplex* b = out + kFftSize - i - 3;  // mirrored bins, in reverse order
    const Lanes4 ar = {a[0].r, a[1].r, a[2].r, a[3].r}, ai = {a[0].i, a[1].i, a[2].i, a[3].i};
    const Lanes4 br = {b[3].r, b[2].r, b[1].r, b[0].r}, bi = {b[3].i, b[2].i, b[1].i, b[0].i};
    // Separates the two frames' spectra using the symmetry of real signals: x1 is the earlier
    // frame, x2 the later one. Both come out doubled, which does not change their angles.
    const Lanes4 x1r = ar + br, x1i = ai - bi, x2r = ai + bi, x2i = br - ar;
    // The factor 1 / (2 pi) expresses phase in turns, so removing whole turns is just subtracting
    // the rounded value.
    const Lanes4 angle = SplatLanes(0.15915494f) * FastAtan2Lanes(x1i, x1r);
    const Lanes4 d_angle = angle - LoadLanes(st->angle + i);
    const Lanes4 d2_angle = d_angle - LoadLanes(st->d_angle + i);
    const Lanes4 angle2 = SplatLanes(0.15915494f) * FastAtan2Lanes(x2i, x2r);
    const Lanes4 d_angle2 = angle2 - angle;
    const Lanes4 d2_angle2 = d_angle2 - d_angle;
    Lanes4 mod1 = d2_angle - RoundLanes(d2_angle);
    Lanes4 noise = AbsLanes(mod1);
    mod1 = (mod1 * mod1) * (mod1 * mod1);
    Lanes4 mod2 = d2_angle2 - RoundLanes(d2_angle2);
    noise += AbsLanes(mod2);
    mod2 = (mod2 * mod2) * (mod2 * mod2);
    // Blends three fourth-power residuals: the one kept from the previous block, the earlier
    // frame's, and the later frame's with double weight. A perfectly steady phase gives 0 and so a
    // tonality of 1 - 0.015 = 0.985.
    const Lanes4 avg_mod =
        SplatLanes(0.25f) * (LoadLanes(st->d2_angle + i) + mod1 + SplatLanes(2.f) * mod2);
    StoreLanes(noisiness + i, noise);
    StoreLanes(tonality + i,
               SplatLanes(1.f) / (SplatLanes(1.f) + SplatLanes(tonal_scale) * avg_mod) -
                   SplatLanes(0.015f));
    StoreLanes(tonality2 + i, SplatLanes(1.f) / (SplatLanes(1.f) + SplatLanes(tonal_scale) * mod2) -
                                  SplatLanes(0.015f));
    // The later frame's values become the history for the next block. Despite its name, d2_angle
    // keeps the fourth power of the residual, not the second difference itself.
    StoreLanes(st->angle + i, angle2);
    StoreLanes(st->d_angle + i, d_angle2);
    StoreLanes(st->d2_angle + i, mod2);
  }
  // Handles bins 237 to 239, left over by the groups of four. Any change to the steps above has to
  // be made here as well.
  for (int i = first; i < kHalf; ++i) {
    const float x1r = out[i].r + out[kFftSize - i].r;
    const float x1i = out[i].i - out[kFftSize - i].i;
    const float x2r = out[i].i + out[kFftSize - i].i;
    const float x2i = out[kFftSize - i].r - out[i].r;
    const float angle = 0.15915494f * FastAtan2(x1i, x1r);
    const float d_angle = angle - st->angle[i];
    const float d2_angle = d_angle - st->d_angle[i];
    const float angle2 = 0.15915494f * FastAtan2(x2i, x2r);
    const float d_angle2 = angle2 - angle;
    const float d2_angle2 = d_angle2 - d_angle;
    float mod1 = d2_angle - std::round(d2_angle);
    noisiness[i] = std::fabs(mod1);
    mod1 = Square(Square(mod1));
    float mod2 = d2_angle2 - std::round(d2_angle2);
    noisiness[i] += std::fabs(mod2);
    mod2 = Square(Square(mod2));
    const float avg_mod = 0.25f * (st->d2_angle[i] + mod1 + 2 * mod2);
    tonality[i] = 1.f / (1.f + 40.f * 16.f * pi4 * avg_mod) - 0.015f;
    tonality2[i] = 1.f / (1.f + 40.f * 16.f * pi4 * mod2) - 0.015f;
    st->angle[i] = angle2;
    st->d_angle[i] = d_angle2;
    st->d2_angle[i] = mod2;
  }
  static_assert((kHalf - 4) % 4 == 0, "whole lane groups");
  // Lets the later frame raise a bin's tonality, but only when the bin and its stronger neighbour
  // are both tonal. With own 0.8, neighbours 0.3 and 0.7, and tonality 0.5, tt is 0.7 - 0.1 = 0.6
  // and the result is 0.9 * 0.6 = 0.54.
  for (int i = 2; i < kHalf - 2; i += 4) {  // four bins at a time, std::min/max's choices
    const Lanes4 prev = LoadLanes(tonality2 + i - 1), next = LoadLanes(tonality2 + i + 1);
    const Lanes4 own = LoadLanes(tonality2 + i);
    const Lanes4 neighbours = SelectLanes(prev < next, next, prev);
    const Lanes4 tt = SelectLanes(neighbours < own, neighbours, own) - SplatLanes(0.1f);
    // This t hides the table reference of the same name inside the loop.
    const Lanes4 t = LoadLanes(tonality + i);
    StoreLanes(tonality + i, SplatLanes(0.9f) * SelectLanes(t < tt, tt, t));
  }

  if (st->count == 0) {
    for (int b = 0; b < kMusicDetBands; ++b) {
      st->lowE[b] = 1e10f;
      st->highE[b] = -1e10f;
    }
  }
  // Each bin's energy and its tonal and noisy shares, four bins at a time; the bands sum them
  // in order below.
  float bin_energy[kHalf], tonal_energy[kHalf], noise_energy[kHalf];
  static_assert((kHalf - kBandEdges[0]) % 4 == 0, "whole lane groups");
  for (int i = kBandEdges[0]; i < kHalf; i += 4) {
    const CfftComplex* a = out + i;
    const CfftComplex* b = out + kFftSize - i - 3;  // mirrored bins, in reverse order
    const Lanes4 ar = {a[0].r, a[1].r, a[2].r, a[3].r}, ai = {a[0].i, a[1].i, a[2].i, a[3].i};
    const Lanes4 br = {b[3].r, b[2].r, b[1].r, b[0].r}, bi = {b[3].i, b[2].i, b[1].i, b[0].i};
    // Adding the energies of the mirrored bins gives half the summed energy of the doubled x1 and
    // x2, because the cross terms cancel. The frames therefore need no separation here.
    const Lanes4 e = ar * ar + br * br + ai * ai + bi * bi;  // BinEnergy
    const Lanes4 t = LoadLanes(tonality + i);
    StoreLanes(bin_energy + i, e);
    StoreLanes(tonal_energy + i, e * SelectLanes(SplatLanes(0.f) < t, t, SplatLanes(0.f)));
    // noisiness adds two residuals of at most 0.5 each, so the factor runs from 1 for steady phase
    // down to -1. This share, and frame_noisiness with it, is therefore largest when the phase is
    // regular.
    StoreLanes(noise_energy + i,
               e * SplatLanes(2.f) * (SplatLanes(0.5f) - LoadLanes(noisiness + i)));
  }
  float logE[kMusicDetBands];
  float band_tonality[kMusicDetBands];
  float frame_tonality = 0.f, max_frame_tonality = 0.f, frame_noisiness = 0.f;
  float frame_stationarity = 0.f, relativeE = 0.f, frame_loudness = 0.f, slope = 0.f;
  for (int b = 0; b < kMusicDetBands; ++b) {
    float E = 0.f, tE = 0.f, nE = 0.f;
    for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
      E += bin_energy[i];
      tE += tonal_energy[i];
      nE += noise_energy[i];
    }
    // Extreme energies would turn the statistics below into NaN.
    if (!(E < 1e9f)) return 0;
    st->E[st->E_count][b] = E;
    frame_noisiness += nE / (1e-15f + E);
    frame_loudness += std::sqrt(E + 1e-10f);
    logE[b] = std::log(E + 1e-10f);
    st->logE[st->E_count][b] = logE[b];
    if (st->count == 0) st->highE[b] = st->lowE[b] = logE[b];
    // Once the tracked range is wider than 7.5, the end farther from the current value creeps in
    // by 0.01 per block, so old extremes fade.
    if (st->highE[b] > st->lowE[b] + 7.5f) {
      if (st->highE[b] - logE[b] > logE[b] - st->lowE[b])
        st->highE[b] -= 0.01f;
      else
        st->lowE[b] += 0.01f;
    }
    // A value outside the range moves that end at once and drags the other along to keep the span
    // within 15. With high 5 and low near -9, a new value of 8 gives high 8 and low -7.
    if (logE[b] > st->highE[b]) {
      st->highE[b] = logE[b];
      st->lowE[b] = std::max(st->highE[b] - 15.f, st->lowE[b]);
    } else if (logE[b] < st->lowE[b]) {
      st->lowE[b] = logE[b];
      st->highE[b] = std::min(st->lowE[b] + 15.f, st->highE[b]);
    }
    relativeE += (logE[b] - st->lowE[b]) / (1e-5f + (st->highE[b] - st->lowE[b]));

    float L1 = 0.f, L2 = 0.f;
    for (int i = 0; i < kMusicDetFrames; ++i) {
      L1 += std::sqrt(st->E[i][b]);
      L2 += st->E[i][b];
    }
    // The ratio is 1 when the band had equal energy in all eight frames and 1 / sqrt(8) when a
    // single frame holds everything, which the fourth power turns into 1 / 64. The cap at 0.99
    // makes the tonality carried over below decay even for a constant band.
    float stationarity = std::min(0.99f, L1 / std::sqrt(1e-15f + kMusicDetFrames * L2));
    stationarity = Square(Square(stationarity));
    frame_stationarity += stationarity;
    band_tonality[b] = std::max(tE / (1e-15f + E), stationarity * st->prev_band_tonality[b]);
    frame_tonality += band_tonality[b];
    // Keeps frame_tonality a sliding sum: with 18 bands, b = 9 drops band 0, leaving bands 1 to 9.
    // The maximum below favours windows ending higher up, with weight 0.97 at b = 17 against 0.7
    // at b = 8.
    if (b >= kMusicDetBands - kTonalSkipBands)
      frame_tonality -= band_tonality[b - kMusicDetBands + kTonalSkipBands];
    max_frame_tonality =
        std::max(max_frame_tonality, (1.f + 0.03f * (b - kMusicDetBands)) * frame_tonality);
    slope += band_tonality[b] * static_cast<float>(b - 8);
    st->prev_band_tonality[b] = band_tonality[b];
  }
  const float spec_variability = SpectralVariability(st);

  // Starts at 1 and shrinks to 1/10, so the running means begin as plain averages and the zeros
  // from musicdet_init carry no weight. count is read before this block is added to it.
  const float alpha = 1.f / static_cast<float>(std::min(10, 1 + st->count));
  const float alphaE = 1.f / static_cast<float>(std::min(25, 1 + st->count));
  frame_loudness = 20.f * std::log10(frame_loudness);
  // Follows loudness peaks at once and sinks by 0.003 dB per block. lowECount is the smoothed
  // share of blocks more than 30 dB below that level.
  st->Etracker = std::max(st->Etracker - 0.003f, frame_loudness);
  st->lowECount *= 1.f - alphaE;
  if (frame_loudness < st->Etracker - 30.f) st->lowECount += alphaE;

  float bfcc[8], midE[8];
  // Only the first 16 bands enter the cosine transform. midE is the same transform applied to the
  // centre of each band's tracked range.
  for (int i = 0; i < 8; ++i) {
    float sum = 0.f, mid = 0.f;
    for (int b = 0; b < 16; ++b) {
      sum += t.dct[i * 16 + b] * logE[b];
      mid += t.dct[i * 16 + b] * 0.5f * (st->highE[b] + st->lowE[b]);
    }
    bfcc[i] = sum;
    midE[i] = mid;
  }
  frame_stationarity /= kMusicDetBands;
  relativeE /= kMusicDetBands;
  // During the first ten blocks the tracked range is still too young to place a value in, so a
  // neutral middle is used.
  if (st->count < 10) relativeE = 0.5f;
  frame_noisiness /= kMusicDetBands;
  info->activity = frame_noisiness + (1.f - frame_noisiness) * relativeE;
  frame_tonality = max_frame_tonality / (kMusicDetBands - kTonalSkipBands);
  frame_tonality = std::max(frame_tonality, st->prev_tonality * 0.8f);
  st->prev_tonality = frame_tonality;
  info->tonality_slope = slope / 64.f;
  info->tonality = frame_tonality;
  info->noisiness = frame_noisiness;
  st->E_count = (st->E_count + 1) % kMusicDetFrames;
  st->count = std::min(st->count + 1, kMusicDetCountMax);

  float f[kMusicDetFeatures];
  const float* m = st->mem;
  // mem holds the coefficients of the last four blocks, newest first in steps of 8. These five
  // smoothing weights add up to about 1.4349, so subtracting that multiple of cmean cancels a
  // constant coefficient. The results feed only the deviations and are overwritten further down.
  for (int i = 0; i < 4; ++i) {
    f[i] = -0.12299f * (bfcc[i] + m[i + 24]) + 0.49195f * (m[i] + m[i + 16]) + 0.69693f * m[i + 8] -
           1.4349f * st->cmean[i];
  }
  // Updated after its use above, so a block is measured against the mean of the blocks before it.
  for (int i = 0; i < 4; ++i) st->cmean[i] = (1.f - alpha) * st->cmean[i] + alpha * bfcc[i];
  // First differences over five blocks, and below them second differences; both weight sets add up
  // to zero, so a constant coefficient gives 0.
  for (int i = 0; i < 4; ++i)
    f[4 + i] = 0.63246f * (bfcc[i] - m[i + 24]) + 0.31623f * (m[i] - m[i + 16]);
  for (int i = 0; i < 3; ++i) {
    f[8 + i] =
        0.53452f * (bfcc[i] + m[i + 24]) - 0.26726f * (m[i] + m[i + 16]) - 0.53452f * m[i + 8];
  }
  if (st->count > 5) {
    // Despite its name, std holds a running mean of squares; the root is taken when the features
    // are filled. count already includes this block, so updates begin with the sixth.
    for (int i = 0; i < 9; ++i) st->std[i] = (1.f - alpha) * st->std[i] + alpha * f[i] * f[i];
  }
  // Replaces the smoothed values, now that the deviations have used them, with the distance from
  // the centre of the tracked range.
  for (int i = 0; i < 4; ++i) f[i] = bfcc[i] - midE[i];
  // The oldest set has to be overwritten first, or the newest would be copied through every slot.
  // m points into the same array, so the differences above must be finished by now.
  for (int i = 0; i < 8; ++i) {
    st->mem[i + 24] = st->mem[i + 16];
    st->mem[i + 16] = st->mem[i + 8];
    st->mem[i + 8] = st->mem[i];
    st->mem[i] = bfcc[i];
  }
  // Slot 18 (the eighth deviation) carries the spectral variability instead.
  for (int i = 0; i < 9; ++i) f[11 + i] = std::sqrt(st->std[i]) - kStdBias[i];
  f[18] = spec_variability - 0.78f;
  f[20] = info->tonality - 0.154723f;
  f[21] = info->activity - 0.724643f;
  f[22] = frame_stationarity - 0.743717f;
  f[23] = info->tonality_slope + 0.069216f;
  f[24] = st->lowECount - 0.067930f;

  const float p = musicdet_network(&kMusicDetNetworks[st->selector], st->rnn_state, f);
  info->music_prob = st->selector == 0 ? p : 0.f;
  info->voice_prob = st->selector == 1 ? p : 0.f;
  info->valid = 1;
  if (features_out != nullptr) std::memcpy(features_out, f, sizeof(f));
  return 1;
}

}  // namespace

const float* const kMusicDetWindow = Tables().window;
const float* const kMusicDetDct = Tables().dct;

// Clears the state without looking at it, so a state in use must go through musicdet_free first or
// its transform is lost. Returns -1 for a selector other than 0 or 1, or when the allocation
// fails.
int musicdet_init(MusicDetState* st, int sample_rate, int selector) {
  if (selector != 0 && selector != 1) return -1;
  std::memset(st, 0, sizeof(*st));
  st->fft = cfft_alloc(kFftSize);
  if (st->fft == nullptr) return -1;
  st->selector = selector;
  st->rate = sample_rate;
  // The first half frame is the zeroed history, so the first analysis needs as much new audio as
  // later ones.
  st->mem_fill = kHalf;
  st->hold = 0;
  return 0;
}

void musicdet_free(MusicDetState* st) {
  cfft_free(st->fft);
  // A null fft makes musicdet_proc skip analysis and just report from the ring.
  st->fft = nullptr;
  st->hold = 0;
}

void musicdet_downmix(const int16_t* samples, int count, float* out) {
  for (int i = 0; i < count; ++i) out[i] = samples[i] * (1.f / 32768);
}

// Halves the rate with two all-pass paths whose sum is the low band, written to out. Negating the
// odd sample gives the high band, whose summed squares are returned. s needs three floats kept
// between calls, and an odd last sample is dropped.
float musicdet_halfband(float* s, const float* in, int count, float* out) {
  float hp_energy = 0.f;
  for (int k = 0; k < count / 2; ++k) {
    float x = in[2 * k];
    float y = kHalfbandEven * (x - s[0]);
    float lo = s[0] + y;
    float hi = lo;
    s[0] = x + y;
    x = in[2 * k + 1];
    y = kHalfbandOdd * (x - s[1]);
    lo += s[1] + y;
    s[1] = x + y;
    y = kHalfbandOdd * (-x - s[2]);
    hi += s[2] + y;
    s[2] = -x + y;
    hp_energy += hi * hi;
    out[k] = 0.5f * lo;
  }
  return hp_energy;
}

// Converts 16 kHz to 24 kHz by repeating each sample three times and halving the rate, so 320
// inputs become 960 and then 480. out needs room for 3 * count / 2 floats and count should be
// even. Returns the high-band energy.
float musicdet_resample(MusicDetState* st, const float* in, int count, float* out) {
  float tripled[3 * 320];
  float energy = 0.f;
  // In pieces of at most 320 input samples, so the stack buffer stays fixed.
  for (int done = 0; done < count;) {
    const int n = std::min(320, count - done);
    for (int j = 0; j < n; ++j)
      tripled[3 * j] = tripled[3 * j + 1] = tripled[3 * j + 2] = in[done + j];
    energy += musicdet_halfband(st->downmix_state, tripled, 3 * n, out);
    out += 3 * n / 2;
    done += n;
  }
  return energy;
}

float musicdet_network(const MusicDetNetwork* net, float* gru_state, const float* features) {
  float hidden[kMusicDetHidden];
  float p;
  dense_layer(&net->input, hidden, features);
  gru_layer(&net->gru, gru_state, hidden);
  dense_layer(&net->output, &p, gru_state);
  return p;
}

// Returns 0 while the buffer is still filling, 1 after a valid analysis and -1 when the block was
// rejected. features may be null; otherwise it must hold kMusicDetFeatures floats.
int musicdet_analyze(MusicDetState* st, const int16_t* samples, int length, int offset,
                     float* features) {
  float pcm[320];
  length = std::min(length, 320) & ~1;  // one 20 ms block, even
  musicdet_downmix(samples + offset, length, pcm);
  const int len24 = 3 * length / 2;
  // Splits the block where the buffer becomes full, then maps that point back to 16 kHz. With a
  // 720-sample buffer filled to 480, a 320-sample block yields 480 samples: 240 fit, taken from
  // the first 160 inputs, and the other 160 inputs wait for the next buffer.
  const int first = std::min(len24, kMusicDetBufSize - st->mem_fill) & ~1;
  const int first16 = first * 2 / 3;
  st->hp_ener_accum += musicdet_resample(st, pcm, first16, st->inmem + st->mem_fill);
  if (st->mem_fill + len24 < kMusicDetBufSize) {
    st->mem_fill += 3 * first16 / 2;
    return 0;
  }
  MusicDetInfo* info = &st->info[st->write_pos];
  st->write_pos = (st->write_pos + 1) % kMusicDetRing;
  info->valid = 0;
  const int valid = AnalysePass(st, info, features);
  // The rest of the block starts the next buffer after the kept 240 samples.
  const int rest16 = length - first16;
  // Assigned rather than added, so the high-band energy starts afresh with the new buffer. The
  // write has to follow AnalysePass, which still needs the old contents.
  st->hp_ener_accum = musicdet_resample(st, pcm + first16, rest16, st->inmem + kHalf);
  st->mem_fill = kHalf + 3 * rest16 / 2;
  return valid ? 1 : -1;
}

// Changes state as well as reading it: the hold counts calls, so extra calls shorten it. prob
// follows the selector, while the mean and the flags use music_prob.
double musicdet_getinfo(MusicDetState* st, MusicDetOutput* out) {
  // write_pos is the next slot to fill, so the latest is one behind; adding kMusicDetRing keeps
  // the index from going negative.
  const MusicDetInfo& latest = st->info[(st->write_pos + kMusicDetRing - 1) % kMusicDetRing];
  out->prob = st->selector == 0 ? latest.music_prob : latest.voice_prob;
  const int n = std::min(st->count, kSummaryLength);
  double sum = 0.0;
  for (int k = 1; k <= n; ++k)
    sum += st->info[(st->write_pos + kMusicDetRing - k) % kMusicDetRing].music_prob;
  // Before the first analysed block the mean is NaN, which compares false with the threshold and
  // so leaves musicNow at 0.
  const double mean = n > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
  out->musicNow = mean > kMusicThreshold ? 1 : 0;
  if (out->musicNow) {
    st->hold = kHoldCalls;
  } else if (st->hold > 0) {
    st->hold -= 1;
  }
  // Music sets hold to 299 and later calls without it count down, so musicHeld stays 1 for 299
  // calls, including the last one with music.
  out->musicHeld = st->hold > 0 ? 1 : 0;
  return mean;
}

// samples is a window of analysis_length samples that moves on by frame_length between calls. With
// 480 and 160, the first call reads everything and stores offset 320, so the next reads only
// samples 320 to 479. Null samples, another rate or a freed state skip the analysis, but the
// report and its hold countdown still run.
double musicdet_proc(MusicDetState* st, const int16_t* samples, int analysis_length,
                     int frame_length, int sample_rate, MusicDetOutput* out) {
  if (samples != nullptr && sample_rate == 16000 && st->fft != nullptr) {
    const int block = sample_rate / 50;
    analysis_length -= analysis_length & 1;
    // Limits one call to fewer blocks than the ring has slots, so a long window cannot wrap over
    // its own results.
    analysis_length = std::min((kMusicDetRing - 5) * block, analysis_length);
    int pending = analysis_length - st->analysis_offset;
    int offset = st->analysis_offset;
    while (pending > 0) {
      musicdet_analyze(st, samples, std::min(block, pending), offset, nullptr);
      offset += block;
      pending -= block;
    }
    // A frame longer than the analysis would make the next call read before its samples.
    st->analysis_offset = std::max(0, analysis_length - frame_length);
  }
  return musicdet_getinfo(st, out);
}

}  // namespace pelmor_apm
