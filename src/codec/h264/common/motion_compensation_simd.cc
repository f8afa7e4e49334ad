/*
 * Builds the SSE2, SSSE3 and AVX2 luma, chroma and averaging entries, and the plane-based entries
 * from MMX up, out of kernels that mostly serve one fixed width. For luma, the vector's fraction
 * picks a cell of a 4 x 4 table; a quarter-sample cell makes two operands, in stack blocks or
 * straight from the source, and averages them. The plane-based entries skip the filtering: they
 * address two ready planes and average them, or use one plane alone. Most width and height checks
 * sit in these wrappers, ahead of the kernels, and many sizes without a kernel go to the portable
 * functions. No state is kept between calls.
 */
#include "codec/h264/common/motion_compensation_simd.h"

#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/hpel_plane.h"
#include "codec/h264/encoder/x86/mc_average.h"
#include "codec/h264/encoder/x86/mc_chroma.h"
#include "codec/h264/encoder/x86/mc_filter.h"

namespace PikeCommon {
namespace {

// Has no width parameter: the caller picks the function by width first, then calls it with the
// height alone.
typedef void (*AverageFunc)(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                            int32_t);

// The kernels a level's position functions are composed of.
struct PositionKernels {
  // The three filters and the copy share one signature, so a half-sample position can run one
  // straight into the destination, while a quarter-sample position aims the filters at a stack
  // block.
  PikeMcHalfpelFunc hor;
  PikeMcHalfpelFunc ver;
  PikeMcHalfpelFunc center;
  PikeMcHalfpelFunc copy;
  // Returns the averaging kernel for a width instead of averaging, because each kernel has its
  // width built in.
  AverageFunc (*average)(int32_t width);
};

void CopySmallRows(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                   size_t bytes, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(dst, src, bytes);
    src += src_pitch;
    dst += dst_pitch;
  }
}

// Integer position: 4, 8 or 16 bytes per row for those widths, else 2 (as the portable copy).
void McLumaPos00_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                      int32_t width, int32_t height) {
  // The copy kernels receive the height unchecked, so an empty block has to stop here.
  if (height <= 0) return;
  if (width == 16) {
    McCopyW16Unaligned_sse2(src, src_pitch, dst, dst_pitch, height);
  } else if (width == 8) {
    McCopyW8_mmx(src, src_pitch, dst, dst_pitch, height);
  } else {
    // The byte count follows the portable copy's rule rather than the width itself: width 4 moves
    // 4 bytes per row, and width 2 or any width not tested above moves 2.
    CopySmallRows(src, src_pitch, dst, dst_pitch, width == 4 ? 4 : 2, height);
  }
}

void McLumaPos00_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height) {
  // Only a non-empty 16-wide block takes the newer kernel. A height of 0 or below falls through to
  // the SSE2 copy, which returns without writing.
  if (width == 16 && height > 0) {
    McCopyW16_sse3(src, src_pitch, dst, dst_pitch, height);
  } else {
    McLumaPos00_sse2(src, src_pitch, dst, dst_pitch, width, height);
  }
}

void HorSse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, int32_t width,
             int32_t height) {
  // The kernels are not told the width, so this choice alone fixes how many columns are filtered.
  // Empty blocks must be rejected by the caller, as Position does.
  if (width == 16) {
    McQpelHorW16_sse2(src, src_pitch, dst, dst_pitch, height);
  } else if (width == 8) {
    McQpelHorW8_sse2(src, src_pitch, dst, dst_pitch, height);
  } else {
    McQpelHorW4_mmx(src, src_pitch, dst, dst_pitch, height);
  }
}

void VerSse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, int32_t width,
             int32_t height) {
  if (width == 8 || width == 16) {
    // Width 16 is done as two 8-column strips, the second starting 8 columns in on both source and
    // destination. A vertical filter never mixes columns, so the strips are independent and their
    // order does not matter.
    McQpelVerW8_sse2(src, src_pitch, dst, dst_pitch, height);
    if (width == 16) McQpelVerW8_sse2(src + 8, src_pitch, dst + 8, dst_pitch, height);
  } else {
    McHalfpelVerW4_sse2(src, src_pitch, dst, dst_pitch, 4, height);
  }
}

AverageFunc AverageSse2(int32_t width) {
  return width == 16 ? &PixelAvgWidthEq16_sse2
                     : (width == 8 ? &PixelAvgWidthEq8_mmx : &PixelAvgWidthEq4_mmx);
}

// Differs from AverageSse2 for widths 9 to 15, which select the 16-column kernel here and the
// 4-column one there.
AverageFunc AverageSsse3(int32_t width) {
  return width > 8 ? &PixelAvgWidthEq16_sse2
                   : (width == 8 ? &PixelAvgWidthEq8_mmx : &PixelAvgWidthEq4_mmx);
}

// These sets are template arguments of Position, passed by reference, so each level gets its own
// instantiations with the kernels known at compile time.
constexpr PositionKernels kSse2 = {&HorSse2, &VerSse2, &McLumaCenter_sse2, &McLumaPos00_sse2,
                                   &AverageSse2};
constexpr PositionKernels kSsse3 = {&McQpelHor_ssse3, &McLumaVerFilter_ssse3, &McLumaCenter_ssse3,
                                    &McLumaPos00_ssse3, &AverageSsse3};
// AVX2 brings its own three filters only; the copy and the averaging choice are those of the SSSE3
// set.
constexpr PositionKernels kAvx2 = {&McQpelHor_avx2, &McLumaVerFilter_avx2, &McLumaCenter_avx2,
                                   &McLumaPos00_ssse3, &AverageSsse3};

constexpr int32_t kBlock = 16;  // pitch of the stack blocks

// The operands of a quarter-sample position: which samples and from where.
enum Operand { kG, kGBelow, kGRight, kH, kHBelow, kV, kVRight, kC, kNone };

// [x][y]: first and second operand; kNone as the second means a single-operand position.
constexpr Operand kOperands[4][4][2] = {
    {{kG, kNone}, {kG, kV}, {kV, kNone}, {kGBelow, kV}},
    {{kG, kH}, {kH, kV}, {kV, kC}, {kHBelow, kV}},
    {{kH, kNone}, {kH, kC}, {kC, kNone}, {kHBelow, kC}},
    {{kGRight, kH}, {kH, kVRight}, {kVRight, kC}, {kHBelow, kVRight}},
};

// Produces `operand` into `block` (pitch 16), or points straight at the source for G.
const uint8_t* MakeOperand(const PositionKernels& k, Operand operand, const uint8_t* src,
                           int32_t src_pitch, uint8_t* block, int32_t width, int32_t height,
                           int32_t* pitch) {
  *pitch = kBlock;
  // Each case that returns early leaves the centre filter as the fall-out path. kNone is listed
  // only to complete the switch: Position handles single-operand positions before it would ask for
  // one.
  switch (operand) {
    case kG:
    case kGBelow:
    case kGRight:
      *pitch = src_pitch;
      // Integer samples are used in place, so the pitch handed back is the source's and not 16.
      // The shift picks the nearer integer neighbour: at (0, 3) the sample one row down is closer
      // than the one at the block's origin, and at (3, 0) the one to the right is.
      return src + (operand == kGBelow ? src_pitch : (operand == kGRight ? 1 : 0));
    case kH:
    case kHBelow:
      // kHBelow is the same horizontal filter started one row lower, needed when the y fraction is
      // 3 and the nearest horizontal half-samples lie on the next row.
      k.hor(src + (operand == kHBelow ? src_pitch : 0), src_pitch, block, kBlock, width, height);
      return block;
    case kV:
    case kVRight:
      // kVRight starts one column further right, for an x fraction of 3. Position (3, 1), for
      // example, averages kH with this operand.
      k.ver(src + (operand == kVRight ? 1 : 0), src_pitch, block, kBlock, width, height);
      return block;
    case kC:
    case kNone:
      break;
  }
  k.center(src, src_pitch, block, kBlock, width, height);
  return block;
}

// One function per level and fraction pair. X and Y are template arguments, so the operand lookup
// is settled at compile time and each table cell holds only the calls its position needs.
template <const PositionKernels& K, int X, int Y>
void Position(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, int32_t width,
              int32_t height) {
  constexpr Operand first = kOperands[X][Y][0];
  constexpr Operand second = kOperands[X][Y][1];
  // Must come first: the width-specific wrappers and kernels below do not all test for empty
  // blocks themselves.
  if (width <= 0 || height <= 0) return;
  // Blocks beyond the stack blocks' 16 x 16 (no caller passes them) take the portable path.
  if (width > kBlock || height > kBlock) {
    // The portable table is indexed [x][y] as well, so the same X and Y select the matching
    // position.
    LumaPosTable_c[X][Y](src, src_pitch, dst, dst_pitch, width, height);
    return;
  }
  // The untaken branch is discarded at compile time, so single-operand positions carry no stack
  // blocks.
  if constexpr (second == kNone) {
    // The integer position is the copy of its own; the half-sample ones filter straight into
    // the destination.
    if constexpr (first == kG) {
      // Reached only at the SSE2 level, since the SSSE3 and AVX2 tables put the copy directly in
      // their integer cell.
      K.copy(src, src_pitch, dst, dst_pitch, width, height);
    } else if constexpr (first == kH) {
      K.hor(src, src_pitch, dst, dst_pitch, width, height);
    } else if constexpr (first == kV) {
      K.ver(src, src_pitch, dst, dst_pitch, width, height);
    } else {
      K.center(src, src_pitch, dst, dst_pitch, width, height);
    }
  } else {
    // With 32-byte alignment and a pitch of 16, every row of the block starts on a 16-byte
    // boundary.
    alignas(32) uint8_t block1[kBlock * kBlock];
    alignas(32) uint8_t block2[kBlock * kBlock];
    int32_t pitch1, pitch2;
    // The result may point into the source instead of block1, which is why each operand carries
    // its own pitch to the average.
    const uint8_t* a = MakeOperand(K, first, src, src_pitch, block1, width, height, &pitch1);
    const uint8_t* b = MakeOperand(K, second, src, src_pitch, block2, width, height, &pitch2);
    // Two steps: the width selects the kernel, then the kernel runs with the height. Both operands
    // are complete by now, so the average only reads them and writes the destination.
    K.average(width)(dst, dst_pitch, a, pitch1, b, pitch2, height);
  }
}

// Expands to the four y positions of one x, giving the tables their [x][y] order.
#define MORVO_POSITION_ROW(K, X) \
  { &Position<K, X, 0>, &Position<K, X, 1>, &Position<K, X, 2>, &Position<K, X, 3> }

// Chroma entry: integer vectors copy with the rule of the integer luma position, width 2
// interpolates here, widths 4 and 8 take the level's kernel.
template <PikeMcChromaFunc kW8>
void ChromaInterp(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                  int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  // Masking also gives the right fraction for negative vectors: -3 & 7 is 5, which matches an
  // integer part of -1 because -8 + 5 = -3.
  const int32_t dx = mv_x & 7, dy = mv_y & 7;
  if ((dx | dy) == 0) {
    // Every level uses the SSE2 copy here, including SSSE3 and AVX2.
    McLumaPos00_sse2(src, src_pitch, dst, dst_pitch, width, height);
    return;
  }
  // The row index is dy and the column index dx. For dx = 2 and dy = 4 the weights are 6*4 = 24,
  // 2*4 = 8, 6*4 = 24 and 2*4 = 8, which sum to 64.
  const uint8_t* w = ChromaWeightTable[dy][dx];
  if (width == 8) {
    kW8(src, src_pitch, dst, dst_pitch, w, height);
  } else if (width == 4) {
    McChromaW4_mmx(src, src_pitch, dst, dst_pitch, w, height);
  } else {
    // Takes the vector rather than the weights, because the portable function works out the
    // fractions again.
    McChromaInterp_c(src, src_pitch, dst, dst_pitch, mv_x, mv_y, width, height);
  }
}

// Width tables of the planes-to-block entries, indexed by width / 4; a null slot, or a width
// beyond the table, goes to the portable entry.
constexpr int32_t kWidthSlots = 6;
// The averages take one pitch for both sources, which suffices because all planes share a pitch.
typedef PikePixelAvg2Func AverageTable[kWidthSlots];
typedef PikeFullpelCopyFunc CopyTable[kWidthSlots];

// Width 12 takes the 12-column average at every level: the 16-column kernels the tables once
// held there wrote 4 columns past the block.
constexpr AverageTable kMmxAverages = {nullptr,           &PixelAvg2W4_mmx,  &PixelAvg2W8_mmx,
                                       &PixelAvg2W12_mmx, &PixelAvg2W16_mmx, &PixelAvg2W20_mmx};
constexpr AverageTable kSse2Averages = {nullptr,           &PixelAvg2W4_mmx,   &PixelAvg2W8_mmx,
                                        &PixelAvg2W12_mmx, &PixelAvg2W16_sse2, &PixelAvg2W20_sse2};
constexpr AverageTable kCache64Averages = {
    nullptr,           &PixelAvg2W4_mmx,           &PixelAvg2W8Cache64_mmx,
    &PixelAvg2W12_mmx, &PixelAvg2W16Cache64_ssse3, &PixelAvg2W20Cache64_mmx};
constexpr AverageTable kAvx2Averages = {nullptr,           &PixelAvg2W4_mmx,   &PixelAvg2W8_mmx,
                                        &PixelAvg2W12_mmx, &PixelAvg2W16_sse2, &PixelAvg2W20_avx2};
// Widths 12 and 20 have an average but no copy, so unaveraged blocks of those widths reach the
// portable entry.
constexpr CopyTable kMmxCopies = {nullptr, &FullpelCopyW4_mmx,  &FullpelCopyW8_mmx,
                                  nullptr, &FullpelCopyW16_mmx, nullptr};
constexpr CopyTable kSse2Copies = {nullptr, &FullpelCopyW4_mmx,   &FullpelCopyW8_mmx,
                                   nullptr, &FullpelCopyW16_sse2, nullptr};

// The kernel of `width` in a table, or null when the width has none.
template <typename Table>
auto Slot(const Table& table, int32_t width) -> decltype(table[0]) {
  // Slot bounds its index with kWidthSlots, so a table of another length must not compile.
  static_assert(sizeof(table) / sizeof(table[0]) == kWidthSlots, "width table size");
  // Slot 0 is null in every table and doubles as the "no kernel" answer. The sign test is needed
  // because -4 passes the multiple-of-4 test and would index slot -1. Width 20 uses the last slot,
  // 5; width 24 is refused.
  if (width <= 0 || (width & 3) != 0 || width / 4 >= kWidthSlots) return table[0];
  return table[width / 4];
}

// The two sources of a quarter-sample position (as the portable entries pick them); false when
// the first alone is the block.
bool PlaneSources(const uint8_t* const planes[4], intptr_t pitch, int32_t mv_x, int32_t mv_y,
                  const uint8_t** first, const uint8_t** second) {
  // Puts the y fraction in bits 2 and 3 and the x fraction in bits 0 and 1. A vector of (5, 7)
  // gives 3 * 4 + 1 = 13; its integer part is one row and one column, and the first source moves
  // down one more row because the y fraction is 3.
  const int32_t q = (mv_y & 3) * 4 + (mv_x & 3);
  // The shift rounds toward minus infinity and so agrees with the masked fraction: mv_x = -3 gives
  // column -1 with fraction 1. The row is widened before the multiplication so that the product is
  // formed in pointer width.
  const intptr_t offset = static_cast<intptr_t>(mv_y >> 2) * pitch + (mv_x >> 2);
  *first = planes[PlaneSelectFirst[q]] + offset + ((mv_y & 3) == 3 ? pitch : 0);
  // Bits 0 and 2 are the low bits of the two fractions. With both clear, each fraction is 0 or 2
  // and the sample lies on one of the four planes. `second` is then left unset and must not be
  // read.
  if ((q & 5) == 0) return false;
  *second = planes[PlaneSelectSecond[q]] + offset + ((mv_x & 3) == 3 ? 1 : 0);
  return true;
}

// Tries the level's average or copy for the width and falls through to the portable entry when the
// slot is null. The portable entry receives the original vector and planes, so nothing computed
// here has to be undone.
template <const AverageTable& kAverages, const CopyTable& kCopies>
void LumaFromPlanes(uint8_t* dst, intptr_t dst_pitch, const uint8_t* const planes[4],
                    intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width, int32_t height,
                    void* reserved) {
  if (width <= 0 || height <= 0) return;
  const uint8_t *first, *second;
  if (PlaneSources(planes, plane_pitch, mv_x, mv_y, &first, &second)) {
    // Null here skips the copy branch too, since that belongs to the other outcome of
    // PlaneSources, and control goes on to the portable call below.
    if (PikePixelAvg2Func average = Slot(kAverages, width)) {
      average(dst, dst_pitch, first, plane_pitch, second, height);
      return;
    }
  } else if (PikeFullpelCopyFunc copy = Slot(kCopies, width)) {
    copy(dst, dst_pitch, first, plane_pitch, height);
    return;
  }
  McLumaFromPlanes_c(dst, dst_pitch, planes, plane_pitch, mv_x, mv_y, width, height, reserved);
}

// Needs no copy table, because a block that lies on one plane is returned as a pointer into that
// plane. `dst_pitch` is both input and output, so a caller that reuses the variable must set it
// again before the next call.
template <const AverageTable& kAverages>
const uint8_t* RefFromPlanes(uint8_t* dst, intptr_t* dst_pitch, const uint8_t* const planes[4],
                             intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,
                             int32_t height, void* reserved) {
  const uint8_t *first, *second;
  // Runs before any size check: dst stays untouched and the pointer is returned even for an empty
  // block.
  if (!PlaneSources(planes, plane_pitch, mv_x, mv_y, &first, &second)) {
    *dst_pitch = plane_pitch;
    return first;
  }
  PikePixelAvg2Func average = Slot(kAverages, width);
  // Slot already answers null for widths of 0 or below, so only the height needs its own test.
  // `*dst_pitch` still holds the caller's value when the portable entry reads it.
  if (average == nullptr || height <= 0) {
    return McRefFromPlanes_c(dst, dst_pitch, planes, plane_pitch, mv_x, mv_y, width, height,
                             reserved);
  }
  // Reads the destination pitch without changing it, so on return it describes dst.
  average(dst, *dst_pitch, first, plane_pitch, second, height);
  return dst;
}

}  // namespace

// All sixteen cells go through Position, whose size checks and 16 x 16 limit therefore cover the
// half-sample and integer positions too.
const PikeMcHalfpelFunc LumaPosTable_sse2[4][4] = {
    MORVO_POSITION_ROW(kSse2, 0), MORVO_POSITION_ROW(kSse2, 1), MORVO_POSITION_ROW(kSse2, 2),
    MORVO_POSITION_ROW(kSse2, 3)};
// The pure half-sample cells hold the filters themselves, the integer cell the copy.
const PikeMcHalfpelFunc LumaPosTable_ssse3[4][4] = {
    {&McLumaPos00_ssse3, &Position<kSsse3, 0, 1>, &McLumaVerFilter_ssse3, &Position<kSsse3, 0, 3>},
    MORVO_POSITION_ROW(kSsse3, 1),
    {&McQpelHor_ssse3, &Position<kSsse3, 2, 1>, &Position<kSsse3, 2, 2>, &Position<kSsse3, 2, 3>},
    MORVO_POSITION_ROW(kSsse3, 3)};
// The centre cell (2, 2) keeps the Position wrapper, as in the SSSE3 table, and with it the
// portable path for blocks over 16 x 16. The cells that hold a filter or the copy directly receive
// the size exactly as the caller passed it.
const PikeMcHalfpelFunc LumaPosTable_avx2[4][4] = {
    {&McLumaPos00_ssse3, &Position<kAvx2, 0, 1>, &McLumaVerFilter_avx2, &Position<kAvx2, 0, 3>},
    MORVO_POSITION_ROW(kAvx2, 1),
    {&McQpelHor_avx2, &Position<kAvx2, 2, 1>, &Position<kAvx2, 2, 2>, &Position<kAvx2, 2, 3>},
    MORVO_POSITION_ROW(kAvx2, 3)};
#undef MORVO_POSITION_ROW

void McHalfpelHor_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height) {
  // Widths 9 and 17 have a kernel of their own; every other width goes to the W5 one. Both are
  // given the width.
  if (width == 17 || width == 9) {
    McHalfpelHorW9W17_sse2(src, src_pitch, dst, dst_pitch, width, height);
  } else {
    McHalfpelHorW5_sse2(src, src_pitch, dst, dst_pitch, width, height);
  }
}

void McHalfpelVer_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t width, int32_t height) {
  // Unlike VerSse2, this passes the real width on, so one call covers 16 columns and the W4 kernel
  // is not held to 4.
  if (width == 16 || width == 8) {
    McHalfpelVerW8_sse2(src, src_pitch, dst, dst_pitch, width, height);
  } else {
    McHalfpelVerW4_sse2(src, src_pitch, dst, dst_pitch, width, height);
  }
}

void McHalfpelCenter_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                          int32_t width, int32_t height) {
  McLumaCenter_sse2(src, src_pitch, dst, dst_pitch, width, height);
}
void McHalfpelCenter_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                           int32_t width, int32_t height) {
  McLumaCenter_ssse3(src, src_pitch, dst, dst_pitch, width, height);
}
void McHalfpelCenter_avx2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                          int32_t width, int32_t height) {
  McLumaCenter_avx2(src, src_pitch, dst, dst_pitch, width, height);
}

void McLumaInterp_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  // The x fraction is the first index. The integer part of the vector is dropped, so src must
  // already point at the block it selects.
  LumaPosTable_sse2[mv_x & 3][mv_y & 3](src, src_pitch, dst, dst_pitch, width, height);
}
void McLumaInterp_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                        int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  LumaPosTable_ssse3[mv_x & 3][mv_y & 3](src, src_pitch, dst, dst_pitch, width, height);
}
void McLumaInterp_avx2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                       int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  LumaPosTable_avx2[mv_x & 3][mv_y & 3](src, src_pitch, dst, dst_pitch, width, height);
}

void McChromaInterp_sse2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                         int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  ChromaInterp<&McChromaW8_sse2>(src, src_pitch, dst, dst_pitch, mv_x, mv_y, width, height);
}
void McChromaInterp_ssse3(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                          int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  ChromaInterp<&McChromaW8_ssse3>(src, src_pitch, dst, dst_pitch, mv_x, mv_y, width, height);
}
void McChromaInterp_avx2(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch,
                         int32_t mv_x, int32_t mv_y, int32_t width, int32_t height) {
  ChromaInterp<&McChromaW8_avx2>(src, src_pitch, dst, dst_pitch, mv_x, mv_y, width, height);
}

void McSampleAverage_sse2(uint8_t* dst, int32_t dst_pitch, const uint8_t* src1, int32_t src1_pitch,
                          const uint8_t* src2, int32_t src2_pitch, int32_t width, int32_t height) {
  if (height <= 0) return;
  // The exact test matters because AverageSse2 answers any width other than 16 or 8 with the
  // 4-column kernel. Other widths take the portable average.
  if (width == 16 || width == 8 || width == 4) {
    AverageSse2(width)(dst, dst_pitch, src1, src1_pitch, src2, src2_pitch, height);
  } else {
    McSampleAverage_c(dst, dst_pitch, src1, src1_pitch, src2, src2_pitch, width, height);
  }
}

void McFramePlaneFilter_mmx(uint8_t* hor, uint8_t* ver, uint8_t* center, const uint8_t* src,
                            intptr_t pitch, int32_t width, int32_t height, int16_t* scratch) {
  // The width test sits in the loop condition, so a width of 0 or below never calls a row kernel
  // with the still positive count width + 5.
  for (int32_t y = 0; y < height && width > 0; ++y) {
    // Vertical sums of columns -2 .. width + 2, so the centre row has all its neighbours.
    HpelFilterVerRow_mmx(ver - 2, src - 2, scratch, pitch, width + 5);
    // scratch[0] belongs to column -2, so column 0 is at scratch + 2. The centre filter reads the
    // sums the vertical pass has just left there, so it must follow that pass, and each row
    // overwrites them. For width 16 the 21 sums cover columns -2 to 18, and the last output,
    // column 15, needs exactly up to 18.
    HpelFilterCenterRow_mmx(center, scratch + 2, width);
    HpelFilterHorRow_mmx(hor, src, width);
    hor += pitch;
    ver += pitch;
    center += pitch;
    src += pitch;
  }
  // Orders any streaming stores made by the row kernels ahead of the stores that follow the
  // return. One fence after the loop serves the whole picture.
  _mm_sfence();
}

// Generates a level's two public entries around the templates, which take the tables as arguments.
// Only the first entry uses `copies`.
#define MORVO_MC_FROM_PLANES(level, averages, copies)                                              \
  void McLumaFromPlanes_##level(uint8_t* dst, intptr_t dst_pitch, const uint8_t* const planes[4],  \
                                intptr_t plane_pitch, int32_t mv_x, int32_t mv_y, int32_t width,   \
                                int32_t height, void* reserved) {                                  \
    LumaFromPlanes<averages, copies>(dst, dst_pitch, planes, plane_pitch, mv_x, mv_y, width,       \
                                     height, reserved);                                            \
  }                                                                                                \
  const uint8_t* McRefFromPlanes_##level(                                                          \
      uint8_t* dst, intptr_t* dst_pitch, const uint8_t* const planes[4], intptr_t plane_pitch,     \
      int32_t mv_x, int32_t mv_y, int32_t width, int32_t height, void* reserved) {                 \
    return RefFromPlanes<averages>(dst, dst_pitch, planes, plane_pitch, mv_x, mv_y, width, height, \
                                   reserved);                                                      \
  }
// The levels differ only in their tables: each has its own averages, while SSE2, SSSE3 and AVX2
// share one set of copies.
MORVO_MC_FROM_PLANES(mmx, kMmxAverages, kMmxCopies)
MORVO_MC_FROM_PLANES(sse2, kSse2Averages, kSse2Copies)
MORVO_MC_FROM_PLANES(ssse3, kCache64Averages, kSse2Copies)
MORVO_MC_FROM_PLANES(avx2, kAvx2Averages, kSse2Copies)
#undef MORVO_MC_FROM_PLANES

}  // namespace PikeCommon
