// The screen-content integer-pel searches: the diamond or hexagon descent followed by the cross
// search of whole rows and columns and, for 8x8 and smaller blocks, the block-feature stage that
// measures the reference positions whose block has the same pixel sum; the SSE4.1 line searches;
// and the per-frame choice of these searches. Searches run on the thread that codes the slice and
// only read the reference's feature index; the frame set-up runs on the encoding thread before
// the slices.
#ifndef CODEC_H264_ENCODER_SCREEN_BLOCK_SEARCH_H_
#define CODEC_H264_ENCODER_SCREEN_BLOCK_SEARCH_H_

#include <cstdint>

#include "codec/h264/encoder/function_table.h"

namespace PikeEnc {

// Descent, then the cross search unless the cost is already below the block's early-stop cost.
void ScreenSearchDiamond(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                         int32_t src_stride, int32_t ref_stride);
void ScreenSearchHexagon(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                         int32_t src_stride, int32_t ref_stride);
// The same followed by the block-feature stage; the slice's uiFeatureGainSum gains what that
// stage saved.
void ScreenSearchDiamondFeature(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                                int32_t src_stride, int32_t ref_stride);
void ScreenSearchHexagonFeature(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                                int32_t src_stride, int32_t ref_stride);
// The block-feature stage alone (after a search that left sMvBest in whole pixels).
void BlockFeatureSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                        int32_t src_stride, int32_t ref_stride);

// Line searches with the eight-position SAD kernels for 16x16 and 8x8 blocks; other block types,
// and vertical ranges longer than the transpose scratch, take AxisLineSearch_c. Same result as
// AxisLineSearch_c while every cost stays below 65536.
void AxisLineSearchVer_sse41(SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                             int32_t src_stride, int32_t ref_stride, int32_t lower, int32_t upper,
                             bool vertical);
void AxisLineSearchHor_sse41(SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                             int32_t src_stride, int32_t ref_stride, int32_t lower, int32_t upper,
                             bool vertical);

// Installs the screen members of the operation table by CPU level (screen encoders only).
void SetupScreenSearchFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags);

// Per frame of a screen-content layer with a P slice (or an I slice), before its slices: the
// 16x16 screen search, the scroll hint, the static and scrolled skip, whether the block-feature
// search runs, the reference's feature index and early-stop costs, and the frame-update entry.
void SetupScreenBlockSearch(SPikeEncoderContext* ctx);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SCREEN_BLOCK_SEARCH_H_
