// SSE2 (and 4-/8-byte "_mmx") averages and full-pel copies. Rows are processed one at a time
// while rows remain, so every height of 1 or more writes exactly that many rows.
#include <emmintrin.h>

#include <cassert>
#include <cstring>

#include "codec/h264/encoder/x86/mc_average.h"

namespace PikeCommon {
namespace {

// Reads exactly 4, 8 or 16 bytes into the low end of the register. The final branch treats every
// other width as 16, so a 12- or 20-column row has to be split first, as AverageRow does.
template <int kWidth>
inline __m128i LoadRow(const uint8_t* p) {
  if constexpr (kWidth == 4) {
    int32_t word;
    std::memcpy(&word, p, sizeof(word));
    return _mm_cvtsi32_si128(word);
  } else if constexpr (kWidth == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
}

// Writes only the low 4, 8 or 16 bytes of v, so the zeroed upper lanes left by a narrow LoadRow
// never reach the destination.
template <int kWidth>
inline void StoreRow(uint8_t* p, __m128i v) {
  if constexpr (kWidth == 4) {
    const int32_t word = _mm_cvtsi128_si32(v);
    std::memcpy(p, &word, sizeof(word));
  } else if constexpr (kWidth == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
}

// Averages a row of kWidth columns (4, 8, 12, 16 or 20) as 16/8/4-byte pieces.
template <int kWidth>
inline void AverageRow(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  if constexpr (kWidth >= 16) {
    // _mm_avg_epu8 computes (a + b + 1) >> 1 per unsigned byte without losing the carry: 255 and
    // 255 give 255, and 0 and 255 give 128.
    StoreRow<16>(dst, _mm_avg_epu8(LoadRow<16>(a), LoadRow<16>(b)));
    // The remainder recurses at compile time: width 20 becomes 16 columns here and 4 at offset 16,
    // while width 16 instantiates nothing more.
    if constexpr (kWidth > 16) AverageRow<kWidth - 16>(dst + 16, a + 16, b + 16);
  } else if constexpr (kWidth >= 8) {
    StoreRow<8>(dst, _mm_avg_epu8(LoadRow<8>(a), LoadRow<8>(b)));
    // Width 12 ends as 8 + 4 columns; a single 16-byte store would overwrite 4 columns past the
    // block.
    if constexpr (kWidth > 8) AverageRow<kWidth - 8>(dst + 8, a + 8, b + 8);
  } else {
    StoreRow<4>(dst, _mm_avg_epu8(LoadRow<4>(a), LoadRow<4>(b)));
  }
}

// Strides are in bytes and each operand advances by its own; int32_t strides from callers widen to
// intptr_t with their sign. A height of 0 or less trips the assert, or writes nothing when asserts
// are compiled out.
template <int kWidth>
void Average(uint8_t* dst, intptr_t dst_stride, const uint8_t* a, intptr_t a_stride,
             const uint8_t* b, intptr_t b_stride, int32_t height) {
  assert(height >= 1);
  for (; height > 0; --height) {
    AverageRow<kWidth>(dst, a, b);
    dst += dst_stride;
    a += a_stride;
    b += b_stride;
  }
}

// Passes the width straight to LoadRow and StoreRow without splitting, so only 4, 8 and 16 are
// valid: Copy<12> would compile but move 16 bytes per row.
template <int kWidth>
void Copy(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
          int32_t height) {
  assert(height >= 1);
  for (; height > 0; --height) {
    StoreRow<kWidth>(dst, LoadRow<kWidth>(src));
    dst += dst_stride;
    src += src_stride;
  }
}

}  // namespace

void PixelAvgWidthEq4_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src1,
                          int32_t src1_stride, const uint8_t* src2, int32_t src2_stride,
                          int32_t height) {
  Average<4>(dst, dst_stride, src1, src1_stride, src2, src2_stride, height);
}
void PixelAvgWidthEq8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src1,
                          int32_t src1_stride, const uint8_t* src2, int32_t src2_stride,
                          int32_t height) {
  Average<8>(dst, dst_stride, src1, src1_stride, src2, src2_stride, height);
}
void PixelAvgWidthEq16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src1,
                            int32_t src1_stride, const uint8_t* src2, int32_t src2_stride,
                            int32_t height) {
  Average<16>(dst, dst_stride, src1, src1_stride, src2, src2_stride, height);
}

// The McCopy functions take the source first and Copy takes the destination first. Exchanging the
// two strides here would still compile, since both are plain integers.
void McCopyW8_mmx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t height) {
  Copy<8>(dst, dst_stride, src, src_stride, height);
}
void McCopyW16Unaligned_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t height) {
  Copy<16>(dst, dst_stride, src, src_stride, height);
}

void FullpelCopyW4_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                       int32_t height) {
  Copy<4>(dst, dst_stride, src, src_stride, height);
}
void FullpelCopyW8_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                       int32_t height) {
  Copy<8>(dst, dst_stride, src, src_stride, height);
}
void FullpelCopyW16_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                        int32_t height) {
  assert(height >= 1);
  for (; height > 0; --height) {
    StoreRow<8>(dst, LoadRow<8>(src));
    StoreRow<8>(dst + 8, LoadRow<8>(src + 8));
    dst += dst_stride;
    src += src_stride;
  }
}
void FullpelCopyW16_sse2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                         int32_t height) {
  Copy<16>(dst, dst_stride, src, src_stride, height);
}

// Defines a function matching PikePixelAvg2Func; src_stride is passed twice because both sources
// share it. Members of equal width, such as PixelAvg2W16_mmx and PixelAvg2W16_sse2, get identical
// bodies.
#define MORVO_PIXEL_AVG2(name, width)                                                    \
  void name(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride, \
            const uint8_t* src2, int32_t height) {                                       \
    Average<width>(dst, dst_stride, src1, src_stride, src2, src_stride, height);         \
  }
MORVO_PIXEL_AVG2(PixelAvg2W4_mmx, 4)
MORVO_PIXEL_AVG2(PixelAvg2W8_mmx, 8)
MORVO_PIXEL_AVG2(PixelAvg2W12_mmx, 12)
MORVO_PIXEL_AVG2(PixelAvg2W16_mmx, 16)
MORVO_PIXEL_AVG2(PixelAvg2W20_mmx, 20)
MORVO_PIXEL_AVG2(PixelAvg2W16_sse2, 16)
MORVO_PIXEL_AVG2(PixelAvg2W20_sse2, 20)
// Unaligned loads never split into two on the processors this runs on, so the cache-line
// members need no aligned-word rebuild to give the plain kernels' samples.
MORVO_PIXEL_AVG2(PixelAvg2W8Cache64_mmx, 8)
MORVO_PIXEL_AVG2(PixelAvg2W20Cache64_mmx, 20)
#undef MORVO_PIXEL_AVG2

}  // namespace PikeCommon
