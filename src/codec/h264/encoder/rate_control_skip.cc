// Frame skipping: the skip buffer (bits spent above the frame budget, emptied by one budget per
// skipped frame), the two overlapping 5-second maximum-bitrate windows, the timestamp bucket of
// RC_TIMESTAMP_MODE (drained by elapsed time) with its frame target, and the skip judgement the
// frame driver asks before each frame.
#include <algorithm>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/rate_control.h"

namespace PikeEnc {
namespace {

using PikeCommon::kPikeLogDebug;
using PikeCommon::kPikeLogWarning;

constexpr int32_t kWindowMs = 5000;
constexpr int32_t kHalfWindowMs = 2500;

int64_t RoundDiv(int64_t a, int64_t b) { return (a + b / 2) / b; }

// Calls `visit` with the dependency id of every layer of the access unit.
template <typename Visit>
void ForEachListedLayer(SPikeEncoderContext* ctx, int32_t layer_count, Visit visit) {
  for (int32_t i = 0; i < layer_count && i < MAX_SPATIAL_LAYER_NUM; ++i) {
    visit(ctx->sSpatialIndexMap[i].iDid);
  }
}

// One layer's judgement: the timestamp bucket, then the maximum-bitrate check while the layer
// is not yet to be skipped. True when the layer wants the frame dropped.
bool LayerWantsSkip(SPikeEncoderContext* ctx, int64_t timestamp, int32_t did) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  if (funcs->pfRcFrameDelayJudge != nullptr) funcs->pfRcFrameDelayJudge(ctx, timestamp, did);
  if (!rc.bSkipFlag && funcs->pfRcMaxBitrateSkipCheck != nullptr &&
      ctx->pSvcParam->sSpatialLayers[did].iMaxSpatialBitrate != 0) {
    funcs->pfRcMaxBitrateSkipCheck(ctx, timestamp, did);
  }
  return rc.bSkipFlag;
}

void MarkSkipped(SPikeSvcRc* rc, int64_t timestamp) {
  rc->iLastTimeStamp = timestamp;
  rc->bSkipFlag = false;
  ++rc->iContinualSkipFrames;
}

}  // namespace

void RcSkipBufferUpdate(SPikeEncoderContext* ctx) {
  SPikeSvcRc& rc = ctx->pPikeSvcRc[ctx->uiDependencyId];
  const int32_t bits = rc.iFrameDqBits;
  const int64_t over = static_cast<int64_t>(bits) - rc.iMaxFrameBitBudget;
  rc.iMaxBrWindowBits[0] += over;
  rc.iMaxBrWindowBits[1] += over;
  rc.iBufferFullnessSkip = std::max<int64_t>(0, bits + rc.iBufferFullnessSkip - rc.iFrameBitBudget);
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  PikeCommon::PikeLog(log, kPikeLogDebug,
                      "[Rc] bits in buffer = %lld, bits in Max bitrate buffer = %lld",
                      static_cast<long long>(rc.iBufferFullnessSkip),
                      static_cast<long long>(rc.iMaxBrWindowBits[0]));
  // What the rest of the VGOP needs at least, against what is left of it.
  int64_t need = 0;
  for (int32_t pos = rc.iVGopPos + 1; pos < kVGopSize; ++pos) {
    need += rc.pTemporalOverRc[rc.uiTidOfVGopPos[pos] & (MAX_TEMPORAL_LAYER_NUM - 1)].iTlMinBits;
  }
  const double over_percent = rc.iFrameBitBudget == 0
                                  ? 0.0
                                  : (need - rc.iVGopBitsLeft) * 100.0 /
                                            (kVGopSize * static_cast<double>(rc.iFrameBitBudget)) -
                                        5;
  if ((rc.iBufferFullnessSkip > rc.iBufferSizeSkip && rc.iAvgQp > rc.iSkipQpThreshold) ||
      over_percent > rc.iRcVaryPercentage) {
    rc.bSkipFlag = true;
  }
  PikeCommon::PikeLog(log, kPikeLogDebug,
                      "[Rc] VBV_Skip,dIncPercent = %f,iRcVaryPercentage = %d,pPikeSvcRc->bSkipFlag "
                      "= %d",
                      over_percent, rc.iRcVaryPercentage, rc.bSkipFlag);
}

void RcMaxBitrateWindowUpdate(SPikeEncoderContext* ctx, int32_t layer_count, int64_t timestamp) {
  if (!ctx->bMaxBrWindowStarted) {
    ctx->iMaxBrWindowStart = ctx->iMaxBrWindowLast = timestamp;
    ctx->bMaxBrWindowStarted = true;
    ForEachListedLayer(ctx, layer_count, [ctx](int32_t did) {
      SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
      rc.bMaxBrOverflowA = rc.bMaxBrOverflowB = false;
      rc.iBufferFullnessSkip = 0;
      rc.iMaxBrWindowBits[0] = rc.iMaxBrWindowBits[1] = 0;
    });
  } else {
    ctx->iMaxBrWindowLast = timestamp;
  }
  ctx->iMaxBrWindowElapsed = static_cast<int32_t>(ctx->iMaxBrWindowLast - ctx->iMaxBrWindowStart);
  if (ctx->iMaxBrWindowElapsed >= kHalfWindowMs && !ctx->bMaxBrWindowHalf) {
    ctx->bMaxBrWindowHalf = true;
    ForEachListedLayer(ctx, layer_count, [ctx](int32_t did) {
      SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
      rc.bMaxBrOverflowB =
          rc.iMaxBrWindowBits[1] > 0 && rc.iMaxBrWindowBits[1] != rc.iMaxBrWindowBits[0];
      rc.iMaxBrWindowBits[1] = 0;
    });
  }
  ctx->iMaxBrWindowElapsedB = ctx->iMaxBrWindowElapsed > kHalfWindowMs - 1
                                  ? ctx->iMaxBrWindowElapsed - kHalfWindowMs
                                  : ctx->iMaxBrWindowElapsed + kHalfWindowMs;
  if (ctx->iMaxBrWindowElapsed > kWindowMs - 1 || ctx->iMaxBrWindowElapsed == 0) {
    ctx->iMaxBrWindowStart = ctx->iMaxBrWindowLast;
    ctx->iMaxBrWindowElapsed = 0;
    ctx->bMaxBrWindowHalf = false;
    ForEachListedLayer(ctx, layer_count, [ctx](int32_t did) {
      SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
      rc.bMaxBrOverflowA = rc.iMaxBrWindowBits[0] > 0;
      rc.iMaxBrWindowBits[0] = 0;
    });
  }
}

void RcMaxBitrateSkipCheck(SPikeEncoderContext* ctx, int64_t /*timestamp*/, int32_t did) {
  if (!ctx->pSvcParam->bEnableFrameSkip) return;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  const int64_t budget = rc.iFrameBitBudget;
  const int64_t max_budget = rc.iMaxFrameBitBudget;
  const int64_t max_rate = ctx->pSvcParam->sSpatialLayers[did].iMaxSpatialBitrate;
  const int64_t average = rc.iAvgFrameBits;
  const int64_t window_a = rc.iMaxBrWindowBits[0];
  const int64_t window_b = rc.iMaxBrWindowBits[1];
  const int32_t skipped = rc.iContinualSkipFrames;
  const int64_t by_target =
      ((budget == 0 ? rc.iBufferFullnessSkip : RoundDiv(rc.iBufferFullnessSkip, budget)) + 1) >> 1;
  const int64_t q = max_budget == 0 ? window_a : RoundDiv(window_a, max_budget);
  const int64_t by_max = q > 0 ? (q + 1) >> 1 : 0;
  const int64_t allowance_a = ((kWindowMs - ctx->iMaxBrWindowElapsed) * max_rate + 500) / 1000;
  const int64_t allowance_b = ((kWindowMs - ctx->iMaxBrWindowElapsedB) * max_rate + 500) / 1000;
  const bool over_target = skipped <= by_target && rc.iBufferFullnessSkip > rc.iBufferSizeSkip;
  const bool over_max =
      skipped <= by_max && ctx->iMaxBrWindowElapsed >= 2501 && average + window_a > allowance_a;
  const bool over_b = ctx->iMaxBrWindowElapsed >= 2501 && rc.bMaxBrOverflowB &&
                      max_budget - allowance_a + window_a + average > 0;
  const bool over_a = ctx->iMaxBrWindowElapsedB >= 2501 && rc.bMaxBrOverflowA &&
                      max_budget - allowance_b + window_b + average > 0;
  rc.bSkipFlag = over_target || over_max || over_b || over_a;
}

void RcSkippedFrameUpdate(SPikeEncoderContext* ctx, int32_t did) {
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  rc.iBufferFullnessSkip -= rc.iFrameBitBudget;
  rc.iMaxBrWindowBits[0] -= rc.iMaxFrameBitBudget;
  rc.iMaxBrWindowBits[1] -= rc.iMaxFrameBitBudget;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  PikeCommon::PikeLog(log, kPikeLogDebug,
                      "[Rc] iDid = %d,bits in buffer = %lld, bits in Max bitrate buffer = %lld",
                      did, static_cast<long long>(rc.iBufferFullnessSkip),
                      static_cast<long long>(rc.iMaxBrWindowBits[0]));
  rc.iBufferFullnessSkip = std::max<int64_t>(rc.iBufferFullnessSkip, 0);
  rc.iVGopBitsLeft += rc.iFrameBitBudget;
  ++rc.iSkipFrameNum;
  ++rc.iSkippedInVGop;
  if (rc.iContinualSkipFrames % 3 == 0) {
    PikeCommon::PikeLog(log, kPikeLogWarning, "[Rc] iDid = %d,iContinualSkipFrames(%d) is large",
                        did, rc.iContinualSkipFrames);
  }
}

void PikeRcFrameDelayJudgeTimeStamp(SPikeEncoderContext* ctx, int64_t timestamp, int32_t did) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  const int64_t b = param->sSpatialLayers[did].iSpatialBitrate;
  const float f = param->sSpatialLayers[did].fFrameRate;
  int32_t dt = rc.iLastTimeStamp == 0 ? 0 : static_cast<int32_t>(timestamp - rc.iLastTimeStamp);
  // More than a second, or time going backwards, counts as one frame interval. A frame rate of
  // 0 (never validated in) takes one second.
  if (static_cast<uint32_t>(dt) > 1000) {
    dt = f > 0.0f ? static_cast<int32_t>(1000.0 / f) : 1000;
    rc.iLastTimeStamp = timestamp - dt;
  }
  const int32_t threshold = static_cast<int32_t>((b * rc.iSkipBufferPercent + 50) / 100);
  rc.iBufferSizeSkip = threshold;
  rc.iPadBudget = static_cast<int32_t>((50 * b + 50) / 100);
  const int32_t sent = std::max(0, static_cast<int32_t>(dt * b * 0.001 + 0.5));
  rc.iBufferFullnessSkip = std::max(rc.iBufferFullnessSkip - sent, -(b / 4));
  if (param->bEnableFrameSkip) {
    rc.bSkipFlag = rc.iBufferFullnessSkip >= threshold;
    if (rc.bSkipFlag) {
      ++rc.iSkipFrameNum;
      rc.iLastTimeStamp = timestamp;
    }
  }
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogDebug,
                      "PikeRcFrameDelayJudgeTimeStamp iDidIdx = %d,iSkipFrameNum = %d,buffer = "
                      "%lld,threadhold = %d,bitrate = %d,iSentBits = %d,lasttimestamp = "
                      "%lld,timestamp=%lld",
                      did, rc.iSkipFrameNum, static_cast<long long>(rc.iBufferFullnessSkip),
                      threshold, static_cast<int32_t>(b), sent,
                      static_cast<long long>(rc.iLastTimeStamp), static_cast<long long>(timestamp));
}

void RcTimestampTargetBits(SPikeEncoderContext* ctx) {
  const int32_t did = ctx->uiDependencyId;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  const SRCTemporal& tl = rc.pTemporalOverRc[ctx->uiTemporalId & (MAX_TEMPORAL_LAYER_NUM - 1)];
  const double f = param->sSpatialLayers[did].fFrameRate;
  const double b = param->sSpatialLayers[did].iSpatialBitrate;
  const int32_t room = static_cast<int32_t>(rc.iBufferSizeSkip - rc.iBufferFullnessSkip);
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  rc.iOutOfBitsState = 0;
  if (room <= 0) {
    rc.iOutOfBitsState = 2;
    rc.iTargetBits = tl.iTlMinBits;
    if (ctx->eSliceType == P_SLICE) {
      PikeCommon::PikeLog(log, kPikeLogDebug,
                          "iMaxTh = %d,pPikeSvcRc->iTargetBits = %d,pPikeSvcRc->iBufferSizeSkip = "
                          "%d, pPikeSvcRc->iBufferFullnessSkip= %lld",
                          room, rc.iTargetBits, rc.iBufferSizeSkip,
                          static_cast<long long>(rc.iBufferFullnessSkip));
    }
    return;
  }
  // The validated frame rate is never 0; treat it as one frame per second if it were.
  const double rate = f > 0.0 ? f : 1.0;
  const int32_t lowest = static_cast<int32_t>(f >= 8 ? (2.0 * room) / rate : room * 0.25);
  int32_t target;
  int32_t highest;
  if (ctx->eSliceType == I_SLICE) {
    target = static_cast<int32_t>(f >= 5 ? b / rate * 4 : b / rate);
    highest = static_cast<int32_t>(static_cast<int64_t>(room) * 3 / 4);
    PikeCommon::PikeLog(log, kPikeLogDebug,
                        "iMaxTh = %d,iMinTh = %d,pPikeSvcRc->iTargetBits = %d,pPikeSvcRc->"
                        "iBufferSizeSkip = %d, pPikeSvcRc->iBufferFullnessSkip= %lld",
                        highest, lowest, target, rc.iBufferSizeSkip,
                        static_cast<long long>(rc.iBufferFullnessSkip));
  } else {
    const int32_t stages = std::clamp(param->sLayerInternals[did].iDecompositionStages, 0, 3);
    target = static_cast<int32_t>(((static_cast<int64_t>(b / rate) << stages) * tl.iWeight + 1000) /
                                  2000);
    highest = room / 2;
    PikeCommon::PikeLog(log, kPikeLogDebug,
                        "iMaxTh = %d,iMinTh = %d,pPikeSvcRc->iTargetBits = %d,pPikeSvcRc->"
                        "iBufferSizeSkip = %d, pPikeSvcRc->iBufferFullnessSkip= % lld",
                        highest, lowest, target, rc.iBufferSizeSkip,
                        static_cast<long long>(rc.iBufferFullnessSkip));
  }
  rc.iTargetBits = target < lowest ? lowest : std::min(target, highest);
}

bool RcJudgeFrameSkip(SPikeEncoderContext* ctx, int64_t timestamp, int32_t layer_count,
                      int32_t did) {
  if (ctx->pSvcParam->bSimulcastAVC) {
    if (!LayerWantsSkip(ctx, timestamp, did)) return false;
    MarkSkipped(&ctx->pPikeSvcRc[did], timestamp);
    return true;
  }
  if (layer_count < 1) return false;
  bool skip = false;
  ForEachListedLayer(ctx, layer_count, [&](int32_t layer) {
    if (!skip) skip = LayerWantsSkip(ctx, timestamp, layer);
  });
  if (!skip) return false;
  ForEachListedLayer(ctx, layer_count,
                     [&](int32_t layer) { MarkSkipped(&ctx->pPikeSvcRc[layer], timestamp); });
  return true;
}

}  // namespace PikeEnc
