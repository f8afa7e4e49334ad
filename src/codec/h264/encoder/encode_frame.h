// The frame encoding driver: one input picture becomes one access unit, a list of output layers
// (parameter sets, coded slices) written into the context's frame bitstream buffer as Annex B
// NAL units. It asks pre-processing for the frame's layer pictures, decides the frame type,
// writes parameter sets when needed and codes each spatial layer: reference list, rate control,
// slices, reference update, reconstruction dump and PSNR. Runs on the caller's thread, one
// frame at a time per context.
#ifndef CODEC_H264_ENCODER_ENCODE_FRAME_H_
#define CODEC_H264_ENCODER_ENCODE_FRAME_H_

#include <cstdint>

#include "codec/h264/encoder/isvc_encoder.h"

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPicture;
struct SDqLayer;

// Codes one frame into `info`. 0 on success (also for a skipped frame), else a result code of
// the encoder core (1 for a null context).
int32_t PikeEncoderEncodeExt(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                             const SSourcePicture* pic);
// Writes only the parameter sets into the first output layer. 0, or 4 without context or output.
int32_t PikeEncoderEncodeParameterSets(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info);

// Frame type of the frame for layer `did` (IDR, P or skipped); may set bMarkSceneLtr.
int32_t DecideFrameType(SPikeEncoderContext* ctx, int32_t spatial_num, int32_t did, bool rc_skip);
// The layer's counters and slice and NAL kinds before coding a frame of `frame_type`.
void UpdateLayerFrameCounters(SPikeEncoderContext* ctx, int32_t frame_type, int32_t did);
// Empties the frame bitstream buffer and the NAL list.
void ResetFrameBsOutput(SPikeEncoderContext* ctx);
// Writes every SPS and PPS as NAL units into the frame buffer; their lengths go to `nal_len`.
// 0, or the first failure (4 without context, lengths or strategy).
int32_t WriteAllParameterSets(SPikeEncoderContext* ctx, int32_t* nal_len, int32_t* count,
                              int32_t* size);
// Appends the picture's planes, cropped as the layer's SPS crops, to the file (created unless
// `append`); an empty name becomes "rec<did>.yuv".
void DumpReconPicture(const SPicture* pic, const char* file_name, int32_t did, bool append,
                      const SDqLayer* layer);
int32_t GetTemporalIdOfCodingIndex(const uint8_t* coding_idx_to_tid, int32_t coding_index,
                                   uint32_t gop_size);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_ENCODE_FRAME_H_
