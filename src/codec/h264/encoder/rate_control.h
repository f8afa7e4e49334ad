// Rate control of the spatial layers: one record per layer, set up for the rate-control mode
// when the encoder is created or its parameters are replaced. Only the "off" behaviour exists so
// far: the records carry the QP bounds and no per-temporal-layer state. Encoding thread only.
#ifndef CODEC_H264_ENCODER_RATE_CONTROL_H_
#define CODEC_H264_ENCODER_RATE_CONTROL_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;

struct SRCTemporal;

struct SPikeSvcRc {
  int32_t iRcMode = 0;
  int32_t iMinQp = 0;
  int32_t iMaxQp = 51;
  SRCTemporal* pTemporalOverRc = nullptr;  // per temporal layer; tag "pPikeSvcRc->pTemporalOverRc"
};

// Sets every spatial layer's record of ctx->pPikeSvcRc for the mode.
void PikeRcInitLayers(SPikeEncoderContext* ctx, int32_t rc_mode);
// Frees every layer's per-temporal-layer block.
void PikeRcFreeLayers(SPikeEncoderContext* ctx);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_RATE_CONTROL_H_
