// Motion estimation of one block against one reference picture: the predictor stage (MV
// predictor and candidates, at quarter-pel precision on the reference's half-pel planes when
// iSubPelRefine is 3 or more), an integer-pel descent (small diamond, or hexagon with a final
// square), then either the final cost or the in-search sub-pel refinement. Costs are SAD plus
// the MV-difference cost of both components from the record's cost row. Plain functions without
// state; they run on the thread that codes the slice and never allocate.
#ifndef CODEC_H264_ENCODER_MOTION_SEARCH_H_
#define CODEC_H264_ENCODER_MOTION_SEARCH_H_

#include <cstdint>

#include "codec/h264/encoder/function_table.h"

namespace PikeEnc {

// Cost that marks a search without any valid position.
constexpr uint32_t kNoMotionCost = 0x7FFFFFFF;

// Installs the members motion search owns (once per encoder); `screen` for screen content.
void SetupMotionSearchFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags, bool screen);

// The full search; leaves sMvBest in quarter pixels. Returns uiFinalCost.
int32_t BlockMotionSearch(SPikeFuncPtrList* funcs, SDqLayer* layer, SMotionSearchRecord* record,
                          SSlice* slice);
// Fixed vectors: zero, or the record's scroll vector (no window check).
int32_t ZeroVectorSearch(SPikeFuncPtrList* funcs, SDqLayer* layer, SMotionSearchRecord* record,
                         SSlice* slice);
int32_t ScrollVectorSearch(SPikeFuncPtrList* funcs, SDqLayer* layer, SMotionSearchRecord* record,
                           SSlice* slice);

// Integer-pel searches from sMvBest / pRefBest (whole pixels); they update sMvBest, pRefBest,
// uiBestCost and uiFinalCost. The diamond stops after 16 steps, the hexagon after 15 steps or
// five look-ahead probes in a row; equal costs never move the centre.
void SmallDiamondSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                        int32_t src_stride, int32_t ref_stride);
void HexagonSquareSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                         int32_t src_stride, int32_t ref_stride);
// Whole rows and columns through the best position (screen content): vertical, then horizontal
// unless the cost is already below the early-stop cost.
void CrossLineSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                     int32_t src_stride, int32_t ref_stride);
// Positions lower .. upper - 1 along one axis; the record changes only on a strictly lower cost.
void AxisLineSearch_c(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, int32_t src_stride,
                      int32_t ref_stride, int32_t lower, int32_t upper, bool vertical);

// The scroll vector as a candidate (false for 16x16, a zero vector or one outside the window);
// windows are packed int16 x (low half) and y (high half).
bool TryScrollCandidateMv(PSampleCostFunc sad, SMotionSearchRecord* record, uint32_t window_min,
                          uint32_t window_max, int32_t src_stride, int32_t ref_stride,
                          int32_t* cost);
bool TryCandidateMvNone(PSampleCostFunc sad, SMotionSearchRecord* record, uint32_t window_min,
                        uint32_t window_max, int32_t src_stride, int32_t ref_stride, int32_t* cost);

// Final cost: SATD at pRefBest plus the MV cost (and the SATD kept in uiSadPredOrSatd), or the
// SAD-based cost left as it is.
void ComputeFinalSatdCost(PSampleCostFunc satd, SMotionSearchRecord* record, int32_t src_stride,
                          int32_t ref_stride);
void KeepFinalSadCost(PSampleCostFunc satd, SMotionSearchRecord* record, int32_t src_stride,
                      int32_t ref_stride);

void BlockSearchFrameUpdateNone(SDqLayer* layer);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MOTION_SEARCH_H_
