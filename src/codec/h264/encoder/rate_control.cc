/*
 * Turns a spatial layer's bit rate into a bit target per frame, the target into a frame QP, and
 * the QP into values per group of macroblocks (GOM). The state lives in the layer's SPikeSvcRc,
 * with per-temporal-layer records beside it and running counters in the slices. PikeRcInitLayers
 * must come first, as it installs the handlers and allocates the records. Per frame, the picture
 * init handler sets target and QP, the MB handlers steer and measure while coding, and the picture
 * update handler feeds the real size back. That feedback closes the loop: QStep times bits is the
 * complexity from which the next frame's QP is solved.
 */
#include "codec/h264/encoder/rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/pre_process.h"

namespace PikeEnc {
namespace {

using PikeCommon::kPikeLogDebug;

// Tags the one block per layer, and is passed both when the block is allocated and when it is
// freed.
constexpr char kTemporalTag[] = "pPikeSvcRc->pTemporalOverRc";

// H.264 quantiser step sizes x 100 by QP.
constexpr int32_t kQStep[52] = {
    63,   71,   79,   89,   100,  112,   126,   141,   159,   178,   200,   224,   252,
    283,  317,  356,  400,  449,  504,   566,   635,   713,   800,   898,   1008,  1131,
    1270, 1425, 1600, 1796, 2016, 2263,  2540,  2851,  3200,  3592,  4032,  4525,  5080,
    5702, 6400, 7184, 8063, 9051, 10159, 11404, 12800, 14368, 16127, 18102, 20319, 22807};

// Per-frame weights of the temporal layers in 1/2000 of a GOP's bits: [table][stages][tid].
constexpr int32_t kWeights[2][4][4] = {
    {{2000}, {1200, 800}, {800, 600, 300}, {500, 300, 250, 175}},
    {{2000}, {1600, 400}, {1200, 400, 200}, {500, 300, 250, 175}}};
// Used in place of kWeights when bAltTemporalWeights is set for camera or screen content. As in
// kWeights, a row weighted by how often its layers occur in a GOP adds up to 2000: for 1120, 400,
// 240 a GOP of four frames gives 1120 + 400 + 2 * 240. A changed entry must keep that sum, or the
// weight left in a VGOP no longer runs out with its frames.
constexpr int32_t kWeightsAlt[2][4][4] = {
    {{2000}, {1600, 400}, {1120, 400, 240}, {550, 300, 245, 165}},
    {{2000}, {1200, 800}, {1200, 400, 200}, {500, 300, 250, 175}}};

// First-I-frame QP by resolution class and bits-per-pixel index, with the bpp thresholds and
// the I-frame QP range (high, low) by bpp index.
constexpr double kBppThreshold[4][3] = {
    {0.5, 0.75, 1.0}, {0.2, 0.3, 0.4}, {0.05, 0.09, 0.13}, {0.03, 0.06, 0.1}};
constexpr int32_t kFirstIQp[4][4] = {
    {28, 26, 24, 22}, {30, 28, 26, 24}, {32, 30, 28, 26}, {34, 32, 30, 28}};
constexpr int32_t kIQpRange[4][2] = {{37, 25}, {36, 24}, {35, 23}, {34, 22}};

// Percent limits on a frame's complexity against the running mean, so one unusual frame moves the
// computed step size by at most a fifth either way.
constexpr int32_t kCmplxRatioMin = 80;
constexpr int32_t kCmplxRatioMax = 120;
// The model counters are only tested for zero, so they may stop here instead of growing without
// end.
constexpr int32_t kModelCountMax = 255;

// The lower bound wins when the bounds cross.
template <typename T>
T Clip(T x, T lo, T hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// Rounds to nearest for a non-negative a, so 7 / 2 gives 4. b must not be zero; callers test their
// divisor first.
int64_t RoundDiv(int64_t a, int64_t b) { return (a + b / 2) / b; }

// Inverse of kQStep: the step doubles every 6 QP and QP 4 has step 100. A step of 200 gives 6 * 1
// + 4 + 0.5, cut to 10, and kQStep[10] is 200. Steps below 64 return early, which also keeps zero
// away from the logarithm. The result may exceed 51, so callers clip it.
int32_t QpFromQStep(int64_t qstep) {
  if (qstep < 64) return 0;
  return static_cast<int32_t>(6.0 * (std::log(qstep / 100.0) / 0.6931471805599453) + 4 + 0.5);
}

int32_t QStepOf(int32_t qp) { return kQStep[Clip(qp, 0, 51)]; }

SPikeSvcRc& CurrentRc(SPikeEncoderContext* ctx) { return ctx->pPikeSvcRc[ctx->uiDependencyId]; }

double LayerFrameRate(const SPikeEncoderContext* ctx, int32_t did) {
  return ctx->pSvcParam->sLayerInternals[did].fOutputFrameRate;
}

// The clip keeps the result a valid index into the four stage rows of the weight tables.
int32_t LayerStages(const SPikeEncoderContext* ctx, int32_t did) {
  return Clip(ctx->pSvcParam->sLayerInternals[did].iDecompositionStages, 0, 3);
}

// Bounded by the array length, since loops over pTemporalOverRc run up to and including this
// value.
int32_t HighestTid(const SPikeEncoderContext* ctx, int32_t did) {
  return Clip<int32_t>(ctx->pSvcParam->sLayerInternals[did].iHighestTemporalId, 0,
                       MAX_TEMPORAL_LAYER_NUM - 1);
}

SRCTemporal& CurrentTl(SPikeEncoderContext* ctx) {
  return CurrentRc(ctx)
      .pTemporalOverRc[Clip<int32_t>(ctx->uiTemporalId, 0, MAX_TEMPORAL_LAYER_NUM - 1)];
}

float MeanAqOffset(const SPikeEncoderContext* ctx) {
  return ctx->pVaa != nullptr ? ctx->pVaa->sAdaptiveQuantParam.fMeanDeltaQp : 0.0f;
}

// Without analysis data the complexity is 0, which drives the complexity ratio in the QP models to
// its lower limit of 80.
int64_t FrameComplexity(const SPikeEncoderContext* ctx) {
  if (ctx->pVaa == nullptr) return 0;
  return ctx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME ? ctx->pVaa->iFrameComplexityScreen
                                                                : ctx->pVaa->iFrameComplexity;
}

// Calls `visit` for every slice record of the current layer.
template <typename Visit>
void ForEachSlice(SDqLayer* layer, Visit visit) {
  // Walks the whole capacity of each thread's list, not just the slices in use. ClearSliceState
  // resets the same records at picture init, so entries that coded nothing bring no counts over
  // from an earlier frame.
  for (SSliceThreadInfo& info : layer->sSliceBufferInfo) {
    for (int32_t i = 0; i < info.iListCapacity && info.pSliceBuffer != nullptr; ++i) {
      visit(&info.pSliceBuffer[i]);
    }
  }
}

// Bits per frame, temporal-layer bit bounds, skip-buffer size and VGOP rescale for the layer's
// current rate.
void RcUpdateBitrate(SPikeEncoderContext* ctx) {
  // rc.iFrameBitBudget still holds the previous budget until it is overwritten further down,
  // because the VGOP rescale needs both the old and the new value.
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = CurrentRc(ctx);
  const SSpatialLayerSetting& layer = ctx->pSvcParam->sSpatialLayers[did];
  const int64_t b = layer.iSpatialBitrate;
  const double f = LayerFrameRate(ctx, did);
  // Adding half of f before the division rounds to nearest: 1000000 bit/s at 30 fps gives 33333. A
  // frame rate of zero makes the whole bit rate the budget of one frame.
  const int32_t budget =
      f == 0.0 ? static_cast<int32_t>(b) : static_cast<int32_t>((b + 0.5 * f) / f);
  rc.iLayerBitrateI64 = b;
  rc.dLayerFrameRateI64 = f;
  const int64_t gop_bits = static_cast<int64_t>(budget) * rc.iTlGopSize;
  for (int32_t t = 0; t <= HighestTid(ctx, did); ++t) {
    SRCTemporal& tl = rc.pTemporalOverRc[t];
    const int64_t x = tl.iWeight * gop_bits;
    // The weight is in 1/2000 and the percentage in 1/100, hence the divisor 200000. The lower
    // bound runs from 50 % of the fair share at a vary percentage of 0 up to 100 % of it at 100;
    // the upper bound is 150 %. With a budget of 10000, a GOP of 4 and weight 800 the fair share
    // is 16000, so at 0 the bounds are 8000 and 24000.
    tl.iTlMinBits =
        static_cast<int32_t>((x * (100 - (100 - rc.iRcVaryPercentageTl) / 2) + 100000) / 200000);
    tl.iTlMaxBits = static_cast<int32_t>((x * 150 + 100000) / 200000);
  }
  rc.iBufferSizeSkip = static_cast<int32_t>((rc.iSkipBufferPercent * b + 50) / 100);
  rc.iPadBudget = static_cast<int32_t>((50 * b + 50) / 100);
  // A rate change in the middle of a VGOP scales the unspent bits by new over old budget, so the
  // frames still to come follow the new rate. After RcFullRefresh the old budget is 0 and the step
  // is skipped, which avoids a division by zero.
  if (rc.iFrameBitBudget > 1) {
    rc.iVGopBitsLeft = static_cast<int32_t>(
        RoundDiv(static_cast<int64_t>(budget) * rc.iVGopBitsLeft, rc.iFrameBitBudget));
  }
  rc.iFrameBitBudget = budget;
  const int64_t max_rate = layer.iMaxSpatialBitrate;
  rc.iMaxFrameBitBudget =
      f == 0.0 ? static_cast<int32_t>(max_rate) : static_cast<int32_t>((max_rate + 0.5 * f) / f);
}

// Opens a new VGOP with a full budget and no debt from the last one. It reads iFrameBitBudget and
// iGopsPerVGop, so RcUpdateBitrate and RcSetTemporalWeights must have run before it.
void RcInitVGop(SPikeSvcRc* rc, int32_t highest_tid) {
  rc->iVGopBitsLeft = kVGopSize * rc->iFrameBitBudget;
  rc->iVGopWeightLeft = 2000 * rc->iGopsPerVGop;
  rc->iVGopPos = 0;
  rc->iGopCounter = 0;
  for (int32_t t = 0; t <= highest_tid; ++t) rc->pTemporalOverRc[t].iGopBitsUsed = 0;
  rc->iSkippedInVGop = 0;
}

// Before the first I frame of a layer: the models and the accounting start again.
void RcFullRefresh(SPikeEncoderContext* ctx) {
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = CurrentRc(ctx);
  rc.iIntraCmplx = 0;
  rc.iIntraMbCount = 0;
  rc.iIntraFrameCmplxMean = 0;
  for (int32_t t = 0; t < MAX_TEMPORAL_LAYER_NUM; ++t) {
    SRCTemporal& tl = rc.pTemporalOverRc[t];
    tl.iFrameCount = 0;
    tl.iLinearCmplx = 0;
    tl.iFrameCmplxMean = 0;
  }
  rc.iPadBalance = 0;
  rc.iGopCounter = 0;
  rc.iVGopBitsLeft = 0;
  // Zeroed ahead of RcUpdateBitrate so that no rescale is attempted from a budget that no longer
  // applies.
  rc.iFrameBitBudget = 0;
  rc.iBufferFullnessSkip = 0;
  rc.iMaxBrWindowBits[0] = rc.iMaxBrWindowBits[1] = 0;
  rc.iAvgFrameBits = 0;
  rc.iLayerBitrate = ctx->pSvcParam->sSpatialLayers[did].iSpatialBitrate;
  rc.dLayerFrameRate = LayerFrameRate(ctx, did);
  memset(rc.pGomCmplx, 0, sizeof(int32_t) * rc.iGomCount);
  // The order matters: the weights set iTlGopSize, the bit rate step uses both for the temporal
  // bounds, and the VGOP start uses the resulting frame budget.
  RcSetTemporalWeights(ctx);
  RcUpdateBitrate(ctx);
  RcInitVGop(&rc, HighestTid(ctx, did));
}

void RcCheckTemporalLevel0(SPikeEncoderContext* ctx) {
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = CurrentRc(ctx);
  if (rc.iTlGopSize == (1 << LayerStages(ctx, did))) {
    if (rc.iGopCounter == rc.iGopsPerVGop ||
        (ctx->eSliceType == I_SLICE && !ctx->pSvcParam->bRCFastConverge)) {
      RcInitVGop(&rc, HighestTid(ctx, did));
    }
  } else {
    RcSetTemporalWeights(ctx);
    RcUpdateBitrate(ctx);
    RcInitVGop(&rc, HighestTid(ctx, did));
  }
  // RcInitVGop leaves the counter at 0, so the GOP starting now is counted as 1 and the VGOP
  // closes after exactly iGopsPerVGop of them.
  ++rc.iGopCounter;
}

// Gives a P frame its weight's share of what is left in the VGOP: with 80000 bits and weight 4000
// left, a weight of 800 yields 16000. Because both remainders shrink as frames are coded, an
// overspend is spread over the frames that follow.
void RcCalculateFrameTargetBits(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = CurrentRc(ctx);
  const SRCTemporal& tl = CurrentTl(ctx);
  rc.iOutOfBitsState = 0;
  const bool camera_like =
      param->iUsageType == CAMERA_VIDEO_REAL_TIME || param->iUsageType == SCREEN_CONTENT_REAL_TIME;
  int32_t w = param->bAltTemporalWeights && camera_like ? tl.iWeightAlt : tl.iWeight;
  const bool shift =
      HighestTid(ctx, ctx->uiDependencyId) == 2 && param->iUsageType == CAMERA_VIDEO_REAL_TIME;
  const int32_t pos = rc.iVGopPos & (kVGopSize - 1);
  // Moves weight between frames of the same VGOP. The amounts cancel, 150 off position 1 and back
  // on at 3, 100 on at position 0 and off at 4, so the total weight of a full VGOP is unchanged.
  if (param->bTlWeightShift150 && shift) {
    if (pos == 1 || pos == 5) w -= 150;
    if (pos == 3 || pos == 7) w += 150;
  }
  if (param->bTlWeightShift100 && shift) {
    if (pos == 4) w -= 100;
    if (pos == 0) w += 100;
  }
  if (ctx->eSliceType == I_SLICE) {
    rc.iTargetBits = 4 * rc.iFrameBitBudget;
    if (rc.iVGopBitsLeft < 0 && param->bRCFastConverge) rc.iOutOfBitsState = 2;
  } else {
    // When the frame's weight is at least the weight left, it is the last one the VGOP accounts
    // for and may take the whole remainder. This also keeps a zero weight out of the divisor.
    int64_t target = rc.iVGopBitsLeft;
    if (w < rc.iVGopWeightLeft) {
      target = RoundDiv(static_cast<int64_t>(w) * rc.iVGopBitsLeft, rc.iVGopWeightLeft);
    }
    // State 2 means the budget is gone. RcCalculatePictureQp answers by raising the QP by 3, and
    // RcGomQpUpdate stops lowering it when fast convergence is on. With frame skipping enabled the
    // state is not set here.
    if (target <= 0 && param->iRCMode == RC_BITRATE_MODE && !param->bEnableFrameSkip) {
      rc.iOutOfBitsState = 2;
    }
    // An exhausted VGOP still grants the layer its minimum, so P targets do not turn negative.
    rc.iTargetBits = static_cast<int32_t>(Clip<int64_t>(target, tl.iTlMinBits, tl.iTlMaxBits));
  }
  rc.iVGopWeightLeft -= w;
}

void RcCalculateIdrQp(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = CurrentRc(ctx);
  const SSpatialLayerSetting& layer = param->sSpatialLayers[did];
  const int64_t area = static_cast<int64_t>(layer.iVideoWidth) * layer.iVideoHeight;
  const int32_t cls = area <= 28800 ? 0 : area <= 115200 ? 1 : area <= 460800 ? 2 : 3;
  const double f = LayerFrameRate(ctx, did);
  const double bpp = (f <= 1e-6 || area == 0) ? 0.1 : layer.iSpatialBitrate / (area * f);
  int32_t bpp_index = 3;
  // Walking down leaves the lowest index whose threshold still covers bpp. 640x360 at 30 fps and
  // 500000 bit/s has about 0.072 bits per pixel; in class 2 that lies between 0.05 and 0.09, so
  // the index is 1, the first QP 30 and the range 24 to 36.
  for (int32_t i = 2; i >= 0; --i) {
    if (bpp <= kBppThreshold[cls][i]) bpp_index = i;
  }
  int32_t lo = Clip(kIQpRange[bpp_index][1], rc.iMinQp, rc.iMaxQp);
  int32_t hi = Clip(kIQpRange[bpp_index][0], rc.iMinQp, rc.iMaxQp);
  int32_t qp;
  if (rc.iIntraCmplxCount > 0) {
    // The model was measured on a picture with iIntraMbCount macroblocks; after a size change it
    // is scaled to the present count.
    if (rc.iMbCount != rc.iIntraMbCount && rc.iIntraMbCount != 0) {
      rc.iIntraCmplx = rc.iMbCount * rc.iIntraCmplx / rc.iIntraMbCount;
    }
    const int64_t x = FrameComplexity(ctx);
    const int64_t ratio = Clip<int64_t>(
        rc.iIntraFrameCmplxMean == 0 ? 100 * x : RoundDiv(100 * x, rc.iIntraFrameCmplxMean),
        kCmplxRatioMin, kCmplxRatioMax);
    const int64_t qstep = rc.iTargetBits == 0 ? ratio * rc.iIntraCmplx
                                              : (ratio * rc.iIntraCmplx + 50 * rc.iTargetBits) /
                                                    (100 * static_cast<int64_t>(rc.iTargetBits));
    rc.iQStep = static_cast<int32_t>(std::min<int64_t>(qstep, INT32_MAX));
    qp = QpFromQStep(qstep);
  } else {
    qp = kFirstIQp[cls][bpp_index];
  }
  rc.iIdrQp = qp;
  // Fast convergence replaces the bits-per-pixel range with the temporal layer's own limits, and
  // with an overdrawn VGOP it does not go below the last frame's average QP.
  if (param->bRCFastConverge) {
    lo = CurrentTl(ctx).iMinQp;
    hi = CurrentTl(ctx).iMaxQp;
    if (rc.iVGopBitsLeft < 0) qp = std::max(qp, rc.iAvgQp);
  } else if (param->bEnableAdaptiveQuant) {
    qp = static_cast<int32_t>((100.0 * qp - 100.0 * MeanAqOffset(ctx) + 50) / 100);
  }
  qp = Clip(qp, lo, hi);
  rc.iIdrQp = qp;
  ctx->iGlobalQp = qp;
  rc.iLastQp = qp;
  rc.iQStep = QStepOf(qp);
  // The window around the frame QP is the limit that RcGomQpUpdate later clips the groups to.
  const int32_t d = param->bRCFastConverge ? param->iQpFrameDiff : 3;
  rc.iFrameQpLow = Clip(qp - d, lo, hi);
  rc.iFrameQpHigh = Clip(qp + d, lo, hi);
}

// Derives a P frame's QP from the temporal layer's model and holds it in a window around the
// layer's last QP. It needs iTargetBits and iOutOfBitsState, so RcCalculateFrameTargetBits or its
// timestamp counterpart has to run first.
void RcCalculatePictureQp(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = CurrentRc(ctx);
  SRCTemporal& tl = CurrentTl(ctx);
  const int32_t t = ctx->uiTemporalId;
  const int32_t last = rc.iLastQp;
  const bool fast = param->bRCFastConverge;
  // Position 0 follows the last position of the previous VGOP, hence the wrap.
  const int32_t prev_pos = rc.iVGopPos == 0 ? kVGopSize - 1 : (rc.iVGopPos - 1) & (kVGopSize - 1);
  const int32_t p = rc.uiTidOfVGopPos[prev_pos];
  // Shifts the window by the change in temporal layer, with one extra when leaving or entering
  // layer 0. Going from layer 0 to 2 gives +3, back from 2 to 0 gives -3, and from 1 to 2 gives
  // +1. Higher layers thus get a coarser QP without the difference adding up from frame to frame.
  int32_t step = t - p;
  if (t != 0 && p == 0) {
    ++step;
  } else if (t == 0 && p > 0) {
    --step;
  }
  int32_t qp;
  if (tl.iFrameCount == 0) {
    qp = rc.iIdrQp;
    step = 0;
  } else if (rc.iOutOfBitsState == 2) {
    // Here the model is passed over: its target was raised to the layer minimum and no longer
    // shows the overspend.
    qp = last + 3;
  } else if (!fast || param->sSpatialLayers[0].sSliceArgument.uiSliceMode != SM_SINGLE_SLICE) {
    const int64_t x = FrameComplexity(ctx);
    const int64_t ratio =
        Clip<int64_t>(tl.iFrameCmplxMean == 0 ? 100 * x : RoundDiv(100 * x, tl.iFrameCmplxMean),
                      kCmplxRatioMin, kCmplxRatioMax);
    const int64_t qstep = rc.iTargetBits == 0 ? ratio * tl.iLinearCmplx
                                              : (ratio * tl.iLinearCmplx + 50 * rc.iTargetBits) /
                                                    (100 * static_cast<int64_t>(rc.iTargetBits));
    rc.iQStep = static_cast<int32_t>(std::min<int64_t>(qstep, INT32_MAX));
    qp = QpFromQStep(qstep);
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogDebug,
                        "iCmplxRatio = %d,frameComplexity = %lld,iFrameCmplxMean = %lld,iQStep = "
                        "%d,iLumaQp = %d",
                        static_cast<int32_t>(ratio), static_cast<long long>(x),
                        static_cast<long long>(tl.iFrameCmplxMean), rc.iQStep, qp);
  } else {
    // Fast convergence with a single slice keeps the last QP and leaves the correction to the
    // group level.
    qp = last;
  }
  const int32_t down = fast ? param->iQpFrameDiff : rc.iQpDownStep;
  const int32_t up = fast ? param->iQpFrameDiff : rc.iQpUpStep;
  // With a last QP of 30, a down step of 3, an up step of 5 and a shift of +3, the window is 30 to
  // 38 before the layer's limits apply. The larger up step lets the encoder react faster to
  // overspending than to savings.
  rc.iFrameQpLow = Clip(last - down + step, tl.iMinQp, tl.iMaxQp);
  rc.iFrameQpHigh = Clip(last + step + up, tl.iMinQp, tl.iMaxQp);
  qp = Clip(qp, rc.iFrameQpLow, rc.iFrameQpHigh);

  if (param->bEnableAdaptiveQuant) {
    SAdaptiveQuantParam* aq = ctx->pVaa != nullptr ? &ctx->pVaa->sAdaptiveQuantParam : nullptr;
    if (param->iMbTreeMode != 0) {
      float m = 0.0f;
      if (t == param->iTemporalLayerNum - 1) {
        if (aq != nullptr && aq->pMbtreeQp != nullptr) {
          // In the top temporal layer the offsets are cleared and m stays 0, so neither the frame
          // QP nor the macroblocks are shifted.
          memset(aq->pMbtreeQp, 0, sizeof(float) * std::max(rc.iIntraMbCount, 0));
        }
      } else if (aq != nullptr) {
        m = aq->fMeanMbtreeQp;
      }
      rc.iFrameQpLow = Clip(static_cast<int32_t>(rc.iFrameQpLow - m), tl.iMinQp, tl.iMaxQp);
      rc.iFrameQpHigh = Clip(static_cast<int32_t>(rc.iFrameQpHigh - m), tl.iMinQp, tl.iMaxQp);
      // The mean is taken off here because RcMbInitGom adds the offset of each macroblock again;
      // otherwise the frame as a whole would drift from the QP chosen above.
      qp = static_cast<int32_t>((100.0f * qp - 100.0f * m + 50) / 100);
    }
    if (!fast) {
      const float a = MeanAqOffset(ctx);
      // If removing the mean offset would push the QP past the layer's maximum, the per-macroblock
      // offsets are zeroed and the QP is used without that correction.
      if (qp - a > tl.iMaxQp) {
        if (aq != nullptr && aq->pDeltaQp != nullptr) {
          memset(aq->pDeltaQp, 0, sizeof(float) * std::max(rc.iIntraMbCount, 0));
        }
        qp = Clip(qp, rc.iFrameQpLow, rc.iFrameQpHigh);
      } else {
        if (param->iUsageType != SCREEN_CONTENT_REAL_TIME) {
          rc.iFrameQpLow = Clip(static_cast<int32_t>(rc.iFrameQpLow + a), tl.iMinQp, tl.iMaxQp);
        }
        rc.iFrameQpHigh = Clip(static_cast<int32_t>(rc.iFrameQpHigh - a), tl.iMinQp, tl.iMaxQp);
        qp = Clip(static_cast<int32_t>((100.0f * qp - 100.0f * a + 50) / 100), rc.iFrameQpLow,
                  rc.iFrameQpHigh);
      }
    }
  }
  ctx->iGlobalQp = qp;
  rc.iQStep = QStepOf(qp);
  rc.iLastQp = qp;
}

// The slices' statistics of the coded frame: average QP and motion percentages.
void RcUpdateFrameStatistics(SPikeEncoderContext* ctx) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  // Without fast convergence a frame that is not a P frame counts as coded at its global QP, and
  // the motion percentages keep their previous values.
  if (ctx->eSliceType != P_SLICE && !ctx->pSvcParam->bRCFastConverge) {
    rc.iAvgQp = ctx->iGlobalQp;
    return;
  }
  int64_t qp_sum = 0;
  int64_t qp_count = 0;
  int64_t still = 0;
  int64_t straight = 0;
  int64_t diagonal = 0;
  int64_t other = 0;
  ForEachSlice(ctx->pCurDq, [&](SSlice* slice) {
    const SRCSlicing& s = slice->sSlicingOverRc;
    qp_sum += s.iSliceQpSum;
    qp_count += s.iSliceQpCount;
    still += s.iStillMbCount;
    straight += s.iStraightMvCount;
    diagonal += s.iDiagonalMvCount;
    other += s.iOtherMbCount;
  });
  // Rounds the mean to nearest: a sum of 920 over 30 macroblocks gives 93500 / 3000, which is 31.
  // If no macroblock was counted, the frame QP stands in.
  rc.iAvgQp = qp_count <= 0
                  ? ctx->iGlobalQp
                  : static_cast<int32_t>((100 * qp_sum + 50 * qp_count) / (100 * qp_count));
  const auto percent = [&rc](int64_t count) {
    return static_cast<int32_t>(rc.iMbCount == 0 ? 100 * count
                                                 : RoundDiv(100 * count, rc.iMbCount));
  };
  rc.iStillMbPercent = percent(still);
  rc.iStraightMvPercent = percent(straight);
  rc.iDiagonalMvPercent = percent(diagonal);
  rc.iOtherMbPercent = percent(other);
}

// Smoothing of the complexity models: 80 % old, 20 % new.
int64_t Smooth(int64_t old_value, int64_t new_value) {
  return (80 * old_value + 20 * new_value + 50) / 100;
}

// Feeds the model read by RcCalculateIdrQp. The first sample is taken as it is, since smoothing
// against zero would understate it fivefold. It relies on iAvgQp and iFrameDqBits of the frame
// just coded, which RcUpdateAfterFrame sets beforehand.
void RcUpdateIntraComplexity(SPikeEncoderContext* ctx) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  const int64_t model = static_cast<int64_t>(QStepOf(rc.iAvgQp)) * rc.iFrameDqBits;
  const int64_t x = FrameComplexity(ctx);
  if (rc.iIntraCmplxCount > 0) {
    rc.iIntraCmplx = Smooth(rc.iIntraCmplx, model);
    rc.iIntraFrameCmplxMean = Smooth(rc.iIntraFrameCmplxMean, x);
  } else {
    rc.iIntraCmplx = model;
    rc.iIntraFrameCmplxMean = x;
  }
  // Remembers the picture size the model belongs to, so that RcCalculateIdrQp can rescale it.
  rc.iIntraMbCount = rc.iMbCount;
  rc.iIntraCmplxCount = std::min(rc.iIntraCmplxCount + 1, kModelCountMax);
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogDebug,
                      "RcUpdateIntraComplexity iFrameDqBits = %d,iQStep= %d,iIntraCmplx = %lld",
                      rc.iFrameDqBits, rc.iQStep, static_cast<long long>(rc.iIntraCmplx));
}

// P frame counterpart of the intra model, kept per temporal layer because the layers differ in QP
// and in distance to their references.
void RcUpdateFrameComplexity(SPikeEncoderContext* ctx) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  SRCTemporal& tl = CurrentTl(ctx);
  const int32_t qstep = QStepOf(rc.iAvgQp);
  const int64_t model = static_cast<int64_t>(qstep) * rc.iFrameDqBits;
  const int64_t x = FrameComplexity(ctx);
  if (tl.iFrameCount > 0) {
    tl.iLinearCmplx = Smooth(tl.iLinearCmplx, model);
    tl.iFrameCmplxMean = Smooth(tl.iFrameCmplxMean, x);
  } else {
    tl.iLinearCmplx = model;
    tl.iFrameCmplxMean = x;
  }
  tl.iFrameCount = std::min(tl.iFrameCount + 1, kModelCountMax);
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  PikeCommon::PikeLog(log, kPikeLogDebug,
                      "RcUpdateFrameComplexity iFrameDqBits = %d,iQStep= %d,pPikeSvcRc->iQStep= "
                      "%d,pTOverRc->iLinearCmplx = %lld",
                      rc.iFrameDqBits, qstep, rc.iQStep, static_cast<long long>(tl.iLinearCmplx));
  PikeCommon::PikeLog(log, kPikeLogDebug, "iFrameCmplxMean = %lld,iFrameComplexity = %lld",
                      static_cast<long long>(tl.iFrameCmplxMean), static_cast<long long>(x));
}

// Filler data for a layer that spends less than its budget: once the accumulated deficit passes
// the threshold, it is asked for in bytes and the balance starts again.
void RcPadding(SPikeSvcRc* rc) {
  // A negative d is a deficit. The threshold is 5 % of iPadBudget below zero: at 1000000 bit/s
  // iPadBudget is 500000 and the threshold -24999, so a balance of -30000 asks for 3750 bytes.
  // Overspending stays in the balance and offsets later deficits.
  const int64_t d = static_cast<int64_t>(rc->iFrameDqBits) - rc->iFrameBitBudget + rc->iPadBalance;
  const int64_t threshold = (50 - 5 * static_cast<int64_t>(rc->iPadBudget)) / 100;
  if (d < threshold) {
    rc->iPadBalance = 0;
    rc->iPadBytes = static_cast<int32_t>((-d) >> 3);
  } else {
    rc->iPadBalance = static_cast<int32_t>(d);
    rc->iPadBytes = 0;
  }
}

// Statistics, models and accounting shared by both picture updates.
void RcUpdateAfterFrame(SPikeEncoderContext* ctx, int32_t frame_bytes) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  // The statistics come first because the models below multiply the step of iAvgQp by the frame's
  // bits. iLastQp then takes the average actually used, not the planned frame QP, as the base for
  // the next window.
  RcUpdateFrameStatistics(ctx);
  rc.iFrameDqBits = frame_bytes * 8;
  rc.iLastQp = rc.iAvgQp;
  CurrentTl(ctx).iGopBitsUsed += rc.iFrameDqBits;
  if (ctx->eSliceType == I_SLICE) {
    RcUpdateIntraComplexity(ctx);
  } else {
    RcUpdateFrameComplexity(ctx);
  }
  // May go below zero; the following target calculation reads that as being out of bits.
  rc.iVGopBitsLeft -= rc.iFrameDqBits;
}

void ClearSliceState(SSlice* slice, int32_t qp) {
  // Wipes the whole record, counters and group state alike, so anything set for the slice before
  // picture init is lost. The first group starts at the frame QP.
  slice->sSlicingOverRc = SRCSlicing();
  slice->sSlicingOverRc.iGomQp = qp;
}

// The GOM's share of the slice's remaining bits, by the complexities of the GOMs left.
void RcGomTargetBits(SPikeEncoderContext* ctx, SRCSlicing* s) {
  const int32_t did = ctx->uiDependencyId;
  const SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  const int32_t left = s->iSliceTargetBits - s->iSliceBits;
  const int32_t last = rc.iNumMbInEachGom > 0 ? s->iSliceLastMb / rc.iNumMbInEachGom : 0;
  if (left <= 0) {
    s->iGomTargetBits = 0;
    return;
  }
  // The last group takes everything that remains. The early return also keeps last - iGomIdx above
  // zero for the even split further down.
  if (s->iGomIdx >= last) {
    s->iGomTargetBits = left;
    return;
  }
  const int32_t* cmplx = rc.pGomCmplx;
  if (did > 0) {
    const SPikeSvcRc& lower = ctx->pPikeSvcRc[did - 1];
    const SSpatialLayerSetting& cur_layer = ctx->pSvcParam->sSpatialLayers[did];
    const SSpatialLayerSetting& low_layer = ctx->pSvcParam->sSpatialLayers[did - 1];
    // The lower spatial layer's complexities are borrowed only if it codes this temporal level and
    // both layers divide into the same number of groups, as otherwise the indices would not refer
    // to the same picture areas.
    if (ctx->uiTemporalId <= LayerStages(ctx, did - 1) && rc.iNumMbInEachGom > 0 &&
        lower.iNumMbInEachGom > 0 &&
        cur_layer.iVideoWidth * cur_layer.iVideoHeight / rc.iNumMbInEachGom ==
            low_layer.iVideoWidth * low_layer.iVideoHeight / lower.iNumMbInEachGom) {
      cmplx = lower.pGomCmplx;
    }
  }
  const int32_t end = std::min(last, rc.iGomCount - 1);
  int64_t sum = 0;
  for (int32_t g = s->iGomIdx + 1; g <= end; ++g) sum += cmplx[g];
  // With no complexity data the remaining bits are split evenly: 900 bits at group 2 with 5 as the
  // last give 300.
  if (sum == 0 || s->iGomIdx + 1 > end) {
    s->iGomTargetBits = static_cast<int32_t>(RoundDiv(left, last - s->iGomIdx));
  } else {
    s->iGomTargetBits =
        static_cast<int32_t>(RoundDiv(static_cast<int64_t>(cmplx[s->iGomIdx + 1]) * left, sum));
  }
}

// Corrects the QP after a finished group by comparing the bits left in the slice with the bits
// that would be left had the group met its target.
void RcGomQpUpdate(SPikeEncoderContext* ctx, SRCSlicing* s) {
  const SPikeSvcRc& rc = CurrentRc(ctx);
  const bool fast = ctx->pSvcParam->bRCFastConverge;
  const int32_t left = s->iSliceTargetBits - s->iSliceBits;
  if (left <= 0) {
    s->iGomQp += fast ? 8 : 2;
  } else {
    // Adding back what the group spent and taking off its target gives the planned remainder. If
    // that is zero or less while bits are still left, the group came in under a target that
    // claimed everything, so the QP drops.
    const int64_t r = static_cast<int64_t>(left) + s->iGomBits - s->iGomTargetBits;
    if (r <= 0) {
      s->iGomQp -= 2;
    } else {
      // 10000 means on plan. With 9000 bits left after a group that spent 2000 instead of 1000, r
      // is 10000 and the ratio 8999, so the QP rises by 1. Ratios from 9439 to 10600 leave it
      // alone, which avoids constant small changes.
      const int64_t ratio = 10000 * static_cast<int64_t>(left) / (r + 1);
      if (ratio <= 8408) {
        s->iGomQp += 2;
      } else if (ratio <= 9438) {
        s->iGomQp += 1;
      } else if (ratio >= 10601 && !(fast && rc.iOutOfBitsState == 2)) {
        s->iGomQp -= 1;
      }
    }
  }
  // The window set at picture init bounds the drift within a frame, and the bit counter restarts
  // for the next group.
  s->iGomQp = Clip(s->iGomQp, rc.iFrameQpLow, rc.iFrameQpHigh);
  s->iGomBits = 0;
}

// The temporal records and the per-GOM arrays of a layer in one block. Room for every temporal
// layer the GOP may grow to: an in-place change of the temporal layering re-derives the weights
// of all of them without reallocating. A layer that had a block (a size change re-initialising
// rate control) keeps its temporal records. 0, or 1 with every pointer null.
int32_t AllocTemporalBlock(SPikeEncoderContext* ctx, SPikeSvcRc* rc) {
  const int32_t gom_slots = std::max(rc->iGomCount, 1);
  const size_t temporal_bytes = sizeof(SRCTemporal) * MAX_TEMPORAL_LAYER_NUM;
  const size_t bytes = temporal_bytes + (sizeof(int64_t) + 2 * sizeof(int32_t)) * gom_slots;
  uint8_t* block = static_cast<uint8_t*>(
      ctx->pMemAlign->PikeMallocz(static_cast<uint32_t>(bytes), kTemporalTag));
  SRCTemporal* old = rc->pTemporalOverRc;
  if (block != nullptr) {
    SRCTemporal* temporal = reinterpret_cast<SRCTemporal*>(block);
    for (int32_t t = 0; t < MAX_TEMPORAL_LAYER_NUM; ++t) {
      new (&temporal[t]) SRCTemporal(old != nullptr ? old[t] : SRCTemporal());
    }
  }
  // Freed only after its records have been copied. On a failed allocation the old block goes too,
  // so the layer ends up with null pointers, which the picture init and update handlers check for.
  if (old != nullptr) ctx->pMemAlign->PikeFree(old, kTemporalTag);
  rc->pTemporalOverRc = reinterpret_cast<SRCTemporal*>(block);
  if (block == nullptr) {
    rc->pGomCostI64 = nullptr;
    rc->pGomCmplxA = rc->pGomCmplx = nullptr;
    return 1;
  }
  // These pointers lead into the same block and must not be freed on their own. The 64-bit array
  // precedes the 32-bit ones, so no padding is needed between them.
  rc->pGomCostI64 = reinterpret_cast<int64_t*>(block + temporal_bytes);
  rc->pGomCmplxA = reinterpret_cast<int32_t*>(rc->pGomCostI64 + gom_slots);
  rc->pGomCmplx = rc->pGomCmplxA + gom_slots;
  return 0;
}

void SetMbQp(SPikeEncoderContext* ctx, SMB* mb, int32_t qp) {
  // Clipping has to precede the cast, since a negative QP would wrap in eight bits. Chroma is then
  // derived from the clipped luma value.
  mb->uiLumaQp = static_cast<uint8_t>(Clip(qp, 0, 51));
  mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, ctx->pSvcParam->iChromaQpOffset);
}

}  // namespace

// Keeps timestamps increasing, in milliseconds. An input that does not advance is replaced by the
// last one plus a frame interval: last 100, input 90 at 30 fps gives 133. A last value of -1 marks
// the start, where an input of 0 is accepted. frame_rate must be above zero.
int64_t RcNextTimestamp(int64_t input_ts, int64_t last_ts, float frame_rate) {
  if (input_ts <= last_ts || (input_ts == 0 && last_ts != -1)) {
    return last_ts + static_cast<int32_t>(1000.0 / frame_rate);
  }
  return input_ts;
}

// Sets the fixed parameters of the layers and allocates their records. A failed allocation makes
// the result 1, but the loop goes on, so the remaining layers are still set up.
int32_t PikeRcInitLayers(SPikeEncoderContext* ctx, int32_t rc_mode) {
  PikeRcSetModeTable(ctx, rc_mode);
  if (ctx->pPikeSvcRc == nullptr) return 1;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t v = Clip(param->iBitsVaryPercentage, 0, 100);
  int32_t result = 0;
  for (int32_t d = 0; d < param->iSpatialLayerNum; ++d) {
    SPikeSvcRc& rc = ctx->pPikeSvcRc[d];
    const SSpatialLayerSetting& layer = param->sSpatialLayers[d];
    const int32_t w = layer.iVideoWidth;
    const int32_t mb_width = w >> 4;
    rc.iMbCount = mb_width * (layer.iVideoHeight >> 4);
    rc.iRcVaryPercentage = rc.iRcVaryPercentageTl = v;
    rc.iBufferFullnessSkip = 0;
    rc.iLastTimeStamp = 0;
    rc.iSkipBufferPercent = 50;
    rc.iContinualSkipFrames = 0;
    // A vary percentage of 0 gives steps of 5 up and 3 down; 100 narrows them to 3 and 2.
    rc.iQpUpStep = 5 - v / 50;
    rc.iQpDownStep = 3 - v / 100;
    rc.iMinQp = param->iMinQp;
    rc.iMaxQp = param->iMaxQp;
    rc.iSkipFrameNum = 0;
    rc.bGomQpOn = 1;
    const SSliceSetting& slices = layer.sSliceArgument;
    const bool large =
        param->bLargeGom && (slices.uiSliceNum == 1 || slices.uiSliceMode == SM_SINGLE_SLICE);
    int32_t lo;
    int32_t hi;
    if (w >= 496) {
      rc.iSkipQpThreshold = 31;
      lo = large ? (w < 976 ? 4 : 2) : 2;
      hi = 4;
    } else {
      rc.iSkipQpThreshold = 24;
      lo = large ? 3 : 1;
      hi = 2;
    }
    // Interpolates the group height in macroblock rows. At 1280x720 and 50 % it is 3 rows of 80,
    // or 240 macroblocks, and 3600 macroblocks make 15 groups. The count is rounded up so that a
    // partial last group gets its own slot.
    const int32_t rows = lo + (hi - lo) * v / 100;
    rc.iNumMbInEachGom = std::max(1, rows * mb_width);
    rc.iGomCount = (rc.iMbCount + rc.iNumMbInEachGom - 1) / rc.iNumMbInEachGom;

    if (AllocTemporalBlock(ctx, &rc) != 0) result = 1;
    // These slice modes treat the picture as a single group. It is set after the allocation, so
    // iGomCount and the arrays keep the row-based size, and the memsets over iGomCount still match
    // them.
    if (slices.uiSliceMode == SM_RASTER_SLICE || slices.uiSliceMode == SM_SIZELIMITED_SLICE) {
      rc.iNumMbInEachGom = std::max(rc.iMbCount, 1);
    }
  }
  return result;
}

// Installs the GOM handlers first and then overrides what a mode does differently, so an unknown
// mode ends up with the GOM set. Some entries become null, and a caller has to test those before
// calling.
void PikeRcSetModeTable(SPikeEncoderContext* ctx, int32_t rc_mode) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  if (funcs == nullptr) return;
  funcs->pfRcPictureInit = RcPictureInitGom;
  funcs->pfRcFrameDelayJudge = nullptr;
  funcs->pfRcPictureInfoUpdate = RcPictureInfoUpdateGom;
  funcs->pfRcMbInit = RcMbInitGom;
  funcs->pfRcMbInfoUpdate = RcMbInfoUpdateGom;
  funcs->pfRcMaxBitrateSkipCheck = RcMaxBitrateSkipCheck;
  funcs->pfRcSkippedFrameUpdate = RcSkippedFrameUpdate;
  funcs->pfRcMaxBitrateWindowUpdate = RcMaxBitrateWindowUpdate;
  funcs->pfRcPostEncodeSkipCheck = nullptr;
  funcs->pfRcVGopRestart = RcVGopRestart;
  switch (rc_mode) {
    case RC_BITRATE_MODE:
    case RC_BITRATE_MODE_POST_SKIP:
      funcs->pfRcPostEncodeSkipCheck = RcPostEncodeSkipCheck;
      break;
    case RC_BUFFERBASED_MODE:
    case RC_OFF_MODE:
      funcs->pfRcPictureInit =
          rc_mode == RC_OFF_MODE ? RcPictureInitDisable : RcPictureInitBufferBased;
      funcs->pfRcPictureInfoUpdate = nullptr;
      funcs->pfRcMbInit = RcMbInitDisable;
      funcs->pfRcMbInfoUpdate = nullptr;
      funcs->pfRcMaxBitrateSkipCheck = nullptr;
      funcs->pfRcSkippedFrameUpdate = nullptr;
      funcs->pfRcMaxBitrateWindowUpdate = nullptr;
      break;
    case RC_TIMESTAMP_MODE:
      funcs->pfRcFrameDelayJudge = PikeRcFrameDelayJudgeTimeStamp;
      funcs->pfRcPictureInfoUpdate = RcPictureInfoUpdateTimestamp;
      funcs->pfRcMaxBitrateSkipCheck = nullptr;
      funcs->pfRcSkippedFrameUpdate = nullptr;
      funcs->pfRcMaxBitrateWindowUpdate = nullptr;
      break;
    default:
      break;
  }
}

void PikeRcFreeLayers(SPikeEncoderContext* ctx) {
  if (ctx->pPikeSvcRc == nullptr) return;
  // Goes by iSpatialLayerNum, so the layer count must still be the one used for allocation.
  // Nulling the pointers makes a second call harmless.
  for (int32_t d = 0; d < ctx->pSvcParam->iSpatialLayerNum; ++d) {
    SPikeSvcRc& rc = ctx->pPikeSvcRc[d];
    if (rc.pTemporalOverRc != nullptr) ctx->pMemAlign->PikeFree(rc.pTemporalOverRc, kTemporalTag);
    rc.pTemporalOverRc = nullptr;
    rc.pGomCostI64 = nullptr;
    rc.pGomCmplxA = rc.pGomCmplx = nullptr;
  }
}

void RcSetTemporalWeights(SPikeEncoderContext* ctx) {
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = CurrentRc(ctx);
  if (rc.pTemporalOverRc == nullptr) return;
  const int32_t table = Clip(ctx->pSvcParam->iTLWIdx, 0, 1);
  const int32_t stages = LayerStages(ctx, did);
  for (int32_t t = 0; t <= HighestTid(ctx, did); ++t) {
    SRCTemporal& tl = rc.pTemporalOverRc[t];
    // The highest temporal id can exceed the stages; such layers use the weight of the last stage
    // instead of reading an unset column.
    tl.iWeight = kWeights[table][stages][std::min(t, stages)];
    tl.iWeightAlt = kWeightsAlt[table][stages][std::min(t, stages)];
    // Each temporal layer is allowed a QP range 2 higher than the one below it, within the 0 to 51
    // of H.264.
    tl.iMinQp = Clip(rc.iMinQp + 2 * t, 0, 51);
    tl.iMaxQp = Clip(rc.iMaxQp + 2 * t, tl.iMinQp, 51);
  }
  const int32_t g = 1 << stages;
  for (int32_t p = 0; p < kVGopSize; p += g) {
    rc.uiTidOfVGopPos[p] = 0;
    for (int32_t i = 1; i <= stages; ++i) {
      // Fills in the dyadic order: layer i starts at 1 << (stages - i) and repeats at twice that
      // distance. Two stages give 0 2 1 2, three give 0 3 2 3 1 3 2 3.
      for (int32_t k = 1 << (stages - i); k < g; k += g >> (i - 1)) {
        rc.uiTidOfVGopPos[p + k] = static_cast<uint8_t>(i);
      }
    }
  }
  rc.iTlGopSize = g;
  rc.iGopsPerVGop = kVGopSize >> stages;
}

void RcLogFrame(SPikeEncoderContext* ctx, int64_t timestamp, int32_t frame_bytes) {
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  // Modes without a picture update handler do not set iFrameDqBits, so the size passed in is used
  // when it is zero.
  const int32_t used = rc.iFrameDqBits > 0 ? rc.iFrameDqBits : frame_bytes * 8;
  // A running average of coded frame sizes, smoothed like the complexity models.
  rc.iAvgFrameBits =
      rc.iAvgFrameBits == 0 ? used : static_cast<int32_t>(Smooth(rc.iAvgFrameBits, used));
  PikeCommon::PikeLog(
      LogOf(&ctx->sLogCtx), kPikeLogDebug,
      "[Rc]Layer %d: Frame timestamp = %lld, Frame type = %d, encoding_qp = %d, average qp = %d, "
      "max qp = %d, min qp = %d, index = %d, iTid = %d, used = %d, bitsperframe = %d, target = "
      "%d, remainingbits = %d, skipbuffersize = %d",
      did, static_cast<long long>(timestamp), ctx->eSliceType, ctx->iGlobalQp, rc.iAvgQp,
      rc.iFrameQpHigh, rc.iFrameQpLow, ctx->pSvcParam->sLayerInternals[did].iCodingIndex,
      ctx->uiTemporalId, used, rc.iFrameBitBudget, rc.iTargetBits, rc.iVGopBitsLeft,
      rc.iBufferSizeSkip);
}

// The per-macroblock budget is in hundredths of a bit: 396 macroblocks at 1234 give 4887 bits. It
// must run after picture init, because ClearSliceState erases the slice record.
void RcInitSliceBudget(SSlice* slice, int64_t bits_per_mb_x100) {
  SRCSlicing& s = slice->sSlicingOverRc;
  s.iSliceFirstMb = slice->sSliceHeader.iFirstMbInSlice;
  s.iSliceLastMb = s.iSliceFirstMb + slice->iCountMbNumInSlice - 1;
  s.iSliceTargetBits =
      static_cast<int32_t>((slice->iCountMbNumInSlice * bits_per_mb_x100 + 50) / 100);
}

// Prepares a layer for one frame. The steps build on each other: accounting, then rate changes,
// then the VGOP check at temporal layer 0, then the target, then the QP, and last the slices that
// start from that QP.
void RcPictureInitGom(SPikeEncoderContext* ctx, int64_t timestamp) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t did = ctx->uiDependencyId;
  SPikeSvcRc& rc = CurrentRc(ctx);
  if (rc.pTemporalOverRc == nullptr) return;
  rc.iContinualSkipFrames = 0;
  const bool intra = ctx->eSliceType == I_SLICE;
  // A layer whose temporal records were never set up (the mode was switched to this one from
  // a mode that keeps none) starts its accounting here, whatever the frame type.
  if ((intra && rc.iIntraCmplxCount == 0) || rc.iTlGopSize == 0) RcFullRefresh(ctx);
  const int32_t bitrate = param->sSpatialLayers[did].iSpatialBitrate;
  const double f = LayerFrameRate(ctx, did);
  // RcFullRefresh stores the same two values, so this catches only changes made while a layer is
  // running and rescales its current VGOP.
  if (bitrate != rc.iLayerBitrate || std::fabs(f - rc.dLayerFrameRate) > 1e-6) {
    rc.iLayerBitrate = bitrate;
    rc.dLayerFrameRate = f;
    RcUpdateBitrate(ctx);
  }
  if (ctx->uiTemporalId == 0) RcCheckTemporalLevel0(ctx);
  if (param->iRCMode == RC_TIMESTAMP_MODE) {
    RcTimestampTargetBits(ctx);
    rc.iLastTimeStamp = timestamp;
  } else {
    RcCalculateFrameTargetBits(ctx);
  }
  rc.bGomQpOn = (param->iRCMode == RC_BITRATE_MODE && intra) ? param->bRCFastConverge : 1;
  if (intra) {
    RcCalculateIdrQp(ctx);
  } else {
    RcCalculatePictureQp(ctx);
  }
  const int64_t target_x100 = 100 * static_cast<int64_t>(rc.iTargetBits);
  rc.iBitsPerMbX100 = rc.iMbCount == 0 ? target_x100 : RoundDiv(target_x100, rc.iMbCount);
  rc.bSliceRcOn = param->iRCMode != RC_OFF_MODE && param->iRCMode != RC_BUFFERBASED_MODE;
  const int32_t qp = ctx->iGlobalQp;
  ForEachSlice(ctx->pCurDq, [qp](SSlice* slice) { ClearSliceState(slice, qp); });
  // Cleared only now, because RcCalculateIdrQp may still read the previous frame's average.
  rc.iAvgQp = 0;
  memset(rc.pGomCostI64, 0, sizeof(int64_t) * rc.iGomCount);
}

// Fixed QP per layer, graded by temporal layer. With a layer QP of 30 and iLog2GopSize 2, temporal
// layers 0, 1 and 2 get 26, 29 and 30, so the frames others refer to are coded finest.
void RcPictureInitDisable(SPikeEncoderContext* ctx, int64_t /*timestamp*/) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = CurrentRc(ctx);
  int32_t qp = param->sSpatialLayers[ctx->uiDependencyId].iDLayerQp;
  if (param->iLog2GopSize != 0) {
    const int32_t t = ctx->uiTemporalId;
    qp = t > 0 ? qp - param->iLog2GopSize + t : qp - param->iLog2GopSize - 2;
    if (qp > 51) qp = 51;
    if (qp <= 0) qp = 1;
  }
  if (param->bEnableAdaptiveQuant && ctx->eSliceType == P_SLICE) {
    // The frame's average adaptive-quantisation offset lowers the P frame's QP.
    qp = Clip(static_cast<int32_t>((100.0f * qp - 100.0f * MeanAqOffset(ctx)) / 100.0f),
              param->iMinQp, param->iMaxQp);
  } else {
    qp = Clip(qp, 0, 51);
  }
  ctx->iGlobalQp = qp;
  rc.iAvgQp = qp;
  rc.bSliceRcOn = false;
}

void RcPictureInitBufferBased(SPikeEncoderContext* ctx, int64_t /*timestamp*/) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = CurrentRc(ctx);
  const int32_t scene = ctx->pVaa != nullptr ? ctx->pVaa->eSceneChangeIdc : 0;
  // A scene change index of 1 or 2 raises the QP floor by as much. The floor wins should it exceed
  // the maximum.
  const int32_t lo = param->iMinQp + (scene == 1 ? 1 : scene == 2 ? 2 : 0);
  // The layer's previous frame QP steps down after a delivered frame and up after a lost one.
  const int32_t previous = rc.iLastQp > 0 ? rc.iLastQp : ctx->iGlobalQp;
  int32_t qp = ctx->bDeliveryFlag ? previous - 1 : previous + 2;
  qp = qp < lo ? lo : std::min(qp, param->iMaxQp);
  ctx->iGlobalQp = qp;
  rc.iFrameQpLow = rc.iFrameQpHigh = rc.iAvgQp = rc.iLastQp = qp;
  rc.bSliceRcOn = false;
}

void RcMbInitDisable(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice) {
  const SPikeSvcRc& rc = CurrentRc(ctx);
  slice->sSlicingOverRc.iMbStartBits = ctx->pFuncList->pfSliceBitPosition(slice);
  const int32_t* offsets =
      ctx->pVaa != nullptr ? ctx->pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp : nullptr;
  if (ctx->pSvcParam->bEnableAdaptiveQuant && ctx->eSliceType == P_SLICE && offsets != nullptr) {
    // The table holds offsets from the frame QP, so the sum is clipped to the layer's limits.
    SetMbQp(ctx, mb, Clip(ctx->iGlobalQp + offsets[mb->iMbXY], rc.iMinQp, rc.iMaxQp));
  } else {
    SetMbQp(ctx, mb, ctx->iGlobalQp);
  }
}

// Chooses the macroblock's QP just before it is coded and notes the bit position, from which
// RcMbInfoUpdateGom measures its size. The first macroblock of a group also triggers the group's
// QP correction and its new target.
void RcMbInitGom(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = CurrentRc(ctx);
  SRCSlicing& s = slice->sSlicingOverRc;
  s.iMbStartBits = ctx->pFuncList->pfSliceBitPosition(slice);
  if (rc.bGomQpOn == 0) {
    SetMbQp(ctx, mb, ctx->iGlobalQp);
    return;
  }
  // The first MB of the current group is kept, so the remainder is taken once per group rather
  // than per MB (MBs come in any order; one outside the kept group finds its own).
  const int32_t gom_size = rc.iNumMbInEachGom;
  if (s.iGomSize != gom_size ||
      static_cast<uint32_t>(mb->iMbXY - s.iGomFirstMb) >= static_cast<uint32_t>(gom_size)) {
    s.iGomFirstMb = mb->iMbXY - mb->iMbXY % gom_size;
    s.iGomSize = gom_size;
  }
  if (mb->iMbXY == s.iGomFirstMb) {
    // At the start of a slice no group has finished, so there is nothing to correct. Otherwise the
    // QP update comes before the new target, since it compares the finished group's bits with that
    // group's own target.
    if (mb->iMbXY != slice->sSliceHeader.iFirstMbInSlice) {
      ++s.iGomIdx;
      RcGomQpUpdate(ctx, &s);
    }
    RcGomTargetBits(ctx, &s);
  }
  const SAdaptiveQuantParam* aq = ctx->pVaa != nullptr ? &ctx->pVaa->sAdaptiveQuantParam : nullptr;
  const float dq = aq != nullptr && aq->pDeltaQp != nullptr ? aq->pDeltaQp[mb->iMbXY] : 0.0f;
  int32_t qp;
  if (param->bRCFastConverge) {
    const int32_t previous = slice->uiLastMbQp;
    // H.264 limits the QP difference between successive macroblocks to -26 to 25 for 8-bit video,
    // so a larger jump is cut to that.
    qp = previous + Clip(s.iGomQp - previous, -26, 25);
  } else if (param->bEnableAdaptiveQuant && param->iMbTreeMode != 0) {
    const SRCTemporal& tl = CurrentTl(ctx);
    const float dt = aq != nullptr && aq->pMbtreeQp != nullptr ? aq->pMbtreeQp[mb->iMbXY] : 0.0f;
    // The window moves with the macroblock's tree offset; otherwise a strong offset would be
    // clipped away at the frame limits.
    const int32_t lo = static_cast<int32_t>(Clip<float>(rc.iFrameQpLow + dt, tl.iMinQp, tl.iMaxQp));
    const int32_t hi =
        static_cast<int32_t>(Clip<float>(rc.iFrameQpHigh + dt, tl.iMinQp, tl.iMaxQp));
    qp = static_cast<int32_t>(Clip<float>(s.iGomQp + dq + dt, lo, hi));
  } else if (param->bEnableAdaptiveQuant) {
    qp = static_cast<int32_t>(Clip<float>(s.iGomQp + dq, rc.iFrameQpLow, rc.iFrameQpHigh));
  } else {
    qp = s.iGomQp;
  }
  SetMbQp(ctx, mb, qp);
}

void RcMbInfoUpdateGom(SPikeEncoderContext* ctx, SMB* mb, int32_t /*cost*/, SSlice* slice) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SRCSlicing& s = slice->sSlicingOverRc;
  const int32_t bits = ctx->pFuncList->pfSliceBitPosition(slice) - s.iMbStartBits;
  s.iSliceBits += bits;
  s.iGomBits += bits;
  // A macroblock without bits normally does not count towards the average QP. With adaptive
  // quantisation and no fast convergence it does.
  if (bits > 0 || (param->bEnableAdaptiveQuant && !param->bRCFastConverge && bits >= 0)) {
    s.iSliceQpSum += mb->uiLumaQp;
    ++s.iSliceQpCount;
  }
  const uint32_t type = mb->uiMbType;
  if ((type & kMbTypeInterMask) == 0) {
    ++s.iOtherMbCount;
    return;
  }
  const SMVUnitXY mv = mb->sMv != nullptr ? mb->sMv[0] : mb->sP16x16Mv;
  // The still and straight classes accept only undivided or skipped macroblocks, while a vector
  // with both parts non-zero counts as diagonal for any inter type. A vector along one axis of at
  // most 200 falls in no class, so the percentages need not add up to 100.
  const bool whole = (type & (MB_TYPE_16x16 | MB_TYPE_SKIP)) != 0;
  if (mv.iMvX != 0 && mv.iMvY != 0) {
    ++s.iDiagonalMvCount;
  } else if (whole && mv.iMvX == 0 && mv.iMvY == 0) {
    ++s.iStillMbCount;
  } else if (whole && (mv.iMvX < -200 || mv.iMvX > 200 || mv.iMvY < -200 || mv.iMvY > 200)) {
    ++s.iStraightMvCount;
  }
}

// Closes the frame: models and VGOP balance first, since the skip buffer and padding steps need
// iFrameDqBits. The position advances last, so the next frame finds this one as its predecessor in
// uiTidOfVGopPos.
void RcPictureInfoUpdateGom(SPikeEncoderContext* ctx, int32_t frame_bytes) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  if (rc.pTemporalOverRc == nullptr) return;
  RcUpdateAfterFrame(ctx, frame_bytes);
  if (ctx->pSvcParam->bEnableFrameSkip) RcSkipBufferUpdate(ctx);
  if (ctx->pSvcParam->iPaddingFlag != 0) RcPadding(&rc);
  ++rc.iVGopPos;
  ctx->iTotalBitsByTid[Clip<int32_t>(ctx->uiTemporalId, 0, MAX_TEMPORAL_LAYER_NUM - 1)] +=
      rc.iFrameDqBits;
}

void RcPictureInfoUpdateTimestamp(SPikeEncoderContext* ctx, int32_t frame_bytes) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  if (rc.pTemporalOverRc == nullptr) return;
  RcUpdateAfterFrame(ctx, frame_bytes);
  // Adds the coded bits to the buffer directly, in place of the skip buffer update used by the GOM
  // variant.
  rc.iBufferFullnessSkip += rc.iFrameDqBits;
  if (ctx->pSvcParam->iPaddingFlag != 0) RcPadding(&rc);
  ++rc.iVGopPos;
}

// Drops the current balance and recomputes the frame's target from a full VGOP. The frame QP is
// left as it was.
void RcVGopRestart(SPikeEncoderContext* ctx) {
  SPikeSvcRc& rc = CurrentRc(ctx);
  if (rc.pTemporalOverRc == nullptr) return;
  RcInitVGop(&rc, HighestTid(ctx, ctx->uiDependencyId));
  // Counts the current GOP as the first, as RcCheckTemporalLevel0 does after opening a VGOP.
  rc.iGopCounter = 1;
  RcCalculateFrameTargetBits(ctx);
}

bool RcPostEncodeSkipCheck(SPikeEncoderContext* /*ctx*/, int32_t /*did*/, int64_t /*timestamp*/) {
  return false;
}

}  // namespace PikeEnc
