// The SIMD members of the motion-compensation table: the quarter-sample position tables and
// functions of the SSE2, SSSE3 and AVX2 levels (compositions of the x86 six-tap, copy and
// average kernels through stack blocks), and the table entries that pick an x86 kernel by
// width. InitMcFunc installs them by the CPU flag word. Each gives the portable entry's
// samples for the sizes its callers pass (widths and heights 4, 8 and 16 for the position
// functions) and writes exactly width x height samples.
#ifndef CODEC_H264_COMMON_MOTION_COMPENSATION_SIMD_H_
#define CODEC_H264_COMMON_MOTION_COMPENSATION_SIMD_H_

#include <cstdint>

#include "codec/h264/common/motion_compensation.h"

namespace PikeCommon {

// [mv_x & 3][mv_y & 3], as LumaPosTable_c.
extern const PikeMcHalfpelFunc LumaPosTable_sse2[4][4];
extern const PikeMcHalfpelFunc LumaPosTable_ssse3[4][4];
extern const PikeMcHalfpelFunc LumaPosTable_avx2[4][4];

void McHalfpelHor_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height);
void McHalfpelVer_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height);
void McHalfpelCenter_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                          int32_t width, int32_t height);
void McHalfpelCenter_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                           int32_t width, int32_t height);
void McHalfpelCenter_avx2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                          int32_t width, int32_t height);

void McLumaInterp_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
void McLumaInterp_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                        int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
void McLumaInterp_avx2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
void McChromaInterp_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                         int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
void McChromaInterp_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                          int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
void McChromaInterp_avx2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                         int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
// Widths 4, 8 and 16 take the kernel of their width (never a wider one, which would write
// past the block); other widths the portable average.
void McSampleAverage_sse2(uint8_t* dst, int32_t dst_pitch, const uint8_t* src1, int32_t src1_pitch,
                          const uint8_t* src2, int32_t src2_pitch, int32_t width, int32_t height);

// The MMX-extension plane filter: the three row kernels per row, then a store fence. It
// writes what the portable filter writes and needs the same width + 5 scratch entries.
void McFramePlaneFilter_mmx(uint8_t* hor, uint8_t* ver, uint8_t* center, const uint8_t* src,
                            intptr_t pitch, int32_t width, int32_t height, int16_t* scratch);

// Planes-to-block entries: averages through the level's width table (widths 4, 8, 12, 16, 20),
// copies through its copy table (4, 8, 16); a width outside a table takes the portable entry.
#define MORVO_MC_FROM_PLANES(level)                                                               \
  void McLumaFromPlanes_##level(uint8_t* dst, intptr_t dst_pitch, const uint8_t* const planes[4], \
                                intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,  \
                                int32_t height, void* reserved);                                  \
  const uint8_t* McRefFromPlanes_##level(                                                         \
      uint8_t* dst, intptr_t* dst_pitch, const uint8_t* const planes[4], intptr_t plane_pitch,    \
      int32_t mv_x, int32_t mv_y, int32_t width, int32_t height, void* reserved);
MORVO_MC_FROM_PLANES(mmx)
MORVO_MC_FROM_PLANES(sse2)
MORVO_MC_FROM_PLANES(ssse3)
MORVO_MC_FROM_PLANES(avx2)
#undef MORVO_MC_FROM_PLANES

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_MOTION_COMPENSATION_SIMD_H_
