// AVX2 8x8 forward transform: the two 8x8 blocks of a 16x8 half side by side, one per 128-bit
// lane, through the same passes.
#include <immintrin.h>

#include "codec/h264/encoder/x86/transform8x8.h"
#include "codec/h264/encoder/x86/vec16_ops128.inc"
#include "codec/h264/encoder/x86/vec16_ops256.inc"

// After the operations its templates call.
#include "codec/h264/encoder/x86/transform8x8_body.inc"

namespace PikeCommon {
namespace {

// Blocks `first` and `first` + 1 (the left and right 8x8 blocks of a 16x8 half).
void Dct16x8(int16_t* coefs, const uint8_t* src, const uint8_t* rec) {
  __m256i r[8];
  for (int y = 0; y < 8; ++y) {
    const __m256i s = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * kSourceStride)));
    const __m256i p = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + y * kReconStride)));
    r[y] = _mm256_sub_epi16(s, p);
  }
  Forward8x8(r);
  // Low lanes are the left block, high lanes the right one: two vectors per 256-bit store.
  for (int u = 0; u < 8; u += 2) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 8 * u),
                        _mm256_permute2x128_si256(r[u], r[u + 1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 64 + 8 * u),
                        _mm256_permute2x128_si256(r[u], r[u + 1], 0x31));
  }
}

}  // namespace

void Sub16x16Dct8_avx2(int16_t* coefs, const uint8_t* src, const uint8_t* rec) {
  Dct16x8(coefs, src, rec);
  Dct16x8(coefs + 128, src + 8 * kSourceStride, rec + 8 * kReconStride);
}

}  // namespace PikeCommon
