// Run-time reconfiguration of a running encoder: the helpers that edit a coding-parameter
// record for one option, and PikeEncoderParamAdjust, which applies a new record to the running
// context in place or, when a structural setting changed, re-creates the context while keeping
// the idr_pic_id sequence, the statistics and the parameter-set ids. ForceCodingIDR makes the
// next frame of one or all layers an IDR. Caller's thread, between frames.
#ifndef CODEC_H264_ENCODER_PARAM_ADJUST_H_
#define CODEC_H264_ENCODER_PARAM_ADJUST_H_

#include <cstdint>

#include "codec/h264/encoder/coding_param.h"

namespace PikeCommon {
struct PikeLogContext;
}

namespace PikeEnc {

struct SPikeEncoderContext;

// 0; 1 for a missing argument or a failed re-creation (then *ctx is null); 2 for a change of
// usage type; or the validation's result (the running context is then untouched). `param` is
// validated in place.
int32_t PikeEncoderParamAdjust(SPikeEncoderContext** ctx, SPikeSvcCodingParam* param);

// The layer's uiLevelIdc = `level` when it is a valid level_idc, else 0.
void ApplyLevelSetting(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param, int32_t layer,
                       int32_t level);
// Sets iPresetIdx and the preset's tool settings, unless `preset` is already the record's.
void ApplyPresetSetting(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param,
                        int32_t preset);
// iNumRefFrame = count when 1..6 (8 for screen content), else -1 (automatic) with a warning.
void ApplyReferenceNumSetting(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param,
                              int32_t count);
// Carries a new fMaxFrameRate into every layer's input and output frame rates.
void PikeEncoderApplyFrameRate(SPikeSvcCodingParam* param);
// Checks layer `layer` (0..3), or splits iTargetBitrate over the layers in proportion to their
// rates (4). 0, or 2 when a layer's rate or level is refused.
int32_t PikeEncoderApplyBitRate(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param,
                                int32_t layer);
// Lowers every layer's maximum rate to its rate x (1 + percentage / 100). 0 or 2.
int32_t PikeEncoderApplyBitVaryRang(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param,
                                    int32_t percentage);
// Switches long-term references on or off on a copy of the running parameters, raising the
// reference counts they need, and applies the copy. PikeEncoderParamAdjust's result.
int32_t ApplyLtrSetting(PikeCommon::PikeLogContext* log, SPikeEncoderContext** ctx, bool enable,
                        int32_t count);
// Marks layer `did` (simulcast, 0..3) or every layer to code its next frame as IDR. 0, or 1
// without a context.
int32_t ForceCodingIDR(SPikeEncoderContext* ctx, int32_t did);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PARAM_ADJUST_H_
