/*
 * Offers two FFT interfaces over one real transform, RdftTransform, converting between its layout
 * and the packed order DC, Re1, Im1, ..., Nyquist. Both kinds of handle are the same
 * KissFftrState, a single block made by kiss_fftr_alloc that holds header, tables and scratch.
 * Each transform works in that scratch area, so input and output may be the same array, but one
 * state must not serve two transforms at the same time.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/real_fft_wrap.h"

#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/rdft_core.h"

// One block: this header, then n/2 floats of tables, then n floats of scratch.
struct KissFftrState {
  int n;
  int inverse;
  // True only when kiss_fftr_alloc took the block from malloc; kiss_fftr_free leaves caller memory
  // alone.
  bool owned;
  float* tables;   // n/4 twiddle floats, then n/4 cosines
  float* scratch;  // n floats
};

namespace {

// n & (n - 1) clears the lowest set bit, so it is zero only for a power of two: 8 & 7 is 0, while
// 100 & 99 is 96.
bool ValidSize(int n) { return n >= 2 && n <= 65536 && (n & (n - 1)) == 0; }

// Must agree with the offsets in Setup: for n = 8 the header is followed by 6 floats of tables and
// 8 of scratch.
size_t BlockSize(int n) {
  return sizeof(KissFftrState) + sizeof(float) * (static_cast<size_t>(n) / 2 + 2) +
         sizeof(float) * static_cast<size_t>(n);
}

void Setup(KissFftrState* st, int n, int inverse, bool owned) {
  st->n = n;
  st->inverse = inverse;
  st->owned = owned;
  st->tables = reinterpret_cast<float*>(st + 1);
  st->scratch = st->tables + n / 2 + 2;
  pelmor_apm::RdftMakeTwiddles(n / 4, st->tables);
  pelmor_apm::RdftMakeCosines(n / 4, st->tables + n / 4);
}

// Unscaled forward transform into packed order.
void Forward(KissFftrState* st, const float* in, float* out, float scale) {
  const int n = st->n;
  float* a = st->scratch;
  std::memcpy(a, in, sizeof(float) * static_cast<size_t>(n));
  pelmor_apm::RdftTransform(n, 1, a, n / 4, st->tables, n / 4, st->tables + n / 4);
  out[0] = a[0] * scale;
  // The transform keeps the Nyquist term in a[1]; packed order wants it last, which moves the
  // other values down by one.
  out[n - 1] = a[1] * scale;
  // Odd entries are sine sums with a plus sign, so they are negated for the e^(-j) convention:
  // a[3] becomes -out[2] before scaling.
  for (int i = 2; i < n; ++i) out[i - 1] = (i % 2 == 0 ? a[i] : -a[i]) * scale;
}

// Unscaled inverse from packed order: x_j = X0 + (-1)^j X(n/2) + 2 sum Re(X_k e^(+j)).
void Inverse(KissFftrState* st, const float* in, float* out) {
  const int n = st->n;
  float* a = st->scratch;
  a[0] = in[0];
  a[1] = in[n - 1];
  for (int i = 2; i < n; ++i) a[i] = i % 2 == 0 ? in[i - 1] : -in[i - 1];
  pelmor_apm::RdftTransform(n, -1, a, n / 4, st->tables, n / 4, st->tables + n / 4);
  // RdftTransform returns half of the packed sum, n/2 times the signal after an unscaled forward
  // pass; doubling makes it n times.
  for (int i = 0; i < n; ++i) out[i] = 2.f * a[i];
}

}  // namespace

void* spx_fft_init(int size) { return kiss_fftr_alloc(size, 0, nullptr, nullptr); }

void spx_fft_destroy(void* table) { kiss_fftr_free(static_cast<KissFftrState*>(table)); }

void spx_fft(void* table, const float* in, float* out) {
  KissFftrState* st = static_cast<KissFftrState*>(table);
  Forward(st, in, out, 1.f / static_cast<float>(st->n));
}

void spx_ifft(void* table, const float* in, float* out) {
  Inverse(static_cast<KissFftrState*>(table), in, out);
}

kiss_fftr_cfg kiss_fftr_alloc(int nfft, int inverse_fft, void* mem, size_t* lenmem) {
  if (!ValidSize(nfft)) return nullptr;
  const size_t needed = BlockSize(nfft);
  KissFftrState* st = nullptr;
  bool owned = false;
  if (lenmem == nullptr) {
    st = static_cast<KissFftrState*>(std::malloc(needed));
    owned = true;
  } else {
    // Memory that is absent or too small leaves st null, yet the needed size is still reported
    // below, so a caller can ask for the size first and call again.
    if (mem != nullptr && *lenmem >= needed) st = static_cast<KissFftrState*>(mem);
    *lenmem = needed;
  }
  if (st == nullptr) return nullptr;
  Setup(st, nfft, inverse_fft, owned);
  return st;
}

void kiss_fftr_free(kiss_fftr_cfg cfg) {
  if (cfg != nullptr && cfg->owned) std::free(cfg);
}

void kiss_fftr2(kiss_fftr_cfg cfg, const float* timedata, float* freqdata) {
  Forward(cfg, timedata, freqdata, 1.f);
}

void kiss_fftri2(kiss_fftr_cfg cfg, const float* freqdata, float* timedata) {
  Inverse(cfg, freqdata, timedata);
}
