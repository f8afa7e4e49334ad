// AVX2 members of the SATD family (compiled with -mavx2; installed only under that flag). As the
// SSE4.1 members, on two 4-row strips at once: the 8-wide sizes hold rows r and r + 4 in the two
// register halves, the 16-wide sizes the pair sums and the pair differences of the same four
// rows.
// The averaging members take the reference as the rounded average of two blocks, which they form
// row by row in registers.
#include <immintrin.h>

#include "codec/h264/encoder/x86/sample_satd.h"

namespace PikeCommon {
namespace {

// Rows of one block.
struct Plain {
  const uint8_t* p;
  intptr_t stride;
  __m128i Row8(int y) const {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + y * stride));
  }
  __m128i Row16(int y) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + y * stride));
  }
  Plain Down(int rows) const { return {p + rows * stride, stride}; }
};

// Rows of the rounded average of two blocks, formed in registers.
struct Averaged {
  const uint8_t* a;
  intptr_t a_stride;
  const uint8_t* b;
  intptr_t b_stride;
  __m128i Row8(int y) const {
    return _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * a_stride)),
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * b_stride)));
  }
  __m128i Row16(int y) const {
    return _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * a_stride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * b_stride)));
  }
  Averaged Down(int rows) const {
    return {a + rows * a_stride, a_stride, b + rows * b_stride, b_stride};
  }
};

// Per half: pair sums of the half's eight samples in the low words, pair differences above.
__m256i FirstStage(__m256i samples) {
  const __m256i signs = _mm256_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1);
  return _mm256_maddubs_epi16(samples, signs);
}

// Row y of an 8-wide pair of strips: row y in the low half, row y + 4 in the high half, each
// twice.
template <typename Rows>
__m256i Rows8(const Rows& rows, int y) {
  const __m128i low = rows.Row8(y), high = rows.Row8(y + 4);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(low, low)),
                                 _mm_unpacklo_epi64(high, high), 1);
}

// Row y of a 16-wide strip, all sixteen columns in each half.
template <typename Rows>
__m256i Rows16(const Rows& rows, int y) {
  return _mm256_broadcastsi128_si256(rows.Row16(y));
}

// For the 16-wide rows: the eight pair sums of the row in the low half, the eight pair
// differences in the high one. The later stages pair the same values as with FirstStage's
// layout (neighbouring words, and each word with itself down the rows), only in other lanes.
__m256i FirstStage16(__m256i samples) {
  const __m256i signs = _mm256_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1,
                                         -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
  return _mm256_maddubs_epi16(samples, signs);
}

// The larger of |a| and |b| of each pair of neighbouring 16-bit values (half of |a + b| +
// |a - b|, the last butterfly's absolute sum) in the pair's even lane; the odd lane keeps |b|,
// which the final sum weighs 0.
__attribute__((always_inline)) inline __m256i PairAbsMax(__m256i x) {
  const __m256i a = _mm256_abs_epi16(x);
  return _mm256_max_epi16(a, _mm256_srli_epi32(a, 16));
}

// Half the sum of |coefficient| over the four 4x4 sub-blocks held in d0..d3, in the even 16-bit
// lanes. Separate values rather than an array, so that no pass goes through memory. The first
// stage's differences reach +-510, so each maximum is at most 2040 and a lane holds the sixteen
// of four passes (32640) without overflow.
__attribute__((always_inline)) inline __m256i AbsSum(__m256i d0, __m256i d1, __m256i d2,
                                                     __m256i d3) {
  const __m256i a0 = _mm256_add_epi16(d0, d1), a1 = _mm256_sub_epi16(d0, d1);
  const __m256i a2 = _mm256_add_epi16(d2, d3), a3 = _mm256_sub_epi16(d2, d3);
  const __m256i s01 =
      _mm256_add_epi16(PairAbsMax(_mm256_add_epi16(a0, a2)), PairAbsMax(_mm256_sub_epi16(a0, a2)));
  const __m256i s23 =
      _mm256_add_epi16(PairAbsMax(_mm256_add_epi16(a1, a3)), PairAbsMax(_mm256_sub_epi16(a1, a3)));
  return _mm256_add_epi16(s01, s23);
}

// Row y of the strip: source minus reference after the first stage.
template <int width, typename Reference>
__attribute__((always_inline)) inline __m256i RowDiff(const Plain& source,
                                                      const Reference& reference, int y) {
  if constexpr (width == 8) {
    return _mm256_sub_epi16(FirstStage(Rows8(source, y)), FirstStage(Rows8(reference, y)));
  } else {
    return _mm256_sub_epi16(FirstStage16(Rows16(source, y)), FirstStage16(Rows16(reference, y)));
  }
}

template <int width, typename Reference>
__attribute__((always_inline)) inline __m256i Pass(const Plain& source,
                                                   const Reference& reference) {
  return AbsSum(RowDiff<width>(source, reference, 0), RowDiff<width>(source, reference, 1),
                RowDiff<width>(source, reference, 2), RowDiff<width>(source, reference, 3));
}

// Eight rows per pass for 8-wide blocks, four for 16-wide ones.
template <int width, int height, typename Reference>
__attribute__((always_inline)) inline uint32_t Satd(Plain source, Reference reference) {
  constexpr int rows_per_pass = width == 8 ? 8 : 4;
  static_assert(height / rows_per_pass * 4 * 2040 <= 32767, "16-bit sums would overflow");
  __m256i halves = _mm256_setzero_si256();
  for (int y = 0; y < height; y += rows_per_pass) {
    halves = _mm256_add_epi16(halves, Pass<width>(source.Down(y), reference.Down(y)));
  }
  // The even lanes into 32 bits.
  const __m256i sum = _mm256_madd_epi16(halves, _mm256_set1_epi32(1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

template <int width, int height>
uint32_t Satd(const uint8_t* source, int32_t source_stride, const uint8_t* reference,
              int32_t reference_stride) {
  return Satd<width, height>(Plain{source, source_stride}, Plain{reference, reference_stride});
}

template <int width, int height>
uint32_t SatdAvg(const uint8_t* source, int32_t source_stride, const uint8_t* first,
                 int32_t first_stride, const uint8_t* second, int32_t second_stride) {
  return Satd<width, height>(Plain{source, source_stride},
                             Averaged{first, first_stride, second, second_stride});
}

// The four sums of SatdFour16x16 side by side: the even lanes into 32 bits, then added up.
__attribute__((always_inline)) inline void StoreFourSums(__m256i h0, __m256i h1, __m256i h2,
                                                         __m256i h3, uint32_t costs[4]) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i m01 =
      _mm256_hadd_epi32(_mm256_madd_epi16(h0, one), _mm256_madd_epi16(h1, one));
  const __m256i m23 =
      _mm256_hadd_epi32(_mm256_madd_epi16(h2, one), _mm256_madd_epi16(h3, one));
  const __m256i m = _mm256_hadd_epi32(m01, m23);  // per half: sums 0, 1, 2, 3
  const __m128i total = _mm_add_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(costs), total);
}

// Four 16x16 candidates against one source block, strip by strip: each strip of the source goes
// through the first stage once for all four, kept in registers.
__attribute__((always_inline)) inline void SatdFour16x16(Plain source, const Plain* refs,
                                                         uint32_t costs[4]) {
  const Plain r0 = refs[0], r1 = refs[1], r2 = refs[2], r3 = refs[3];
  __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0;
  for (int y = 0; y < 16; y += 4) {
    const Plain s = source.Down(y);
    const __m256i s0 = FirstStage16(Rows16(s, 0)), s1 = FirstStage16(Rows16(s, 1));
    const __m256i s2 = FirstStage16(Rows16(s, 2)), s3 = FirstStage16(Rows16(s, 3));
    auto strip = [&](const Plain& ref) __attribute__((always_inline)) {
      const Plain r = ref.Down(y);
      return AbsSum(_mm256_sub_epi16(s0, FirstStage16(Rows16(r, 0))),
                    _mm256_sub_epi16(s1, FirstStage16(Rows16(r, 1))),
                    _mm256_sub_epi16(s2, FirstStage16(Rows16(r, 2))),
                    _mm256_sub_epi16(s3, FirstStage16(Rows16(r, 3))));
    };
    h0 = _mm256_add_epi16(h0, strip(r0));
    h1 = _mm256_add_epi16(h1, strip(r1));
    h2 = _mm256_add_epi16(h2, strip(r2));
    h3 = _mm256_add_epi16(h3, strip(r3));
  }
  StoreFourSums(h0, h1, h2, h3, costs);
}

// The averaged candidates need more registers per row, so the source's rows go through the first
// stage once up front, kept on the stack, where each candidate's subtraction reads them.
__attribute__((always_inline)) inline void SatdFour16x16(Plain source, const Averaged* refs,
                                                         uint32_t costs[4]) {
  __m256i source_rows[16];
  for (int y = 0; y < 16; ++y) source_rows[y] = FirstStage16(Rows16(source, y));
  __m256i halves[4];
  for (int k = 0; k < 4; ++k) {
    __m256i sum = _mm256_setzero_si256();
    for (int y = 0; y < 16; y += 4) {
      const Averaged r = refs[k].Down(y);
      auto diff = [&](int row) __attribute__((always_inline)) {
        return _mm256_sub_epi16(source_rows[y + row], FirstStage16(Rows16(r, row)));
      };
      sum = _mm256_add_epi16(sum, AbsSum(diff(0), diff(1), diff(2), diff(3)));
    }
    halves[k] = sum;
  }
  StoreFourSums(halves[0], halves[1], halves[2], halves[3], costs);
}

}  // namespace

void PikeSampleSatdFour16x16_avx2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* const references[4], int32_t reference_stride,
                                  uint32_t costs[4]) {
  const Plain refs[4] = {{references[0], reference_stride},
                         {references[1], reference_stride},
                         {references[2], reference_stride},
                         {references[3], reference_stride}};
  SatdFour16x16(Plain{source, source_stride}, refs, costs);
}

void PikeSampleSatdAvgFour16x16_avx2(const uint8_t* source, int32_t source_stride,
                                     const uint8_t* const first[4], const int32_t first_stride[4],
                                     const uint8_t* const second[4],
                                     const int32_t second_stride[4], uint32_t costs[4]) {
  const Averaged refs[4] = {{first[0], first_stride[0], second[0], second_stride[0]},
                            {first[1], first_stride[1], second[1], second_stride[1]},
                            {first[2], first_stride[2], second[2], second_stride[2]},
                            {first[3], first_stride[3], second[3], second_stride[3]}};
  SatdFour16x16(Plain{source, source_stride}, refs, costs);
}

uint32_t PikeSampleSatd8x8_avx2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride) {
  return Satd<8, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd8x16_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Satd<8, 16>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd16x8_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Satd<16, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd16x16_avx2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride) {
  return Satd<16, 16>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatdAvg8x8_avx2(const uint8_t* source, int32_t source_stride,
                                   const uint8_t* first, int32_t first_stride,
                                   const uint8_t* second, int32_t second_stride) {
  return SatdAvg<8, 8>(source, source_stride, first, first_stride, second, second_stride);
}

uint32_t PikeSampleSatdAvg8x16_avx2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride) {
  return SatdAvg<8, 16>(source, source_stride, first, first_stride, second, second_stride);
}

uint32_t PikeSampleSatdAvg16x8_avx2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride) {
  return SatdAvg<16, 8>(source, source_stride, first, first_stride, second, second_stride);
}

uint32_t PikeSampleSatdAvg16x16_avx2(const uint8_t* source, int32_t source_stride,
                                     const uint8_t* first, int32_t first_stride,
                                     const uint8_t* second, int32_t second_stride) {
  return SatdAvg<16, 16>(source, source_stride, first, first_stride, second, second_stride);
}

}  // namespace PikeCommon
