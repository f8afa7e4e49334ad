// Coding of one slice: its header fields and syntax, and the MB loop of I slices (mode decision,
// MB coding and CAVLC writing for every MB, with the retry of an MB whose codes overflow at a
// QP two higher). The NAL unit around the slice is opened and closed by the caller. Runs on the
// thread that codes the slice.
#ifndef CODEC_H264_ENCODER_SLICE_ENCODE_H_
#define CODEC_H264_ENCODER_SLICE_ENCODE_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SDqLayer;
struct SSlice;
struct SBitWriter;
class IPikeParametersetStrategy;

// The slice's first MB and MB count from the layer's arrays; 0, or 4 when something is missing.
int32_t InitSliceMbRange(SDqLayer* layer, SSlice* slice, int32_t slice_index);
// Copies the extension flag, SPS and PPS indices and records of the first slice.
void CopySliceHeaderCommon(SSlice* slice, const SSlice* first);
void InitSliceHeader(SPikeEncoderContext* ctx, SDqLayer* layer, SSlice* slice);
void WriteSliceHeader(SPikeEncoderContext* ctx, SBitWriter* bs, SDqLayer* layer, SSlice* slice,
                      IPikeParametersetStrategy* strategy);
// The MBs of an I slice. 0, ENC_RETURN_VLCOVERFLOWFOUND, or the MB writer's result.
int32_t CodeIdrSliceMbs(SPikeEncoderContext* ctx, SSlice* slice);
// Header, MBs and slice end of one slice. 0 or the first failure.
int32_t CodeOneSlice(SPikeEncoderContext* ctx, SSlice* slice);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SLICE_ENCODE_H_
