// x86 members of the luma six-tap family (1, -5, 20, 20, -5, 1): one-direction half-sample
// filters out = clamp((t + 16) >> 5) and the centre sample, the vertical six-tap of unrounded
// horizontal sums, clamp((p05 - 5 p14 + 20 p23 + 512) >> 10), which is evaluated in 32-bit
// lanes so it is exact for every input. The source pointer is the output's full-sample
// position; a horizontal filter reads columns -2 .. width + 2, a vertical one rows
// -2 .. height + 2 (the reference borders cover them), and nothing else. Every member writes
// exactly width x height samples (any size), which for the widths the callers pass (4, 8, 16
// and 5, 9, 17) are the columns the table entries promise.
#ifndef CODEC_H264_ENCODER_X86_MC_FILTER_H_
#define CODEC_H264_ENCODER_X86_MC_FILTER_H_

#include <cstdint>

namespace PikeCommon {

// Tile of the centre filter's stack sums; larger blocks are filtered tile by tile.
constexpr int32_t kPikeMcCenterMaxWidth = 24;
constexpr int32_t kPikeMcCenterMaxHeight = 17;

// Fixed-width forms: (src, src stride, dst, dst stride, height).
void McQpelHorW4_mmx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t height);
void McQpelHorW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t height);
void McQpelHorW16_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t height);
void McQpelVerW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t height);

// Width forms: (src, src stride, dst, dst stride, width, height).
void McHalfpelVerW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height);
void McHalfpelVerW4_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height);
void McHalfpelHorW9W17_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height);
void McHalfpelHorW5_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height);
void McLumaCenter_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height);

void McLumaVerFilter_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                           int32_t width, int32_t height);
void McQpelHor_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void McHalfpelHor_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height);
void McLumaCenter_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height);

void McLumaVerFilter_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height);
void McQpelHor_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height);
void McHalfpelHor_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height);
void McLumaCenter_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_MC_FILTER_H_
