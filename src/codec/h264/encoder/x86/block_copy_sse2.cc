// SSE2 (and MMX-level) block copies and the motion-vector fill. Rows move four (SSE2) or two
// (MMX-level, 8-byte moves) at a time, the three-stride offset computed once.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/block_copy.h"

namespace PikeCommon {
namespace {

// Copies rows in groups of four, so height must be a multiple of 4 (16 and 8 here). Each group
// loads its four rows before its first store. aligned_source selects the load at compile time;
// _mm_load_si128 faults on an address that is not a multiple of 16.
template <int height, bool aligned_source>
void Copy16Wide(uint8_t* dst, intptr_t ds, const uint8_t* src, intptr_t ss) {
  // The strides are already pointer-sized, so a negative one steps upward correctly: ds = -32
  // gives ds3 = -96.
  const intptr_t ds3 = 3 * ds, ss3 = 3 * ss;
  for (int y = 0; y < height; y += 4) {
    const auto load = [](const uint8_t* p) {
      const __m128i* v = reinterpret_cast<const __m128i*>(p);
      return aligned_source ? _mm_load_si128(v) : _mm_loadu_si128(v);
    };
    const __m128i r0 = load(src), r1 = load(src + ss), r2 = load(src + 2 * ss),
                  r3 = load(src + ss3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ds), r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * ds), r2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ds3), r3);
    src += 4 * ss;
    dst += 4 * ds;
  }
}

// Moves exactly 8 bytes a row, two rows a pass, so height must be even. It works in XMM registers,
// so the _mmx copies that use it need no _mm_empty afterwards.
template <int height>
void Copy8Wide(uint8_t* dst, intptr_t ds, const uint8_t* src, intptr_t ss) {
  for (int y = 0; y < height; y += 2) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + ss));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + ds), b);
    src += 2 * ss;
    dst += 2 * ds;
  }
}

}  // namespace

// Both blocks 16-byte aligned with strides that are multiples of 16.
void Copy16x16Aligned_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                           int32_t src_stride) {
  // Only the source loads depend on this alignment, and the stride matters because each row start
  // is loaded aligned.
  Copy16Wide<16, true>(dst, dst_stride, src, src_stride);
}

void Copy16x16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
  Copy16Wide<16, false>(dst, dst_stride, src, src_stride);
}

void Copy16x8_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
  Copy16Wide<8, false>(dst, dst_stride, src, src_stride);
}

void Copy8x16_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
  Copy8Wide<16>(dst, dst_stride, src, src_stride);
}

void Copy8x8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
  Copy8Wide<8>(dst, dst_stride, src, src_stride);
}

void UpdateMbMv_sse2(PikeEnc::SMVUnitXY* mvs, uint32_t packed_mv) {
  // Four copies of the vector fill one register, so four stores make 16 entries.
  const __m128i value = _mm_set1_epi32(static_cast<int32_t>(packed_mv));
  __m128i* out = reinterpret_cast<__m128i*>(mvs);
  // The aligned store faults if mvs is not 16-byte aligned.
  for (int i = 0; i < 4; ++i) _mm_store_si128(out + i, value);
}

}  // namespace PikeCommon
