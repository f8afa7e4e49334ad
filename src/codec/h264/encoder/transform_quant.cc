/*
 * Turns 8-bit residuals into H.264 transform levels and back into reconstructed samples, in plain
 * scalar code. The tables are built at compile time from the small per-QP constants. On the
 * forward path a block is transformed into `coefs`, quantised in place and then scanned into a
 * separate `levels` array; on the way back `coefs` is dequantised in place, inverse transformed
 * and added to the prediction. Each 4x4 block takes 16 consecutive values and each 8x8 area 64, in
 * quadrant order, so the DC of block n sits at coefs[16 * n], where the separate DC steps find it.
 * The skip scores run the forward path on local buffers and only report how costly the residual
 * would be.
 */
#include "codec/h264/encoder/transform_quant.h"

#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/x86/quant8x8_flat.h"
#include "codec/h264/encoder/x86/scan8x8.h"

namespace PikeEnc {
namespace {

// Forward multipliers of H.264 by QP % 6 for the classes a (even, even), b (odd, odd), c.
constexpr int32_t kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                               {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// Dequantisation scales (normAdjust4x4) for the same classes.
constexpr int32_t kDq4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                  {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Class of each entry of a table row: rows 0 and 1 of a 4x4 block.
constexpr int32_t kClass4x4[8] = {0, 2, 0, 2, 2, 1, 2, 1};
// 8x8 forward multipliers by the six 8x8 position classes.
constexpr int32_t kF8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
// The 8x8 position class of raster position p (see quant8x8::PositionClass).
constexpr int32_t Class8x8(int32_t p) { return PikeCommon::quant8x8::PositionClass(p >> 3, p & 7); }

// round(num / den) for positive values.
constexpr int32_t RoundDiv(int64_t num, int64_t den) {
  // Adding half the divisor before dividing rounds halves up: 7 / 2 becomes (14 + 2) / 4 = 4. Both
  // arguments must be positive, since integer division truncates towards zero.
  return static_cast<int32_t>((2 * num + den) / (2 * den));
}

// A plain array cannot be returned from a function, so the constexpr builders return it wrapped in
// this struct.
template <typename T, int R, int C>
struct Table {
  T v[R][C];
};

// The rounding is in coefficient units and amounts to about a sixth of a quantiser step. For q =
// 24, class a: 2^19 / (6 * 13107) = 6.67, stored as 7. The value doubles every six rows, so
// reading six rows further down gives about a third of a step instead.
constexpr Table<int16_t, kQuantRoundRows, 8> MakeQuantRound() {
  Table<int16_t, kQuantRoundRows, 8> t{};
  for (int q = 0; q < kQuantRoundRows; ++q)
    for (int p = 0; p < 8; ++p)
      t.v[q][p] =
          static_cast<int16_t>(RoundDiv(int64_t{1} << (15 + q / 6), 6 * kMf[q % 6][kClass4x4[p]]));
  return t;
}

// Folds the QP-dependent shift into the multiplier, so that every QP can use the same >> 16 in
// QuantOne. The entry is 2 * m / 2^(q / 6); for q = 24, class a, that is 13107 / 8 = 1638.
constexpr Table<int16_t, kQpCount, 8> MakeQuantMf4x4() {
  Table<int16_t, kQpCount, 8> t{};
  for (int q = 0; q < kQpCount; ++q)
    for (int p = 0; p < 8; ++p) {
      // Shifts 0 and 1 have cases of their own because shift - 1 would be negative or the division
      // pointless. The largest entry, 2 * 13107 = 26214, still fits int16_t.
      const int32_t m = kMf[q % 6][kClass4x4[p]];
      const int32_t shift = q / 6;
      t.v[q][p] = static_cast<int16_t>(shift == 0   ? m * 2
                                       : shift == 1 ? m
                                                    : RoundDiv(m, int64_t{1} << (shift - 1)));
    }
  return t;
}

// The QP / 6 doubling is already included, so a dequantiser needs one multiplication per value: q
// = 28 at class a gives 16 << 4 = 256.
constexpr Table<int16_t, kQpCount, 8> MakeDequant4x4() {
  Table<int16_t, kQpCount, 8> t{};
  for (int q = 0; q < kQpCount; ++q)
    for (int p = 0; p < 8; ++p)
      t.v[q][p] = static_cast<int16_t>(kDq4x4[q % 6][kClass4x4[p]] << (q / 6));
  return t;
}

// Unlike the 4x4 table there is no doubling at low QP, as the 8x8 multipliers are already scaled
// for >> 16. For q = 24, class 0: 13107 / 16 = 819. Entries are unsigned, so kernels must not
// treat them as int16_t without checking the range.
constexpr Table<uint16_t, kQpCount, 64> MakeQuantMf8x8() {
  Table<uint16_t, kQpCount, 64> t{};
  for (int q = 0; q < kQpCount; ++q)
    for (int p = 0; p < 64; ++p)
      t.v[q][p] = static_cast<uint16_t>(RoundDiv(kF8[q % 6][Class8x8(p)], int64_t{1} << (q / 6)));
  return t;
}

// 11264 / 65536 is about 0.17 of a level, and dividing by the multiplier converts it to
// coefficient units: 11264 / 819 gives 14. A multiplier that rounded to zero would make this
// constant expression fail to compile.
constexpr Table<uint16_t, kQpCount, 64> MakeQuantBias8x8(const Table<uint16_t, kQpCount, 64>& mf) {
  Table<uint16_t, kQpCount, 64> t{};
  for (int q = 0; q < kQpCount; ++q)
    for (int p = 0; p < 64; ++p) t.v[q][p] = static_cast<uint16_t>(RoundDiv(11264, mf.v[q][p]));
  return t;
}

// Holds six rows only, as Dequant8x8_c applies the QP / 6 part itself. The factor 16 is the flat
// scaling-list weight, which that function's shifts take out again.
constexpr Table<int32_t, 6, 64> MakeDequant8x8() {
  Table<int32_t, 6, 64> t{};
  for (int m = 0; m < 6; ++m)
    for (int p = 0; p < 64; ++p) t.v[m][p] = 16 * PikeCommon::quant8x8::kNormAdjust[m][Class8x8(p)];
  return t;
}

constexpr auto kQuantRound = MakeQuantRound();
constexpr auto kQuantMf4x4 = MakeQuantMf4x4();
constexpr auto kDequant4x4 = MakeDequant4x4();
constexpr auto kQuantMf8x8 = MakeQuantMf8x8();
// Must follow kQuantMf8x8: each bias is derived from the rounded multiplier it will be used with.
constexpr auto kQuantBias8x8 = MakeQuantBias8x8(kQuantMf8x8);
constexpr auto kDequant8x8 = MakeDequant8x8();

constexpr uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kScanTransformSkip[16] = {0, 1, 4, 5, 8, 2, 6, 3, 9, 12, 13, 10, 7, 11, 14, 15};

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// |x| quantised with (rounding, mf), sign restored; 32-bit arithmetic, 16-bit result.
inline int16_t QuantOne(int32_t x, int32_t rounding, int32_t mf) {
  // Working on the magnitude makes the result symmetric around zero, which shifting a negative
  // number would not. With rounding 7 and mf 1638, x = -100 gives 107 * 1638 >> 16 = 2, returned
  // as -2.
  const int32_t magnitude =
      static_cast<int32_t>((static_cast<uint32_t>(std::abs(x) + rounding) * mf) >> 16);
  return static_cast<int16_t>(x < 0 ? -magnitude : magnitude);
}

// One line of the forward 4x4 core transform; `step` between the line's values.
inline void ForwardLine4(const int32_t* x, int32_t* y) {
  const int32_t s0 = x[0] + x[3], s1 = x[1] + x[2];
  const int32_t d0 = x[0] - x[3], d1 = x[1] - x[2];
  y[0] = s0 + s1;
  y[1] = 2 * d0 + d1;
  y[2] = s0 - s1;
  y[3] = d0 - 2 * d1;
}

// The >> 1 drops the low bit of odd inputs, so this must stay bit exact with the standard's
// inverse, or the encoder's reconstruction drifts away from the decoder's.
inline void InverseLine4(const int32_t* d, int32_t* f) {
  const int32_t e0 = d[0] + d[2];
  const int32_t e1 = d[0] - d[2];
  const int32_t e2 = (d[1] >> 1) - d[3];
  const int32_t e3 = d[1] + (d[3] >> 1);
  f[0] = e0 + e3;
  f[1] = e1 + e2;
  f[2] = e1 - e2;
  f[3] = e0 - e3;
}

// The sums of mirrored samples give the even frequencies, the differences the odd ones. The shifts
// discard bits, so reordering or merging terms can change results. A flat line of 1 gives y[0] =
// 8, hence a flat 8x8 block of r gives a DC of 64 * r.
inline void ForwardLine8(const int32_t* x, int32_t* y) {
  const int32_t s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
  const int32_t d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
  const int32_t a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const int32_t a4 = d16 + d25 + (d07 + (d07 >> 1));
  const int32_t a5 = d07 - d34 - (d25 + (d25 >> 1));
  const int32_t a6 = d07 + d34 - (d16 + (d16 >> 1));
  const int32_t a7 = d16 - d25 + (d34 + (d34 >> 1));
  y[0] = a0 + a1;
  y[1] = a4 + (a7 >> 2);
  y[2] = a2 + (a3 >> 1);
  y[3] = a5 + (a6 >> 2);
  y[4] = a0 - a1;
  y[5] = a6 - (a5 >> 2);
  y[6] = (a2 >> 1) - a3;
  y[7] = (a4 >> 2) - a7;
}

// Even inputs form e0, e2, e4 and e6, odd inputs the other four; the last step pairs them so that
// g[i] and g[7 - i] share the same two terms. With d[0] alone set, all eight outputs equal d[0].
inline void InverseLine8(const int32_t* d, int32_t* g) {
  const int32_t e0 = d[0] + d[4];
  const int32_t e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int32_t e2 = d[0] - d[4];
  const int32_t e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int32_t e4 = (d[2] >> 1) - d[6];
  const int32_t e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int32_t e6 = d[2] + (d[6] >> 1);
  const int32_t e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int32_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
  const int32_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
  g[0] = f0 + f7;
  g[1] = f2 + f5;
  g[2] = f4 + f3;
  g[3] = f6 + f1;
  g[4] = f6 - f1;
  g[5] = f4 - f3;
  g[6] = f2 - f5;
  g[7] = f0 - f7;
}

// Runs `line` over the rows, then the columns of an n x n matrix (raster order), in place.
template <int N, void (*Line)(const int32_t*, int32_t*)>
void Separable(int32_t* m) {
  int32_t in[N], out[N];
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) in[c] = m[r * N + c];
    Line(in, out);
    for (int c = 0; c < N; ++c) m[r * N + c] = out[c];
  }
  // The column pass reads what the row pass wrote. For lines that shift, swapping the two passes
  // can alter low bits, so callers that need the other order transpose their input instead.
  for (int c = 0; c < N; ++c) {
    for (int r = 0; r < N; ++r) in[r] = m[r * N + c];
    Line(in, out);
    for (int r = 0; r < N; ++r) m[r * N + c] = out[r];
  }
}

// Walsh-Hadamard of a 4x4 matrix in raster order (rows and columns), no scaling.
void Hadamard4x4(int32_t* m) {
  // The outputs come in order of rising sign changes, which makes the matrix symmetric. The same
  // routine therefore serves as forward and inverse transform, and applying it twice multiplies
  // the matrix by 16. The sums are taken before the writes because it works in place.
  auto line = [](int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
    const int32_t s0 = *a + *b, s1 = *c + *d, d0 = *a - *b, d1 = *c - *d;
    *a = s0 + s1;
    *b = s0 - s1;
    *c = d0 - d1;
    *d = d0 + d1;
  };
  for (int r = 0; r < 4; ++r) line(&m[4 * r], &m[4 * r + 1], &m[4 * r + 2], &m[4 * r + 3]);
  for (int c = 0; c < 4; ++c) line(&m[c], &m[4 + c], &m[8 + c], &m[12 + c]);
}

// Returns an index, not a count: -1 means that all values are zero.
int32_t LastNonZero(const int16_t* levels, int32_t count) {
  for (int32_t i = count - 1; i >= 0; --i)
    if (levels[i] != 0) return i;
  return -1;
}

// Walks from the last non-zero value down, adding table[zeros directly below] per non-zero
// value; a magnitude above 1 returns `big_level` at once when it is non-zero.
int32_t RunScore(const int16_t* coefs, int32_t count, const uint8_t* table, int32_t big_level) {
  int32_t i = LastNonZero(coefs, count);
  int32_t score = 0;
  while (i >= 0) {
    if (big_level != 0 && std::abs(coefs[i]) > 1) return big_level;
    int32_t j = i - 1;
    while (j >= 0 && coefs[j] == 0) --j;
    // The index is the number of zeros between this value and the next non-zero one below, or down
    // to the start when j reaches -1. With the 4x4 table, levels 1, 0, 0, 1 score table[2] +
    // table[0] = 2 + 3 = 5. An all-zero block never enters the loop and scores 0.
    score += table[i - 1 - j];
    i = j;
  }
  return score;
}

// Eight factors are enough for 16 values, because rows 2 and 3 of a 4x4 block repeat the position
// classes of rows 0 and 1.
void Dequant16(int16_t* coefs, const int16_t* dq) {
  for (int i = 0; i < 16; ++i) coefs[i] = static_cast<int16_t>(coefs[i] * dq[i & 7]);
}

// Four blocks of an 8x8 area: block k at column 4 (k & 1), row 4 (k >> 1).
inline int32_t QuarterOffset(int32_t k, int32_t stride) {
  // Callers double the result to step between 8x8 quadrants: with stride 16, k = 3 gives 4 + 64 =
  // 68, and twice that is 8 + 8 * 16 = 136.
  return (k & 1) * 4 + (k >> 1) * 4 * stride;
}

}  // namespace

// These references bind directly to the compile-time arrays, so nothing is copied and they are
// usable before any dynamic initialiser runs.
const int16_t (&g_kiQuantRound4x4)[kQuantRoundRows][8] = kQuantRound.v;
const int16_t (&g_kiQuantMf4x4)[kQpCount][8] = kQuantMf4x4.v;
const int16_t (&g_kiDequant4x4)[kQpCount][8] = kDequant4x4.v;
const uint16_t (&g_kiQuantMf8x8)[kQpCount][64] = kQuantMf8x8.v;
const uint16_t (&g_kiQuantBias8x8)[kQpCount][64] = kQuantBias8x8.v;
const int32_t (&g_kiDequant8x8)[6][64] = kDequant8x8.v;
const uint8_t (&g_kuiZigzag4x4)[16] = kZigzag4x4;
// Indexed by the length of the zero run below a level: isolated high-frequency levels with long
// runs cost nothing, tightly packed ones cost most.
const uint8_t g_kiZeroRunScore4x4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Only 24 entries are written out; the others are zero, so a run of 24 or more zeros adds nothing
// to the score.
const uint8_t g_kiDecimateScore8x8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Stores the untransformed residual in reverse, the last sample becoming coefs[0]. The factor 4
// gives it the scale that ResidualSkipAddPred4x4_c expects after quantising and dequantising with
// the class a entries.
void ResidualSkip4x4_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      coefs[15 - (4 * y + x)] =
          static_cast<int16_t>((src[y * src_stride + x] - pred[y * pred_stride + x]) * 4);
}

void Dct4x4_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
              int32_t pred_stride) {
  int32_t m[16];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) m[4 * y + x] = src[y * src_stride + x] - pred[y * pred_stride + x];
  Separable<4, ForwardLine4>(m);
  // The narrowing loses nothing: the largest gain is 6 per pass, so a residual of 255 reaches at
  // most 36 * 255 = 9180.
  for (int i = 0; i < 16; ++i) coefs[i] = static_cast<int16_t>(m[i]);
}

void DctFour4x4_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                  int32_t pred_stride) {
  for (int k = 0; k < 4; ++k)
    Dct4x4_c(coefs + 16 * k, src + QuarterOffset(k, src_stride), src_stride,
             pred + QuarterOffset(k, pred_stride), pred_stride);
}

// Quadrants of four blocks each give the order in which H.264 numbers its luma 4x4 blocks, not
// raster order. LumaDcHadamard_c relies on it when it gathers the DCs.
void Dct16x16_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                int32_t pred_stride) {
  for (int q = 0; q < 4; ++q)
    DctFour4x4_c(coefs + 64 * q, src + 2 * QuarterOffset(q, src_stride), src_stride,
                 pred + 2 * QuarterOffset(q, pred_stride), pred_stride);
}

// Both strides are fixed, so `src` must lie in a buffer of kMbSourceStride and `pred` in one of
// kMbCacheStride.
void Dct8x8Four_c(int16_t* coefs, const uint8_t* src, const uint8_t* pred) {
  for (int k = 0; k < 4; ++k) {
    const uint8_t* s = src + (k & 1) * 8 + (k >> 1) * 8 * kMbSourceStride;
    const uint8_t* p = pred + (k & 1) * 8 + (k >> 1) * 8 * kMbCacheStride;
    // The difference transposed (m[8x + y]): the row pass then runs down the block's columns
    // first, as the vector kernels do (the shifts make the order matter), and the result is
    // already in storage order, 8 x horizontal + vertical frequency.
    int32_t m[64];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        m[8 * x + y] = s[y * kMbSourceStride + x] - p[y * kMbCacheStride + x];
    Separable<8, ForwardLine8>(m);
    for (int i = 0; i < 64; ++i) coefs[64 * k + i] = static_cast<int16_t>(m[i]);
  }
}

// Expects values in scan order and ignores their size, so the caller has to rule out magnitudes
// above 1 first, as ScoreFourBlocks does.
int32_t ZeroRunScore4x4_c(const int16_t* coefs) {
  return RunScore(coefs, 16, g_kiZeroRunScore4x4, 0);
}

// Returns 9 as soon as it meets a magnitude above 1, whatever score has been gathered by then.
int32_t DecimateScore64_c(const int16_t* coefs) {
  return RunScore(coefs, 64, g_kiDecimateScore8x8, 9);
}

int32_t CountNonZero_c(const int16_t* coefs) {
  int32_t count = 0;
  for (int i = 0; i < 16; ++i) count += coefs[i] != 0;
  return count;
}

int32_t LastNonZero16_c(const int16_t* levels) { return LastNonZero(levels, 16); }
int32_t LastNonZero15_c(const int16_t* levels) { return LastNonZero(levels, 15); }
int32_t LastNonZero4_c(const int16_t* levels) { return LastNonZero(levels, 4); }
int32_t LastNonZero64_c(const int16_t* levels) { return LastNonZero(levels, 64); }

void ScanZigzag4x4_c(int16_t* levels, const int16_t* coefs) {
  for (int i = 0; i < 16; ++i) levels[i] = coefs[kZigzag4x4[i]];
}

void ScanZigzag4x4Ac_c(int16_t* levels, const int16_t* coefs) {
  for (int i = 1; i < 16; ++i) levels[i - 1] = coefs[kZigzag4x4[i]];
  // The AC values move down one place, leaving the last slot free. Clearing it lets the 16-value
  // count and score functions run on the result without reading stale data.
  levels[15] = 0;
}

void ScanTransformSkip4x4_c(int16_t* levels, const int16_t* coefs) {
  for (int i = 0; i < 16; ++i) levels[i] = coefs[kScanTransformSkip[i]];
}

void ScanZigzag8x8_c(int16_t* levels, const int16_t* coefs) {
  for (int i = 0; i < 64; ++i) levels[i] = coefs[PikeCommon::kZigzag8x8Frame[i]];
}

void Quant4x4_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  for (int i = 0; i < 16; ++i) coefs[i] = QuantOne(coefs[i], rounding[i & 7], mf[i & 7]);
}

void QuantFour4x4_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  for (int k = 0; k < 4; ++k) Quant4x4_c(coefs + 16 * k, rounding, mf);
}

// Byte k of the result is the number of non-zero AC levels of block k; counts of 3, 0, 1, 0 give
// 0x00010003. A count cannot exceed 15, so bytes never spill over. The DCs in `coefs` are
// quantised too but do not reach `levels`.
uint32_t QuantFour4x4AcScan_c(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                              const int16_t* mf) {
  QuantFour4x4_c(coefs, rounding, mf);
  uint32_t counts = 0;
  for (int k = 0; k < 4; ++k) {
    ScanZigzag4x4Ac_c(levels + 16 * k, coefs + 16 * k);
    counts |= static_cast<uint32_t>(CountNonZero_c(levels + 16 * k)) << (8 * k);
  }
  return counts;
}

// Tests without changing `coefs`, and skips the DC of each block. `levels` is cleared only when
// the answer is false; on true it is left as it was, for the caller to fill.
bool AnyAcLevel16x16_c(const int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                       int16_t* levels) {
  for (int k = 0; k < 16; ++k) {
    for (int i = 1; i < 16; ++i) {
      if (QuantOne(coefs[16 * k + i], rounding[i & 7], mf[i & 7]) != 0) return true;
    }
  }
  std::memset(levels, 0, 256 * sizeof(int16_t));
  return false;
}

void QuantFour4x4Max_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf, int16_t* max) {
  for (int k = 0; k < 4; ++k) QuantBlockMax4x4(coefs + 16 * k, rounding, mf, &max[k]);
}

// Applies the first table entry to all 16 positions, which suits values that have not been through
// the transform and so need no per-position scaling.
void QuantUniform4x4_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  QuantFlat4x4_c(coefs, rounding[0], mf[0]);
}

void QuantFlat4x4_c(int16_t* coefs, int16_t rounding, int16_t mf) {
  for (int i = 0; i < 16; ++i) coefs[i] = QuantOne(coefs[i], rounding, mf);
}

int32_t Quant8x8_c(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
  int32_t any = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t x = coefs[i];
    // Zero takes the second branch and still gives 0, as bias * mf stays far below 65536. With mf
    // 819 and bias 14, 67 is the smallest magnitude that survives: 81 * 819 = 66339, while 80 *
    // 819 = 65520.
    const int32_t level = x > 0 ? static_cast<int32_t>(((x + bias[i]) * mf[i]) >> 16)
                                : -static_cast<int32_t>(((bias[i] - x) * mf[i]) >> 16);
    coefs[i] = static_cast<int16_t>(level);
    any |= coefs[i];
  }
  return any != 0;
}

void LumaDcHadamard_c(int16_t* dc, const int16_t* coefs) {
  // Block of each picture position of the 4x4 DC matrix (blocks in 8x8-quadrant order).
  static constexpr uint8_t kBlockAt[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  int32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = coefs[16 * kBlockAt[i]];
  Hadamard4x4(m);
  for (int i = 0; i < 16; ++i) {
    // Halves with rounding to fit 16 bits: sixteen DCs of 4080, the most an 8-bit residual gives,
    // sum to 65280 and become 32640. The clamp matters only for larger input.
    const int32_t r = (m[i] + 1) >> 1;
    dc[i] = static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
  }
}

// Reads the DCs of four consecutive blocks and leaves `coefs` unchanged. The output order is sum,
// left minus right, top minus bottom, then the diagonal difference.
void ChromaDcHadamard(const int16_t* coefs, int16_t h[4]) {
  const int16_t d0 = coefs[0], d1 = coefs[16], d2 = coefs[32], d3 = coefs[48];
  h[0] = static_cast<int16_t>(d0 + d1 + d2 + d3);
  h[1] = static_cast<int16_t>(d0 - d1 + d2 - d3);
  h[2] = static_cast<int16_t>(d0 + d1 - d2 - d3);
  h[3] = static_cast<int16_t>(d0 - d1 - d2 + d3);
}

int32_t ChromaDcHadamardQuant_c(int16_t* coefs, int16_t rounding, int16_t mf, int16_t* levels,
                                int16_t* copy) {
  int16_t h[4];
  ChromaDcHadamard(coefs, h);
  // The DCs now live in h, so they are removed from the blocks. Otherwise the later AC
  // quantisation would count them in each block's maximum.
  for (int k = 0; k < 4; ++k) coefs[16 * k] = 0;
  int32_t count = 0;
  for (int k = 0; k < 4; ++k) {
    levels[k] = QuantOne(h[k], rounding, mf);
    count += levels[k] != 0;
  }
  memcpy(copy, levels, 4 * sizeof(int16_t));
  return count;
}

int32_t ChromaDcCheck_c(int16_t* coefs, int16_t rounding, int16_t mf) {
  int16_t h[4];
  ChromaDcHadamard(coefs, h);
  // Solves QuantOne for the largest input that still gives zero, so no multiplication is needed
  // per value. With mf 819 and rounding 14 it is 80 - 14 = 66, and 67 already gives level 1. `mf`
  // must not be zero.
  const int16_t threshold = static_cast<int16_t>(65535 / mf - rounding);
  for (int k = 0; k < 4; ++k)
    if (std::abs(h[k]) > threshold) return 1;
  return 0;
}

int32_t ChromaPlaneQuant_c(int16_t* coefs, const uint8_t* src, int32_t src_stride,
                           const uint8_t* pred, int32_t pred_stride, int16_t dc_rounding,
                           int16_t dc_mf, const int16_t* rounding, const int16_t* mf,
                           int16_t* dc_levels, int16_t* dc_copy, int16_t* max) {
  DctFour4x4_c(coefs, src, src_stride, pred, pred_stride);
  // Has to run between the transform and the AC quantisation: it needs the unquantised DCs and
  // clears them, so that `max` describes AC levels alone.
  const int32_t dc_count = ChromaDcHadamardQuant_c(coefs, dc_rounding, dc_mf, dc_levels, dc_copy);
  QuantFour4x4Max_c(coefs, rounding, mf, max);
  return dc_count;
}

namespace {

// The skip score of four quantised 4x4 blocks from their maxima: -1 once a level is above 1.
int32_t ScoreFourBlocks(const int16_t* coefs, const int16_t* max,
                        void (*scan)(int16_t*, const int16_t*)) {
  int32_t score = 0;
  int16_t levels[16];
  for (int b = 0; b < 4; ++b) {
    // The run score ignores magnitudes, so larger levels must be caught here. A block with maximum
    // 0 adds nothing and is not scanned at all.
    if (max[b] >= 2) return -1;
    if (max[b] == 1) {
      scan(levels, coefs + 16 * b);
      score += ZeroRunScore4x4_c(levels);
    }
  }
  return score;
}

}  // namespace

int32_t SkipScoreFour4x4_c(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                           int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  int16_t coefs[64];
  int16_t max[4];
  DctFour4x4_c(coefs, src, src_stride, pred, pred_stride);
  QuantFour4x4Max_c(coefs, rounding, mf, max);
  return ScoreFourBlocks(coefs, max, ScanZigzag4x4_c);
}

int32_t SkipScoreLuma16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  int32_t score = 0;
  for (int q = 0; q < 4; ++q) {
    const int32_t quadrant =
        SkipScoreFour4x4_c(src + QuarterOffset(q, src_stride) * 2, src_stride,
                           pred + QuarterOffset(q, pred_stride) * 2, pred_stride, rounding, mf);
    if (quadrant < 0) return -1;
    score += quadrant;
    // Scores only grow, so the loop can stop early. The result is therefore -1 or a value from 0
    // to 5; two quadrants scoring 3 each already end it.
    if (score > 5) return -1;
  }
  return score;
}

int32_t SkipScoreChroma8x8_c(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  int16_t coefs[64];
  int16_t max[4];
  DctFour4x4_c(coefs, src, src_stride, pred, pred_stride);
  // The 2x2 transform adds a gain of two, hence half the multiplier and twice the rounding. The
  // check comes before quantisation, which would overwrite the DCs it reads.
  if (ChromaDcCheck_c(coefs, static_cast<int16_t>(2 * rounding[0]),
                      static_cast<int16_t>(mf[0] >> 1)) != 0) {
    return -1;
  }
  // The DCs are still in the blocks here, so one can raise a maximum to 1. The AC scan then leaves
  // it out, and a block with no AC level adds 0.
  QuantFour4x4Max_c(coefs, rounding, mf, max);
  return ScoreFourBlocks(coefs, max, ScanZigzag4x4Ac_c);
}

void Dequant4x4_c(int16_t* coefs, const int16_t* dq) { Dequant16(coefs, dq); }

void DequantFour4x4_c(int16_t* coefs, const int16_t* dq) {
  for (int k = 0; k < 4; ++k) Dequant16(coefs + 16 * k, dq);
}

void DequantUniform4x4_c(int16_t* coefs, const int16_t* dq) {
  for (int i = 0; i < 16; ++i) coefs[i] = static_cast<int16_t>(coefs[i] * dq[0]);
}

void Dequant8x8_c(int16_t* coefs, const int32_t (*dequant)[64], int32_t qp) {
  const int32_t q6 = qp / 6;
  const int32_t* dq = dequant[qp % 6];
  for (int i = 0; i < 64; ++i) {
    const int32_t product = coefs[i] * dq[i];
    // The two cases keep the shift counts from going negative. For QP 24, q6 is 4, so a level of 1
    // with a factor of 320 gives (320 + 2) >> 2 = 80. The upper case multiplies instead of
    // shifting because the product may be negative.
    coefs[i] = static_cast<int16_t>(q6 >= 6 ? product * (1 << (q6 - 6))
                                            : (product + (1 << (5 - q6))) >> (6 - q6));
  }
}

// Transforms first and scales afterwards. The result is in raster order of the blocks' positions
// in the macroblock, which is how IdctI16x16DcAddPred_c reads it.
void DequantLumaDcHadamard_c(int16_t* dc, int32_t scale) {
  int32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = dc[i];
  Hadamard4x4(m);
  // Only the low 16 bits are kept, as the vector kernels keep them: multiply unsigned so
  // out-of-range input wraps instead of overflowing.
  for (int i = 0; i < 16; ++i) {
    dc[i] = static_cast<int16_t>(static_cast<uint32_t>(m[i]) * static_cast<uint32_t>(scale));
  }
}

void IdctResAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* coefs) {
  int32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = coefs[i];
  // The residual is complete before any sample is written, and each output reads only its own
  // prediction sample, so `rec` may be `pred` itself if the strides are equal. A DC of 160 alone
  // adds (160 + 32) >> 6 = 3 to every sample.
  Separable<4, InverseLine4>(m);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      rec[y * rec_stride + x] = Clip255(pred[y * pred_stride + x] + ((m[4 * y + x] + 32) >> 6));
}

void IdctFourResAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                          int32_t pred_stride, const int16_t* coefs) {
  for (int k = 0; k < 4; ++k)
    IdctResAddPred_c(rec + QuarterOffset(k, rec_stride), rec_stride,
                     pred + QuarterOffset(k, pred_stride), pred_stride, coefs + 16 * k);
}

void Idct16x16ResAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                           int32_t pred_stride, const int16_t* coefs) {
  for (int q = 0; q < 4; ++q)
    IdctFourResAddPred_c(rec + 2 * QuarterOffset(q, rec_stride), rec_stride,
                         pred + 2 * QuarterOffset(q, pred_stride), pred_stride, coefs + 64 * q);
}

// For macroblocks with DC values only: each entry of `dc` covers one 4x4 block, which equals the
// full inverse when all AC values are zero.
void IdctI16x16DcAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                           int32_t pred_stride, const int16_t* dc) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      rec[y * rec_stride + x] =
          Clip255(pred[y * pred_stride + x] + ((dc[(y >> 2) * 4 + (x >> 2)] + 32) >> 6));
}

// Uses just the first value of each block and ignores the other 15, so it matches
// IdctFourResAddPred_c only if those are zero.
void IdctDcFourAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                         int32_t pred_stride, const int16_t* coefs) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      rec[y * rec_stride + x] = Clip255(pred[y * pred_stride + x] +
                                        ((coefs[16 * ((y >> 2) * 2 + (x >> 2))] + 32) >> 6));
}

void ResidualSkipAddPred4x4_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* coefs) {
  // Undoes the reversed order and the scale of ResidualSkip4x4_c. With row 24 of the tables, a
  // residual of 10 is stored as 40, quantises to 1, dequantises to 160 and comes back as (160 + 8)
  // >> 4 = 10.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      rec[y * rec_stride + x] =
          Clip255(pred[y * pred_stride + x] + ((coefs[15 - (4 * y + x)] + 8) >> 4));
}

// `rec` must hold the prediction on entry, at kMbCacheStride; the residual is added to it in
// place.
void Idct8x8ResAddPred_c(uint8_t* rec, const int16_t* coefs) {
  int32_t m[64];
  // Transposes the stored order, 8 x horizontal + vertical frequency, back to raster, so that the
  // row pass handles horizontal frequencies first.
  for (int v = 0; v < 8; ++v)
    for (int h = 0; h < 8; ++h) m[8 * v + h] = coefs[8 * h + v];
  Separable<8, InverseLine8>(m);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      rec[y * kMbCacheStride + x] =
          Clip255(rec[y * kMbCacheStride + x] + ((m[8 * y + x] + 32) >> 6));
}

void IdctFour8x8ResAddPred_c(uint8_t* rec, const int16_t* coefs) {
  for (int k = 0; k < 4; ++k)
    Idct8x8ResAddPred_c(rec + (k & 1) * 8 + (k >> 1) * 8 * kMbCacheStride, coefs + 64 * k);
}

// The transform alone, without scaling, as DequantLumaDcLowQp scales with a rounding shift of its
// own.
void InverseHadamardLumaDc(int16_t* dc) {
  int32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = dc[i];
  Hadamard4x4(m);
  for (int i = 0; i < 16; ++i) dc[i] = static_cast<int16_t>(m[i]);
}

// Valid for QP below 12 only, as the shift 1 - q6 would turn negative from there on. At QP 6, a
// value of 3 gives (3 * 10 + 1) >> 1 = 15.
void DequantLumaDcLowQp(int16_t* dc, int32_t qp) {
  const int32_t q6 = qp / 6;
  const int32_t scale = g_kiDequant4x4[qp % 6][0];
  for (int i = 0; i < 16; ++i)
    dc[i] = static_cast<int16_t>((dc[i] * scale + (1 << (1 - q6))) >> (2 - q6));
}

void QuantBlockMax4x4(int16_t* coefs, const int16_t* rounding, const int16_t* mf, int16_t* max) {
  Quant4x4_c(coefs, rounding, mf);
  int16_t largest = 0;
  for (int i = 0; i < 16; ++i) {
    const int16_t magnitude = static_cast<int16_t>(std::abs(coefs[i]));
    if (magnitude > largest) largest = magnitude;
  }
  *max = largest;
}

void ReconBlock8x8Strided(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                          int32_t pred_stride, const int16_t* coefs, PIdct8x8Func inverse,
                          PCopyFunc copy8x8) {
  // `inverse` works in place at kMbCacheStride, so the prediction is copied into a scratch block
  // of that stride and the result copied out, which lets `rec` and `pred` have any stride.
  alignas(16) uint8_t scratch[8 * kMbCacheStride];
  copy8x8(scratch, kMbCacheStride, pred, pred_stride);
  inverse(scratch, coefs);
  copy8x8(rec, rec_stride, scratch, kMbCacheStride);
}

// Hands each 8x8 quadrant its own 64 coefficients; `operation` decides whether that is a full or a
// DC-only reconstruction.
void ReconQuadrants16x16(uint8_t* rec, int32_t rec_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs, PIdctFunc operation) {
  for (int k = 0; k < 4; ++k)
    operation(rec + (k & 1) * 8 + (k >> 1) * 8 * rec_stride, rec_stride,
              pred + (k & 1) * 8 + (k >> 1) * 8 * pred_stride, pred_stride, coefs + 64 * k);
}

// `table` needs room for 24 entries: 16 luma offsets in the quadrant order of the coefficient
// blocks, then four for each chroma plane. They depend on the strides, so a stride change means
// filling the table again.
void InitBlockOffsetTable(int32_t* table, int32_t luma_stride, int32_t chroma_stride) {
  const int32_t s = luma_stride;
  const int32_t luma[16] = {0,         4,          4 * s,      4 * s + 4,  8,      12,
                            4 * s + 8, 4 * s + 12, 8 * s,      8 * s + 4,  12 * s, 12 * s + 4,
                            8 * s + 8, 8 * s + 12, 12 * s + 8, 12 * s + 12};
  memcpy(table, luma, sizeof(luma));
  // Chroma: each plane's 4x4 blocks in raster order; only the first (0) is read.
  for (int plane = 0; plane < 2; ++plane) {
    int32_t* c = table + 16 + 4 * plane;
    c[0] = 0;
    c[1] = 4;
    c[2] = 4 * chroma_stride;
    c[3] = 4 * chroma_stride + 4;
  }
}

}  // namespace PikeEnc
