// x86 members of the frame half-pel plane filter: the horizontal, vertical and centre
// half-sample planes of a padded luma plane, row by row, with the six-tap filter. All four
// planes share one stride. Each member writes exactly what the portable version writes: the
// vertical plane from column -2 to width + 2, the horizontal and centre planes from 0 to
// width - 1, all exact (the centre in 32-bit lanes), so no plane needs particular alignment and
// no column is left unspecified. `buf` holds width + 5 entries. The source has rows
// -2 .. height + 2 readable from column -2 to width + 2. They end with a store fence.
#ifndef CODEC_H264_ENCODER_X86_HPEL_PLANE_H_
#define CODEC_H264_ENCODER_X86_HPEL_PLANE_H_

#include <cstdint>

namespace PikeCommon {

void HpelFilterFrame_sse2(uint8_t* dsth, uint8_t* dstv, uint8_t* dstc, const uint8_t* src,
                          intptr_t stride, int32_t width, int32_t height, int16_t* buf);
void HpelFilterFrame_ssse3(uint8_t* dsth, uint8_t* dstv, uint8_t* dstc, const uint8_t* src,
                           intptr_t stride, int32_t width, int32_t height, int16_t* buf);
void HpelFilterFrame_avx2(uint8_t* dsth, uint8_t* dstv, uint8_t* dstc, const uint8_t* src,
                          intptr_t stride, int32_t width, int32_t height, int16_t* buf);

// Row kernels of the MMX-extension driver, one row each:
// vertical plane and unrounded vertical sums of columns 0 .. width - 1 (buf[0 ..]);
void HpelFilterVerRow_mmx(uint8_t* dstv, const uint8_t* src, int16_t* buf, intptr_t stride,
                          int32_t width);
// centre plane of columns 0 .. width - 1 from the sums buf[-2 .. width + 2];
void HpelFilterCenterRow_mmx(uint8_t* dstc, const int16_t* buf, int32_t width);
// horizontal plane of columns 0 .. width - 1, reading src[-2 .. width + 2].
void HpelFilterHorRow_mmx(uint8_t* dsth, const uint8_t* src, int32_t width);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_HPEL_PLANE_H_
