/*
 * Reshapes the spectrum of a sample stream in half-overlapping blocks. FftEq_Process queues input
 * in one ring, passes at most one hop a call to ProcessBlock and serves output from a second ring.
 * FftEq_SetBandGains only rewrites the multipliers, which the next block picks up. FftEq_Create
 * has to come first, as it builds the transforms, window and rings that the rest depends on.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/fft_eq.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/effect_ring.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/eq_window.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/real_fft_wrap.h"

namespace {

constexpr char kAemLogSource[] = "eq";
constexpr float kBandEdges[kFftEqMaxBands] = {30, 60, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

}  // namespace

FftPair* FftPair_Create(int size) {
  auto* pair = static_cast<FftPair*>(std::calloc(1, sizeof(FftPair)));
  if (pair == nullptr) return nullptr;
  pair->forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
  pair->inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
  pair->size = size;
  if (pair->forward == nullptr || pair->inverse == nullptr) {
    FftPair_Free(pair);
    return nullptr;
  }
  return pair;
}

void FftPair_Forward(FftPair* pair, const float* in, float* out) {
  kiss_fftr2(pair->forward, in, out);
  // The inverse is unscaled, so this factor alone brings a forward and inverse round trip back to
  // the input's level.
  const float scale = 1.0f / static_cast<float>(pair->size);
  for (int i = 0; i < pair->size; ++i) out[i] *= scale;
}

void FftPair_Inverse(FftPair* pair, const float* in, float* out) {
  kiss_fftri2(pair->inverse, in, out);
}

void FftPair_Free(FftPair* pair) {
  if (pair == nullptr) return;
  kiss_fftr_free(pair->forward);
  kiss_fftr_free(pair->inverse);
  std::free(pair);
}

int FftEq_Create(FftEq* eq, int sample_rate, int band_count) {
  if (eq == nullptr) return -1;
  if (sample_rate <= 0 || band_count < 1 || band_count > kFftEqMaxBands) return -2;
  for (float& m : eq->multipliers) m = 1.0f;
  eq->fft = FftPair_Create(kFftEqSize);
  std::memset(eq->previous, 0, sizeof(eq->previous));
  std::memset(eq->overlap, 0, sizeof(eq->overlap));
  eq->hop = kFftEqHop;
  eq->started = 0;
  eq->band_count = band_count;
  eq->bin_width = static_cast<float>(sample_rate) / kFftEqSize;
  FillEqWindow(eq->window, kFftEqSize, false);
  // Cleared before the || chain, which stops at the first failure: FftEq_Free then finds null, not
  // an indeterminate pointer, for a ring that was never made.
  eq->in_ring = nullptr;
  eq->out_ring = nullptr;
  if (eq->fft == nullptr || EffectRing_Create(&eq->in_ring, kFftEqRingSize, sizeof(int16_t)) ||
      EffectRing_Create(&eq->out_ring, kFftEqRingSize, sizeof(int16_t))) {
    FftEq_Free(eq);
    return -1;
  }
  EffectRing_Init(eq->in_ring);
  EffectRing_Init(eq->out_ring);
  return 0;
}

int FftEq_SetBandGains(FftEq* eq, const float* g) {
  if (eq == nullptr || g == nullptr) return -1;
  // A non-finite gain would make every sample NaN.
  for (int b = 0; b < kFftEqMaxBands; ++b) {
    // All ten entries are checked before any bin is written, even those past band_count, so `g`
    // must hold ten values whatever the band count.
    if (!std::isfinite(g[b])) return -2;
  }
  const int bands = eq->band_count;
  int b = 0;
  // Frequency rises with k, so b only moves forward, to the last edge at or below f. At 48000 Hz a
  // bin is 23.4375 Hz wide: bin 43 lies at 1007.8 Hz and has b = 5.
  for (int k = 0; k <= kFftEqSize / 2; ++k) {
    const float f = static_cast<float>(k) * eq->bin_width;
    while (b + 1 < kFftEqMaxBands && kBandEdges[b + 1] <= f) ++b;
    float gain;
    if (f < kBandEdges[0]) {
      gain = g[0];
    } else if (f >= kBandEdges[bands - 1]) {
      // Taking everything from the last used edge upwards here also keeps b + 1 at or below bands
      // - 1 in the branch that follows.
      gain = g[bands - 1];
    } else {
      const float lower = kBandEdges[b];
      const float upper = kBandEdges[b + 1];
      const float d = upper - lower;
      // At f = lower the weights are 0 and 1, giving g[b]. Halfway both cosines are 0: at 1500 Hz,
      // gains of 1 and 3 for the 1000 and 2000 Hz bands give 2.
      gain = 0.5f * (g[b + 1] * (std::cos(static_cast<float>(M_PI) * (upper - f) / d) + 1) +
                     g[b] * (std::cos(static_cast<float>(M_PI) * (f - lower) / d) + 1));
    }
    eq->bin_gains[k] = gain;
  }
  eq->multipliers[0] = eq->bin_gains[0];
  for (int j = 0; j < kFftEqSize / 2 - 1; ++j) {
    // Real and imaginary parts share one gain, so phase is kept. j = 0 fills slots 1 and 2 from
    // bin 1; j = 1022 fills 2045 and 2046 from bin 1023.
    eq->multipliers[2 * j + 1] = eq->multipliers[2 * j + 2] = eq->bin_gains[j + 1];
  }
  eq->multipliers[kFftEqSize - 1] = eq->bin_gains[kFftEqSize / 2];
  return 0;
}

namespace {

// Emits the hop held in `previous`: the current hop is finished only when the next block adds its
// first half to `overlap`.
void ProcessBlock(FftEq* eq) {
  float frame[kFftEqSize];
  float spectrum[kFftEqSize];
  for (int i = 0; i < kFftEqHop; ++i) {
    frame[i] = eq->window[i] * eq->previous[i];
    // The window is symmetric about its middle, so window[1024 - i] equals window[1024 + i].
    frame[kFftEqHop + i] = eq->window[kFftEqHop - i] * eq->current[i];
  }
  FftPair_Forward(eq->fft, frame, spectrum);
  for (int i = 0; i < kFftEqSize; ++i) spectrum[i] *= eq->multipliers[i];
  FftPair_Inverse(eq->fft, spectrum, frame);
  int16_t block[kFftEqHop];
  for (int j = 0; j < kFftEqHop; ++j) {
    // Saturated: gains above 1 would otherwise wrap loud samples around.
    block[j] = AemClamp16(frame[j] * eq->window[j] + eq->overlap[j]);
    // Replaced only after the line above has used the tail of the block before.
    eq->overlap[j] = frame[kFftEqHop + j] * eq->window[kFftEqHop - j];
  }
  std::memcpy(eq->previous, eq->current, sizeof(eq->previous));
  EffectRing_Write(eq->out_ring, block, kFftEqHop);
}

}  // namespace

int FftEq_Process(FftEq* eq, const int16_t* in, int n, int16_t* out, int* out_count) {
  if (eq == nullptr || eq->fft == nullptr || in == nullptr || out == nullptr ||
      out_count == nullptr || n < 0) {
    return -1;
  }
  // A frame that does not fit is dropped whole, but the call still delivers n samples.
  if (EffectRing_AvailableWrite(eq->in_ring) < static_cast<size_t>(n)) {
    AEM_LOG("[effect] push in buf is full !!,inlen %d\n", n);
  } else {
    EffectRing_Write(eq->in_ring, in, n);
  }
  // One block a call is enough to keep pace for frames of up to 1024 samples.
  if (EffectRing_AvailableRead(eq->in_ring) >= kFftEqHop) {
    EffectRing_Read(eq->in_ring, nullptr, eq->current, kFftEqHop);
    ProcessBlock(eq);
  }
  // Blocks arrive 1024 at a time: output starts only once the two rings together hold a block
  // and a frame more than the frame taken, else the output ring runs dry a few frames later
  // and a frame of zeros cuts into the signal. From then on, for frames of constant length,
  // the rings keep that much and the output never runs dry.
  const size_t held_out = EffectRing_AvailableRead(eq->out_ring);
  // For n = 480 the threshold is 1504: three calls hold 1440, so output starts on the fourth, with
  // 1920 held.
  const size_t held = held_out + EffectRing_AvailableRead(eq->in_ring);
  if (held_out < static_cast<size_t>(n) ||
      (!eq->started && held < static_cast<size_t>(kFftEqHop + n))) {
    std::memset(out, 0, sizeof(int16_t) * n);
  } else {
    EffectRing_Read(eq->out_ring, nullptr, out, n);
    eq->started = 1;
  }
  *out_count = n;
  return 0;
}

void FftEq_Free(FftEq* eq) {
  if (eq == nullptr) return;
  EffectRing_Free(eq->in_ring);
  EffectRing_Free(eq->out_ring);
  FftPair_Free(eq->fft);
  eq->in_ring = nullptr;
  eq->out_ring = nullptr;
  // With fft null, a later FftEq_Process returns -1. The record itself stays with the caller.
  eq->fft = nullptr;
}
