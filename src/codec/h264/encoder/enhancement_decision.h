// Mode decision of the top spatial layer when it has the layer below as inter-layer reference:
// the co-located lower-layer MB's motion, doubled, starts every motion search, and an intra MB
// below makes the MB choose between intra 16x16 and P-skip only. Runs on the thread that codes
// the slice; reads the lower layer's MB records, which that layer finished before.
#ifndef CODEC_H264_ENCODER_ENHANCEMENT_DECISION_H_
#define CODEC_H264_ENCODER_ENHANCEMENT_DECISION_H_

#include "codec/h264/encoder/function_table.h"

namespace PikeEnc {

// Slot pfMdMacroblock of such a layer: the complete decision and coding of a P-slice MB.
void MdDecideEnhancementMb(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb);
// The decision after the start vectors are set, by the co-located lower-layer MB type.
void MdDecideEnhancementMbCore(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                               SMB* mb, uint32_t lower_type);
// The P-slice decision of `layer`: the enhancement decision for the top spatial layer with an
// inter-layer reference, else the base-layer one.
PMdMacroblockFunc MdMacroblockOfLayer(const SPikeEncoderContext* ctx, const SDqLayer* layer);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_ENHANCEMENT_DECISION_H_
