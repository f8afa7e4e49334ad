// SSE2 byte transposes of the screen-content line search (the 8x8 members on 8-byte halves, so no
// MMX state is left behind): 8x8 by byte, word and double-word interleaves; 16x16 and the
// columns from 8x8 quadrants.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/screen_line_search.h"

namespace PikeCommon {
namespace {

// Builds every transpose from one 8x8 routine: the 16x16 form runs it once per quadrant, and the
// column forms move down the source while moving right in the destination. The 8x8 routine loads
// all its rows before storing, but the larger forms store between loads, so their source and
// destination must not overlap. Row offsets are computed in intptr_t, which lets strides be
// negative.
const __m128i* Row(const uint8_t* p, intptr_t stride, int32_t r) {
  return reinterpret_cast<const __m128i*>(p + r * stride);
}

void Transpose8x8(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride) {
  __m128i t[4];
  for (int32_t i = 0; i < 4; ++i) {
    // Pairs rows 2i and 2i + 1 column by column, so t[0] starts with row 0 column 0, then row 1
    // column 0.
    t[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(Row(src, src_stride, 2 * i)),
                             _mm_loadl_epi64(Row(src, src_stride, 2 * i + 1)));
  }
  const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]);  // columns 0..3 of rows 0..3
  const __m128i u1 = _mm_unpackhi_epi16(t[0], t[1]);  // columns 4..7 of rows 0..3
  const __m128i u2 = _mm_unpacklo_epi16(t[2], t[3]);
  const __m128i u3 = _mm_unpackhi_epi16(t[2], t[3]);
  // Joining rows 0..3 with rows 4..7 completes the columns: v[i] holds source column 2i in its low
  // half and 2i + 1 in its high half.
  const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                        _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
  for (int32_t i = 0; i < 4; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * i * dst_stride), v[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * i + 1) * dst_stride),
                     _mm_srli_si128(v[i], 8));
  }
}

void Transpose16x16(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride) {
  for (int32_t by = 0; by < 16; by += 8) {
    for (int32_t bx = 0; bx < 16; bx += 8) {
      // Quadrants swap across the diagonal: source rows 0..7, columns 8..15 land in destination
      // rows 8..15, columns 0..7.
      Transpose8x8(dst + bx * dst_stride + by, dst_stride, src + by * src_stride + bx, src_stride);
    }
  }
}

}  // namespace

void TransposeBlock16x16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                              int32_t src_stride) {
  Transpose16x16(dst, dst_stride, src, src_stride);
}

void TransposeBlock8x8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                           int32_t src_stride) {
  Transpose8x8(dst, dst_stride, src, src_stride);
}

void TransposeBlockColumn16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                                 int32_t src_stride, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    // Block 2 starts at source row 32 and destination column 32.
    Transpose16x16(dst + 16 * k, dst_stride, src + static_cast<intptr_t>(16 * k) * src_stride,
                   src_stride);
  }
}

void TransposeBlockColumn8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                               int32_t src_stride, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    Transpose8x8(dst + 8 * k, dst_stride, src + static_cast<intptr_t>(8 * k) * src_stride,
                 src_stride);
  }
}

}  // namespace PikeCommon
