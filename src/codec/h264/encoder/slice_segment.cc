/*
 * Divides a picture's macroblocks among slices and answers which slice an MB belongs to.
 * InitSliceSegment builds the map from the slice settings, SetSliceMbRanges derives matching start
 * and count arrays, and AdjustMbMapByCounts rewrites both when the balance between slices changes.
 * The neighbour functions read the map, so they must run after it changes. The remaining helpers
 * work on the settings alone, computing or correcting slice and MB counts before a segment is
 * built from them.
 */
#include "codec/h264/encoder/slice_segment.h"

#include <algorithm>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

// Allocation and release of the map pass the same tag.
constexpr char kMbMapTag[] = "pSliceSeg->pOverallMbMap";

// Accepts the range from 0 up to the size-limited mode, so a mode numbered above that one would be
// refused.
bool KnownMode(int32_t mode) {
  return mode >= 0 && mode <= static_cast<int32_t>(SM_SIZELIMITED_SLICE);
}

// The modes in which uiSliceNum and the per-slice MB counts shape the map.
bool MultiSliceMode(int32_t mode) {
  return mode == SM_FIXEDSLCNUM_SLICE || mode == SM_RASTER_SLICE;
}

// Rate-control slices hold whole units of two MB rows (four when the picture is wide).
int32_t RcSliceUnit(int32_t mb_width) { return mb_width > 30 ? 4 * mb_width : 2 * mb_width; }

void FillMap(SSliceSegment* seg, const SSliceSetting* arg) {
  const int32_t n = seg->iMbNumInFrame;
  // In raster mode a first count of 0 selects one slice per MB row. The row limit keeps a slice
  // number larger than the picture height from writing past the map.
  if (seg->uiSliceMode == SM_RASTER_SLICE && arg->uiSliceMbNum[0] == 0) {
    const int32_t rows = std::min<int32_t>(seg->iSliceNumInFrame, seg->iMbHeight);
    for (int32_t r = 0; r < rows; ++r) {
      std::fill_n(seg->pOverallMbMap + r * seg->iMbWidth, seg->iMbWidth, static_cast<uint16_t>(r));
    }
    return;
  }
  // A count of 0 still marks one MB but moves the start by nothing, so the next slice takes
  // that MB over.
  int64_t start = 0;
  // Counts of 5, 0 and 3 give MBs 0 to 4 to slice 0, mark MB 5 for slice 1, then give MBs 5 to 7
  // to slice 2. The fill is cut at the picture end, and the 64-bit start cannot overflow on large
  // counts.
  for (int32_t i = 0; i < seg->iSliceNumInFrame && start < n; ++i) {
    const int64_t count = std::min<int64_t>(std::max<uint32_t>(arg->uiSliceMbNum[i], 1), n - start);
    std::fill_n(seg->pOverallMbMap + start, count, static_cast<uint16_t>(i));
    start += arg->uiSliceMbNum[i];
  }
}

}  // namespace

int32_t InitSliceSegment(SSliceSegment* seg, PikeCommon::CMemoryAlign* ma, const SSliceSetting* arg,
                         int32_t mb_width, int32_t mb_height) {
  if (seg == nullptr || arg == nullptr || mb_width <= 0 || mb_height <= 0) return 1;
  const int32_t mode = static_cast<int32_t>(arg->uiSliceMode);
  const int32_t n = mb_width * mb_height;
  // The comparison covers size and mode only; slice number and MB counts play no part in keeping
  // the map.
  if (n == seg->iMbNumInFrame && mb_width == seg->iMbWidth && mb_height == seg->iMbHeight &&
      mode == seg->uiSliceMode && seg->pOverallMbMap != nullptr) {
    return 0;
  }
  // Refuse before releasing anything, so a bad argument leaves the segment as it was. A count
  // above 35 would read past the argument's MB counts.
  if (!KnownMode(mode)) return 1;
  if (MultiSliceMode(mode) && arg->uiSliceNum > static_cast<uint32_t>(MAX_SLICES_NUM)) return 1;
  if (mode == SM_SIZELIMITED_SLICE && arg->uiSliceSizeConstraint == 0) return 1;

  // Any rebuild releases the old map: a mode change at the same size would otherwise leak it.
  UninitSliceSegment(seg, ma);
  seg->pOverallMbMap = static_cast<uint16_t*>(ma->PikeMallocz(n * sizeof(uint16_t), kMbMapTag));
  // The segment was reset just above, so a failed allocation leaves it empty with a size of 0, and
  // the next call builds it again.
  if (seg->pOverallMbMap == nullptr) return 1;
  seg->uiSliceMode = mode;
  seg->iMbWidth = static_cast<int16_t>(mb_width);
  seg->iMbHeight = static_cast<int16_t>(mb_height);
  seg->iMbNumInFrame = n;
  // Returns before FillMap, since one slice has no boundaries to mark.
  if (mode == SM_SINGLE_SLICE) {
    seg->iSliceNumInFrame = 1;
    return 0;
  }
  seg->iSliceNumInFrame =
      mode == SM_SIZELIMITED_SLICE ? MAX_SLICES_NUM : static_cast<int32_t>(arg->uiSliceNum);
  seg->uiSliceSizeConstraint =
      mode == SM_SIZELIMITED_SLICE ? arg->uiSliceSizeConstraint : kDefaultSliceSizeConstraint;
  seg->iMaxSliceNumConstraint = MAX_SLICES_NUM;
  // Size-limited slices end where their byte budget runs out, so their boundaries are unknown
  // until coding and the map is not divided here.
  if (mode != SM_SIZELIMITED_SLICE) FillMap(seg, arg);
  return 0;
}

int32_t InitSlicePEncCtx(SDqLayer* layer, PikeCommon::CMemoryAlign* ma, int32_t mb_width,
                         int32_t mb_height, const SSliceSetting* arg) {
  if (layer == nullptr) return 1;
  return InitSliceSegment(&layer->sSliceEncCtx, ma, arg, mb_width, mb_height);
}

void UninitSliceSegment(SSliceSegment* seg, PikeCommon::CMemoryAlign* ma) {
  if (seg == nullptr) return;
  if (seg->pOverallMbMap != nullptr) ma->PikeFree(seg->pOverallMbMap, kMbMapTag);
  *seg = SSliceSegment();
}

// Single and size-limited modes give each entry the whole picture. The other modes place each
// slice after the sum of the counts before it: with 300 MBs and counts of 100, 200 and 50, the
// third would start at 300 and the call fails, with the first two entries already written.
int32_t SetSliceMbRanges(SDqLayer* layer, const SSliceSetting* arg, int32_t n) {
  const SSliceSegment& seg = layer->sSliceEncCtx;
  const int32_t mode = static_cast<int32_t>(arg->uiSliceMode);
  const int32_t total = seg.iMbNumInFrame;
  int64_t first = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t start = 0;
    int32_t count = 0;
    if (mode == SM_SINGLE_SLICE || mode == SM_SIZELIMITED_SLICE) {
      count = total;
    } else if (mode == SM_RASTER_SLICE && arg->uiSliceMbNum[0] == 0) {
      start = i * seg.iMbWidth;
      count = seg.iMbWidth;
    } else if (MultiSliceMode(mode)) {
      if (i >= MAX_SLICES_NUM || first >= total) return kSliceRangeBeyondPicture;
      start = static_cast<int32_t>(first);
      count = static_cast<int32_t>(arg->uiSliceMbNum[i]);
      first += arg->uiSliceMbNum[i];
    }
    layer->pFirstMbIdxOfSlice[i] = start;
    layer->pCountMbNumInSlice[i] = count;
  }
  return 0;
}

int32_t GetCurrentSliceNum(const SDqLayer* layer) { return layer->sSliceEncCtx.iSliceNumInFrame; }

uint16_t GetMbSliceIdc(const SSliceSegment* seg, int32_t mb_index) {
  // Out-of-range positions get a value that matches no real slice index, so callers can compare
  // the result without a bounds check.
  if (seg == nullptr || seg->pOverallMbMap == nullptr || mb_index < 0 ||
      mb_index >= seg->iMbNumInFrame) {
    return kInvalidSliceIdc;
  }
  return seg->pOverallMbMap[mb_index];
}

int32_t GetNextMbInSlice(const SDqLayer* layer, int32_t mb_index) {
  if (layer == nullptr) return -1;
  const SSliceSegment& seg = layer->sSliceEncCtx;
  const int32_t next = mb_index + 1;
  if (mb_index < 0 || next >= seg.iMbNumInFrame) return -1;
  if (seg.uiSliceMode == SM_SINGLE_SLICE) return next;
  if (!KnownMode(seg.uiSliceMode)) return -1;
  if (seg.pOverallMbMap == nullptr) return -1;
  // Slices are contiguous in raster order, so a different index on the very next MB means that the
  // slice has ended.
  return seg.pOverallMbMap[next] == seg.pOverallMbMap[mb_index] ? next : -1;
}

void UpdateMbNeighbourInfo(const SSliceSegment* seg, SMB* mb, int32_t mb_width, int32_t slice_idc) {
  const uint16_t s = static_cast<uint16_t>(slice_idc);
  const int32_t x = mb->iMbX;
  const int32_t m = mb->iMbXY;
  uint8_t avail = 0;
  mb->uiSliceIdc = s;
  // The column tests are needed because raster indices wrap: at width 20, MB 40 starts a row and
  // index 39 is the end of the row above, which may well be in the same slice. The top-right test
  // guards the last column likewise.
  if (x > 0 && GetMbSliceIdc(seg, m - 1) == s) avail |= LEFT_MB_POS;
  if (mb->iMbY > 0) {
    if (GetMbSliceIdc(seg, m - mb_width) == s) avail |= TOP_MB_POS;
    if (x > 0 && GetMbSliceIdc(seg, m - mb_width - 1) == s) avail |= TOPLEFT_MB_POS;
    if (x < mb_width - 1 && GetMbSliceIdc(seg, m - mb_width + 1) == s) avail |= TOPRIGHT_MB_POS;
  }
  mb->uiNeighborAvail = avail;
}

void UpdateSliceMbNeighbours(SDqLayer* layer, SMB* mbs, int32_t slice_idc) {
  const SSliceSegment& seg = layer->sSliceEncCtx;
  const int32_t first = layer->pFirstMbIdxOfSlice[slice_idc];
  // A stored count may run past the picture, as AdjustMbMapByCounts keeps counts unclamped, so the
  // end is limited here to stay inside the MB array.
  const int32_t end = std::min(first + layer->pCountMbNumInSlice[slice_idc], seg.iMbNumInFrame);
  for (int32_t m = std::max(first, 0); m < end; ++m) {
    UpdateMbNeighbourInfo(&seg, &mbs[m], seg.iMbWidth, slice_idc);
  }
}

int32_t AdjustMbMapByCounts(SDqLayer* layer, const int32_t* counts) {
  SSliceSegment& seg = layer->sSliceEncCtx;
  const int32_t slices = seg.iSliceNumInFrame;
  // Compares iSliceNumInFrame entries, so counts must hold at least that many. Equal counts leave
  // map and ranges untouched, and the return of 1 tells the caller that neighbour data needs no
  // refresh.
  if (std::equal(counts, counts + slices, layer->pCountMbNumInSlice)) return 1;
  int32_t start = 0;
  for (int32_t j = 0; j < slices && start < seg.iMbNumInFrame; ++j) {
    layer->pFirstMbIdxOfSlice[j] = start;
    layer->pCountMbNumInSlice[j] = counts[j];
    // Counts summing past the picture would write past the map.
    const int32_t fill = std::clamp(counts[j], 0, seg.iMbNumInFrame - start);
    std::fill_n(seg.pOverallMbMap + start, fill, static_cast<uint16_t>(j));
    start += fill;
  }
  return 0;
}

int32_t GetInitialSliceNum(const SSliceSetting* arg) {
  if (arg == nullptr) return -1;
  switch (arg->uiSliceMode) {
    case SM_SINGLE_SLICE:
    case SM_FIXEDSLCNUM_SLICE:
    case SM_RASTER_SLICE:
      return static_cast<int32_t>(arg->uiSliceNum);
    case SM_SIZELIMITED_SLICE:
      return MAX_SLICES_NUM;
    default:
      return -1;
  }
}

// The last slice absorbs the remainder: 300 MBs in 7 slices give six of 42 and one of 48. With
// fewer MBs than slices the share is 0 and the result is false, although the counts have been
// written.
bool SetSliceMbNumEvenly(int32_t mb_num, SSliceSetting* arg) {
  const int32_t n = static_cast<int32_t>(arg->uiSliceNum);
  // No slices or more than the argument holds cannot be split (and 0 would divide by zero).
  if (n <= 0 || n > MAX_SLICES_NUM) return false;
  const int32_t each = mb_num / n;
  std::fill_n(arg->uiSliceMbNum, n - 1, static_cast<uint32_t>(each));
  const int32_t last = mb_num - each * (n - 1);
  arg->uiSliceMbNum[n - 1] = static_cast<uint32_t>(last);
  return each > 0 && last > 0;
}

bool FillSliceMbNum(uint32_t value, SSliceSetting* arg) {
  // Capped at the array size, since uiSliceNum may not have been checked yet.
  std::fill_n(arg->uiSliceMbNum, std::min<uint32_t>(arg->uiSliceNum, MAX_SLICES_NUM), value);
  return true;
}

// Makes the counts cover the picture exactly, reading up to the first 0. For 300 MBs, counts of
// 100 and 100 gain a third slice of 100, while 200 and 200 are cut to 200 and 100. It fails only
// when all entries are used and MBs remain.
bool CheckRasterSliceMbNum(int32_t mb_num, SSliceSetting* arg) {
  int64_t sum = 0;
  int32_t count = 0;
  while (count < MAX_SLICES_NUM && arg->uiSliceMbNum[count] > 0 && sum < mb_num) {
    sum += arg->uiSliceMbNum[count++];
  }
  if (sum < mb_num) {
    if (count == MAX_SLICES_NUM) return false;
    arg->uiSliceMbNum[count] = static_cast<uint32_t>(mb_num - sum);
    arg->uiSliceNum = count + 1;
    return true;
  }
  if (sum > mb_num) arg->uiSliceMbNum[count - 1] -= static_cast<uint32_t>(sum - mb_num);
  arg->uiSliceNum = count;
  return true;
}

// Lowers the slice number until each slice can hold one rate-control unit, and returns false when
// it changed the value or not even one unit fits. At 20x15 MBs the unit is 40, so 10 slices step
// to 8 (320 MBs, too many) and then to 6 (240).
bool LimitFixedSliceNumForRc(int32_t mb_width, int32_t mb_height, uint32_t* slice_num) {
  const int64_t unit = RcSliceUnit(mb_width);
  const int64_t total = static_cast<int64_t>(mb_width) * mb_height;
  int64_t n = *slice_num;
  while (n * unit > total) {
    if (n <= 2) {
      n = 0;
      break;
    }
    // Steps down to the next lower even number, so a fitting odd number in between is passed over.
    n = (n - 1) & ~int64_t{1};
  }
  if (n == *slice_num) return true;
  *slice_num = n == 0 ? 1 : static_cast<uint32_t>(n);
  return false;
}

bool SetSliceMbNumByRows(int32_t mb_width, int32_t mb_height, SSliceSetting* arg) {
  const int32_t n = static_cast<int32_t>(arg->uiSliceNum);
  if (n <= 0 || n > MAX_SLICES_NUM || mb_width <= 0) return false;
  const int32_t unit = RcSliceUnit(mb_width);
  const int32_t total = mb_width * mb_height;
  // The nearest whole number of units per slice, halves upward.
  const int32_t each = (unit * 50 + (total / n) * 100) / (unit * 100) * unit;
  int32_t left = total;
  for (int32_t i = 0; i < n - 1; ++i) {
    int32_t count = unit;
    if (each > 0) {
      // Keeps one unit for each slice still to come. At 20x15 MBs in 5 slices the target is 80,
      // but after two slices 140 MBs are left and 80 are reserved, so the third takes only 40. The
      // result is 80, 80, 40, 40, 60.
      const int32_t reserve = (n - 1 - i) * unit;
      count = left - each >= reserve ? each : (left - reserve) / unit * unit;
    }
    if (count <= 0 || count >= left) return false;
    arg->uiSliceMbNum[i] = static_cast<uint32_t>(count);
    left -= count;
  }
  // The last slice takes what is left, which need not be a whole number of units but must be at
  // least one.
  arg->uiSliceMbNum[n - 1] = static_cast<uint32_t>(left);
  return left >= unit;
}

}  // namespace PikeEnc
