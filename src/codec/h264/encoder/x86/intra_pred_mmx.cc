// MMX-level intra predictors (SSE2 instructions on the baseline): the six diagonal 4x4 modes and
// the chroma DC and horizontal modes.
//
// The diagonal modes share one edge vector e of 16 bytes: L3 L3 L2 L1 L0 M T0 .. T7 T7 T7, so
// that p(x, -1) = e[6 + x] and p(-1, y) = e[4 - y] (both give M at -1), with the ends repeated.
// Three-tap values f(e[i], e[i+1], e[i+2]) = (a + 2b + d + 2) >> 2 are computed for all i at once
// as avg(b, avg(a, d) - ((a ^ d) & 1)), which is exact and never overflows a byte; two-tap values
// are avg(e[i], e[i+1]). Every predicted sample of every diagonal mode is one of e, the three-tap
// or the two-tap values, so each mode is a table of 16 indices into them, built at compile time
// from the standard's formulas; a row of four consecutive values is copied as one word.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/intra_pred.h"

namespace PikeCommon {
namespace {

// Index spaces of the gathered values: e at 0, three-tap at 16, two-tap at 32.
constexpr int kTap3 = 16;
constexpr int kTap2 = 32;
constexpr int T(int x) { return 6 + x; }  // p(x, -1)
constexpr int L(int y) { return 4 - y; }  // p(-1, y)
// Three-tap and two-tap values over consecutive edge entries, named by their lowest entry.
constexpr int F3(int i, int k) { return kTap3 + (i < k ? i : k); }
constexpr int A2(int i, int j) { return kTap2 + (i < j ? i : j); }

constexpr int Ddl(int x, int y) { return F3(T(x + y), T(x + y + 2)); }  // x = y = 3: f(T6, T7, T7)
constexpr int Ddr(int x, int y) {
  return x > y ? F3(T(x - y - 2), T(x - y)) : x < y ? F3(L(y - x - 2), L(y - x)) : F3(T(0), L(0));
}
constexpr int Vr(int x, int y) {
  const int z = 2 * x - y, k = x - (y >> 1);
  if (z >= 0) return (z & 1) == 0 ? A2(T(k - 1), T(k)) : F3(T(k - 2), T(k));
  return z == -1 ? F3(L(0), T(0)) : F3(L(y - 1), L(y - 3));
}
constexpr int Hd(int x, int y) {
  const int z = 2 * y - x, k = y - (x >> 1);
  if (z >= 0) return (z & 1) == 0 ? A2(L(k - 1), L(k)) : F3(L(k - 2), L(k));
  return z == -1 ? F3(L(0), T(0)) : F3(T(x - 1), T(x - 3));
}
constexpr int Vl(int x, int y) {
  const int k = x + (y >> 1);
  return (y & 1) == 0 ? A2(T(k), T(k + 1)) : F3(T(k), T(k + 2));
}
constexpr int Hu(int x, int y) {
  const int z = x + 2 * y, k = y + (x >> 1);
  if (z < 5) return (z & 1) == 0 ? A2(L(k), L(k + 1)) : F3(L(k), L(k + 2));
  return z == 5 ? F3(L(2), L(3) - 1) : L(3);  // z = 5: f(L2, L3, L3), L3 repeated at e[0]
}

struct Table {
  uint8_t index[16];
  bool contiguous[4];  // row y is four consecutive values, copied as one word
};

template <int (*Mode)(int, int)>
constexpr Table MakeTable() {
  Table t{};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) t.index[4 * y + x] = static_cast<uint8_t>(Mode(x, y));
    t.contiguous[y] = Mode(1, y) == Mode(0, y) + 1 && Mode(2, y) == Mode(0, y) + 2 &&
                      Mode(3, y) == Mode(0, y) + 3;
  }
  return t;
}

// The three-tap form of the file comment, on 16 lanes.
inline __m128i Tap3(__m128i a, __m128i b, __m128i d) {
  const __m128i odd = _mm_and_si128(_mm_xor_si128(a, d), _mm_set1_epi8(1));
  return _mm_avg_epu8(b, _mm_subs_epu8(_mm_avg_epu8(a, d), odd));
}

// Which neighbours a mode reads: the top row T0..T7; the left column L0..L3; or M, T0..T3 and
// L0..L3. Only those are loaded; the other edge entries stay zero and no table reads them.
enum class Neighbours { kTop, kLeft, kTopLeft };

void Predict(const Table& table, Neighbours neighbours, uint8_t* prediction, const uint8_t* block,
             int32_t stride) {
  const intptr_t s = stride;
  const uint8_t* top = block - s;
  // The edge vector is assembled in registers (a wide load after byte stores would stall).
  __m128i e;
  if (neighbours == Neighbours::kTop) {
    const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));
    const __m128i last_two = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1);
    e = _mm_or_si128(_mm_slli_si128(t, 6), _mm_and_si128(_mm_unpacklo_epi8(t, t), last_two));
  } else {
    const uint64_t l3 = block[3 * s - 1];
    uint64_t low = l3 | l3 << 8 | uint64_t{block[2 * s - 1]} << 16 | uint64_t{block[s - 1]} << 24 |
                   uint64_t{block[-1]} << 32;
    uint64_t high = 0;
    if (neighbours == Neighbours::kTopLeft) {
      low |= uint64_t{top[-1]} << 40 | uint64_t{top[0]} << 48 | uint64_t{top[1]} << 56;
      high = uint64_t{top[2]} | uint64_t{top[3]} << 8;
    }
    e = _mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(low));
  }
  alignas(16) uint8_t values[48];
  _mm_store_si128(reinterpret_cast<__m128i*>(values), e);
  _mm_store_si128(reinterpret_cast<__m128i*>(values + kTap3),
                  Tap3(e, _mm_srli_si128(e, 1), _mm_srli_si128(e, 2)));
  _mm_store_si128(reinterpret_cast<__m128i*>(values + kTap2),
                  _mm_avg_epu8(e, _mm_srli_si128(e, 1)));
  for (int y = 0; y < 4; ++y) {
    const uint8_t* index = table.index + 4 * y;
    uint32_t row;
    if (table.contiguous[y]) {
      std::memcpy(&row, values + index[0], sizeof(row));
    } else {
      row = values[index[0]] | values[index[1]] << 8 | values[index[2]] << 16 |
            static_cast<uint32_t>(values[index[3]]) << 24;
    }
    std::memcpy(prediction + 4 * y, &row, sizeof(row));
  }
}

constexpr Table kDdl = MakeTable<Ddl>();
constexpr Table kDdr = MakeTable<Ddr>();
constexpr Table kVr = MakeTable<Vr>();
constexpr Table kHd = MakeTable<Hd>();
constexpr Table kVl = MakeTable<Vl>();
constexpr Table kHu = MakeTable<Hu>();

}  // namespace

void IntraPred4x4Ddl_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kDdl, Neighbours::kTop, prediction, block, stride);
}
void IntraPred4x4Ddr_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kDdr, Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Vr_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kVr, Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Hd_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kHd, Neighbours::kTopLeft, prediction, block, stride);
}
void IntraPred4x4Vl_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kVl, Neighbours::kTop, prediction, block, stride);
}
void IntraPred4x4Hu_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Predict(kHu, Neighbours::kLeft, prediction, block, stride);
}

// Per 4x4 quarter: top-left and bottom-right from their four samples above and four left,
// top-right from its four above, bottom-left from its four left.
void IntraPredChroma8x8Dc_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block - s));
  // Sums of T0..T3 and T4..T7 in the two low words of a SAD against zero over each half.
  const __m128i halves =
      _mm_sad_epu8(_mm_unpacklo_epi32(top, _mm_setzero_si128()), _mm_setzero_si128());
  const int32_t t0 = _mm_cvtsi128_si32(halves);
  const int32_t t1 = _mm_cvtsi128_si32(_mm_srli_si128(halves, 8));
  int32_t l0 = 0, l1 = 0;
  for (int y = 0; y < 4; ++y) {
    l0 += block[y * s - 1];
    l1 += block[(y + 4) * s - 1];
  }
  const uint32_t top_left = static_cast<uint32_t>((t0 + l0 + 4) >> 3);
  const uint32_t top_right = static_cast<uint32_t>((t1 + 2) >> 2);
  const uint32_t bottom_left = static_cast<uint32_t>((l1 + 2) >> 2);
  const uint32_t bottom_right = static_cast<uint32_t>((t1 + l1 + 4) >> 3);
  const __m128i upper = _mm_set_epi32(0, 0, static_cast<int32_t>(top_right * 0x01010101u),
                                      static_cast<int32_t>(top_left * 0x01010101u));
  const __m128i lower = _mm_set_epi32(0, 0, static_cast<int32_t>(bottom_right * 0x01010101u),
                                      static_cast<int32_t>(bottom_left * 0x01010101u));
  const __m128i upper2 = _mm_unpacklo_epi64(upper, upper);
  const __m128i lower2 = _mm_unpacklo_epi64(lower, lower);
  for (int y = 0; y < 4; y += 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction + 8 * y), upper2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction + 8 * (y + 4)), lower2);
  }
}

void IntraPredChroma8x8H_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  for (int y = 0; y < 8; ++y) {
    const __m128i row = _mm_set1_epi8(static_cast<char>(block[y * s - 1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(prediction + 8 * y), row);
  }
}

}  // namespace PikeCommon
