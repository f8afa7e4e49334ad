// Validation of the coding parameters before an encoder context is built or replaced: refuses
// settings the encoder cannot code, corrects the others (with a message for each), derives the
// layers' slice layouts, profiles and levels, and fixes the reference-frame count. Works on the
// record in place; a refusal returns at once and leaves the record partly corrected.
// Results: 0, ENC_RETURN_UNSUPPORTED_PARA (a setting the encoder cannot code) or
// ENC_RETURN_INVALIDINPUT (inconsistent rates or reference count, a null record).
#ifndef CODEC_H264_ENCODER_PARAM_VALIDATION_H_
#define CODEC_H264_ENCODER_PARAM_VALIDATION_H_

#include <cstdint>

#include "codec/h264/encoder/coding_param.h"

namespace PikeCommon {
struct PikeLogContext;
}

namespace PikeEnc {

struct SLevelLimits;

constexpr int32_t MIN_NUM_MB_PER_SLICE = 48;
constexpr int32_t MAX_MACROBLOCK_SIZE_IN_BYTE = 400;
constexpr int32_t NAL_HEADER_ADD_0X30BYTES = 20;
constexpr int32_t kMaxLayerArea = 0x900000;  // pixels
constexpr uint8_t PRO_SCALABLE_BASELINE = 83;
constexpr uint8_t PRO_SCALABLE_HIGH = 86;

int32_t ParamValidationExt(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param);
int32_t ParamValidation(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param);
// `cpu_count` stands for the logical CPUs when uiSliceNum is 0.
int32_t SliceArgumentValidationFixedSliceMode(PikeCommon::PikeLogContext* log, SSliceSetting* slice,
                                              int32_t rc_mode, int32_t width, int32_t height,
                                              int32_t cpu_count);
int32_t CheckLayerBitrateAndLevel(PikeCommon::PikeLogContext* log, SSpatialLayerSetting* layer,
                                  int32_t layer_index);
// True when a level from `row` on (up to level 5.1) carries the layer's maximum bit rate.
bool RaiseLevelForBitrate(SSpatialLayerSetting* layer, const SLevelLimits* row);
void ApplyProfileSetting(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param, int32_t layer,
                         int32_t profile);
// The reference frames the GOP and long-term settings need (with `iLTRRefNum` as corrected) at
// the given intra period: 1 for intra-only coding.
int32_t RequiredRefFrames(const SPikeSvcCodingParam& param, uint32_t intra_period);
// 0, or ENC_RETURN_UNSUPPORTED_PARA when the requested reference count is below what the GOP and
// LTR settings need.
int32_t PikeCheckRefFrameLimitation(PikeCommon::PikeLogContext* log, SPikeSvcCodingParam* param);
// The level table's row of a level_idc, or null.
const SLevelLimits* FindLevelRow(int32_t level_idc);
// True for the level_idc values the encoder keeps (level 1b as 9).
bool IsValidLevelIdc(int32_t level_idc);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PARAM_VALIDATION_H_
