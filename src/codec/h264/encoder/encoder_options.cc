// SetOption and GetOption of the encoder object: simple settings go straight into the running
// coding parameters; whole records, presets, long-term references and id strategies go through
// PikeEncoderParamAdjust on a new record.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/pike_utils.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/param_adjust.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"

namespace PikeEnc {
namespace {

using PikeCommon::kPikeLogDebug;
using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogInfo;
using PikeCommon::kPikeLogWarning;
using PikeCommon::PikeLog;

// SetOption refuses larger ids before its switch, and the default case there reads the argument as
// an SResolution. A new option therefore needs both a case of its own and, if its id is larger, a
// raised limit.
constexpr int32_t kMaxOptionId = ENCODER_OPTION_RESOLUTION_CHANGE;
// As a layer number in SBitrateInfo this value addresses the stream total instead of one spatial
// layer.
constexpr int32_t kWholeStreamLayer = 4;
constexpr int32_t kDefaultStatisticsInterval = 5000;  // ms

// Copies the value out of the caller's untyped memory, which may have any alignment. The caller
// must provide at least sizeof(T) readable bytes, and T must be the type that belongs to the
// option id, since nothing here can check it.
template <typename T>
T Value(const void* option) {
  T value;
  std::memcpy(&value, option, sizeof(value));
  return value;
}

// Tests the bit instead of comparing for equality, so every strategy value that carries
// SPS_LISTING counts as a listing.
bool IsListing(int32_t strategy) { return (strategy & SPS_LISTING) != 0; }

}  // namespace

// Reached before SetOption looks at the encoder context, so it may use only the trace object. Any
// id in the trace range other than the level and the callback is taken as the callback context.
int32_t CPikeH264SVCEncoder::SetTraceOption(int32_t option_id, void* option) {
  if (m_pPikeTrace == nullptr) return cmEncoderFailure;
  switch (option_id) {
    case ENCODER_OPTION_TRACE_LEVEL:
      m_pPikeTrace->SetTraceLevel(Value<int32_t>(option));
      break;
    case ENCODER_OPTION_TRACE_CALLBACK: {
      const PikeCommon::PikeTraceCallback callback = Value<PikeCommon::PikeTraceCallback>(option);
      // The callback is installed before the message below is logged, so the announcement already
      // goes through the new callback.
      m_pPikeTrace->SetTraceCallback(callback);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_TRACE_CALLBACK callback = %p.",
              reinterpret_cast<void*>(callback));
      break;
    }
    default:
      m_pPikeTrace->SetTraceCallbackContext(Value<void*>(option));
      break;
  }
  return cmResultSuccess;
}

// Hands over the address of the context pointer, so the adjustment can replace the whole context.
// Pointers taken from m_pEncContext earlier, such as ctx and param in SetOption, must not be used
// after this call; read them again from the member. Anything but 0 means failure.
int32_t CPikeH264SVCEncoder::AdjustFromCopy(SPikeSvcCodingParam* param) {
  return AfterAdjust(PikeEncoderParamAdjust(&m_pEncContext, param));
}

// Applies a complete public record, basic or extended. It starts from defaults and not from the
// running parameters, so a setting the given record lacks does not keep its running value through
// this function. The converted record gets its temporal settings checked and then goes through
// AdjustFromCopy.
int32_t CPikeH264SVCEncoder::SetParamRecordOption(int32_t option_id, void* option) {
  SPikeSvcCodingParam param;
  InitCodingParamDefaults(&param);
  int32_t log_layers = 1;
  if (option_id == ENCODER_OPTION_SVC_ENCODE_PARAM_BASE) {
    const SEncoderParamBase& base = *static_cast<const SEncoderParamBase*>(option);
    ParamTranscode(base, &param);
    m_iLastPicWidth = param.iPicWidth;
    m_iLastPicHeight = param.iPicHeight;
    if (DetermineTemporalSettings(&param) != 0) {
      PikeLog(Log(), kPikeLogError,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, "
              "DetermineTemporalSettings failed!");
      return cmInitParaError;
    }
    PikeLog(Log(), kPikeLogInfo,
            "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE iUsageType = "
            "%d,iPicWidth= %d;iPicHeight= %d;iTargetBitrate= %d;fMaxFrameRate=  %.6ff;iRCMode= %d",
            base.iUsageType, base.iPicWidth, base.iPicHeight, base.iTargetBitrate,
            static_cast<double>(base.fMaxFrameRate), base.iRCMode);
  } else {
    const SEncoderParamExt& ext = *static_cast<const SEncoderParamExt*>(option);
    // The layer count sizes what follows, so it is checked while the record is still untouched;
    // anything outside 1..MAX_SPATIAL_LAYER_NUM is refused before the conversion and the parameter
    // log.
    if (ext.iSpatialLayerNum < 1 || ext.iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
      PikeLog(Log(), kPikeLogError,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, "
              "iSpatialLayerNum(%d) failed!",
              ext.iSpatialLayerNum);
      return cmInitParaError;
    }
    ParamTranscode(ext, &param);
    LogParamInfo(Log(), &param);
    if (DetermineTemporalSettings(&param) != 0) {
      PikeLog(Log(), kPikeLogError,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, "
              "DetermineTemporalSettings failed!");
      return cmInitParaError;
    }
    m_iLastPicWidth = param.iPicWidth;
    m_iLastPicHeight = param.iPicHeight;
    // The basic record always logs as one layer; the extended one logs up to its own top layer, so
    // 3 layers give index 2 in the call below.
    log_layers = ext.iSpatialLayerNum;
  }
  // Whatever went wrong in the adjustment, the caller sees the one parameter error code.
  if (AdjustFromCopy(&param) != 0) return cmInitParaError;
  PikeLog(Log(), kPikeLogInfo,
          option_id == ENCODER_OPTION_SVC_ENCODE_PARAM_BASE
              ? "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, "
                "LogStatisticsBeforeNewEncoding"
              : "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, "
                "LogStatisticsBeforeNewEncoding");
  // The timestamp comes from m_pEncContext as it is after the adjustment, since the context may be
  // a new one by now.
  LogStatistics(m_pEncContext->iLastStatisticsLogTs, log_layers - 1);
  return cmResultSuccess;
}

// Sets the target or the maximum bit rate, of one layer or of the whole stream. Both checks come
// before the first write, so a bad rate or layer leaves the record as it was.
// PikeEncoderApplyBitRate then works on the record that already holds the new value, and its
// result decides what is returned and at which level it is logged.
int32_t CPikeH264SVCEncoder::SetBitrateOption(int32_t option_id, const SBitrateInfo* info) {
  SPikeSvcCodingParam* param = m_pEncContext->pSvcParam;
  const bool max = option_id == ENCODER_OPTION_MAX_BITRATE;
  if (info->iBitrate <= 0) {
    PikeLog(Log(), kPikeLogError,
            max ? "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_MAX_BITRATE,iBitrate = %d"
                : "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE,iBitrate = %d",
            info->iBitrate);
    return cmInitParaError;
  }
  // The unsigned comparison covers both ends: -1 turns into 4294967295 and is refused, 0 to 3 pick
  // a layer and 4 the whole stream.
  if (static_cast<uint32_t>(info->iLayer) > static_cast<uint32_t>(kWholeStreamLayer)) {
    PikeLog(Log(), kPikeLogError,
            max ? "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_MAX_BITRATE,iLayer = %d"
                : "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE,iLayer = %d",
            info->iLayer);
    return cmInitParaError;
  }
  // The layer array has no entry for the stream total, so this value must be split off before the
  // index is used.
  if (info->iLayer == kWholeStreamLayer) {
    (max ? param->iMaxBitrate : param->iTargetBitrate) = info->iBitrate;
  } else {
    SSpatialLayerSetting& layer = param->sSpatialLayers[info->iLayer];
    (max ? layer.iMaxSpatialBitrate : layer.iSpatialBitrate) = info->iBitrate;
  }
  const bool failed = PikeEncoderApplyBitRate(Log(), param, info->iLayer) != 0;
  PikeLog(Log(), failed ? kPikeLogError : kPikeLogInfo,
          max ? "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE layerId= "
                "%d,iMaxSpatialBitrate = %d"
              : "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE layerId= "
                "%d,iSpatialBitrate = %d",
          info->iLayer, info->iBitrate);
  return failed ? cmInitParaError : cmResultSuccess;
}

// Changes how parameter set ids are assigned while the encoder runs. The values 4 and 5 lie inside
// the numeric range but name no strategy, so they are refused by hand.
int32_t CPikeH264SVCEncoder::SetIdStrategyOption(int32_t value) {
  const int32_t running = m_pEncContext->pSvcParam->eSpsPpsIdStrategy;
  if (value < CONSTANT_ID || value == 4 || value == 5 || value > SPS_PPS_LISTING) {
    PikeLog(Log(), kPikeLogError,
            " CPikeH264SVCEncoder::SetOption eSpsPpsIdStrategy(%d) not in valid range, unchanged! "
            "existing=%d",
            value, running);
    return cmInitParaError;
  }
  // A value up to INCREASING_ID may replace another one of that kind, but not a running listing. A
  // value above it is accepted only when it is already in force. So constant to increasing passes,
  // listing to increasing is refused, and setting the running listing again passes.
  const bool refused = value <= INCREASING_ID ? IsListing(running) : value != running;
  if (refused) {
    PikeLog(Log(), kPikeLogError,
            " CPikeH264SVCEncoder::SetOption eSpsPpsIdStrategy changing in the middle of call is "
            "NOT allowed for eSpsPpsIdStrategy>INCREASING_ID: existing setting is %d and the new "
            "one is %d",
            running, value);
    return cmInitParaError;
  }
  // The change is made on a copy, so the adjustment can still compare the new record with the
  // running one.
  SPikeSvcCodingParam copy = *m_pEncContext->pSvcParam;
  copy.eSpsPpsIdStrategy = value;
  PikeLog(Log(), kPikeLogInfo, " CPikeH264SVCEncoder::SetOption eSpsPpsIdStrategy = %d ", value);
  return AdjustFromCopy(&copy);
}

// Changes the source size of a running single-layer encoder without a new parameter record. The
// checks run from harmless to final: same size, missing support, settings that cannot carry the
// change, and only then the change itself.
int32_t CPikeH264SVCEncoder::SetResolutionOption(const SResolution* size) {
  SPikeSvcCodingParam* param = m_pEncContext->pSvcParam;
  // The comparison is with the source rectangle, not with the layer sizes. An unchanged size is
  // only warned about and counts as success.
  if (size->iWidth == param->sSourceRect.iWidth && size->iHeight == param->sSourceRect.iHeight) {
    PikeLog(Log(), kPikeLogWarning,
            "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, resolution has no "
            "change, invalid setting!");
    return cmResultSuccess;
  }
  // The pre-processing object carries out the change, so it must exist in addition to the setting
  // that permits it.
  if (!param->bEnableRCC || m_pEncContext->pVPP == nullptr) {
    PikeLog(Log(), kPikeLogWarning,
            "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, encoder not "
            "initialized or !bEnableRCC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT "
            "setOption!");
    return cmInitParaError;
  }
  // Refuse before changing anything: a change the id strategy or the layers cannot carry would
  // otherwise stay in effect behind a failure. Only a single layer can change its size here.
  if (param->eSpsPpsIdStrategy == CONSTANT_ID || IsListing(param->eSpsPpsIdStrategy) ||
      param->bSimulcastAVC || param->iSpatialLayerNum != 1) {
    PikeLog(Log(), kPikeLogWarning,
            "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, "
            "eSpsPpsIdStrategy=SPS_LISTING or CONSTANT_ID, or bSimulcastAVC, need to use "
            "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!");
    return cmInitParaError;
  }
  // Zero means the change is done. A positive result refuses it and keeps the context. A negative
  // one releases the context, after which m_pEncContext is null and options other than the trace
  // ones return cmInitExpected until the encoder is set up again.
  const int32_t changed =
      m_pEncContext->pVPP->ChangeSourceResolution(m_pEncContext, size->iWidth, size->iHeight);
  if (changed != 0) {
    // A rebuild that failed half-way leaves a context that cannot code: release it, as after a
    // fatal frame.
    if (changed < 0) PikeUninitEncoderExt(&m_pEncContext);
    PikeLog(Log(), kPikeLogWarning,
            "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_CHANGE, encoder not "
            "initialized or !bEnableRCC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT "
            "setOption!");
    return cmInitParaError;
  }
  // A new sequence: every layer starts its GOP again with an IDR.
  for (int32_t d = 0; d < param->iSpatialLayerNum; ++d) {
    param->sLayerInternals[d].iCodingIndex = 0;
    param->sLayerInternals[d].bEncCurFrmAsIdrFlag = true;
  }
  // Background detection goes off with the change, and nothing in this function turns it on again.
  param->bEnableBackgroundDetection = false;
  return cmResultSuccess;
}

// Dispatches one setting by id. The gates come in a fixed order: a null argument is refused first,
// trace options are served even without an encoder, and the rest need an initialized context and
// an id in range. Simple settings are written into the running record; those that affect allocated
// memory are put into a copy and go through AdjustFromCopy, which may replace the context.
int32_t CPikeH264SVCEncoder::SetOption(int32_t option_id, void* option) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  // The argument is the address of the value, for trace options too: to clear a callback the
  // caller passes a pointer to a null callback, not a null pointer.
  if (option == nullptr) return cmInitParaError;
  // Placed before the initialization check so that a caller can set up logging first and see the
  // messages of the initialization itself.
  if (option_id >= ENCODER_OPTION_TRACE_LEVEL &&
      option_id <= ENCODER_OPTION_TRACE_CALLBACK_CONTEXT) {
    return SetTraceOption(option_id, option);
  }
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  if (option_id < 0 || option_id > kMaxOptionId) return cmInitParaError;
  SPikeEncoderContext* ctx = m_pEncContext;
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  switch (option_id) {
    case ENCODER_OPTION_DATAFORMAT: {
      const int32_t format = Value<int32_t>(option);
      // Only zero is turned down; other formats are stored as given.
      if (format == 0) return cmInitParaError;
      m_iCspInternal = format;
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_DATAFORMAT, m_iCspInternal = 0x%x",
              static_cast<uint32_t>(format));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_IDR_INTERVAL: {
      const int32_t requested = Value<int32_t>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL iValue = %d",
              requested);
      // A negative interval counts as 0: -1 and 0 give the same period. Clamping before the cast
      // keeps -1 from becoming a huge unsigned period.
      const uint32_t period = static_cast<uint32_t>(std::max(requested, 0));
      if (period != param->uiIntraPeriod) {
        // With enough references already configured, the new period can be written into the
        // running record without touching any memory.
        if (RequiredRefFrames(*param, period) <= param->iNumRefFrame) {
          param->uiIntraPeriod = period;
        } else {
          // Intra-only coding was set up with one reference; inter coding with long-term
          // references needs more, set up as for a new parameter record (P frames would find
          // no reference otherwise).
          SPikeSvcCodingParam copy = *param;
          copy.uiIntraPeriod = period;
          // -1 asks for the automatic count; keeping the old number would carry over the very
          // count that is too small for the new period.
          copy.iNumRefFrame = -1;
          // From here on param may point into a released context, so the message below uses only
          // the local period.
          if (AdjustFromCopy(&copy) != 0) return cmInitParaError;
        }
        PikeLog(Log(), kPikeLogInfo,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL uiIntraPeriod "
                "updated to %d",
                period);
      }
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE:
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      return SetParamRecordOption(option_id, option);
    case ENCODER_OPTION_FRAME_RATE: {
      const float rate = Value<float>(option);
      // Written as a negated comparison so that a NaN is refused as well; rate <= 0 would let it
      // through.
      if (!(rate > 0.0f)) return cmInitParaError;
      // Positive rates outside the range are moved to its ends: 0.5 becomes 1 and 120 becomes 60,
      // and the message reports the value in use.
      param->fMaxFrameRate = std::clamp(rate, 1.0f, 60.0f);
      PikeEncoderApplyFrameRate(param);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_FRAME_RATE,m_pEncContext->"
              "pSvcParam->fMaxFrameRate= %f",
              static_cast<double>(param->fMaxFrameRate));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE:
      return SetBitrateOption(option_id, static_cast<const SBitrateInfo*>(option));
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      PikeLog(Log(), kPikeLogInfo,
              "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      return cmResultSuccess;
    case ENCODER_OPTION_RC_MODE:
      param->iRCMode = Value<int32_t>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RC_MODE iRCMode= %d (Note: not "
              "suggest changing RC-mode in middle of encoding)",
              param->iRCMode);
      // The context selects its rate control functions by mode, so they have to be switched
      // together with the stored mode; otherwise the record and the running code would disagree.
      PikeRcSetModeTable(ctx, param->iRCMode);
      return cmResultSuccess;
    case ENCODER_OPTION_RC_FRAME_SKIP: {
      const bool skip = Value<bool>(option);
      // Without rate control the request is dropped, not remembered: it returns success, but
      // bEnableFrameSkip keeps its old value even if rate control is switched on later.
      if (param->iRCMode == RC_OFF_MODE) {
        PikeLog(Log(), kPikeLogInfo,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FRAME_SKIP, rc off, "
                "frame-skip setting(%d) un-useful",
                skip);
        return cmResultSuccess;
      }
      param->bEnableFrameSkip = skip;
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FRAME_SKIP, frame-skip "
              "setting(%d)",
              skip);
      return cmResultSuccess;
    }
    case ENCODER_PADDING_PADDING:
      param->iPaddingFlag = Value<int32_t>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_PADDING_PADDING iPaddingFlag= %d ",
              param->iPaddingFlag);
      return cmResultSuccess;
    case ENCODER_OPTION_TL_WEIGHTS: {
      const int32_t index = Value<int32_t>(option);
      if (index != 0 && index != 1) {
        PikeLog(Log(), kPikeLogError,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_TL_WEIGHTS, weights index = %d",
                index);
        return cmInitParaError;
      }
      // The index is stored before the weights are set, because RcSetTemporalWeights receives only
      // the context and has to find the choice there.
      param->iTLWIdx = index;
      RcSetTemporalWeights(ctx);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_MINMAX_QP: {
      const SMinMaxQp qp = Value<SMinMaxQp>(option);
      // H.264 QPs for 8-bit video run from 0 to 51. Equal bounds are allowed and pin the QP: 30
      // and 30 pass, 31 and 30 do not.
      if (qp.iMinQp < 0 || qp.iMaxQp > 51 || qp.iMaxQp < qp.iMinQp) {
        PikeLog(Log(), kPikeLogError,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_MINMAX_QP, error!");
        return cmInitParaError;
      }
      if (param->iSpatialLayerNum >= 1) {
        param->iMinQp = qp.iMinQp;
        param->iMaxQp = qp.iMaxQp;
        // The rate control state of each layer keeps its own copy of the bounds, so changing the
        // record alone would not reach it. The state may be absent, which the loop condition
        // checks before any access.
        for (int32_t d = 0; d < param->iSpatialLayerNum && ctx->pPikeSvcRc != nullptr; ++d) {
          ctx->pPikeSvcRc[d].iMinQp = qp.iMinQp;
          ctx->pPikeSvcRc[d].iMaxQp = qp.iMaxQp;
        }
        // Runs after the bounds are in place in both the record and the layer states, so whatever
        // it reads from them is new.
        RcSetTemporalWeights(ctx);
      }
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SPEEDUP:
      param->iEncSpeedupIdx = Value<int32_t>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SPEEDUP,m_pEncContext->pSvcParam->"
              "iEncSpeedupIdx= %d",
              param->iEncSpeedupIdx);
      return cmResultSuccess;
    case ENCODER_OPTION_PROFILE:
    case ENCODER_OPTION_LEVEL: {
      // SProfileInfo and SLevelInfo share their layout.
      const SProfileInfo info = Value<SProfileInfo>(option);
      // Cast to unsigned so that a negative layer is refused by the same comparison that stops one
      // past the end.
      if (static_cast<uint32_t>(info.iLayer) >= static_cast<uint32_t>(MAX_SPATIAL_LAYER_NUM)) {
        PikeLog(Log(), kPikeLogError,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_PROFILE,iLayer = %d(rang0-3)",
                info.iLayer);
        return cmInitParaError;
      }
      // A reference, not a copy: the messages below read back what the apply functions really
      // stored, which may differ from what was asked for.
      SSpatialLayerSetting& layer = param->sSpatialLayers[info.iLayer];
      if (option_id == ENCODER_OPTION_PROFILE) {
        ApplyProfileSetting(Log(), param, info.iLayer, info.uiProfileIdc);
        PikeLog(Log(), kPikeLogInfo,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_PROFILE,layerId = %d,expected "
                "profile = %d,actual profile = %d",
                info.iLayer, info.uiProfileIdc, layer.uiProfileIdc);
      } else {
        // For the level option the field named uiProfileIdc holds the level, as both options are
        // read through the same structure.
        ApplyLevelSetting(Log(), param, info.iLayer, info.uiProfileIdc);
        PikeLog(Log(), kPikeLogInfo,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_LEVEL,layerId = %d,expected "
                "level = %d,actual level = %d",
                info.iLayer, info.uiProfileIdc, layer.uiLevelIdc);
      }
      return cmResultSuccess;
    }
    case ENCODER_OPTION_NUMBER_REF: {
      const int32_t count = Value<int32_t>(option);
      // The count is resolved on a copy, so the running record stays intact if it turns out to
      // need an adjustment that fails.
      SPikeSvcCodingParam copy = *param;
      ApplyReferenceNumSetting(Log(), &copy, count);
      // A count the running encoder can use as it is (at least what its settings need, at most
      // the reference pictures it has) is stored; any other (the automatic -1 among them) is
      // resolved as for a new parameter record: refused when too small, more pictures when large.
      if (copy.iNumRefFrame >= RequiredRefFrames(*param, param->uiIntraPeriod) &&
          copy.iNumRefFrame <= param->iMaxNumRefFrame) {
        // Say the settings need 1 reference and iMaxNumRefFrame is 4: a resolved count of 2 is
        // simply stored here, while one of 6 goes through the adjustment below.
        param->iNumRefFrame = copy.iNumRefFrame;
      } else if (AdjustFromCopy(&copy) != 0) {
        return cmInitParaError;
      }
      // The count is read through m_pEncContext once more, because param may be stale after an
      // adjustment.
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_NUMBER_REF,expected refNum = "
              "%d,actual refnum = %d",
              count, m_pEncContext->pSvcParam->iNumRefFrame);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_DELIVERY_STATUS:
      // Read as a byte and compared with 0, so any non-zero value from the caller switches the
      // flag on.
      ctx->bDeliveryFlag = Value<uint8_t>(option) != 0;
      PikeLog(Log(), kPikeLogDebug,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_DELIVERY_STATUS,bDeliveryFlag = %d",
              ctx->bDeliveryFlag);
      return cmResultSuccess;
    case ENCODER_OPTION_LTR_RECOVERY_REQUEST: {
      SLTRRecoverRequest request = Value<SLTRRecoverRequest>(option);
      // The flag's byte comes from the caller: any non-zero value allows the IDR.
      uint8_t allowed = 0;
      // The byte is fetched as an integer because a bool holding anything but 0 or 1 must not be
      // evaluated in C++. The copy made by Value is therefore corrected before the request is
      // passed on.
      std::memcpy(
          &allowed,
          static_cast<const uint8_t*>(option) + offsetof(SLTRRecoverRequest, bIDRFrameAllowed), 1);
      request.bIDRFrameAllowed = allowed != 0;
      FilterLTRRecoveryRequest(ctx, &request);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_LTR_MARKING_FEEDBACK: {
      const SLTRMarkingFeedback feedback = Value<SLTRMarkingFeedback>(option);
      ApplyLtrMarkingFeedback(ctx, &feedback);
      return cmResultSuccess;
    }
    case ENCODER_LTR_MARKING_PERIOD:
      param->iLtrMarkPeriod = Value<uint32_t>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_LTR_MARKING_PERIOD iLtrMarkPeriod= %d ",
              param->iLtrMarkPeriod);
      return cmResultSuccess;
    case ENCODER_OPTION_LTR: {
      const SLTRConfig config = Value<SLTRConfig>(option);
      // Takes the address of the context pointer like AdjustFromCopy does, so ctx and param are
      // not used in this case after the call.
      if (AfterAdjust(ApplyLtrSetting(Log(), &m_pEncContext, config.bEnableLongTermReference,
                                      config.iLTRRefNum)) != 0) {
        return cmInitParaError;
      }
      // Read again from the member so that the message shows the settings of the context that is
      // now in force.
      const SPikeSvcCodingParam* now = m_pEncContext->pSvcParam;
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_LTR,expected "
              "bEnableLongTermReference = %d,expeced iLTRRefNum = %d,actual "
              "bEnableLongTermReference = %d,actual iLTRRefNum = %d",
              config.bEnableLongTermReference, config.iLTRRefNum, now->bEnableLongTermReference,
              now->iLTRRefNum);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_COMPLEXITY: {
      int32_t mode = Value<int32_t>(option);
      // With bEnableIBC set only mode 0 is accepted: a request for 2 is stored as 0, with a
      // warning, and still returns success.
      if (mode != 0 && param->bEnableIBC) {
        PikeLog(Log(), kPikeLogWarning,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d "
                "is changed to LOW_COMPLEXITY automatically for SCC nonNorm change",
                0);
        mode = 0;
      }
      param->iComplexityMode = mode;
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d",
              mode);
      return cmResultSuccess;
    }
    case ENCODER_INITIATIVE_LTR:
      param->bEncInitiativeLTR = Value<bool>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_INITIATIVE_LTR bEncInitiativeLTR= %d ",
              param->bEncInitiativeLTR);
      return cmResultSuccess;
    case ENCODER_OPTION_RC_FAST_CONVERGE: {
      const SRcFastConverge converge = Value<SRcFastConverge>(option);
      // Zero is a valid difference; a negative one is refused before either field is written, so
      // the two settings change together or not at all.
      if (converge.iQpFrameDiff < 0) {
        PikeLog(Log(), kPikeLogError,
                "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FAST_CONVERGE "
                "pRcFastConverge->iQpFrameDiff < 0 !");
        return cmInitParaError;
      }
      param->bRCFastConverge = converge.bRCFastConverge;
      param->iQpFrameDiff = converge.iQpFrameDiff;
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FAST_CONVERGE bRCFastConverge= "
              "%d, max qp diff=%d ",
              converge.bRCFastConverge, converge.iQpFrameDiff);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SCENE_CHANGE_T0:
      param->bSceneChangeT0 = Value<bool>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_SCENE_CHANGE_T0, bSceneChangeT0=%d",
              param->bSceneChangeT0);
      return cmResultSuccess;
    case ENCODER_OPTION_ENABLE_SSEI:
      // The flag is kept in the record even though the message calls the feature unsupported.
      param->bEnableSSEI = Value<bool>(option);
      PikeLog(Log(), kPikeLogInfo,
              " CPikeH264SVCEncoder::SetOption enable SSEI = %d -- this is not supported yet",
              param->bEnableSSEI);
      return cmResultSuccess;
    case ENCODER_OPTION_PREFIX_NAL_ADDING_CTRL:
      param->bPrefixNalAddingCtrl = Value<bool>(option);
      PikeLog(Log(), kPikeLogInfo, " CPikeH264SVCEncoder::SetOption bPrefixNalAddingCtrl = %d ",
              param->bPrefixNalAddingCtrl);
      return cmResultSuccess;
    case ENCODER_OPTION_SPS_PPS_ID_STRATEGY:
      return SetIdStrategyOption(Value<int32_t>(option));
    case ENCODER_OPTION_INSERT_PARA_SET:
      param->bInsertParaSet = Value<bool>(option);
      PikeLog(Log(), kPikeLogInfo, " CPikeH264SVCEncoder::SetOption bInsertParaSet = %d ",
              param->bInsertParaSet);
      return cmResultSuccess;
    // Accepted without reading the argument or changing anything, so callers that set it are not
    // stopped by an error.
    case ENCODER_OPTION_PARAM_BLOCK:
      return cmResultSuccess;
    case ENCODER_OPTION_DUMP_FILE_NAME: {
      const SDumpLayer dump = Value<SDumpLayer>(option);
      // The layer is checked before it is used as an index, and a null name is refused because the
      // copy below reads from it.
      if (static_cast<uint32_t>(dump.iLayer) >= static_cast<uint32_t>(MAX_SPATIAL_LAYER_NUM) ||
          dump.pFileName == nullptr) {
        return cmInitParaError;
      }
      char* name = param->sLayerInternals[dump.iLayer].sRecFileName;
      // The text is copied into the record, so the caller's string need not outlive the call. The
      // limit is the size of the array in layer 0, which is the same for each layer because they
      // share one type.
      PikeCommon::PikeStrncpy(name, sizeof(param->sLayerInternals[0].sRecFileName), dump.pFileName);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_CALC_PSNR:
      param->bCalcPSNR = Value<bool>(option);
      PikeLog(Log(), kPikeLogDebug,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_CALC_PSNR,bCalcPSNR = %d",
              param->bCalcPSNR);
      return cmResultSuccess;
    // Setting a read-only option only draws a warning; the call reports success and changes
    // nothing.
    case ENCODER_OPTION_GET_STATISTICS:
      PikeLog(Log(), kPikeLogWarning,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_GET_STATISTICS: this option is "
              "get-only!");
      return cmResultSuccess;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL: {
      const int32_t interval = Value<int32_t>(option);
      // A non-positive interval would log on every frame once enough frames have passed.
      ctx->iStatisticsLogInterval = interval > 0 ? interval : kDefaultStatisticsInterval;
      // This reports the requested number, not the one in use: a request of 0 logs 0 while 5000 ms
      // take effect.
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_STATISTICS_LOG_INTERVAL,"
              "iStatisticsLogInterval = %d",
              interval);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_IS_LOSSLESS_LINK: {
      const bool lossless = Value<bool>(option);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_IS_LOSSLESS_LINK,bIsLosslessLink = "
              "%d",
              lossless);
      // For screen content the link type chooses the reference strategy and the long-term
      // reference count when the encoder is set up: a change there is applied as a new parameter
      // record would be.
      if (param->iUsageType != SCREEN_CONTENT_REAL_TIME) {
        param->bIsLosslessLink = lossless;
        return cmResultSuccess;
      }
      // Setting the same link type again returns here and spares the encoder an adjustment it does
      // not need.
      if (lossless == param->bIsLosslessLink) return cmResultSuccess;
      SPikeSvcCodingParam copy = *param;
      copy.bIsLosslessLink = lossless;
      // The automatic -1 lets the count be worked out for the new link type; the old count
      // belonged to the other reference strategy.
      copy.iNumRefFrame = -1;
      return AdjustFromCopy(&copy) != 0 ? cmInitParaError : cmResultSuccess;
    }
    case ENCODER_OPTION_BITS_VARY_PERCENTAGE: {
      const int32_t requested = Value<int32_t>(option);
      // Values outside 0 to 100 are moved to the nearest end, so 150 acts as 100 and -5 as 0,
      // while the message below still prints the request.
      param->iBitsVaryPercentage = std::clamp(requested, 0, 100);
      PikeEncoderApplyBitVaryRang(Log(), param, param->iBitsVaryPercentage);
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_BITS_VARY_PERCENTAGE,"
              "iBitsVaryPercentage = %d",
              requested);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_PRESET: {
      const int32_t preset = Value<int32_t>(option);
      // The same preset again does nothing, so settings changed one by one since it was chosen are
      // not overwritten.
      if (preset == param->iPresetIdx) return cmResultSuccess;
      SPikeSvcCodingParam copy = *param;
      ApplyPresetSetting(Log(), &copy, preset);
      // Unlike most cases, this returns the adjustment's own result instead of mapping it to
      // cmInitParaError.
      return AdjustFromCopy(&copy);
    }
    // The range check has already removed ids beyond kMaxOptionId, so this is meant for
    // ENCODER_OPTION_RESOLUTION_CHANGE. An id in range without a case above would land here too
    // and have its argument read as a size.
    default:
      return SetResolutionOption(static_cast<const SResolution*>(option));
  }
}

// Copies a setting of the running encoder into memory supplied by the caller, which must be of the
// type that belongs to the id. The encoder itself is only read, through const pointers. Every
// option needs an initialized context here, including the trace ones, which have no case and end
// as a parameter error.
int32_t CPikeH264SVCEncoder::GetOption(int32_t option_id, void* option) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  if (option == nullptr) return cmInitParaError;
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  const SPikeEncoderContext* ctx = m_pEncContext;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  switch (option_id) {
    case ENCODER_OPTION_DATAFORMAT:
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_DATAFORMAT, m_iCspInternal= 0x%x",
              static_cast<uint32_t>(m_iCspInternal));
      *static_cast<int32_t*>(option) = m_iCspInternal;
      return cmResultSuccess;
    case ENCODER_OPTION_IDR_INTERVAL:
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_IDR_INTERVAL, uiIntraPeriod= %d",
              param->uiIntraPeriod);
      *static_cast<int32_t*>(option) = static_cast<int32_t>(param->uiIntraPeriod);
      return cmResultSuccess;
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE");
      SEncoderParamBase* base = static_cast<SEncoderParamBase*>(option);
      // Only the fields of the basic record are filled; layer settings are available through the
      // extended record below.
      base->iUsageType = param->iUsageType;
      base->iPicWidth = param->iPicWidth;
      base->iPicHeight = param->iPicHeight;
      base->iTargetBitrate = param->iTargetBitrate;
      base->iRCMode = param->iRCMode;
      base->fMaxFrameRate = param->fMaxFrameRate;
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT");
      CodingParamToPublic(*param, static_cast<SEncoderParamExt*>(option));
      return cmResultSuccess;
    case ENCODER_OPTION_FRAME_RATE:
      PikeLog(Log(), kPikeLogInfo,
              "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_FRAME_RATE, fMaxFrameRate = %.6ff",
              static_cast<double>(param->fMaxFrameRate));
      *static_cast<float*>(option) = param->fMaxFrameRate;
      return cmResultSuccess;
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      // The structure works in both directions: the caller fills in iLayer, and iBitrate is
      // written back.
      SBitrateInfo* info = static_cast<SBitrateInfo*>(option);
      // Unsigned, so a negative layer cannot index before the layers.
      if (static_cast<uint32_t>(info->iLayer) > static_cast<uint32_t>(kWholeStreamLayer)) {
        return cmInitParaError;
      }
      const bool max = option_id == ENCODER_OPTION_MAX_BITRATE;
      // Layer 4 returns the stream total, just as SetBitrateOption stores it, and would lie
      // outside the layer array.
      if (info->iLayer == kWholeStreamLayer) {
        info->iBitrate = max ? param->iMaxBitrate : param->iTargetBitrate;
      } else {
        const SSpatialLayerSetting& layer = param->sSpatialLayers[info->iLayer];
        info->iBitrate = max ? layer.iMaxSpatialBitrate : layer.iSpatialBitrate;
      }
      PikeLog(Log(), kPikeLogInfo,
              max ? "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_MAX_BITRATE,, layerId "
                    "=%d,iBitrate = %d"
                  : "CPikeH264SVCEncoder::GetOption():ENCODER_OPTION_BITRATE, layerId =%d,iBitrate "
                    "= %d",
              info->iLayer, info->iBitrate);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      PikeLog(Log(), kPikeLogInfo,
              "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      return cmResultSuccess;
    case ENCODER_OPTION_COMPLEXITY:
      *static_cast<int32_t*>(option) = param->iComplexityMode;
      return cmResultSuccess;
    case ENCODER_OPTION_GET_STATISTICS: {
      // Statistics are reported for the top spatial layer only. The clamp keeps the index valid
      // for any stored count: 3 layers give 2, and 0 would give 0.
      const int32_t top = std::clamp(param->iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM) - 1;
      const ::SEncoderStatistics& src = ctx->sEncoderStatistics[top];
      ::SEncoderStatistics* dst = static_cast<::SEncoderStatistics*>(option);
      // Fields uiWidth through uiLTRSentNum, then the two rate-control values; the interval
      // counters between them stay as the caller left them.
      std::memcpy(static_cast<void*>(dst), &src, offsetof(::SEncoderStatistics, iIntervalBytes));
      // These two lie behind the interval counters that the block copy stops at, so they are
      // copied one by one. A new public field placed after iIntervalBytes needs its own line here
      // as well.
      dst->iRcStatA = src.iRcStatA;
      dst->iRcStatB = src.iRcStatB;
      return cmResultSuccess;
    }
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      *static_cast<int32_t*>(option) = ctx->iStatisticsLogInterval;
      return cmResultSuccess;
    // Ids without a case are refused, unlike in SetOption, where the default case handles the
    // resolution change; the new size cannot be read back through that id.
    default:
      return cmInitParaError;
  }
}

}  // namespace PikeEnc
