// AVX2 intra activity: rows y and y + 4 share a register, so one pass of four row pairs gives the
// block sums of two 4x4 block rows; byte pairs are summed by a multiply-add with ones, then the
// pairs of pairs by a second one.
#include <immintrin.h>

#include "codec/h264/encoder/x86/vaa_intra.h"

namespace PikeCommon {
namespace {

inline __m256i LoadRowPair(const uint8_t* first, const uint8_t* second) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
}

// The sums of the eight 4x4 blocks in rows y..y+7 (block row y / 4 in the lower half), 32-bit.
inline __m256i BlockSums(const uint8_t* block, intptr_t s, int y) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i pairs = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    // Sums of two samples, at most 510; of four rows, at most 2040.
    pairs = _mm256_add_epi16(pairs, _mm256_maddubs_epi16(
                                        LoadRowPair(block + (y + r) * s, block + (y + r + 4) * s),
                                        ones));
  }
  return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

}  // namespace

uint32_t AnalysisVaaInfoIntra_avx2(const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  // Block means, at most 255: their squares by a multiply-add of the low 16-bit halves.
  const __m256i upper = _mm256_srli_epi32(BlockSums(block, s, 0), 4);
  const __m256i lower = _mm256_srli_epi32(BlockSums(block, s, 8), 4);
  const __m256i sum8 = _mm256_add_epi32(upper, lower);
  const __m256i squares8 =
      _mm256_add_epi32(_mm256_madd_epi16(upper, upper), _mm256_madd_epi16(lower, lower));
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(sum8), _mm256_extracti128_si256(sum8, 1));
  __m128i squares =
      _mm_add_epi32(_mm256_castsi256_si128(squares8), _mm256_extracti128_si256(squares8, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  squares = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, 0x4E));
  squares = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, 0xB1));
  const uint32_t s1 = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
  const uint32_t s2 = static_cast<uint32_t>(_mm_cvtsi128_si32(squares));
  return s2 - ((s1 * s1) >> 4);
}

}  // namespace PikeCommon
