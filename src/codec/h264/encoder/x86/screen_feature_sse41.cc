// SSE4.1 members of the block-feature frame kernels: the row sums of eight positions come from
// multiple-SAD instructions against zero (two per 8-pixel sum, four per 16-pixel sum).
#include <smmintrin.h>

#include "codec/h264/encoder/x86/screen_feature.h"

namespace PikeCommon {
namespace {

template <int N>
__m128i RowSums(const uint8_t* p);

// Lane j = sum of the 8 bytes from a + j: the 4-byte sums at offsets j and j + 4.
inline __m128i EightSums(__m128i a) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_add_epi16(_mm_mpsadbw_epu8(a, zero, 0), _mm_mpsadbw_epu8(a, zero, 4));
}

template <>
inline __m128i RowSums<8>(const uint8_t* p) {
  return EightSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <>
inline __m128i RowSums<16>(const uint8_t* p) {
  // The second load ends at byte 23: the 16 bytes from p + 8.
  return _mm_add_epi16(EightSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                       EightSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))));
}

}  // namespace
}  // namespace PikeCommon

#include "codec/h264/encoder/x86/screen_feature_body.inc"

namespace PikeCommon {

void SumOf8x8BlockOfFrame_sse4(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                               uint16_t* features, uint32_t* counts) {
  BlockOfFrame<8>(plane, width, height, stride, features, counts);
}

void SumOf16x16BlockOfFrame_sse4(const uint8_t* plane, int32_t width, int32_t height,
                                 int32_t stride, uint16_t* features, uint32_t* counts) {
  BlockOfFrame<16>(plane, width, height, stride, features, counts);
}

}  // namespace PikeCommon
