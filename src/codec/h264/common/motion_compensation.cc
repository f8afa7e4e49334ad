/*
 * Builds motion-compensated prediction blocks in portable code and fills the kernel table for a
 * CPU. Two routes lead to a luma block: the position functions filter the picture directly for one
 * fractional position, while the plane functions copy or average planes of half samples that the
 * frame filter has prepared. Quarter positions on both routes are the rounded average of two
 * integer or half samples. No kernel tests whether the samples around a block exist; the caller
 * keeps them readable.
 */
#include "codec/h264/common/motion_compensation.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/motion_compensation_simd.h"
#include "codec/h264/encoder/x86/hpel_plane.h"
#include "codec/h264/encoder/x86/mc_filter.h"

namespace PikeCommon {
namespace {

inline uint8_t Clip(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Six-tap filter over p[0], p[step], ..., p[5 * step].
inline int32_t SixTap(const uint8_t* p, intptr_t step) {
  // The weights add up to 32, which the callers take out with (sum + 16) >> 5. For 8-bit samples
  // the sum lies between -2550 and 10710.
  return p[0] - 5 * p[step] + 20 * p[2 * step] + 20 * p[3 * step] - 5 * p[4 * step] + p[5 * step];
}

// The same weights over sums already made by the first pass; two passes scale by 32 * 32 = 1024,
// hence the shift by 10 in the callers.
inline int32_t SixTap(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

void AverageRows(uint8_t* dst, intptr_t dst_pitch, const uint8_t* a, intptr_t a_pitch,
                 const uint8_t* b, intptr_t b_pitch, int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    // Halves round up: 1 and 2 give (1 + 2 + 1) >> 1 = 2.
    for (int32_t x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
    dst += dst_pitch;
    a += a_pitch;
    b += b_pitch;
  }
}

void CopyRows(uint8_t* dst, intptr_t dst_pitch, const uint8_t* src, intptr_t src_pitch,
              int32_t bytes, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    memcpy(dst, src, static_cast<size_t>(bytes));
    dst += dst_pitch;
    src += src_pitch;
  }
}

// The block copy of the integer position: 4, 8 or 16 bytes per row, else 2.
void CopyBlock(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
               int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const int32_t bytes = (width == 4 || width == 8 || width == 16) ? width : 2;
  CopyRows(dst, dst_pitch, src, src_pitch, bytes, height);
}

// Side and pitch of the stack blocks, and the width of one column group in McHalfpelCenter_c.
constexpr int32_t kTile = 16;

// avg(first(src1), second(src2)) through 16 x 16 stack blocks of pitch 16; a null `first`
// takes the integer samples at src1 as they are.
void AverageOfTwo(PikeMcHalfpelFunc first, const uint8_t* src1, PikeMcHalfpelFunc second,
                  const uint8_t* src2, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                  int32_t width, int32_t height) {
  uint8_t block1[kTile * kTile];
  uint8_t block2[kTile * kTile];
  // Tiles bound the stack use for any size: a width of 20 is done as 16 and 4 columns. Filtering a
  // tile alone gives the same result, because the filters read their neighbours from the picture
  // and not from the blocks.
  for (int32_t y0 = 0; y0 < height; y0 += kTile) {
    for (int32_t x0 = 0; x0 < width; x0 += kTile) {
      const int32_t w = std::min(kTile, width - x0);
      const int32_t h = std::min(kTile, height - y0);
      // One offset serves both sources, which keeps the shift of a row or a column that the caller
      // may have put between src1 and src2.
      const intptr_t offset = static_cast<intptr_t>(y0) * src_pitch + x0;
      const uint8_t* a = src1 + offset;
      intptr_t a_pitch = src_pitch;
      if (first != nullptr) {
        // From here on the first source is the packed stack block, so pointer and pitch have to
        // change together.
        first(a, src_pitch, block1, kTile, w, h);
        a = block1;
        a_pitch = kTile;
      }
      second(src2 + offset, src_pitch, block2, kTile, w, h);
      AverageRows(dst + static_cast<intptr_t>(y0) * dst_pitch + x0, dst_pitch, a, a_pitch, block2,
                  kTile, w, h);
    }
  }
}

// The two sources of a quarter-sample position in the four planes; false when the first
// alone is the block.
bool PlaneSources(const uint8_t* const planes[4], intptr_t pitch, int32_t mv_x, int32_t mv_y,
                  const uint8_t** first, const uint8_t** second) {
  // Rows of the tables follow the vertical fraction, columns the horizontal one: mv_x = 3 and mv_y
  // = 1 give q = 7.
  const int32_t q = (mv_y & 3) * 4 + (mv_x & 3);
  // The shift rounds down and pairs with the masked fraction for negative vectors: -1 is sample -1
  // plus 3 quarters. At vertical fraction 3 the first source lies one row lower, at horizontal
  // fraction 3 the second lies one sample to the right.
  const intptr_t offset = static_cast<intptr_t>(mv_y >> 2) * pitch + (mv_x >> 2);
  *first = planes[PlaneSelectFirst[q]] + offset + ((mv_y & 3) == 3 ? pitch : 0);
  // Bits 0 and 2 of q are the odd bits of the two fractions. With both clear (q = 0, 2, 8, 10) the
  // position is an integer or half sample and one plane holds it; `second` is then left unset.
  if ((q & 5) == 0) return false;
  *second = planes[PlaneSelectSecond[q]] + offset + ((mv_x & 3) == 3 ? 1 : 0);
  return true;
}

}  // namespace

// Plane numbers by q: 0 integer, 1 horizontal half, 2 vertical half, 3 centre. For q = 9 (a
// quarter across, a half down) the pair is planes 3 and 2, the same two sources that McLumaPos12_c
// averages.
const uint8_t PlaneSelectFirst[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
// PlaneSources does not read entries 0, 2, 8 and 10, where the first plane is enough.
const uint8_t PlaneSelectSecond[16] = {0, 0, 1, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

// Indexed by the vertical, then the horizontal eighth. An entry is {(8 - dx) * (8 - dy), dx * (8 -
// dy), (8 - dx) * dy, dx * dy}: dy = 1 and dx = 2 give {42, 14, 6, 2}. Each set adds up to 64.
const uint8_t ChromaWeightTable[8][8][4] = {
    {{64, 0, 0, 0},
     {56, 8, 0, 0},
     {48, 16, 0, 0},
     {40, 24, 0, 0},
     {32, 32, 0, 0},
     {24, 40, 0, 0},
     {16, 48, 0, 0},
     {8, 56, 0, 0}},
    {{56, 0, 8, 0},
     {49, 7, 7, 1},
     {42, 14, 6, 2},
     {35, 21, 5, 3},
     {28, 28, 4, 4},
     {21, 35, 3, 5},
     {14, 42, 2, 6},
     {7, 49, 1, 7}},
    {{48, 0, 16, 0},
     {42, 6, 14, 2},
     {36, 12, 12, 4},
     {30, 18, 10, 6},
     {24, 24, 8, 8},
     {18, 30, 6, 10},
     {12, 36, 4, 12},
     {6, 42, 2, 14}},
    {{40, 0, 24, 0},
     {35, 5, 21, 3},
     {30, 10, 18, 6},
     {25, 15, 15, 9},
     {20, 20, 12, 12},
     {15, 25, 9, 15},
     {10, 30, 6, 18},
     {5, 35, 3, 21}},
    {{32, 0, 32, 0},
     {28, 4, 28, 4},
     {24, 8, 24, 8},
     {20, 12, 20, 12},
     {16, 16, 16, 16},
     {12, 20, 12, 20},
     {8, 24, 8, 24},
     {4, 28, 4, 28}},
    {{24, 0, 40, 0},
     {21, 3, 35, 5},
     {18, 6, 30, 10},
     {15, 9, 25, 15},
     {12, 12, 20, 20},
     {9, 15, 15, 25},
     {6, 18, 10, 30},
     {3, 21, 5, 35}},
    {{16, 0, 48, 0},
     {14, 2, 42, 6},
     {12, 4, 36, 12},
     {10, 6, 30, 18},
     {8, 8, 24, 24},
     {6, 10, 18, 30},
     {4, 12, 12, 36},
     {2, 14, 6, 42}},
    {{8, 0, 56, 0},
     {7, 1, 49, 7},
     {6, 2, 42, 14},
     {5, 3, 35, 21},
     {4, 4, 28, 28},
     {3, 5, 21, 35},
     {2, 6, 14, 42},
     {1, 7, 7, 49}},
};

// Indexed by the horizontal fraction first, unlike ChromaWeightTable; the digits in the function
// names follow the same order, x then y.
const PikeMcHalfpelFunc LumaPosTable_c[4][4] = {
    {&McLumaPos00_c, &McLumaPos01_c, &McHalfpelVer_c, &McLumaPos03_c},
    {&McLumaPos10_c, &McLumaPos11_c, &McLumaPos12_c, &McLumaPos13_c},
    {&McHalfpelHor_c, &McLumaPos21_c, &McHalfpelCenter_c, &McLumaPos23_c},
    {&McLumaPos30_c, &McLumaPos31_c, &McLumaPos32_c, &McLumaPos33_c},
};

void McHalfpelHor_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                    int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) dst[x] = Clip((SixTap(src + x - 2, 1) + 16) >> 5);
    src += src_pitch;
    dst += dst_pitch;
  }
}

// Reads 2 rows above and 3 rows below the block; the step of the filter is the source pitch.
void McHalfpelVer_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                    int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      dst[x] = Clip((SixTap(src + x - 2 * src_pitch, src_pitch) + 16) >> 5);
    }
    src += src_pitch;
    dst += dst_pitch;
  }
}

// Filters down the columns first, then across the unrounded sums. Rounding happens once, at the
// end; rounding or clipping the first pass would give other samples.
void McHalfpelCenter_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height) {
  // Unrounded vertical sums of the columns under one group of outputs; groups of 16 keep the
  // row buffer bounded for any width.
  int32_t t[kTile + 5];
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x0 = 0; x0 < width; x0 += kTile) {
      const int32_t n = std::min(kTile, width - x0);
      // n outputs need n + 5 column sums, from 2 columns left of the group to 3 right of it.
      for (int32_t k = 0; k < n + 5; ++k) {
        t[k] = SixTap(src + x0 + k - 2 - 2 * src_pitch, src_pitch);
      }
      for (int32_t x = 0; x < n; ++x) {
        dst[x0 + x] =
            Clip((SixTap(t[x], t[x + 1], t[x + 2], t[x + 3], t[x + 4], t[x + 5]) + 512) >> 10);
      }
    }
    src += src_pitch;
    dst += dst_pitch;
  }
}

void McLumaPos00_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  CopyBlock(src, src_pitch, dst, dst_pitch, width, height);
}
// A quarter down: the integer sample with the half sample below it.
void McLumaPos01_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(nullptr, src, &McHalfpelVer_c, src, src_pitch, dst, dst_pitch, width, height);
}
// Three quarters down: the same half sample, but with the integer sample of the next row, the
// nearer one.
void McLumaPos03_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(nullptr, src + src_pitch, &McHalfpelVer_c, src, src_pitch, dst, dst_pitch, width,
               height);
}
void McLumaPos10_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(nullptr, src, &McHalfpelHor_c, src, src_pitch, dst, dst_pitch, width, height);
}
// Three quarters across lies between the half sample and the integer sample to its right, hence
// src + 1.
void McLumaPos30_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(nullptr, src + 1, &McHalfpelHor_c, src, src_pitch, dst, dst_pitch, width, height);
}
// The four diagonal positions average a horizontal and a vertical half sample. A vertical fraction
// of 3 takes the horizontal one from the next row, a horizontal fraction of 3 takes the vertical
// one from the next column.
void McLumaPos11_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelHor_c, src, &McHalfpelVer_c, src, src_pitch, dst, dst_pitch, width,
               height);
}
void McLumaPos13_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelHor_c, src + src_pitch, &McHalfpelVer_c, src, src_pitch, dst, dst_pitch,
               width, height);
}
void McLumaPos31_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelHor_c, src, &McHalfpelVer_c, src + 1, src_pitch, dst, dst_pitch, width,
               height);
}
void McLumaPos33_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelHor_c, src + src_pitch, &McHalfpelVer_c, src + 1, src_pitch, dst,
               dst_pitch, width, height);
}
// Halfway down and a quarter across: the centre sample with the vertical half sample on its left.
// McLumaPos32_c takes the one on its right.
void McLumaPos12_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelVer_c, src, &McHalfpelCenter_c, src, src_pitch, dst, dst_pitch, width,
               height);
}
void McLumaPos32_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelVer_c, src + 1, &McHalfpelCenter_c, src, src_pitch, dst, dst_pitch, width,
               height);
}
// Halfway across and a quarter down: the centre sample with the horizontal half sample above it.
// McLumaPos23_c takes the one below.
void McLumaPos21_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelHor_c, src, &McHalfpelCenter_c, src, src_pitch, dst, dst_pitch, width,
               height);
}
void McLumaPos23_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   int32_t width, int32_t height) {
  AverageOfTwo(&McHalfpelHor_c, src + src_pitch, &McHalfpelCenter_c, src, src_pitch, dst, dst_pitch,
               width, height);
}

// Only the fractions of the vector are used, so `src` must already point at the integer position.
// The mask also suits negative vectors: -1 & 3 = 3.
void McLumaInterp_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                    int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  LumaPosTable_c[mv_x & 3][mv_y & 3](src, src_pitch, dst, dst_pitch, width, height);
}

void McChromaInterp_c(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                      int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  // With both eighths 0 the block is copied, and neither the extra row nor the extra column is
  // read.
  if (((mv_x | mv_y) & 7) == 0) {
    CopyBlock(src, src_pitch, dst, dst_pitch, width, height);
    return;
  }
  const uint8_t* w = ChromaWeightTable[mv_y & 7][mv_x & 7];
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* next = src + src_pitch;
    // Reads width + 1 columns and height + 1 rows, even where a weight is 0, so these samples must
    // be readable for any fractional vector.
    for (int32_t x = 0; x < width; ++x) {
      // The weights add up to 64, so the result stays between the smallest and the largest of the
      // four samples and needs no clip.
      dst[x] = static_cast<uint8_t>(
          (w[0] * src[x] + w[1] * src[x + 1] + w[2] * next[x] + w[3] * next[x + 1] + 32) >> 6);
    }
    src = next;
    dst += dst_pitch;
  }
}

void McSampleAverage_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src1, int32_t src1_pitch,
                       const uint8_t* src2, int32_t src2_pitch, int32_t width, int32_t height) {
  AverageRows(dst, dst_pitch, src1, src1_pitch, src2, src2_pitch, width, height);
}

// Makes the three half-sample planes in one pass over the rows; all planes share the source pitch.
// `scratch` needs room for width + 5 values and is refilled for every row.
void McFramePlaneFilter_c(uint8_t* hor, uint8_t* ver, uint8_t* center, const uint8_t* src,
                          intptr_t pitch, int32_t width, int32_t height, int16_t* scratch) {
  if (width <= 0) return;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t k = 0; k < width + 5; ++k) {
      const int32_t v = SixTap(src + k - 2 - 2 * pitch, pitch);
      // The sum lies between -2550 and 10710, so 16 bits hold it without loss.
      scratch[k] = static_cast<int16_t>(v);
      // The vertical plane is written from column -2 to width + 2, because the sums for the centre
      // filter exist there anyway. The output needs that margin on each row; the other two planes
      // get just `width` samples.
      ver[k - 2] = Clip((v + 16) >> 5);
    }
    for (int32_t x = 0; x < width; ++x) {
      const int16_t* t = scratch + x;
      // Uses the unrounded sums, as McHalfpelCenter_c does, so it has to follow the loop that
      // fills `scratch`.
      center[x] = Clip((SixTap(t[0], t[1], t[2], t[3], t[4], t[5]) + 512) >> 10);
      hor[x] = Clip((SixTap(src + x - 2, 1) + 16) >> 5);
    }
    hor += pitch;
    ver += pitch;
    center += pitch;
    src += pitch;
  }
}

// Takes the full vector, unlike McLumaInterp_c: PlaneSources adds the integer part itself, so the
// planes point at the block's own position.
void McLumaFromPlanes_c(uint8_t* dst, intptr_t dst_pitch, const uint8_t* const planes[4],
                        intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,
                        int32_t height, void* /*reserved*/) {
  if (width <= 0 || height <= 0) return;
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  if (PlaneSources(planes, plane_pitch, mv_x, mv_y, &first, &second)) {
    AverageRows(dst, dst_pitch, first, plane_pitch, second, plane_pitch, width, height);
  } else {
    CopyRows(dst, dst_pitch, first, plane_pitch, width, height);
  }
}

// Avoids a copy where one plane holds the block: the result then points into that plane and `dst`
// stays untouched. `dst_pitch` goes in as the pitch of `dst` and comes out as the pitch of the
// returned block, so a caller must set it again before the next call.
const uint8_t* McRefFromPlanes_c(uint8_t* dst, intptr_t* dst_pitch, const uint8_t* const planes[4],
                                 intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,
                                 int32_t height, void* /*reserved*/) {
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  if (!PlaneSources(planes, plane_pitch, mv_x, mv_y, &first, &second)) {
    *dst_pitch = plane_pitch;
    return first;
  }
  AverageRows(dst, *dst_pitch, first, plane_pitch, second, plane_pitch, width, height);
  return dst;
}

// Fills every entry with portable code first, so an entry that no enabled level replaces is still
// callable. The order of the tests below is what makes the widest enabled level win.
void InitMcFunc(McKernelTable* table, uint32_t cpu_flags) {
  table->HalfpelHor = &McHalfpelHor_c;
  table->HalfpelVer = &McHalfpelVer_c;
  table->HalfpelCenter = &McHalfpelCenter_c;
  table->ChromaInterp = &McChromaInterp_c;
  table->LumaInterp = &McLumaInterp_c;
  table->SampleAverage = &McSampleAverage_c;
  table->FramePlaneFilter = &McFramePlaneFilter_c;
  table->LumaFromPlanes = &McLumaFromPlanes_c;
  table->RefFromPlanes = &McRefFromPlanes_c;
  // Each level tests its own bit; a later one overrides an earlier one.
  if (cpu_flags & kCpuMmxExt) {
    // This level replaces just the three entries that deal with planes.
    table->FramePlaneFilter = &McFramePlaneFilter_mmx;
    table->LumaFromPlanes = &McLumaFromPlanes_mmx;
    table->RefFromPlanes = &McRefFromPlanes_mmx;
  }
  if (cpu_flags & kCpuSse2) {
    table->HalfpelHor = &McHalfpelHor_sse2;
    table->HalfpelVer = &McHalfpelVer_sse2;
    table->HalfpelCenter = &McHalfpelCenter_sse2;
    table->ChromaInterp = &McChromaInterp_sse2;
    table->LumaInterp = &McLumaInterp_sse2;
    table->SampleAverage = &McSampleAverage_sse2;
    table->FramePlaneFilter = &HpelFilterFrame_sse2;
    table->LumaFromPlanes = &McLumaFromPlanes_sse2;
    table->RefFromPlanes = &McRefFromPlanes_sse2;
  }
  // SampleAverage is not set here and keeps the choice made before, the SSE2 one when that bit is
  // set.
  if (cpu_flags & kCpuSsse3) {
    table->HalfpelHor = &McHalfpelHor_ssse3;
    table->HalfpelVer = &McLumaVerFilter_ssse3;
    table->HalfpelCenter = &McHalfpelCenter_ssse3;
    table->ChromaInterp = &McChromaInterp_ssse3;
    table->LumaInterp = &McLumaInterp_ssse3;
    table->FramePlaneFilter = &HpelFilterFrame_ssse3;
    // The planes-to-block set of this level is the cache-line one.
    if (cpu_flags & kCpuCacheLine64) {
      // Without the cache-line bit both entries stay with the earlier level: SSE2 plus SSSE3 alone
      // still builds blocks from planes with the SSE2 pair.
      table->LumaFromPlanes = &McLumaFromPlanes_ssse3;
      table->RefFromPlanes = &McRefFromPlanes_ssse3;
    }
  }
  if (cpu_flags & kCpuAvx2) {
    // The average entry stays that of the earlier levels.
    table->ChromaInterp = &McChromaInterp_avx2;
    // The plane entries are set here without a test of the cache-line bit, unlike the SSSE3 level.
    table->HalfpelHor = &McHalfpelHor_avx2;
    table->HalfpelVer = &McLumaVerFilter_avx2;
    table->HalfpelCenter = &McHalfpelCenter_avx2;
    table->LumaInterp = &McLumaInterp_avx2;
    table->FramePlaneFilter = &HpelFilterFrame_avx2;
    table->LumaFromPlanes = &McLumaFromPlanes_avx2;
    table->RefFromPlanes = &McRefFromPlanes_avx2;
  }
}

}  // namespace PikeCommon
