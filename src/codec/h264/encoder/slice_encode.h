// Coding of one slice: its header fields and syntax, and the MB loops of I and P slices (mode
// decision, MB coding and CAVLC writing for every MB, with the retry of an MB whose codes overflow
// at a QP two higher). The NAL unit around the slice is opened and closed by the caller. Runs on
// the thread that codes the slice.
#ifndef CODEC_H264_ENCODER_SLICE_ENCODE_H_
#define CODEC_H264_ENCODER_SLICE_ENCODE_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SDqLayer;
struct SSlice;
struct SBitWriter;
struct SMB;
class IPikeParametersetStrategy;

// The slice's first MB and MB count from the layer's arrays; 0, or 4 when something is missing.
int32_t InitSliceMbRange(SDqLayer* layer, SSlice* slice, int32_t slice_index);
// Copies the extension flag, SPS and PPS indices and records of the first slice.
void CopySliceHeaderCommon(SSlice* slice, const SSlice* first);
void InitSliceHeader(SPikeEncoderContext* ctx, SDqLayer* layer, SSlice* slice);
void WriteSliceHeader(SPikeEncoderContext* ctx, SBitWriter* bs, SDqLayer* layer, SSlice* slice,
                      IPikeParametersetStrategy* strategy);
// The header of a coded slice extension (an enhancement layer's slice, no inter-layer
// prediction), after the layer's subset SPS.
void WriteSliceHeaderExt(SPikeEncoderContext* ctx, SBitWriter* bs, SDqLayer* layer, SSlice* slice,
                         IPikeParametersetStrategy* strategy);
// The MBs of an I slice. 0, ENC_RETURN_VLCOVERFLOWFOUND, or the MB writer's result.
int32_t CodeIdrSliceMbs(SPikeEncoderContext* ctx, SSlice* slice);
// The same for size-limited slices: an MB that takes the slice past the size limit is undone and
// begins the next slice (AddSliceBoundary), and the slice ends there.
int32_t CodeIdrSliceMbsDynamic(SPikeEncoderContext* ctx, SSlice* slice);
// The MBs of a P slice: mode decision, coding, writing (skipped MBs as skip runs) and the
// reconstruction of every MB; the size-limited variant ends the slice like the I variant.
int32_t CodePSlice(SPikeEncoderContext* ctx, SSlice* slice);
int32_t CodePSliceDynamic(SPikeEncoderContext* ctx, SSlice* slice);
// True when the MB just written moves to a new slice (the limit was passed and it is not the
// first MB of its slice nor beyond the partition's end).
bool DynSlcJudgeSliceBoundaryStepBack(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb,
                                      int32_t start_bits, int32_t bits_now);
// Begins a new slice at MB `index`, up to the partition's end MB `end`.
void AddSliceBoundary(SPikeEncoderContext* ctx, SSlice* slice, int32_t index, int32_t end);
// Header, MBs and slice end of one slice. 0 or the first failure.
int32_t CodeOneSlice(SPikeEncoderContext* ctx, SSlice* slice);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SLICE_ENCODE_H_
