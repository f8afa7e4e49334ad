// Motion-compensation kernels: the H.264 six-tap luma and bilinear chroma interpolation per
// block, and whole-picture half-sample planes from which any quarter-sample luma block takes
// at most two plane reads and one average. The nine-entry McKernelTable holds them; InitMcFunc
// fills it for the CPU flag word. Portable versions follow ITU-T H.264 8.4.2.2 exactly; they
// keep no state and allocate nothing (intermediate blocks live on the stack). A width or height
// of 0 or below writes nothing.
#ifndef CODEC_H264_COMMON_MOTION_COMPENSATION_H_
#define CODEC_H264_COMMON_MOTION_COMPENSATION_H_

#include <cstdint>

namespace PikeCommon {

// Half-sample filters and the luma position functions:
// (source, source pitch, destination, destination pitch, width, height).
typedef void (*PikeMcHalfpelFunc)(const uint8_t* src, int32_t src_pitch, uint8_t* dst,
                                  int32_t dst_pitch, int32_t width, int32_t height);
// Interpolation at a vector; only its fraction bits are used (the caller applied the rest).
typedef void (*PikeMcInterpFunc)(const uint8_t* src, int32_t src_pitch, uint8_t* dst,
                                 int32_t dst_pitch, int32_t mv_x, int32_t mv_y, int32_t width,
                                 int32_t height);
// dst = rounded average of the two sources.
typedef void (*PikeMcAverageFunc)(uint8_t* dst, int32_t dst_pitch, const uint8_t* src1,
                                  int32_t src1_pitch, const uint8_t* src2, int32_t src2_pitch,
                                  int32_t width, int32_t height);
// Horizontal, vertical and centre half-sample planes of a source, all sharing one pitch;
// `scratch` holds width + 5 values.
typedef void (*PikeMcFramePlaneFunc)(uint8_t* hor, uint8_t* ver, uint8_t* center,
                                     const uint8_t* src, intptr_t pitch, int32_t width,
                                     int32_t height, int16_t* scratch);
// Planes, in order: integer, horizontal, vertical, centre half-sample; one shared pitch, all
// four pointers at the same sample position, the quarter-sample vector relative to it.
// `reserved` is passed as null and not read.
typedef void (*PikeMcLumaFromPlanesFunc)(uint8_t* dst, intptr_t dst_pitch,
                                         const uint8_t* const planes[4], intptr_t plane_pitch,
                                         int32_t mv_x, int32_t mv_y, int32_t width, int32_t height,
                                         void* reserved);
// As LumaFromPlanes, but a block that needs no averaging is not copied: the plane pitch goes
// through `dst_pitch` and the plane pointer is returned. Otherwise dst is written with the
// pitch read through `dst_pitch` and returned. Read the block through the result.
typedef const uint8_t* (*PikeMcRefFromPlanesFunc)(uint8_t* dst, intptr_t* dst_pitch,
                                                  const uint8_t* const planes[4],
                                                  intptr_t plane_pitch, int32_t mv_x, int32_t mv_y,
                                                  int32_t width, int32_t height, void* reserved);

struct McKernelTable {
  PikeMcHalfpelFunc HalfpelHor;
  PikeMcHalfpelFunc HalfpelVer;
  PikeMcHalfpelFunc HalfpelCenter;
  PikeMcInterpFunc ChromaInterp;
  PikeMcInterpFunc LumaInterp;
  PikeMcAverageFunc SampleAverage;
  PikeMcFramePlaneFunc FramePlaneFilter;
  PikeMcLumaFromPlanesFunc LumaFromPlanes;
  PikeMcRefFromPlanesFunc RefFromPlanes;
};

void InitMcFunc(McKernelTable* table, uint32_t cpu_flags);

// Plane numbers of the four-plane array.
enum : uint8_t {
  kPikePlaneInteger = 0,
  kPikePlaneHor = 1,
  kPikePlaneVer = 2,
  kPikePlaneCenter = 3,
};
// Indexed by (mv_y & 3) * 4 + (mv_x & 3): the plane of the first and of the second source.
extern const uint8_t PlaneSelectFirst[16];
extern const uint8_t PlaneSelectSecond[16];
// [dy][dx] of the eighth-sample fractions: weights of the top-left, top-right, bottom-left and
// bottom-right neighbours, summing to 64.
extern const uint8_t ChromaWeightTable[8][8][4];
// [mv_x & 3][mv_y & 3].
extern const PikeMcHalfpelFunc LumaPosTable_c[4][4];

// Six-tap half-sample filters. The source addresses the integer sample whose right, lower or
// lower-right half-sample neighbour is the first output; they read 2 samples before and 3
// after in the filtered direction(s).
void McHalfpelHor_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                    int32_t width, int32_t height);
void McHalfpelVer_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                    int32_t width, int32_t height);
void McHalfpelCenter_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height);

// Luma quarter-sample positions (x, y); (0, 2), (2, 0) and (2, 2) are the half-sample filters.
// The copy moves 4, 8 or 16 bytes per row for those widths and 2 bytes for any other.
void McLumaPos00_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos01_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos03_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos10_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos11_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos12_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos13_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos21_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos23_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos30_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos31_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos32_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);
void McLumaPos33_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height);

void McLumaInterp_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                    int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
// Integer vectors copy with the rule of McLumaPos00_c.
void McChromaInterp_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                      int32_t mv_x, int32_t mv_y, int32_t width, int32_t height);
void McSampleAverage_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src1, int32_t src1_pitch,
                       const uint8_t* src2, int32_t src2_pitch, int32_t width, int32_t height);
// Writes the vertical plane from 2 columns left of column 0 to 3 right of the last column.
void McFramePlaneFilter_c(uint8_t* hor, uint8_t* ver, uint8_t* center, const uint8_t* src,
                          intptr_t pitch, int32_t width, int32_t height, int16_t* scratch);
void McLumaFromPlanes_c(uint8_t* dst, intptr_t dst_pitch, const uint8_t* const planes[4],
                        intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,
                        int32_t height, void* reserved);
const uint8_t* McRefFromPlanes_c(uint8_t* dst, intptr_t* dst_pitch, const uint8_t* const planes[4],
                                 intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,
                                 int32_t height, void* reserved);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_MOTION_COMPENSATION_H_
