#include "apm/rtc_engine/rtcore/modules/audio_processing/opt_rfft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/rdft_core.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {

int opt_rfftcfg(OptRfftCfg* cfg, int n) {
  RTC_CHECK(n <= kOptRfftMaxLength) << "opt_rfftcfg n=" << n;
  RTC_CHECK(n >= 2 && (n & (n - 1)) == 0) << "opt_rfftcfg n=" << n;
  cfg->n = n;
  const int quarter = n / 4;
  cfg->ip[0] = quarter;
  cfg->ip[1] = quarter;
  RdftMakeTwiddles(quarter, cfg->w);
  RdftMakeCosines(quarter, cfg->w + quarter);
  return 0;
}

int opt_rfft(const OptRfftCfg* cfg, float* data, int n) {
  if (n != cfg->n) return kOptRfftWrongLength;
  RdftTransform(n, 1, data, cfg->ip[0], cfg->w, cfg->ip[1], cfg->w + cfg->ip[0]);
  return 0;
}

int opt_rfft_inverse(const OptRfftCfg* cfg, float* data, int n) {
  if (n != cfg->n) return kOptRfftWrongLength;
  RdftTransform(n, -1, data, cfg->ip[0], cfg->w, cfg->ip[1], cfg->w + cfg->ip[0]);
  return 0;
}

void opt_rfft_spectrum(float* re, float* im, const float* data, int n) {
  const int half = n / 2;
  re[0] = data[0];
  im[0] = 0.f;
  re[half] = data[1];
  im[half] = 0.f;
  for (int k = 1; k < half; ++k) {
    re[k] = data[2 * k];
    im[k] = -data[2 * k + 1];
  }
  for (int k = half + 1; k < n; ++k) {
    re[k] = re[n - k];
    im[k] = -im[n - k];
  }
}

namespace {

// Factors nfft into radices: fours first, then twos, then odd candidates; the stage order is
// then reversed. A two found at the third stage or later becomes a four there and the second
// stage becomes a two. Returns false for a factor above 5 or too many stages.
bool Factor(int n, int16_t* factors) {
  int p = 4;
  int stages = 0;
  const int total = n;
  do {
    while (n % p != 0) {
      if (p == 4)
        p = 2;
      else if (p == 2)
        p = 3;
      else
        p += 2;
      if (p > 32000 || static_cast<int64_t>(p) * p > n) p = n;
    }
    n /= p;
    if (p > 5 || stages >= kCfftMaxFactors) return false;
    factors[2 * stages] = static_cast<int16_t>(p);
    if (p == 2 && stages > 1) {
      factors[2 * stages] = 4;
      factors[2] = 2;
    }
    ++stages;
  } while (n > 1);
  for (int i = 0; i < stages / 2; ++i) {
    const int16_t t = factors[2 * i];
    factors[2 * i] = factors[2 * (stages - i - 1)];
    factors[2 * (stages - i - 1)] = t;
  }
  n = total;
  for (int i = 0; i < stages; ++i) {
    n /= factors[2 * i];
    factors[2 * i + 1] = static_cast<int16_t>(n);
  }
  return true;
}

// Input index -> output position: sub-transform j of a stage takes every p-th input and
// writes its block of m outputs at j * m.
void BuildBitrev(int16_t* table, int out_base, int in_index, int in_stride,
                 const int16_t* factors) {
  const int p = factors[0];
  const int m = factors[1];
  for (int j = 0; j < p; ++j) {
    if (m == 1)
      table[in_index + j * in_stride] = static_cast<int16_t>(out_base + j);
    else
      BuildBitrev(table, out_base + j * m, in_index + j * in_stride, in_stride * p, factors + 2);
  }
}

// The lane kernels below run four independent butterflies at once, with the same operations
// in the same order as the scalar loop of CfftForwardGeneric, so the result is the same to the
// bit. Their work buffers live on the stack, which bounds the length they take.
constexpr int kLaneMaxLength = 1024;

int StageCount(const int16_t* factors) {
  int stages = 0;
  do {
    ++stages;
  } while (factors[2 * stages - 1] != 1);
  return stages;
}

// Floats of one stage's table: m input twiddles per radix (real and imaginary) and p roots.
size_t StageTableFloats(int p, int m) { return 2 * static_cast<size_t>(p) * (m + 1); }

// Whether every stage can run four butterflies side by side: along k (m a multiple of four) or
// along the groups (their count a multiple of four).
bool LanesFit(const CfftState* st) {
  if (st->nfft > kLaneMaxLength) return false;
  const int stages = StageCount(st->factors);
  int groups = 1;
  for (int s = 0; s < stages; ++s) {
    const int m = st->factors[2 * s + 1];
    if (m % 4 != 0 && groups % 4 != 0) return false;
    groups *= st->factors[2 * s];
  }
  return true;
}

// Builds st->stage_twiddles from the twiddle table; false when allocation fails.
bool BuildStageTwiddles(CfftState* st) {
  const int stages = StageCount(st->factors);
  size_t total = 0;
  for (int s = 0; s < stages; ++s)
    total += StageTableFloats(st->factors[2 * s], st->factors[2 * s + 1]);
  st->stage_twiddles = static_cast<float*>(std::malloc(sizeof(float) * total));
  if (st->stage_twiddles == nullptr) return false;
  const int tw_step = st->shift > 0 ? 1 << st->shift : 1;
  float* tab = st->stage_twiddles;
  int stride = 1;
  for (int s = 0; s < stages; ++s) {
    const int p = st->factors[2 * s];
    const int m = st->factors[2 * s + 1];
    const int tw_stride = stride * tw_step;
    for (int q = 0; q < p; ++q) {
      for (int k = 0; k < m; ++k) {
        tab[2 * q * m + k] = st->twiddles[q * k * tw_stride].r;
        tab[(2 * q + 1) * m + k] = st->twiddles[q * k * tw_stride].i;
      }
    }
    float* roots = tab + 2 * p * m;
    for (int j = 0; j < p; ++j) {
      roots[2 * j] = st->twiddles[j * m * tw_stride].r;
      roots[2 * j + 1] = st->twiddles[j * m * tw_stride].i;
    }
    tab += StageTableFloats(p, m);
    stride *= p;
  }
  return true;
}

// One radix-P stage over split real/imaginary buffers, four values of k at a time (m is a
// multiple of four).
template <int P>
void StageAlongK(float* re, float* im, int groups, int m, const float* tab) {
  const float* roots = tab + 2 * P * m;
  // The roots in registers: stores to the buffers could otherwise alias them.
  Lanes4 wr[P], wi[P];
  for (int j = 0; j < P; ++j) {
    wr[j] = SplatLanes(roots[2 * j]);
    wi[j] = SplatLanes(roots[2 * j + 1]);
  }
  for (int g = 0; g < groups; ++g) {
    float* br = re + g * P * m;
    float* bi = im + g * P * m;
    for (int k = 0; k < m; k += 4) {
      Lanes4 yr[P], yi[P];
      for (int q = 0; q < P; ++q) {
        const Lanes4 xr = LoadLanes(br + q * m + k), xi = LoadLanes(bi + q * m + k);
        const Lanes4 tr = LoadLanes(tab + 2 * q * m + k), ti = LoadLanes(tab + (2 * q + 1) * m + k);
        yr[q] = xr * tr - xi * ti;
        yi[q] = xr * ti + xi * tr;
      }
      for (int r = 0; r < P; ++r) {
        Lanes4 sr = SplatLanes(0.f), si = SplatLanes(0.f);
        for (int q = 0; q < P; ++q) {
          const int j = (q * r) % P;
          const Lanes4 tr = wr[j], ti = wi[j];
          sr += yr[q] * tr - yi[q] * ti;
          si += yr[q] * ti + yi[q] * tr;
        }
        StoreLanes(br + r * m + k, sr);
        StoreLanes(bi + r * m + k, si);
      }
    }
  }
}

// The same stage, four groups at a time (their count is a multiple of four).
template <int P>
void StageAlongGroups(float* re, float* im, int groups, int m, const float* tab) {
  const float* roots = tab + 2 * P * m;
  // The roots in registers: stores to the buffers could otherwise alias them.
  Lanes4 wr[P], wi[P];
  for (int j = 0; j < P; ++j) {
    wr[j] = SplatLanes(roots[2 * j]);
    wi[j] = SplatLanes(roots[2 * j + 1]);
  }
  const int block = P * m;
  for (int g = 0; g < groups; g += 4) {
    for (int k = 0; k < m; ++k) {
      Lanes4 yr[P], yi[P];
      for (int q = 0; q < P; ++q) {
        const int o = g * block + q * m + k;
        const Lanes4 xr = {re[o], re[o + block], re[o + 2 * block], re[o + 3 * block]};
        const Lanes4 xi = {im[o], im[o + block], im[o + 2 * block], im[o + 3 * block]};
        const Lanes4 tr = SplatLanes(tab[2 * q * m + k]), ti = SplatLanes(tab[(2 * q + 1) * m + k]);
        yr[q] = xr * tr - xi * ti;
        yi[q] = xr * ti + xi * tr;
      }
      for (int r = 0; r < P; ++r) {
        Lanes4 sr = SplatLanes(0.f), si = SplatLanes(0.f);
        for (int q = 0; q < P; ++q) {
          const int j = (q * r) % P;
          const Lanes4 tr = wr[j], ti = wi[j];
          sr += yr[q] * tr - yi[q] * ti;
          si += yr[q] * ti + yi[q] * tr;
        }
        float lr[4], li[4];
        StoreLanes(lr, sr);
        StoreLanes(li, si);
        const int o = g * block + r * m + k;
        for (int l = 0; l < 4; ++l) {
          re[o + l * block] = lr[l];
          im[o + l * block] = li[l];
        }
      }
    }
  }
}

// Rows r0..r3 to columns, in place.
inline void Transpose4(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) {
  const Lanes4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const Lanes4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const Lanes4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Radix 4 with m = 1 (the first stage of 480): four groups are 16 contiguous values, turned
// into one vector per radix by a transpose; the operations are StageAlongGroups<4>'s.
void Stage4Single(float* re, float* im, int groups, const float* tab) {
  const float* roots = tab + 8;
  constexpr int P = 4;
  // The roots in registers: stores to the buffers could otherwise alias them.
  Lanes4 wr[P], wi[P];
  for (int j = 0; j < P; ++j) {
    wr[j] = SplatLanes(roots[2 * j]);
    wi[j] = SplatLanes(roots[2 * j + 1]);
  }
  for (int g = 0; g < groups; g += 4) {
    float* br = re + 4 * g;
    float* bi = im + 4 * g;
    Lanes4 xr[4] = {LoadLanes(br), LoadLanes(br + 4), LoadLanes(br + 8), LoadLanes(br + 12)};
    Lanes4 xi[4] = {LoadLanes(bi), LoadLanes(bi + 4), LoadLanes(bi + 8), LoadLanes(bi + 12)};
    Transpose4(xr[0], xr[1], xr[2], xr[3]);
    Transpose4(xi[0], xi[1], xi[2], xi[3]);
    Lanes4 yr[4], yi[4];
    for (int q = 0; q < 4; ++q) {
      const Lanes4 tr = SplatLanes(tab[2 * q]), ti = SplatLanes(tab[2 * q + 1]);
      yr[q] = xr[q] * tr - xi[q] * ti;
      yi[q] = xr[q] * ti + xi[q] * tr;
    }
    Lanes4 sr[4], si[4];
    for (int r = 0; r < 4; ++r) {
      sr[r] = SplatLanes(0.f);
      si[r] = SplatLanes(0.f);
      for (int q = 0; q < 4; ++q) {
        const int j = (q * r) % 4;
        const Lanes4 tr = wr[j], ti = wi[j];
        sr[r] += yr[q] * tr - yi[q] * ti;
        si[r] += yr[q] * ti + yi[q] * tr;
      }
    }
    Transpose4(sr[0], sr[1], sr[2], sr[3]);
    Transpose4(si[0], si[1], si[2], si[3]);
    for (int l = 0; l < 4; ++l) {
      StoreLanes(br + 4 * l, sr[l]);
      StoreLanes(bi + 4 * l, si[l]);
    }
  }
}

template <int P>
void Stage(float* re, float* im, int groups, int m, const float* tab) {
  if (m % 4 == 0)
    StageAlongK<P>(re, im, groups, m, tab);
  else if (P == 4 && m == 1)
    Stage4Single(re, im, groups, tab);
  else
    StageAlongGroups<P>(re, im, groups, m, tab);
}

void CfftForwardLanes(const CfftState* st, const CfftComplex* in, CfftComplex* out) {
  const int n = st->nfft;
  float re[kLaneMaxLength], im[kLaneMaxLength];
  for (int i = 0; i < n; ++i) {
    re[st->bitrev[i]] = in[i].r * st->scale;
    im[st->bitrev[i]] = in[i].i * st->scale;
  }
  const int stages = StageCount(st->factors);
  const float* tabs[kCfftMaxFactors];
  int groups[kCfftMaxFactors];
  const float* tab = st->stage_twiddles;
  int stride = 1;
  for (int s = 0; s < stages; ++s) {
    tabs[s] = tab;
    groups[s] = stride;
    tab += StageTableFloats(st->factors[2 * s], st->factors[2 * s + 1]);
    stride *= st->factors[2 * s];
  }
  for (int s = stages - 1; s >= 0; --s) {
    const int m = st->factors[2 * s + 1];
    switch (st->factors[2 * s]) {
      case 2:
        Stage<2>(re, im, groups[s], m, tabs[s]);
        break;
      case 3:
        Stage<3>(re, im, groups[s], m, tabs[s]);
        break;
      case 4:
        Stage<4>(re, im, groups[s], m, tabs[s]);
        break;
      default:
        Stage<5>(re, im, groups[s], m, tabs[s]);
        break;
    }
  }
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes4 r = LoadLanes(re + i), m = LoadLanes(im + i);
    StoreLanes(&out[i].r, __builtin_shufflevector(r, m, 0, 4, 1, 5));
    StoreLanes(&out[i + 2].r, __builtin_shufflevector(r, m, 2, 6, 3, 7));
  }
  for (; i < n; ++i) out[i] = {re[i], im[i]};
}

void CfftForwardGeneric(const CfftState* st, const CfftComplex* in, CfftComplex* out) {
  const int n = st->nfft;
  for (int i = 0; i < n; ++i) {
    out[st->bitrev[i]].r = in[i].r * st->scale;
    out[st->bitrev[i]].i = in[i].i * st->scale;
  }
  int stages = 0;
  int stride[kCfftMaxFactors + 1];
  stride[0] = 1;
  do {
    stride[stages + 1] = stride[stages] * st->factors[2 * stages];
    ++stages;
  } while (st->factors[2 * stages - 1] != 1);
  const int tw_step = st->shift > 0 ? 1 << st->shift : 1;
  // Innermost stages first: combine p sub-transforms of length m into one of length p * m.
  for (int s = stages - 1; s >= 0; --s) {
    const int p = st->factors[2 * s];
    const int m = st->factors[2 * s + 1];
    const int groups = stride[s];
    const int tw_stride = stride[s] * tw_step;  // twiddle e^(-2 pi i / (p m)) step
    CfftComplex y[5];
    for (int g = 0; g < groups; ++g) {
      CfftComplex* block = out + g * p * m;
      for (int k = 0; k < m; ++k) {
        for (int q = 0; q < p; ++q) {
          const CfftComplex x = block[q * m + k];
          const CfftComplex t = st->twiddles[q * k * tw_stride];
          y[q].r = x.r * t.r - x.i * t.i;
          y[q].i = x.r * t.i + x.i * t.r;
        }
        for (int r = 0; r < p; ++r) {
          float sr = 0.f, si = 0.f;
          for (int q = 0; q < p; ++q) {
            const CfftComplex t = st->twiddles[((q * r) % p) * m * tw_stride];
            sr += y[q].r * t.r - y[q].i * t.i;
            si += y[q].r * t.i + y[q].i * t.r;
          }
          block[r * m + k].r = sr;
          block[r * m + k].i = si;
        }
      }
    }
  }
}

}  // namespace

CfftState* cfft_alloc_shared(int nfft, void* memory, size_t* memory_length, const CfftState* base) {
  if (nfft <= 0 || nfft > 32767) return nullptr;
  const size_t needed = sizeof(CfftState);
  CfftState* st = nullptr;
  bool owns = false;
  if (memory_length == nullptr) {
    st = static_cast<CfftState*>(std::malloc(needed));
    owns = true;
  } else {
    if (memory != nullptr && *memory_length >= needed) st = static_cast<CfftState*>(memory);
    *memory_length = needed;
  }
  if (st == nullptr) return nullptr;
  std::memset(st, 0, sizeof(*st));
  st->owns_state = owns;
  st->nfft = nfft;
  st->scale = 1.f / static_cast<float>(nfft);
  bool ok = Factor(nfft, st->factors);
  if (ok && base != nullptr) {
    st->shift = -1;
    for (int s = 0; s < 32; ++s) {
      if ((static_cast<int64_t>(nfft) << s) == base->nfft) {
        st->shift = s;
        break;
      }
      if ((static_cast<int64_t>(nfft) << s) > base->nfft) break;
    }
    ok = st->shift >= 0;
    st->twiddles = base->twiddles;
  } else if (ok) {
    st->shift = -1;
    st->owned_twiddles =
        static_cast<CfftComplex*>(std::malloc(sizeof(CfftComplex) * static_cast<size_t>(nfft)));
    ok = st->owned_twiddles != nullptr;
    if (ok) {
      for (int i = 0; i < nfft; ++i) {
        const double phase = -2.0 * M_PI * i / nfft;
        st->owned_twiddles[i].r = static_cast<float>(std::cos(phase));
        st->owned_twiddles[i].i = static_cast<float>(std::sin(phase));
      }
    }
    st->twiddles = st->owned_twiddles;
  }
  if (ok) {
    st->bitrev = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(nfft)));
    ok = st->bitrev != nullptr;
    if (ok) BuildBitrev(st->bitrev, 0, 0, 1, st->factors);
  }
  if (ok && LanesFit(st)) ok = BuildStageTwiddles(st);
  if (!ok) {
    cfft_free(st);
    return nullptr;
  }
  return st;
}

CfftState* cfft_alloc(int nfft) { return cfft_alloc_shared(nfft, nullptr, nullptr, nullptr); }

void cfft_free(CfftState* state) {
  if (state == nullptr) return;
  std::free(state->bitrev);
  std::free(state->owned_twiddles);
  std::free(state->stage_twiddles);
  if (state->owns_state) std::free(state);
}

void cfft_forward(const CfftState* st, const CfftComplex* in, CfftComplex* out) {
  if (st->stage_twiddles != nullptr)
    CfftForwardLanes(st, in, out);
  else
    CfftForwardGeneric(st, in, out);
}

}  // namespace pelmor_apm
