/*
 * Checks a caller's encoder settings and rewrites them in place, so after a return of 0 the struct
 * holds the values to use. ParamValidationExt settles the layout first (layer counts, GOP,
 * parameter set ids, then the size, profile, level and slices of each layer) and hands over to
 * ParamValidation for usage type, coding tools, frame rates, rate control and reference frames. A
 * bad value is either replaced or refused with a non-zero code that ends the run. The steps share
 * the one struct and read what earlier steps wrote, so their order matters, and a refusal leaves
 * earlier changes in place.
 */
#include "codec/h264/encoder/param_validation.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/slice_threading.h"

namespace PikeEnc {

using PikeCommon::kPikeLogDebug;
using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogInfo;
using PikeCommon::kPikeLogWarning;
using PikeCommon::PikeLog;
using PikeCommon::PikeLogContext;

namespace {

// Ceiling for iMaxSpatialBitrate in CheckLayerBitrateAndLevel: a larger value is treated like 0,
// as unset, and gives way to the limit of the layer's level.
constexpr int64_t kLevel52BitrateLimit = 288000000;
// Base of the cap in RequiredRefFrames. Screen content on a lossless link adds 2 to it and may
// reach 8; other cases stop at 6.
constexpr int32_t kMaxRefFrameCamera = 6;

// One unit of uiMaxBR counts as 1200 bits per second, so a row with 14000 allows 16800000. The
// product is formed in 64 bits.
int64_t LevelBitrateLimit(const SLevelLimits& row) { return int64_t{row.uiMaxBR} * 1200; }

// Tests the bit instead of comparing for equality, so a combined strategy that includes
// SPS_LISTING counts as well.
bool IsListingStrategy(int32_t strategy) { return (strategy & SPS_LISTING) != 0; }

// The whole uiSliceMbNum table is zeroed so that no counts from a multi-slice request stay behind.
// uiSliceSizeConstraint is left alone here; the callers clear it themselves.
void SetSingleSlice(SSliceSetting* slice) {
  slice->uiSliceMode = SM_SINGLE_SLICE;
  slice->uiSliceNum = 1;
  std::fill(std::begin(slice->uiSliceMbNum), std::end(slice->uiSliceMbNum), 0u);
}

// Gives the position of the highest set bit, not the number of ones: 8 is binary 1000 and yields
// 4, 1 yields 1, and 0 yields 0. RequiredRefFrames uses it as a rough logarithm of the GOP size.
int32_t BitCount(uint32_t value) {
  int32_t bits = 0;
  for (; value != 0; value >>= 1) ++bits;
  return bits;
}

// Normalises the slice settings of layer d and returns 0 or ENC_RETURN_UNSUPPORTED_PARA.
// ParamValidationExt calls it after checking the layer's width and height, which bounds the
// macroblock products formed here.
int32_t ValidateLayerSlices(PikeLogContext* log, SPikeSvcCodingParam* param, int32_t d) {
  SSpatialLayerSetting& layer = param->sSpatialLayers[d];
  SSliceSetting& slice = layer.sSliceArgument;
  const int32_t w = layer.iVideoWidth;
  const int32_t h = layer.iVideoHeight;
  // A picture of at most one macroblock cannot be split, so the requested mode is dropped without
  // a log line. Both sides must be 16 or less: 16 x 32 still goes through the switch.
  if ((w <= 16 && h <= 16) || slice.uiSliceMode == SM_SINGLE_SLICE) {
    SetSingleSlice(&slice);
    slice.uiSliceSizeConstraint = 0;
    return 0;
  }
  // Rounds up to whole macroblocks: 1280 x 720 gives 80 x 45, or 3600 in all.
  const int32_t mb_w = (w + 15) / 16;
  const int32_t mb_h = (h + 15) / 16;
  switch (slice.uiSliceMode) {
    case SM_FIXEDSLCNUM_SLICE: {
      // The same processor count as the thread-count choice, so slices and threads agree.
      int32_t cpus = 0;
      PikeCommon::PikeCPUFeatureDetect(&cpus);
      if (cpus < 1) cpus = GetLogicalCpuCount();
      // The callee reports some misfits by falling back to a single slice and returning 0; only a
      // layout it refuses outright becomes an error here.
      return SliceArgumentValidationFixedSliceMode(log, &slice, param->iRCMode, w, h, cpus) != 0
                 ? ENC_RETURN_UNSUPPORTED_PARA
                 : 0;
    }
    case SM_RASTER_SLICE:
      slice.uiSliceSizeConstraint = 0;
      // A zero first entry asks for one slice per macroblock row. At 1280 x 720 that means 45
      // slices with a row width of 80, refused if 45 is above MAX_SLICES_NUM. uiSliceNum from the
      // caller is ignored on this path.
      if (slice.uiSliceMbNum[0] == 0) {
        if (mb_h > MAX_SLICES_NUM) {
          PikeLog(log, kPikeLogError,
                  "ParamValidationExt(), invalid uiSliceNum (%d) settings more than MAX(%d)!", mb_h,
                  MAX_SLICES_NUM);
          return ENC_RETURN_UNSUPPORTED_PARA;
        }
        slice.uiSliceNum = mb_h;
        FillSliceMbNum(mb_w, &slice);
        return 0;
      }
      if (!CheckRasterSliceMbNum(mb_w * mb_h, &slice)) {
        PikeLog(log, kPikeLogError, "ParamValidationExt(), invalid uiSliceMbNum (%d) settings!",
                slice.uiSliceMbNum[0]);
        return ENC_RETURN_UNSUPPORTED_PARA;
      }
      if (slice.uiSliceNum < 1 || slice.uiSliceNum > MAX_SLICES_NUM) {
        PikeLog(log, kPikeLogError,
                "ParamValidationExt(), invalid uiSliceNum (%d) in SM_RASTER_SLICE settings!",
                slice.uiSliceNum);
        return ENC_RETURN_UNSUPPORTED_PARA;
      }
      if (slice.uiSliceNum == 1) {
        PikeLog(log, kPikeLogWarning,
                "ParamValidationExt(), pSlice setting for SM_RASTER_SLICE now turn to "
                "SM_SINGLE_SLICE!");
        slice.uiSliceMode = SM_SINGLE_SLICE;
      } else if (param->iRCMode != RC_OFF_MODE) {
        PikeLog(log, kPikeLogError,
                "ParamValidationExt(), WARNING: GOM based RC do not support SM_RASTER_SLICE!");
        if (mb_w * mb_h <= MIN_NUM_MB_PER_SLICE) {
          slice.uiSliceMode = SM_SINGLE_SLICE;
          slice.uiSliceNum = 1;
        }
      }
      return 0;
    case SM_SIZELIMITED_SLICE: {
      int32_t c = static_cast<int32_t>(slice.uiSliceSizeConstraint);
      // The bound is strict: a constraint exactly equal to MAX_MACROBLOCK_SIZE_IN_BYTE is refused
      // too, so that one macroblock of the largest size still leaves some room in the slice.
      if (c <= MAX_MACROBLOCK_SIZE_IN_BYTE) {
        PikeLog(log, kPikeLogError,
                "ParamValidationExt(), invalid iSliceSize (%d) settings!should be larger than  "
                "MAX_MACROBLOCK_SIZE_IN_BYTE(%d)",
                c, MAX_MACROBLOCK_SIZE_IN_BYTE);
        return ENC_RETURN_UNSUPPORTED_PARA;
      }
      if (param->uiMaxNalSize != 0) {
        const int32_t max_nal = static_cast<int32_t>(param->uiMaxNalSize);
        // This bound is inclusive. At exactly the sum, the cap below brings c down to
        // MAX_MACROBLOCK_SIZE_IN_BYTE, so a tight NAL limit can never push it under the size of
        // one macroblock.
        if (max_nal < NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE) {
          PikeLog(log, kPikeLogError,
                  "ParamValidationExt(), invalid uiMaxNalSize (%d) settings! should be larger "
                  "than (NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE)(%d)",
                  max_nal, NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE);
          return ENC_RETURN_UNSUPPORTED_PARA;
        }
        if (c > max_nal - NAL_HEADER_ADD_0X30BYTES) {
          PikeLog(log, kPikeLogWarning,
                  "ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, uiSliceSizeConstraint "
                  "= %d ,uiMaxNalsize = %d, will take uiMaxNalsize!",
                  c, max_nal);
          c = max_nal - NAL_HEADER_ADD_0X30BYTES;
        }
      }
      // The stored limit is lower than the requested one by the header allowance. When
      // uiMaxNalSize capped c, the allowance has already come off once, so the result is
      // uiMaxNalSize less twice NAL_HEADER_ADD_0X30BYTES. Because the field is overwritten,
      // validating the same struct again lowers it again.
      slice.uiSliceSizeConstraint = c - NAL_HEADER_ADD_0X30BYTES;
      return 0;
    }
    default:
      PikeLog(log, kPikeLogError, "ParamValidationExt(), invalid uiSliceMode (%d) settings!",
              param->sSpatialLayers[0].sSliceArgument.uiSliceMode);
      return ENC_RETURN_UNSUPPORTED_PARA;
  }
}

// Steps of the screen-content and camera checks; 0 or a refusal.
int32_t ValidateUsage(PikeLogContext* log, SPikeSvcCodingParam* p) {
  // Screen content returns from inside this branch, so the camera rules further down do not apply
  // to it. Several settings are switched here for later steps: ValidateToolSettings reads the
  // entropy mode and bEnableIBC, and ValidateRateControl picks its QP range by bSccOpt.
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (p->iSpatialLayerNum > 1) {
      PikeLog(log, kPikeLogError,
              "ParamValidation(),Invalid the number of Spatial layer(%d)for screen content",
              p->iSpatialLayerNum);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (p->bEnableAdaptiveQuant) {
      // The flag is kept: pre-processing gives screen frames a fixed strength of its own.
      PikeLog(log, kPikeLogWarning,
              "ParamValidation(), AdaptiveQuant(%d) is not supported yet for screen content, auto "
              "turned off",
              p->bEnableAdaptiveQuant);
    }
    if (p->bEnableBackgroundDetection) {
      PikeLog(log, kPikeLogWarning,
              "ParamValidation(), BackgroundDetection(%d) is not supported yet for screen content, "
              "auto turned off",
              p->bEnableBackgroundDetection);
      p->bEnableBackgroundDetection = false;
    }
    if (!p->bSccOpt) {
      PikeLog(log, kPikeLogWarning,
              "ParamValidation(), SCCOpt is not turned on for screen content");
      // bEnableIBC implies bSccOpt, so asking for the first alone turns on the second. Without
      // bEnableIBC, a cleared bSccOpt is left as it is and only reported.
      if (p->bEnableIBC) {
        PikeLog(log, kPikeLogWarning,
                "ParamValidation(), bEnableIBC is enabled but sccOpt is off, auto turn on sccOpt!");
        p->bSccOpt = true;
      }
    } else {
      PikeLog(log, kPikeLogWarning, "ParamValidation(), SCCOpt is turned on for screen content");
    }
    if (p->bSccOpt && p->uiIntraPeriod != 0) {
      PikeLog(log, kPikeLogWarning,
              "uiIntraPeriod, is not 0 for sccopt, is it better to change uiIntraPeriod to 0 ?");
    }
    if (!p->bEnableSceneChangeDetect) {
      p->bEnableSceneChangeDetect = true;
      PikeLog(log, kPikeLogWarning,
              "ParamValidation(), screen change detection should be turned on, change "
              "bEnableSceneChangeDetect as true, but not take effect since JC_SCC_SCD_OFF !");
    }
    if (!p->bEnableIBC) {
      PikeLog(log, kPikeLogWarning,
              "ParamValidation(), bEnableIBC is not turned on for screen content");
    } else {
      // With bEnableIBC on, CAVLC is corrected to CABAC, while a non-zero complexity mode or the
      // 8x8 transform is refused. The caller has to change those two itself.
      if (p->iEntropyCodingModeFlag == 0) {
        PikeLog(log, kPikeLogWarning,
                "ParamValidation(), iEntropyCodingModeFlag should be turned on for screen content "
                "nonNorm change, auto turned on!");
        p->iEntropyCodingModeFlag = 1;
      }
      if (p->iComplexityMode != 0) {
        PikeLog(log, kPikeLogError,
                "ParamValidation(), iComplexityMode should be equal to 0 for screen content "
                "nonNorm change");
        return ENC_RETURN_UNSUPPORTED_PARA;
      }
      if (p->bEnableTransform8x8) {
        PikeLog(log, kPikeLogError,
                "ParamValidation(), transform 8x8 should be equal to 0 for screen content nonNorm "
                "change");
        return ENC_RETURN_UNSUPPORTED_PARA;
      }
    }
    p->bSkipVaaAnalysis = false;
    return 0;
  }
  // The flag is cleared before ValidateToolSettings runs. Otherwise a stray bEnableIBC in a camera
  // configuration would also cost the caller bTrellis, which is dropped whenever bEnableIBC is
  // set.
  if (p->bEnableIBC) {
    p->bEnableIBC = false;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), bEnableIBC are not supported yet for camera mode, auto turned off");
  }
  // The loop walks the whole sSpatialLayers array, including entries past iSpatialLayerNum, so a
  // multi-slice mode in an unused entry also makes all_single false.
  bool all_single = true;
  for (const SSpatialLayerSetting& layer : p->sSpatialLayers) {
    all_single = all_single && layer.sSliceArgument.uiSliceMode == SM_SINGLE_SLICE;
  }
  // bSkipVaaAnalysis is only ever cleared here, never set. A caller's request to skip the analysis
  // survives when background detection and adaptive quantisation are off, rate control is
  // RC_QUALITY_MODE, all entries are single slice and complexity is 0 or below. Changing any one
  // of these clears it.
  if (!(!p->bEnableBackgroundDetection && !p->bEnableAdaptiveQuant &&
        p->iRCMode == RC_QUALITY_MODE && all_single && p->iComplexityMode <= 0)) {
    p->bSkipVaaAnalysis = false;
  }
  return 0;
}

// Resets tool settings that do not fit instead of refusing them, which is why it returns nothing.
// It has to follow ValidateUsage, which may have changed the entropy mode and bEnableIBC that the
// bTrellis tests depend on.
void ValidateToolSettings(PikeLogContext* log, SPikeSvcCodingParam* p) {
  if (p->iTLWIdx != 0 && p->iTLWIdx != 1) {
    p->iTLWIdx = 0;
    PikeLog(log, kPikeLogError, "ParamValidation(), iTLWIdx!=0 && !=1, auto set to 0!");
  }
  if (p->iSubPelRefine < 1 || p->iSubPelRefine > 7) {
    p->iSubPelRefine = 1;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), iSubPelRefine range from [1, 7], change iSubPelRefine to 1");
  }
  // Runs after the range check, so the value is already within 1 to 7. At complexity 0 a request
  // of 5 becomes 1; at a higher complexity it stays 5.
  if (p->iComplexityMode == 0 && p->iSubPelRefine >= 2) {
    p->iSubPelRefine = 1;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), In LOW_COMPLEXITY Mode, iSubPelRefine set equal to 1");
  }
  if (p->bTrellis && p->iEntropyCodingModeFlag == 0) {
    p->bTrellis = false;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), RDOQ only support cabac encoding mode, set bTrellis to false !!");
  }
  // ValidateUsage forces CABAC on for screen content with bEnableIBC, so such a configuration
  // passes the entropy test above and needs this test of its own to lose bTrellis.
  if (p->bTrellis && p->bEnableIBC) {
    p->bTrellis = false;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), In Screen Content Coding mode, close bTrellis!!");
  }
  // Past 2 the slice would load a context model that does not exist.
  if (p->uiCabacInitIdc > 2) {
    p->uiCabacInitIdc = 0;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), uiCabacInitIdc range from [0, 2], change uiCabacInitIdc to 0");
  }
  // Out of range falls back to 0, not to the nearest bound: 15 becomes 0, not 12.
  if (p->iChromaQpOffset < -12 || p->iChromaQpOffset > 12) {
    p->iChromaQpOffset = 0;
    PikeLog(log, kPikeLogWarning,
            "ParamValidation(), chroma qp offset must be in range [-12, 12], change "
            "iChromaQpOffset to 0");
  }
}

int32_t ValidateFrameRates(PikeLogContext* log, SPikeSvcCodingParam* p) {
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    SLayerParamInternal& internal = p->sLayerInternals[d];
    const float in = internal.fInputFrameRate;
    const float out = internal.fOutputFrameRate;
    // Rates near zero are refused before the division and the logarithm below, which need both to
    // be non-zero. Output above input is refused as well, so the ratio is at least 1 from here on.
    if (in < out || std::fabs(in) <= 0.000001 || std::fabs(out) <= 0.000001) {
      PikeLog(log, kPikeLogError,
              "Invalid settings in input frame rate(%.6f) or output frame rate(%.6f) of layer #%d "
              "config file..",
              in, out, d);
      return ENC_RETURN_INVALIDINPUT;
    }
    // Dividing by log10(2) turns this into a base 2 logarithm, the number of times the rate is
    // halved. 30 to 15 gives 1 and passes. 30 to 20 gives about 0.585, which rounds to 1 and
    // misses it by about 0.415, so the output rate is set to 30.
    const double r = std::log10(in / out) / 0.30102999566398120;
    const int32_t n = static_cast<int32_t>(std::floor(r + 0.5));
    if (n == -1 || std::fabs(r - n) >= 0.0001) {
      PikeLog(
          log, kPikeLogWarning,
          "AUTO CORRECT: Invalid settings in input frame rate(%.6f) and output frame rate(%.6f) "
          "of layer #%d config file: iResult of output frame rate divided by input frame rate "
          "should be power of 2(i.e,in/pOut=2^n). \n Auto correcting Output Framerate to "
          "Input Framerate %f!\n",
          in, out, d, in);
      internal.fOutputFrameRate = in;
      // The layer's copy must follow the corrected rate, because CheckLayerBitrateAndLevel later
      // compares the bitrate with this field.
      p->sSpatialLayers[d].fFrameRate = in;
    }
  }
  return 0;
}

int32_t ValidateRateControl(PikeLogContext* log, SPikeSvcCodingParam* p) {
  // With rate control off, everything below is skipped: bitrates are not checked, levels are not
  // raised and the QP range is not touched.
  if (p->iRCMode == RC_OFF_MODE) return 0;
  if (p->iRCMode < RC_QUALITY_MODE || p->iRCMode > RC_TIMESTAMP_MODE) {
    PikeLog(log, kPikeLogError, "ParamValidation(),Invalid iRCMode = %d", p->iRCMode);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (p->iTargetBitrate < 1) {
    PikeLog(log, kPikeLogError, "Invalid bitrate settings in total configure, bitrate= %d",
            p->iTargetBitrate);
    return ENC_RETURN_INVALIDINPUT;
  }
  // Summed in 64 bits, since several large 32-bit layer bitrates could overflow and slip under the
  // total. The log call clamps the sum to INT32_MAX only for printing.
  int64_t sum = 0;
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    if (CheckLayerBitrateAndLevel(log, &p->sSpatialLayers[d], d) != 0) {
      return ENC_RETURN_INVALIDINPUT;
    }
    sum += p->sSpatialLayers[d].iSpatialBitrate;
  }
  if (sum > p->iTargetBitrate) {
    PikeLog(log, kPikeLogError,
            "Invalid settings in bitrate. the sum of each layer bitrate(%d) is larger than total "
            "bitrate setting(%d)",
            static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX)), p->iTargetBitrate);
    return ENC_RETURN_INVALIDINPUT;
  }
  if (p->iRCMode != RC_BUFFERBASED_MODE && !p->bEnableFrameSkip) {
    PikeLog(log, kPikeLogWarning,
            "bEnableFrameSkip = %d,bitrate can't be controlled for RC_QUALITY_MODE,RC_BITRATE_MODE "
            "and RC_TIMESTAMP_MODE without enabling skip frame.",
            p->bEnableFrameSkip);
  }
  // If either bound is below 1, both are replaced, so a valid bound given together with an unset
  // one is lost too. Camera content gets 12 to 42; screen content gets 8 to 35 with bSccOpt and 26
  // to 35 without.
  if (p->iMaxQp < 1 || p->iMinQp < 1) {
    const int32_t old_min = p->iMinQp;
    const int32_t old_max = p->iMaxQp;
    if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
      p->iMinQp = p->bSccOpt ? 8 : 26;
      p->iMaxQp = 35;
    } else {
      p->iMinQp = 12;
      p->iMaxQp = 42;
    }
    PikeLog(log, kPikeLogWarning, "Change QP Range from(%d,%d) to (%d,%d)", old_min, old_max,
            p->iMinQp, p->iMaxQp);
  }
  // The minimum is settled first because the maximum is then held at or above it. Without bSccOpt,
  // a range of 5 to 60 becomes 12 to 51, and 30 to 20 becomes 30 to 30.
  const int32_t lo = p->bSccOpt ? 8 : 12;
  p->iMinQp = p->iMinQp < lo ? lo : std::min(p->iMinQp, 51);
  p->iMaxQp = p->iMaxQp < p->iMinQp ? p->iMinQp : std::min(p->iMaxQp, 51);
  return 0;
}

}  // namespace

// The result points into g_ksLevelLimits itself, so RaiseLevelForBitrate can step on from it to
// later rows. It is null when no row carries the level, and callers have to handle that.
const SLevelLimits* FindLevelRow(int32_t level_idc) {
  for (const SLevelLimits& row : g_ksLevelLimits) {
    if (row.uiLevelIdc == level_idc) return &row;
  }
  return nullptr;
}

bool IsValidLevelIdc(int32_t level_idc) { return FindLevelRow(level_idc) != nullptr; }

// Full entry point: returns 0 or the first refusal. The counts are checked before the loops that
// index by iSpatialLayerNum, and ParamValidation comes last because it relies on the layer sizes,
// profiles and levels set here.
int32_t ParamValidationExt(PikeLogContext* log, SPikeSvcCodingParam* p) {
  if (p == nullptr) return ENC_RETURN_INVALIDINPUT;
  if (p->iUsageType != CAMERA_VIDEO_REAL_TIME && p->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    PikeLog(log, kPikeLogError, "ParamValidationExt(),Invalid usage type = %d", p->iUsageType);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Only a warning; the settings stay as given. The same three flags affect the number of
  // short-term frames that RequiredRefFrames asks for.
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME && p->bEnableLongTermReference &&
      !p->bIsLosslessLink && !p->bEncInitiativeLTR) {
    PikeLog(log, kPikeLogWarning,
            "ParamValidationExt(), setting lossy link for LTR under screen, which is used for "
            "error resilience (to replace IDR request) !");
  }
  if (p->bEncInitiativeLTR && !p->bEnableLongTermReference) {
    PikeLog(log, kPikeLogWarning,
            "ParamValidationExt(), setting bEncInitiativeLTR=true while "
            "bEnableLongTermReference=false, auto disable bEncInitiativeLTR!");
    p->bEncInitiativeLTR = false;
  }
  if (p->iSpatialLayerNum < 1 || p->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    PikeLog(log, kPikeLogError,
            "ParamValidationExt(), monitor invalid pCodingParam->iSpatialLayerNum: %d!",
            p->iSpatialLayerNum);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (p->iTemporalLayerNum < 1 || p->iTemporalLayerNum > MAX_TEMPORAL_LAYER_NUM) {
    PikeLog(log, kPikeLogError,
            "ParamValidationExt(), monitor invalid pCodingParam->iTemporalLayerNum: %d!",
            p->iTemporalLayerNum);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (p->uiGopSize < 1 || p->uiGopSize > MAX_GOP_SIZE) {
    PikeLog(log, kPikeLogError,
            "ParamValidationExt(), monitor invalid pCodingParam->uiGopSize: %d!", p->uiGopSize);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // A period of 0 skips both tests. Otherwise an intra frame must fall on a GOP boundary: with a
  // GOP of 4, a period of 32 passes and 30 is refused because 30 % 4 is 2.
  if (p->uiIntraPeriod != 0) {
    if (p->uiIntraPeriod < p->uiGopSize) {
      PikeLog(log, kPikeLogError,
              "ParamValidationExt(), uiIntraPeriod(%d) should be not less than that of "
              "uiGopSize(%d) or -1 specified!",
              p->uiIntraPeriod, p->uiGopSize);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (p->uiIntraPeriod % p->uiGopSize != 0) {
      PikeLog(log, kPikeLogError,
              "ParamValidationExt(), uiIntraPeriod(%d) should be multiple of uiGopSize(%d) or -1 "
              "specified!",
              p->uiIntraPeriod, p->uiGopSize);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
  }
  // Derived from the thread setting on each call, so whatever the caller stored in
  // bDeblockingInSlice is overwritten.
  p->bDeblockingInSlice = p->iMultipleThreadIdc != 1;
  // The strategy is tested once for the whole block, so both adjustments can apply in turn, and
  // the second warning then prints the value the first one stored.
  if (IsListingStrategy(p->eSpsPpsIdStrategy)) {
    if (p->iSpatialLayerNum > 1 && !p->bSimulcastAVC) {
      PikeLog(log, kPikeLogWarning,
              "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc "
              "SpatialLayers (%d) not supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
              p->eSpsPpsIdStrategy, p->iSpatialLayerNum);
      p->eSpsPpsIdStrategy = CONSTANT_ID;
    }
    if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
      PikeLog(log, kPikeLogWarning,
              "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with iUsageType (%d) not "
              "supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
              p->eSpsPpsIdStrategy, p->iUsageType);
      p->eSpsPpsIdStrategy = CONSTANT_ID;
    }
  }
  if (p->bSimulcastAVC) {
    // Tested afresh, since the block above may have replaced the strategy already.
    if (IsListingStrategy(p->eSpsPpsIdStrategy)) {
      PikeLog(log, kPikeLogInfo,
              "ParamValidationExt(), eSpsPpsIdStrategy(%d) under bSimulcastAVC(%d) not supported "
              "yet, adjusted to INCREASING_ID",
              p->eSpsPpsIdStrategy, p->bSimulcastAVC);
      p->eSpsPpsIdStrategy = INCREASING_ID;
    }
    if (p->bPrefixNalAddingCtrl) {
      PikeLog(log, kPikeLogInfo,
              "ParamValidationExt(), bSimulcastAVC(%d) is not compatible with "
              "bPrefixNalAddingCtrl(%d) true, adjusted bPrefixNalAddingCtrl to false",
              p->bSimulcastAVC, p->bPrefixNalAddingCtrl);
      p->bPrefixNalAddingCtrl = false;
    }
  }
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    SSpatialLayerSetting& layer = p->sSpatialLayers[d];
    // Applies only to a single layer with both sides unset. With several layers, or with just one
    // side missing, the size check below refuses the zero.
    if (p->iSpatialLayerNum == 1 && layer.iVideoWidth == 0 && layer.iVideoHeight == 0 &&
        p->iPicWidth > 0 && p->iPicHeight > 0) {
      layer.iVideoWidth = p->iPicWidth;
      layer.iVideoHeight = p->iPicHeight;
      PikeLog(log, kPikeLogDebug,
              "ParamValidationExt(), layer resolution is not set, set to general resolution %d x "
              "%d",
              p->iPicWidth, p->iPicHeight);
    }
    const int32_t w = layer.iVideoWidth;
    const int32_t h = layer.iVideoHeight;
    // The area in 64 bits: two large sides would overflow the product and pass the limit.
    if (w < 1 || h < 1 || int64_t{w} * h > kMaxLayerArea) {
      PikeLog(log, kPikeLogError,
              "ParamValidationExt(), width > 0, height > 0, width * height <= %d, invalid %d x %d "
              "in dependency layer settings!",
              kMaxLayerArea, w, h);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    // Checked after the picture size has been filled in, so that size is held to the same rule:
    // 1920 x 1080 is refused because 1080 % 16 is 8, while 1920 x 1088 passes.
    if (w % 16 != 0 || h % 16 != 0) {
      PikeLog(log, kPikeLogError,
              "ParamValidationExt(), in layer #%d iWidth x iHeight(%d x %d) both should be "
              "multiple of 16, can not support with arbitrary size currently!",
              d, w, h);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (layer.sSliceArgument.uiSliceMode > SM_SIZELIMITED_SLICE) {
      PikeLog(log, kPikeLogError, "ParamValidationExt(), invalid uiSliceMode (%d) settings!",
              layer.sSliceArgument.uiSliceMode);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (layer.sSliceArgument.uiSliceMode != SM_SIZELIMITED_SLICE && p->uiMaxNalSize != 0) {
      PikeLog(log, kPikeLogWarning,
              "ParamValidationExt(), current layer %d uiSliceMode (%d) settings may not fulfill "
              "MaxNalSize = %d",
              d, layer.sSliceArgument.uiSliceMode, p->uiMaxNalSize);
    }
    // The layer QP drives the fixed-QP coder and the size-limited slice estimate (a shift by
    // it): only the coding range 0..51 means anything.
    if (layer.iDLayerQp < 0 || layer.iDLayerQp > 51) {
      const int32_t clamped = std::clamp(layer.iDLayerQp, 0, 51);
      PikeLog(log, kPikeLogWarning,
              "ParamValidationExt(), layer %d iDLayerQp (%d) out of range, changed to %d", d,
              layer.iDLayerQp, clamped);
      layer.iDLayerQp = clamped;
    }
    // Passes the layer's own profile back in to normalise it. A profile of 0 afterwards means
    // undecided, and the loop after this one resolves it.
    ApplyProfileSetting(log, p, d, layer.uiProfileIdc);
    // An unknown level is not an error: CheckLayerBitrateAndLevel works from the last table row
    // when it finds no row for the layer's level.
    if (!IsValidLevelIdc(layer.uiLevelIdc)) layer.uiLevelIdc = 0;
    if (ValidateLayerSlices(log, p, d) != 0) return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Turns undecided profiles into real ones. The entropy flag is shared by all layers, so order
  // counts: a Baseline layer 0 clears it, and an undecided simulcast layer 1 then becomes Baseline
  // unless the 8x8 transform is on.
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    SSpatialLayerSetting& layer = p->sSpatialLayers[d];
    if (layer.uiProfileIdc == 0) {
      if (d == 0 || p->bSimulcastAVC) {
        // The 8x8 transform needs High: a Baseline SPS with an 8x8-transform PPS does not decode.
        layer.uiProfileIdc =
            p->iEntropyCodingModeFlag || p->bEnableTransform8x8 ? PRO_HIGH : PRO_BASELINE;
      } else {
        layer.uiProfileIdc = PRO_SCALABLE_BASELINE;
      }
    } else if ((layer.uiProfileIdc == PRO_BASELINE ||
                layer.uiProfileIdc == PRO_SCALABLE_BASELINE) &&
               p->iEntropyCodingModeFlag) {
      p->iEntropyCodingModeFlag = 0;
      PikeLog(log, kPikeLogWarning, "layerId(%d) Profile is baseline, Change CABAC to CAVLC", d);
    }
  }
  return ParamValidation(log, p);
}

// Second half of the checks, which reads p without a null test and indexes layers by
// iSpatialLayerNum, so both must already be valid. It stops at the first refusal.
int32_t ParamValidation(PikeLogContext* log, SPikeSvcCodingParam* p) {
  int32_t result = ValidateUsage(log, p);
  if (result != 0) return result;
  ValidateToolSettings(log, p);
  // Compares neighbouring layers from the top down, so sizes may not shrink as the index rises.
  // Equal sizes pass, and a single layer skips the loop.
  for (int32_t d = p->iSpatialLayerNum - 1; d > 0; --d) {
    const SSpatialLayerSetting& upper = p->sSpatialLayers[d];
    const SSpatialLayerSetting& lower = p->sSpatialLayers[d - 1];
    if (lower.iVideoWidth > upper.iVideoWidth || lower.iVideoHeight > upper.iVideoHeight) {
      PikeLog(log, kPikeLogError,
              "ParamValidation,Invalid resolution layer(%d) resolution(%d x %d) should be less "
              "than the upper spatial layer resolution(%d x %d) ",
              d - 1, lower.iVideoWidth, lower.iVideoHeight, upper.iVideoWidth, upper.iVideoHeight);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
  }
  // Unlike the tools above, loop filter values out of range are refused, not reset.
  if (p->iLoopFilterDisableIdc < 0 || p->iLoopFilterDisableIdc > 2 ||
      p->iLoopFilterAlphaC0Offset < -6 || p->iLoopFilterAlphaC0Offset > 6 ||
      p->iLoopFilterBetaOffset < -6 || p->iLoopFilterBetaOffset > 6) {
    PikeLog(log, kPikeLogError,
            "ParamValidation, Invalid iLoopFilterDisableIdc(%d) or iLoopFilterAlphaC0Offset(%d) "
            "or iLoopFilterBetaOffset(%d)!",
            p->iLoopFilterDisableIdc, p->iLoopFilterAlphaC0Offset, p->iLoopFilterBetaOffset);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Frame rates come before rate control because a corrected fFrameRate raises the lowest bitrate
  // that a layer is allowed.
  result = ValidateFrameRates(log, p);
  if (result != 0) return result;
  result = ValidateRateControl(log, p);
  if (result != 0) return result;
  if (PikeCheckRefFrameLimitation(log, p) != 0) {
    PikeLog(log, kPikeLogError, "PikeCheckRefFrameLimitation failed");
    return ENC_RETURN_INVALIDINPUT;
  }
  return 0;
}

// Settles how many slices a fixed-count layer gets and how its macroblocks are shared out. Whether
// a poor fit is refused or softened to a single slice depends on rate control being on.
int32_t SliceArgumentValidationFixedSliceMode(PikeLogContext* log, SSliceSetting* slice,
                                              int32_t rc_mode, int32_t width, int32_t height,
                                              int32_t cpu_count) {
  const int32_t mb_w = (width + 15) / 16;
  const int32_t mb_h = (height + 15) / 16;
  const int32_t mb_num = mb_w * mb_h;
  slice->uiSliceSizeConstraint = 0;
  // Zero means automatic: one slice per processor. On a single processor this gives 1, which the
  // test below turns into single-slice mode.
  if (slice->uiSliceNum == 0) slice->uiSliceNum = std::max(cpu_count, 1);
  const char* kTooFewMbs =
      "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for SM_FIXEDSLCNUM_SLICE, "
      "now turn to SM_SINGLE_SLICE type as CountMbNum less than MIN_NUM_MB_PER_SLICE!";
  if (slice->uiSliceNum < 2) {
    PikeLog(log, kPikeLogInfo,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for "
            "SM_FIXEDSLCNUM_SLICE, now turn to SM_SINGLE_SLICE type!",
            slice->uiSliceNum);
    if (mb_num <= MIN_NUM_MB_PER_SLICE) PikeLog(log, kPikeLogInfo, kTooFewMbs, slice->uiSliceNum);
    SetSingleSlice(slice);
    return 0;
  }
  if (mb_num <= MIN_NUM_MB_PER_SLICE) {
    PikeLog(log, kPikeLogInfo, kTooFewMbs, slice->uiSliceNum);
    SetSingleSlice(slice);
    return 0;
  }
  if (slice->uiSliceNum > MAX_SLICES_NUM) {
    slice->uiSliceNum = MAX_SLICES_NUM;
    PikeLog(log, kPikeLogWarning,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed MAX_SLICES_NUM! So setting "
            "slice num eqaul to MAX_SLICES_NUM(%d)!",
            MAX_SLICES_NUM);
  }
  // Rate control needs the split made by rows, and the requested count may be lowered first. If
  // one slice is left, or the rows cannot be divided, the layer is refused instead of being
  // switched to a single slice.
  if (rc_mode != RC_OFF_MODE) {
    if (!LimitFixedSliceNumForRc(mb_w, mb_h, &slice->uiSliceNum)) {
      PikeLog(log, kPikeLogWarning,
              "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and "
              "uiSliceNum combination under RC on! So uiSliceNum is changed to %d!",
              slice->uiSliceNum);
    }
    if (slice->uiSliceNum > 1 && SetSliceMbNumByRows(mb_w, mb_h, slice)) return 0;
    PikeLog(log, kPikeLogError,
            "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and "
            "uiSliceNum (%d) combination  under RC on! Consider setting single slice with this "
            "resolution!",
            slice->uiSliceNum);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Without rate control the macroblocks are shared out over the whole picture, and a failed split
  // ends in a single slice and success.
  if (SetSliceMbNumEvenly(mb_num, slice)) return 0;
  PikeLog(log, kPikeLogError,
          "SliceArgumentValidationFixedSliceMode(), invalid uiSliceMbNum (%d) settings!,now turn "
          "to SM_SINGLE_SLICE type",
          slice->uiSliceMbNum[0]);
  SetSingleSlice(slice);
  return 0;
}

int32_t CheckLayerBitrateAndLevel(PikeLogContext* log, SSpatialLayerSetting* layer,
                                  int32_t layer_index) {
  // Asks for at least one bit per frame: at 30 frames per second a bitrate of 29 is refused and 30
  // passes.
  if (layer->iSpatialBitrate < 1 || layer->iSpatialBitrate < layer->fFrameRate) {
    PikeLog(log, kPikeLogError,
            "Invalid bitrate settings in layer %d, bitrate= %d at FrameRate(%f)", layer_index,
            layer->iSpatialBitrate, layer->fFrameRate);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  const SLevelLimits* row = FindLevelRow(layer->uiLevelIdc);
  if (row == nullptr) row = &g_ksLevelLimits[kLevelNumber - 1];
  const int64_t limit = LevelBitrateLimit(*row);
  // An unset maximum takes the limit of the level, which can still lead to a refusal below: with
  // uiMaxBR at 14000 the maximum becomes 16800000, and a target of 20000000 is above that.
  if (layer->iMaxSpatialBitrate == 0 || layer->iMaxSpatialBitrate > kLevel52BitrateLimit) {
    layer->iMaxSpatialBitrate = static_cast<int32_t>(limit);
    PikeLog(log, kPikeLogInfo,
            "Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or larger than LEVEL5_2) "
            "but level setting is valid, set iMaxSpatialBitrate to %d from level (%d)",
            layer->iMaxSpatialBitrate, layer->uiLevelIdc);
  } else if (layer->iMaxSpatialBitrate > limit) {
    const int32_t old_level = layer->uiLevelIdc;
    RaiseLevelForBitrate(layer, row);
    PikeLog(log, kPikeLogInfo,
            "LevelIdc is changed from (%d) to (%d) according to the iMaxSpatialBitrate(%d)",
            old_level, layer->uiLevelIdc, layer->iMaxSpatialBitrate);
  }
  // Compared only now, because the maximum may just have been replaced. Equal values are allowed
  // with a note; a maximum below the target is refused.
  if (layer->iMaxSpatialBitrate == layer->iSpatialBitrate) {
    PikeLog(log, kPikeLogInfo,
            "Setting MaxSpatialBitrate (%d) the same at SpatialBitrate (%d) will make the actual "
            "bit rate lower than SpatialBitrate",
            layer->iMaxSpatialBitrate, layer->iSpatialBitrate);
  } else if (layer->iMaxSpatialBitrate < layer->iSpatialBitrate) {
    PikeLog(log, kPikeLogError,
            "MaxSpatialBitrate (%d) should be larger than SpatialBitrate (%d), considering it as "
            "error setting",
            layer->iMaxSpatialBitrate, layer->iSpatialBitrate);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  return 0;
}

// Walks from row towards the end of the table, so the level never goes down, and takes the first
// row that is wide enough. row must point into g_ksLevelLimits. If nothing fits before level 52,
// the level stays unchanged and the result is false.
bool RaiseLevelForBitrate(SSpatialLayerSetting* layer, const SLevelLimits* row) {
  for (const SLevelLimits* it = row; it < g_ksLevelLimits + kLevelNumber; ++it) {
    if (it->uiLevelIdc == 52) break;  // 5.1 carries the same limit
    if (LevelBitrateLimit(*it) >= layer->iMaxSpatialBitrate) {
      layer->uiLevelIdc = it->uiLevelIdc;
      return true;
    }
  }
  return false;
}

// Stores a profile that suits the layer's role. Simulcast layers and layer 0 may carry plain AVC
// profiles, while upper layers of a scalable stream need a scalable one. Unsuitable profiles
// become 0 for simulcast layers and layer 0, and scalable baseline for upper layers.
void ApplyProfileSetting(PikeLogContext* log, SPikeSvcCodingParam* p, int32_t d, int32_t profile) {
  SSpatialLayerSetting& layer = p->sSpatialLayers[d];
  layer.uiProfileIdc = profile;
  const bool avc_profile = profile == PRO_BASELINE || profile == PRO_MAIN || profile == PRO_HIGH;
  if (p->bSimulcastAVC) {
    if (!avc_profile) {
      PikeLog(log, kPikeLogWarning,
              "layerId(%d) doesn't support profile(%d), change to UNSPECIFIC profile", d, profile);
      layer.uiProfileIdc = 0;
    }
    return;
  }
  if (d > 0) {
    if (profile != PRO_SCALABLE_BASELINE && profile != PRO_SCALABLE_HIGH) {
      layer.uiProfileIdc = PRO_SCALABLE_BASELINE;
      PikeLog(log, kPikeLogWarning,
              "layerId(%d) doesn't support profile(%d), change to scalable baseline profile", d,
              profile);
    }
    return;
  }
  // Decided from the requested profile, before the reset below. PRO_EXTENDED is first reset to 0
  // and then still ends as PRO_HIGH when the 8x8 transform is on; without the transform it stays
  // 0.
  const bool to_high = p->bEnableTransform8x8 &&
                       (profile == PRO_BASELINE || profile == PRO_MAIN || profile == PRO_EXTENDED);
  if (!avc_profile) {
    PikeLog(log, kPikeLogWarning,
            "layerId(%d) doesn't support profile(%d), change to UNSPECIFIC profile", d, profile);
    layer.uiProfileIdc = 0;
  }
  if (to_high) {
    layer.uiProfileIdc = PRO_HIGH;
    PikeLog(log, kPikeLogWarning, "layerId(%d) using transform 8x8, change to high profile", d);
  }
}

// Adds the long-term count to the short-term frames the GOP needs, up to a cap. iLTRRefNum must
// already be settled, as PikeCheckRefFrameLimitation does before calling.
int32_t RequiredRefFrames(const SPikeSvcCodingParam& p, uint32_t intra_period) {
  // With a period of 1 each frame is intra coded, so the GOP and long-term settings do not matter.
  if (intra_period == 1) return 1;
  const bool screen = p.iUsageType == SCREEN_CONTENT_REAL_TIME;
  int32_t short_term;
  // This case grows with the bit length of the GOP size, the other with half the GOP size. For a
  // GOP of 8 the first gives 4 / 2 = 2 frames and the second 8 / 2 = 4. The floor of 1 covers a
  // GOP of 1, where both divisions give 0.
  if (screen && p.bEnableLongTermReference && p.bIsLosslessLink && !p.bEncInitiativeLTR) {
    short_term = std::max(1, BitCount(p.uiGopSize) / 2);
  } else {
    short_term = std::max(1, static_cast<int32_t>(p.uiGopSize) / 2);
  }
  const int32_t cap = screen ? kMaxRefFrameCamera + 2 * p.bIsLosslessLink : kMaxRefFrameCamera;
  // Camera content with 2 long-term frames and a GOP of 16 would need 2 + 8 = 10 and is held to 6.
  return std::min(p.iLTRRefNum + short_term, cap);
}

// Fixes the long-term count first, then compares the requested reference frames with what the
// settings need.
int32_t PikeCheckRefFrameLimitation(PikeLogContext* log, SPikeSvcCodingParam* p) {
  const bool screen = p->iUsageType == SCREEN_CONTENT_REAL_TIME;
  int32_t ltr = 0;
  if (p->bEnableLongTermReference) {
    ltr = screen && p->bIsLosslessLink ? 4 : 2;
    if (p->iLTRRefNum != ltr) {
      PikeLog(log, kPikeLogWarning,
              "iLTRRefNum(%d) does not equal to currently supported %d, will be reset",
              p->iLTRRefNum, ltr);
      p->iLTRRefNum = ltr;
    }
  } else {
    p->iLTRRefNum = 0;
  }
  const int32_t need = RequiredRefFrames(*p, p->uiIntraPeriod);
  // -1 asks for the automatic count. A smaller request than needed is refused. A larger one is
  // kept only in iMaxNumRefFrame: with 3 needed and 5 requested, iNumRefFrame becomes 3 and
  // iMaxNumRefFrame is at least 5.
  if (p->iNumRefFrame == -1) {
    p->iNumRefFrame = need;
  } else if (p->iNumRefFrame < need) {
    PikeLog(log, kPikeLogWarning,
            "iNumRefFrame(%d) setting does not support the temporal and LTR setting, will be reset "
            "to %d",
            p->iNumRefFrame, need);
    return ENC_RETURN_UNSUPPORTED_PARA;
  } else {
    p->iMaxNumRefFrame = std::max(p->iMaxNumRefFrame, p->iNumRefFrame);
    p->iNumRefFrame = need;
  }
  // The maximum only grows, so a larger value the caller stored earlier is kept.
  p->iMaxNumRefFrame = std::max(p->iMaxNumRefFrame, need);
  return 0;
}

}  // namespace PikeEnc
