// Slice segmentation of a spatial layer: the slice mode, the MB-to-slice map that slice coding,
// neighbour availability, deblocking and slice threads consult, the per-slice MB ranges, and the
// helpers with which parameter validation fills a layer's per-slice MB counts. Slices are always
// contiguous runs of MBs in raster order. The map is written by the frame driver between frames
// and, during a frame, only by size-limited slicing under the slice-boundary lock.
#ifndef CODEC_H264_ENCODER_SLICE_SEGMENT_H_
#define CODEC_H264_ENCODER_SLICE_SEGMENT_H_

#include <cstdint>

#include "codec/h264/encoder/coding_param.h"

namespace PikeCommon {
class CMemoryAlign;
}

namespace PikeEnc {

struct SDqLayer;
struct SMB;

constexpr int32_t MAX_SLICES_NUM = MAX_SLICES_NUM_TMP;
constexpr uint32_t kDefaultSliceSizeConstraint = 1200;  // bytes, modes 1 and 2
constexpr uint16_t kInvalidSliceIdc = 0xFFFF;
// SetSliceMbRanges result when a slice would start at or past the last MB.
constexpr int32_t kSliceRangeBeyondPicture = 4;

struct SSliceSegment {
  int32_t uiSliceMode = SM_SINGLE_SLICE;
  int16_t iMbWidth = 0;
  int16_t iMbHeight = 0;
  int32_t iSliceNumInFrame = 0;
  int32_t iMbNumInFrame = 0;
  uint16_t* pOverallMbMap = nullptr;  // slice index per MB, raster order
  uint32_t uiSliceSizeConstraint = 0;
  int32_t iMaxSliceNumConstraint = 0;
};

// (Re)builds the segment. 0, or 1 for a missing argument, a zero size, a slice count of -1, a
// size-limited constraint of 0, an unknown mode or a failed allocation. An unchanged size and
// mode keep the existing map.
int32_t InitSliceSegment(SSliceSegment* seg, PikeCommon::CMemoryAlign* ma, const SSliceSetting* arg,
                         int32_t mb_width, int32_t mb_height);
// As InitSliceSegment on the layer's segment; 1 for a missing layer.
int32_t InitSlicePEncCtx(SDqLayer* layer, PikeCommon::CMemoryAlign* ma, int32_t mb_width,
                         int32_t mb_height, const SSliceSetting* arg);
void UninitSliceSegment(SSliceSegment* seg, PikeCommon::CMemoryAlign* ma);

// Fills the first n entries of the layer's first-MB and MB-count arrays. 0, or
// kSliceRangeBeyondPicture.
int32_t SetSliceMbRanges(SDqLayer* layer, const SSliceSetting* arg, int32_t n);
int32_t GetCurrentSliceNum(const SDqLayer* layer);
uint16_t GetMbSliceIdc(const SSliceSegment* seg, int32_t mb_index);
// The next MB of the same slice, or -1.
int32_t GetNextMbInSlice(const SDqLayer* layer, int32_t mb_index);
// Sets the MB's slice index and replaces its neighbour-availability bits.
void UpdateMbNeighbourInfo(const SSliceSegment* seg, SMB* mb, int32_t mb_width, int32_t slice_idc);
void UpdateSliceMbNeighbours(SDqLayer* layer, SMB* mbs, int32_t slice_idc);
// 1 when counts equal the current ones (nothing changes), else 0 after rebuilding the map and
// ranges.
int32_t AdjustMbMapByCounts(SDqLayer* layer, const int32_t* counts);
// Slices to size buffers for: uiSliceNum in modes 0 to 2, 35 in mode 3, -1 otherwise.
int32_t GetInitialSliceNum(const SSliceSetting* arg);

// Helpers of parameter validation (sizes in MBs).
bool SetSliceMbNumEvenly(int32_t mb_num, SSliceSetting* arg);
bool FillSliceMbNum(uint32_t value, SSliceSetting* arg);
bool CheckRasterSliceMbNum(int32_t mb_num, SSliceSetting* arg);
bool LimitFixedSliceNumForRc(int32_t mb_width, int32_t mb_height, uint32_t* slice_num);
bool SetSliceMbNumByRows(int32_t mb_width, int32_t mb_height, SSliceSetting* arg);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SLICE_SEGMENT_H_
