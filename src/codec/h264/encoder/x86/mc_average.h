// x86 members of the prediction averaging and full-pel copy families. Every kernel writes
// exactly its width and exactly `height` rows (any height of 1 or more, unlike the row-pair
// loops it replaces, which ran past the block on an odd height), and reads only the bytes of the
// block. The "_mmx" members work on 4- and 8-byte words (the x86-64 baseline serves them).
#ifndef CODEC_H264_ENCODER_X86_MC_AVERAGE_H_
#define CODEC_H264_ENCODER_X86_MC_AVERAGE_H_

#include <cstdint>

namespace PikeCommon {

// dst = (src1 + src2 + 1) >> 1 over width x height, each operand with its own stride.
void PixelAvgWidthEq4_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src1,
                          int32_t src1_stride, const uint8_t* src2, int32_t src2_stride,
                          int32_t height);
void PixelAvgWidthEq8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src1,
                          int32_t src1_stride, const uint8_t* src2, int32_t src2_stride,
                          int32_t height);
void PixelAvgWidthEq16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src1,
                            int32_t src1_stride, const uint8_t* src2, int32_t src2_stride,
                            int32_t height);

// Full-pel copies: (src, src stride, dst, dst stride, height).
void McCopyW8_mmx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t height);
void McCopyW16Unaligned_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t height);
void McCopyW16_sse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t height);

// Full-pel copies of the plane fetch: (dst, dst stride, src, src stride, height).
typedef void (*PikeFullpelCopyFunc)(uint8_t* dst, intptr_t dst_stride, const uint8_t* src,
                                    intptr_t src_stride, int32_t height);
void FullpelCopyW4_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                       int32_t height);
void FullpelCopyW8_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                       int32_t height);
void FullpelCopyW16_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                        int32_t height);
void FullpelCopyW16_sse2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride,
                         int32_t height);

// Two-plane averages of the quarter-sample fetch: both sources share one stride. Width 12
// writes 12 columns and width 20 writes 20 at every level, so any destination of the block's
// size is safe. The cache-line members give the same samples as the plain ones whatever the
// sources' offsets (no pairing of their alignments is required).
typedef void (*PikePixelAvg2Func)(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1,
                                  intptr_t src_stride, const uint8_t* src2, int32_t height);
void PixelAvg2W4_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                     const uint8_t* src2, int32_t height);
void PixelAvg2W8_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                     const uint8_t* src2, int32_t height);
void PixelAvg2W12_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                      const uint8_t* src2, int32_t height);
void PixelAvg2W16_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                      const uint8_t* src2, int32_t height);
void PixelAvg2W20_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                      const uint8_t* src2, int32_t height);
void PixelAvg2W16_sse2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                       const uint8_t* src2, int32_t height);
void PixelAvg2W20_sse2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                       const uint8_t* src2, int32_t height);
void PixelAvg2W8Cache64_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1,
                            intptr_t src_stride, const uint8_t* src2, int32_t height);
void PixelAvg2W20Cache64_mmx(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1,
                             intptr_t src_stride, const uint8_t* src2, int32_t height);
void PixelAvg2W16Cache64_ssse3(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1,
                               intptr_t src_stride, const uint8_t* src2, int32_t height);
void PixelAvg2W20_avx2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                       const uint8_t* src2, int32_t height);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_MC_AVERAGE_H_
