// Rate control of the spatial layers: one record per layer, set up for the rate-control mode
// when the encoder is created or its parameters are replaced, and the per-picture and per-MB
// hooks of the operation table. Only the "off" mode (fixed QP) exists so far; the other modes
// install no hooks. Encoding thread only.
#ifndef CODEC_H264_ENCODER_RATE_CONTROL_H_
#define CODEC_H264_ENCODER_RATE_CONTROL_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeFuncPtrList;
struct SMB;
struct SSlice;

struct SRCTemporal;

struct SPikeSvcRc {
  int32_t iRcMode = 0;
  int32_t iMinQp = 0;
  int32_t iMaxQp = 51;
  SRCTemporal* pTemporalOverRc = nullptr;  // per temporal layer; tag "pPikeSvcRc->pTemporalOverRc"
  int32_t iAvgQp = 0;                      // QP of the last coded picture
  int32_t iTargetBits = 0;
  int32_t iPadBytes = 0;
  int32_t iMbStartBits = 0;  // slice bit position at the start of the MB
};

// The output timestamp of a frame: the input's when it is later than the previous output's
// (and not 0 after the first frame), else the previous one plus one frame interval.
int64_t RcNextTimestamp(int64_t input_ts, int64_t last_ts, float frame_rate);

// Installs the rate-control hooks of the mode into the operation table.
void PikeRcInitFuncPointers(SPikeEncoderContext* ctx, int32_t rc_mode);
// Fixed QP: the picture's QP from the layer's iDLayerQp and the temporal level.
void RcPictureInitDisable(SPikeEncoderContext* ctx, int64_t timestamp);
// Fixed QP: the MB takes the picture's QP.
void RcMbInitDisable(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice);

// Sets every spatial layer's record of ctx->pPikeSvcRc for the mode.
void PikeRcInitLayers(SPikeEncoderContext* ctx, int32_t rc_mode);
// Frees every layer's per-temporal-layer block.
void PikeRcFreeLayers(SPikeEncoderContext* ctx);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_RATE_CONTROL_H_
