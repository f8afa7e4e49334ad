// Growth of the frame output when a frame needs more than planned: the NAL list and NAL length
// array when a layer needs more slices (the layer records' length pointers move into the new
// array), and the RBSP and Annex B buffers when a frame is larger than its budget (the bit
// writer, the NAL records and the layer records move with them).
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

// At least doubles the RBSP buffer of ctx->pOut keeping its content; the output writer and the
// NAL records follow. 0, or 1 (logged) with the old buffer kept.
int32_t GrowOutputBsBuffer(SPikeEncoderContext* ctx);
// Grows the frame bitstream buffer to at least `min_size` bytes keeping its content; the
// output layers of `frame` that point into it follow. 0, or 1 (logged) with the old buffer kept.
int32_t GrowFrameBsBuffer(SPikeEncoderContext* ctx, SFrameBitstreamInfo* frame, int64_t min_size);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_FRAME_BS_REALLOC_H_
