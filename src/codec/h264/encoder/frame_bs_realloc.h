// Growth of the frame output's NAL list and NAL length array when a layer needs more slices
// than planned; the layer records' length pointers are moved into the new array.
#ifndef CODEC_H264_ENCODER_FRAME_BS_REALLOC_H_
#define CODEC_H264_ENCODER_FRAME_BS_REALLOC_H_

#include <cstdint>

#include "codec/h264/encoder/isvc_encoder.h"

namespace PikeEnc {

struct SPikeEncoderContext;

// Adds cap x (spatial layers + 1 with prefix NAL units, else + 0) entries to the NAL list and
// the length array of ctx->pOut, then re-points the length arrays of the frame's layer records
// from the first up to `layer`. 0, or 1 (logged) with the old arrays kept.
int32_t FrameBsRealloc(SPikeEncoderContext* ctx, SFrameBitstreamInfo* frame,
                       SLayerBitstreamInfo* layer, int32_t cap);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_FRAME_BS_REALLOC_H_
