// AVX2 member of the SAD family: the 8x8 SADs of a row of blocks, four blocks per 32-byte row;
// the rest of the row goes to the SSE2 member. Every row is read with exactly its own bytes.
#include <immintrin.h>

#include "codec/h264/encoder/x86/sample_sad.h"

namespace PikeCommon {

void PikeSampleSad8x8Row_avx2(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride, int32_t count,
                              uint32_t* out) {
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // Each 64-bit lane of the 32-byte SAD is one block, left to right.
    __m256i sum = _mm256_setzero_si256();
    for (int32_t y = 0; y < 8; ++y) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
          source + static_cast<intptr_t>(source_stride) * y + 8 * i));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
          reference + static_cast<intptr_t>(reference_stride) * y + 8 * i));
      sum = _mm256_add_epi64(sum, _mm256_sad_epu8(s, r));
    }
    // Each lane is below 2^14: the low 32 bits of the four lanes, packed.
    const __m128i packed = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(sum, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  if (i < count) {
    PikeSampleSad8x8Row_sse2(source + 8 * i, source_stride, reference + 8 * i, reference_stride,
                             count - i, out + i);
  }
}

}  // namespace PikeCommon
