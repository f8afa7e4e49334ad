/*
 * Supplies the canceller's inner loops on packed spectra: block-by-block complex products with a
 * filter, per-block step weights, and the conjugate product that drives adaptation. Plain C++ and
 * SSE2 versions fill two tables with the same four function pointers, while the block weighting is
 * one shared routine that takes the sum of squares as a parameter. The functions keep no state,
 * and results go to the caller's arrays. The two real bins lie at the ends of a packed array with
 * complex pairs from index 1 between them, so the loops handle the ends separately.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_kernels.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmor_apm {
namespace {

// Products of one block into acc (overwrite or add).
template <bool kAdd>
void ProductBlock(const float* X, const float* W, float* acc, int N) {
  // The first and last floats are two separate real bins, not a pair, so each is a plain product.
  // For N = 8 the loop then covers the pairs (1,2), (3,4) and (5,6).
  const float dc = X[0] * W[0];
  const float ny = X[N - 1] * W[N - 1];
  acc[0] = kAdd ? acc[0] + dc : dc;
  acc[N - 1] = kAdd ? acc[N - 1] + ny : ny;
  for (int j = 1; j < N - 1; j += 2) {
    const float re = X[j] * W[j] - X[j + 1] * W[j + 1];
    const float im = X[j] * W[j + 1] + X[j + 1] * W[j];
    acc[j] = kAdd ? acc[j] + re : re;
    acc[j + 1] = kAdd ? acc[j + 1] + im : im;
  }
}

void ProductPortable(const float* X, const float* W, float* acc, int N, int B) {
  // An empty sum must still define acc. Otherwise block 0 overwrites and the rest add, which saves
  // a clearing pass.
  if (B <= 0) {
    for (int i = 0; i < N; ++i) acc[i] = 0.f;
    return;
  }
  ProductBlock<false>(X, W, acc, N);
  for (int b = 1; b < B; ++b) ProductBlock<true>(X + b * N, W + b * N, acc, N);
}

// Adds onto whatever acc holds, so the caller must have initialised it; B = 0 changes nothing.
void ProductAccumulatePortable(const float* X, const float* W, float* acc, int N, int B) {
  for (int b = 0; b < B; ++b) ProductBlock<true>(X + b * N, W + b * N, acc, N);
}

float SumSquaresPortable(const float* w, int N) {
  float s = 0.f;
  for (int i = 0; i < N; ++i) s += w[i] * w[i];
  return s;
}

// Shared by both sets: `sum_squares` is the only part worth vectorising.
int BlockWeights(const float* W, int N, int M, int P, float* prop,
                 float (*sum_squares)(const float*, int)) {
  // 1 is the least that sqrt(1 + s) can be, so a filter of zeros still gets equal, nonzero
  // weights.
  float max_value = 1.f;
  int max_index = 0;
  for (int i = 0; i < M; ++i) {
    float s = 0.f;
    // Block i of filter p starts at (p * M + i) * N; energies at the same delay are pooled over
    // the filters.
    for (int p = 0; p < P; ++p) s += sum_squares(W + (static_cast<long>(p) * M + i) * N, N);
    prop[i] = std::sqrt(1.f + s);
    if (prop[i] > max_value) {
      max_value = prop[i];
      max_index = i;
    }
  }
  float total = 0.f;
  for (int i = 0; i < M; ++i) {
    // A tenth of the largest weight goes to each block, so blocks with little energy keep
    // adapting.
    prop[i] += 0.1f * max_value;
    total += prop[i];
  }
  // The weights sum to less than 0.99. Block energies 0 and 8 give roots 1 and 3, then 1.3 and
  // 3.3, total 4.6, and weights of about 0.23 and 0.58.
  for (int i = 0; i < M; ++i) prop[i] = 0.99f * prop[i] / (1.f + total);
  return max_index;
}

int BlockWeightsPortable(const float* W, int N, int M, int P, float* prop) {
  return BlockWeights(W, N, M, P, prop, SumSquaresPortable);
}

void GradientBin(const float* power_1, float p, const float* X, const float* E, float* PHI, int j) {
  // (j + 1) / 2 turns the offset of a real part into its bin: j = 3 is bin 2. power_1 has one
  // entry per bin, not per float.
  const float g = p * power_1[(j + 1) / 2];
  PHI[j] = g * (X[j] * E[j] + X[j + 1] * E[j + 1]);
  PHI[j + 1] = g * (X[j] * E[j + 1] - X[j + 1] * E[j]);
}

void GradientPortable(const float* power_1, float p, const float* X, const float* E, float* PHI,
                      int N) {
  PHI[0] = p * power_1[0] * X[0] * E[0];
  PHI[N - 1] = p * power_1[N / 2] * X[N - 1] * E[N - 1];
  for (int j = 1; j < N - 1; j += 2) GradientBin(power_1, p, X, E, PHI, j);
}

#if defined(__SSE2__)

// Two complex products (four floats from index j) per step.
inline __m128 ComplexMul(__m128 x, __m128 w) {
  const __m128 re = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 im = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1));
  const __m128 ws = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 3, 0, 1));
  // _mm_set_ps lists the highest lane first, so lanes 0 and 2 get -1: real parts subtract im * im,
  // imaginary parts add.
  const __m128 sign = _mm_set_ps(1.f, -1.f, 1.f, -1.f);
  return _mm_add_ps(_mm_mul_ps(re, w), _mm_mul_ps(_mm_mul_ps(im, ws), sign));
}

template <bool kAdd>
void ProductBlockSse2(const float* X, const float* W, float* acc, int N) {
  const float dc = X[0] * W[0];
  const float ny = X[N - 1] * W[N - 1];
  acc[0] = kAdd ? acc[0] + dc : dc;
  acc[N - 1] = kAdd ? acc[N - 1] + ny : ny;
  int j = 1;
  // Loads are unaligned because the pairs start at index 1. For N = 16 one step covers 1 to 8 and
  // the scalar loop 9 to 14.
  for (; j + 8 <= N - 1; j += 8) {
    __m128 a = ComplexMul(_mm_loadu_ps(X + j), _mm_loadu_ps(W + j));
    __m128 b = ComplexMul(_mm_loadu_ps(X + j + 4), _mm_loadu_ps(W + j + 4));
    if (kAdd) {
      a = _mm_add_ps(_mm_loadu_ps(acc + j), a);
      b = _mm_add_ps(_mm_loadu_ps(acc + j + 4), b);
    }
    _mm_storeu_ps(acc + j, a);
    _mm_storeu_ps(acc + j + 4, b);
  }
  for (; j < N - 1; j += 2) {
    const float re = X[j] * W[j] - X[j + 1] * W[j + 1];
    const float im = X[j] * W[j + 1] + X[j + 1] * W[j];
    acc[j] = kAdd ? acc[j] + re : re;
    acc[j + 1] = kAdd ? acc[j + 1] + im : im;
  }
}

void ProductSse2(const float* X, const float* W, float* acc, int N, int B) {
  if (B <= 0) {
    for (int i = 0; i < N; ++i) acc[i] = 0.f;
    return;
  }
  ProductBlockSse2<false>(X, W, acc, N);
  for (int b = 1; b < B; ++b) ProductBlockSse2<true>(X + b * N, W + b * N, acc, N);
}

void ProductAccumulateSse2(const float* X, const float* W, float* acc, int N, int B) {
  for (int b = 0; b < B; ++b) ProductBlockSse2<true>(X + b * N, W + b * N, acc, N);
}

float SumSquaresSse2(const float* w, int N) {
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  int i = 0;
  // Adds in eight interleaved partial sums, so the last bits can differ from SumSquaresPortable.
  for (; i + 8 <= N; i += 8) {
    const __m128 a = _mm_loadu_ps(w + i);
    const __m128 b = _mm_loadu_ps(w + i + 4);
    s0 = _mm_add_ps(s0, _mm_mul_ps(a, a));
    s1 = _mm_add_ps(s1, _mm_mul_ps(b, b));
  }
  float lanes[4];
  _mm_storeu_ps(lanes, _mm_add_ps(s0, s1));
  float s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < N; ++i) s += w[i] * w[i];
  return s;
}

int BlockWeightsSse2(const float* W, int N, int M, int P, float* prop) {
  return BlockWeights(W, N, M, P, prop, SumSquaresSse2);
}

void GradientSse2(const float* power_1, float p, const float* X, const float* E, float* PHI,
                  int N) {
  PHI[0] = p * power_1[0] * X[0] * E[0];
  PHI[N - 1] = p * power_1[N / 2] * X[N - 1] * E[N - 1];
  // The reverse of the signs in ComplexMul, because conjugating X flips the terms in xi.
  const __m128 sign = _mm_set_ps(-1.f, 1.f, -1.f, 1.f);
  int j = 1;
  for (; j + 4 <= N - 1; j += 4) {
    const __m128 x = _mm_loadu_ps(X + j);
    const __m128 e = _mm_loadu_ps(E + j);
    // conj(X) E = (xr er + xi ei) + i (xr ei - xi er)
    const __m128 xr = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 xi = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 es = _mm_shuffle_ps(e, e, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 prod = _mm_add_ps(_mm_mul_ps(xr, e), _mm_mul_ps(_mm_mul_ps(xi, es), sign));
    // Four floats hold bins k and k + 1, so each step size is duplicated to scale both halves of
    // its pair.
    const int k = (j + 1) / 2;
    const __m128 g =
        _mm_set_ps(p * power_1[k + 1], p * power_1[k + 1], p * power_1[k], p * power_1[k]);
    _mm_storeu_ps(PHI + j, _mm_mul_ps(g, prod));
  }
  for (; j < N - 1; j += 2) GradientBin(power_1, p, X, E, PHI, j);
}

// Initialisers follow the field order of MdfKernels; the two product functions share a type, so
// swapping them would still compile.
const MdfKernels kSse2 = {ProductSse2, ProductAccumulateSse2, BlockWeightsSse2, GradientSse2};

#endif

}  // namespace

const MdfKernels kMdfPortableKernels = {ProductPortable, ProductAccumulatePortable,
                                        BlockWeightsPortable, GradientPortable};
#if defined(__SSE2__)
const MdfKernels* const kMdfSse2Kernels = &kSse2;
#else
const MdfKernels* const kMdfSse2Kernels = nullptr;
#endif

}  // namespace pelmor_apm
