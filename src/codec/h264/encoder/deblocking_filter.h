// The in-loop deblocking filter of a coded layer, so that the encoder's reference pictures equal
// the decoder's. Decides the order in which MBs are filtered (the whole picture in raster order,
// or slice by slice when filtering stops at slice edges), derives the boundary strength (bS) of
// every edge from the MB records, and runs the operation table's edge filters with the edge's
// QP, alpha, beta and tc0. Filters the reconstruction planes in place; as a side effect the
// non-zero counts of every inter MB that is not P-skip become 0/1 flags (after the quadrant ORs
// of 8x8-transformed MBs). Runs on the driver's thread after all slices of a layer, or per slice
// on the slice's thread; each call touches the samples and MB records of its own picture or
// slice only.
#ifndef CODEC_H264_ENCODER_DEBLOCKING_FILTER_H_
#define CODEC_H264_ENCODER_DEBLOCKING_FILTER_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeFuncPtrList;
struct SDqLayer;
struct SSlice;
struct SMB;

// The filter limits of one edge QP once the slice's offsets are applied: alpha, beta and tc0 by
// bS (bS 0 holds -1). Eight-byte aligned, so that a copy is one load.
struct alignas(8) SDeblockingLimits {
  uint8_t uiAlpha = 0;
  uint8_t uiBeta = 0;
  int8_t iTc0[4] = {-1, 0, 0, 0};
};

// What one picture or slice is filtered with; the plane pointers move along per MB.
struct SDeblockingParams {
  uint8_t* pPlane[3] = {};  // the current MB's top-left sample in Y, Cb, Cr
  int32_t iStride[3] = {};
  int16_t iMbWidth = 0;
  int8_t iAlphaOffset = 0;        // FilterOffsetA (twice the div2 value)
  int8_t iBetaOffset = 0;         // FilterOffsetB
  uint8_t uiSameSliceRule = 0;    // 1: a neighbour MB counts only within the MB's slice
  SDeblockingLimits sLimits[52];  // by QP, with the offsets above
};

// The layer's disable_deblocking_filter_idc: 0 the whole picture, 2 slice by slice, otherwise
// nothing. Filters ctx->pCurDq with ctx->pFuncList.
void DeblockingLayer(SPikeEncoderContext* ctx);
// Whether ctx's current layer is deblocked: when it is dumped or serves as a reference (frames of
// the highest of several temporal layers never do).
bool LayerNeedsDeblocking(const SPikeEncoderContext* ctx);
// Whether the current layer's single slice filters each MB row in its MB loop (with
// DeblockingPictureRows) once the row below it is coded, which alone predicts from the row's
// unfiltered samples: then the layer needs no filtering after coding. Intra block copy reads
// further up and keeps the filtering for the end. Constant while the layer is coded.
bool DeblocksRowsInSliceLoop(const SPikeEncoderContext* ctx);
// Every MB in raster order with slice 0's header (nothing when its idc is 1).
void DeblockingPicture(SDqLayer* layer, SPikeFuncPtrList* funcs);
// MB rows first_row .. last_row of DeblockingPicture: called on consecutive ranges in order, from
// row 0, they filter the picture as it does.
void DeblockingPictureRows(SDqLayer* layer, SPikeFuncPtrList* funcs, int32_t first_row,
                           int32_t last_row);
// The MBs of one slice in slice order with its header (nothing when its idc is 1). Also the
// in-loop content of pfDeblockMbInLoop.
void DeblockingSlice(SDqLayer* layer, SPikeFuncPtrList* funcs, SSlice* slice);
// The other content of pfDeblockMbInLoop: does nothing.
void DeblockingSliceNone(SDqLayer* layer, SPikeFuncPtrList* funcs, SSlice* slice);
// One MB at params' plane pointers, with params' limits filled for its offsets. The MB records
// of the layer are one array in raster order: the left neighbour is mb - 1, the top one
// mb - iMbWidth.
void DeblockingMb(SPikeFuncPtrList* funcs, SMB* mb, SDeblockingParams* params);
// The bS of an inter MB: bs[direction][edge][segment], direction 0 the vertical edges (left MB
// edge first), 1 the horizontal ones (top MB edge first); segments of four luma samples, top to
// bottom or left to right. A zero edge flag leaves that MB edge at 0. Turns the MB's non-zero
// counts into flags unless it is P-skip. The table's pfDeblockBsCalc.
void DeblockingBsCalc(SPikeFuncPtrList* funcs, SMB* mb, uint8_t (*bs)[4][4], uint32_t mb_type,
                      int32_t mb_width, int32_t left_edge, int32_t top_edge);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_DEBLOCKING_FILTER_H_
