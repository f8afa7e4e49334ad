// One spatial layer's coding state (DQ layer): its size in MBs, its slice segment and per-slice
// MB ranges. Owned by the encoder context (one per spatial layer); the modules that code a
// layer add their members here.
#ifndef CODEC_H264_ENCODER_DQ_LAYER_H_
#define CODEC_H264_ENCODER_DQ_LAYER_H_

#include <cstdint>

#include "codec/h264/encoder/slice_segment.h"

namespace PikeEnc {

struct SDqLayer {
  int16_t iMbWidth = 0;
  int16_t iMbHeight = 0;
  SSliceSegment sSliceEncCtx;
  int32_t* pFirstMbIdxOfSlice = nullptr;  // one per slice
  int32_t* pCountMbNumInSlice = nullptr;  // one per slice
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_DQ_LAYER_H_
