#include "codec/h264/encoder/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/test_clips_for_test.h"
#include "codec/h264/encoder/test_encoder_for_test.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"

namespace PikeEnc {
namespace {

// A camera-style encoder in bitrate mode: one IDR, deblocking, the default analyses.
std::function<void(SPikeSvcCodingParam*)> BitrateMode(
    int32_t bitrate, std::function<void(SPikeSvcCodingParam*)> more = nullptr) {
  return [bitrate, more](SPikeSvcCodingParam* p) {
    p->iRCMode = RC_BITRATE_MODE;
    p->uiIntraPeriod = 0;
    p->iLoopFilterDisableIdc = 0;
    p->bCalcPSNR = false;
    p->iTargetBitrate = bitrate;
    p->sSpatialLayers[0].iSpatialBitrate = bitrate;
    if (more) more(p);
  };
}

struct GomCase {
  int32_t width;
  int32_t vary;
  bool large_gom;
  int32_t mbs_per_gom;
};

TEST(RateControlTest, GomSizeFollowsWidthVariationAndTheLargeGomSwitch) {
  const GomCase kCases[] = {
      {640, 0, false, 80},   {640, 0, true, 160}, {320, 0, false, 20},
      {320, 100, false, 40}, {320, 0, true, 60},  {320, 100, true, 40},
  };
  for (const GomCase& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " wide, vary " << c.vary << ", large " << c.large_gom);
    TestEncoder encoder(c.width, 192, 26, "", 1, 0, 0,
                        BitrateMode(500000, [&c](SPikeSvcCodingParam* p) {
                          p->iBitsVaryPercentage = c.vary;
                          p->bLargeGom = c.large_gom;
                        }));
    ASSERT_EQ(0, encoder.init_result());
    const SPikeSvcRc& rc = encoder.ctx()->pPikeSvcRc[0];
    EXPECT_EQ(c.mbs_per_gom, rc.iNumMbInEachGom);
    const int32_t mbs = (c.width / 16) * (192 / 16);
    EXPECT_EQ((mbs + c.mbs_per_gom - 1) / c.mbs_per_gom, rc.iGomCount);
    ASSERT_NE(nullptr, rc.pTemporalOverRc);
  }
}

// Re-initialised for a new size, a layer gets GOMs of that size and keeps its temporal models.
TEST(RateControlTest, ReinitialisationKeepsTheTemporalModels) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 160, 96, 3, &clip));
  TestEncoder encoder(clip.width, clip.height, 26, "", 1, 0, 0, BitrateMode(200000));
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  ASSERT_EQ(0, encoder.EncodeClip(clip, &stream));
  SPikeEncoderContext* ctx = encoder.ctx();
  const SPikeSvcRc& rc = ctx->pPikeSvcRc[0];
  const SRCTemporal model = rc.pTemporalOverRc[0];
  ASSERT_GT(model.iFrameCount, 0);
  ctx->pSvcParam->sSpatialLayers[0].iVideoWidth = 640;
  ctx->pSvcParam->sSpatialLayers[0].iVideoHeight = 368;
  ASSERT_EQ(0, PikeRcInitLayers(ctx, RC_BITRATE_MODE));
  EXPECT_EQ(40 * 23, rc.iMbCount);
  EXPECT_EQ(12, rc.iGomCount);  // 80 MBs a GOM
  EXPECT_EQ(model.iFrameCount, rc.pTemporalOverRc[0].iFrameCount);
  EXPECT_EQ(model.iLinearCmplx, rc.pTemporalOverRc[0].iLinearCmplx);
  EXPECT_EQ(model.iWeight, rc.pTemporalOverRc[0].iWeight);
}

TEST(RateControlTest, TimestampBucketDrainsByElapsedTimeDownToAQuarterSecond) {
  TestEncoder encoder(160, 96, 26, "", 1, 0, 0, BitrateMode(1000000, [](SPikeSvcCodingParam* p) {
                        p->iRCMode = RC_TIMESTAMP_MODE;
                      }));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  SPikeSvcRc& rc = ctx->pPikeSvcRc[0];
  EXPECT_EQ(PikeRcFrameDelayJudgeTimeStamp, ctx->pFuncList->pfRcFrameDelayJudge);
  rc.iLastTimeStamp = 1000;
  rc.iBufferFullnessSkip = 300000;
  PikeRcFrameDelayJudgeTimeStamp(ctx, 1200, 0);
  EXPECT_EQ(100000, rc.iBufferFullnessSkip);
  EXPECT_EQ(500000, rc.iBufferSizeSkip);
  EXPECT_FALSE(rc.bSkipFlag);

  // An empty bucket goes on draining, but never below -b/4.
  rc.iLastTimeStamp = 1200;
  PikeRcFrameDelayJudgeTimeStamp(ctx, 1400, 0);
  EXPECT_EQ(-100000, rc.iBufferFullnessSkip);
  rc.iLastTimeStamp = 1400;
  PikeRcFrameDelayJudgeTimeStamp(ctx, 1600, 0);
  EXPECT_EQ(-250000, rc.iBufferFullnessSkip);

  // Time going backwards, or a jump beyond a second, counts one frame interval (33 ms at 30/s).
  const int64_t kJumps[] = {1000, 5000};
  for (int64_t ts : kJumps) {
    rc.iLastTimeStamp = 1600;
    rc.iBufferFullnessSkip = 100000;
    PikeRcFrameDelayJudgeTimeStamp(ctx, ts, 0);
    EXPECT_EQ(100000 - 33000, rc.iBufferFullnessSkip) << ts;
    EXPECT_EQ(ts - 33, rc.iLastTimeStamp) << ts;
  }

  // A full bucket skips the frame and counts it.
  rc.iLastTimeStamp = 1600;
  rc.iBufferFullnessSkip = 600000;
  PikeRcFrameDelayJudgeTimeStamp(ctx, 1633, 0);
  EXPECT_TRUE(rc.bSkipFlag);
  EXPECT_EQ(1, rc.iSkipFrameNum);
  EXPECT_EQ(1633, rc.iLastTimeStamp);
}

TEST(RateControlTest, MaximumBitrateWindowsRestartAndMarkTheirOverflow) {
  TestEncoder encoder(160, 96, 26, "", 1, 0, 0, BitrateMode(500000));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  SPikeSvcRc& rc = ctx->pPikeSvcRc[0];
  ctx->sSpatialIndexMap[0].iDid = 0;
  // The first frame starts both windows afresh.
  rc.iMaxBrWindowBits[0] = rc.iMaxBrWindowBits[1] = 5;
  rc.iBufferFullnessSkip = 7;
  rc.bMaxBrOverflowA = rc.bMaxBrOverflowB = true;
  RcMaxBitrateWindowUpdate(ctx, 1, 1000);
  EXPECT_TRUE(ctx->bMaxBrWindowStarted);
  EXPECT_EQ(1000, ctx->iMaxBrWindowStart);
  EXPECT_EQ(0, rc.iMaxBrWindowBits[0]);
  EXPECT_EQ(0, rc.iMaxBrWindowBits[1]);
  EXPECT_EQ(0, rc.iBufferFullnessSkip);
  EXPECT_FALSE(rc.bMaxBrOverflowA || rc.bMaxBrOverflowB);
  EXPECT_EQ(2500, ctx->iMaxBrWindowElapsedB);

  // Half-way, window B restarts and remembers being over the maximum.
  rc.iMaxBrWindowBits[0] = 50;
  rc.iMaxBrWindowBits[1] = 100;
  RcMaxBitrateWindowUpdate(ctx, 1, 3500);
  EXPECT_TRUE(ctx->bMaxBrWindowHalf);
  EXPECT_TRUE(rc.bMaxBrOverflowB);
  EXPECT_EQ(0, rc.iMaxBrWindowBits[1]);
  EXPECT_EQ(50, rc.iMaxBrWindowBits[0]);
  EXPECT_EQ(0, ctx->iMaxBrWindowElapsedB);

  // After 5 s window A restarts likewise.
  RcMaxBitrateWindowUpdate(ctx, 1, 6000);
  EXPECT_EQ(6000, ctx->iMaxBrWindowStart);
  EXPECT_EQ(0, ctx->iMaxBrWindowElapsed);
  EXPECT_FALSE(ctx->bMaxBrWindowHalf);
  EXPECT_TRUE(rc.bMaxBrOverflowA);
  EXPECT_EQ(0, rc.iMaxBrWindowBits[0]);
}

TEST(RateControlTest, MaximumBitrateCheckSkipsForEitherBuffer) {
  TestEncoder encoder(160, 96, 26, "", 1, 0, 0, BitrateMode(300000));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  SPikeSvcRc& rc = ctx->pPikeSvcRc[0];
  ctx->pSvcParam->sSpatialLayers[0].iMaxSpatialBitrate = 600000;
  struct Case {
    const char* name;
    int64_t fullness;
    int64_t window_a;
    int32_t elapsed;
    bool skip;
  };
  const Case kCases[] = {
      {"nothing over", 0, 0, 3000, false},
      {"skip buffer over its size", 400000, 0, 3000, true},
      {"window A over the rest of its allowance", 0, 1190000, 3000, true},
      {"window A checked only in its second half", 0, 1190000, 2500, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rc.iFrameBitBudget = 10000;
    rc.iMaxFrameBitBudget = 20000;
    rc.iBufferSizeSkip = 250000;
    rc.iAvgFrameBits = 20000;
    rc.iContinualSkipFrames = 0;
    rc.bMaxBrOverflowA = rc.bMaxBrOverflowB = false;
    rc.iBufferFullnessSkip = c.fullness;
    rc.iMaxBrWindowBits[0] = c.window_a;
    ctx->iMaxBrWindowElapsed = c.elapsed;
    ctx->iMaxBrWindowElapsedB = c.elapsed - 2500;
    rc.bSkipFlag = true;  // an earlier flag is overwritten
    RcMaxBitrateSkipCheck(ctx, 0, 0);
    EXPECT_EQ(c.skip, rc.bSkipFlag);
  }
  // Without frame skipping the check leaves the flag alone.
  ctx->pSvcParam->bEnableFrameSkip = false;
  rc.bSkipFlag = false;
  rc.iBufferFullnessSkip = 400000;
  RcMaxBitrateSkipCheck(ctx, 0, 0);
  EXPECT_FALSE(rc.bSkipFlag);
}

// Two layers, the second over its skip buffer: one access unit skips as a whole and moves both
// layers' counters; simulcast layers skip on their own; a layer without a maximum bitrate is
// never checked.
TEST(RateControlTest, SkipJudgementCoversTheAccessUnitOrOneSimulcastLayer) {
  TestEncoder encoder(320, 192, 26, "", 1, 0, 0, BitrateMode(300000, [](SPikeSvcCodingParam* p) {
                        p->iSpatialLayerNum = 2;
                        p->bSimulcastAVC = true;
                        p->sSpatialLayers[1] = p->sSpatialLayers[0];
                        p->sLayerInternals[1] = p->sLayerInternals[0];
                        p->sSpatialLayers[0].iVideoWidth = 160;
                        p->sSpatialLayers[0].iVideoHeight = 96;
                        p->sLayerInternals[0].iActualWidth = 160;
                        p->sLayerInternals[0].iActualHeight = 96;
                        p->sSpatialLayers[0].iSpatialBitrate = 100000;
                        p->sSpatialLayers[1].iSpatialBitrate = 200000;
                      }));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  ctx->sSpatialIndexMap[0].iDid = 0;
  ctx->sSpatialIndexMap[1].iDid = 1;
  const auto reset = [ctx, param](int32_t max_rate) {
    for (int32_t d = 0; d < 2; ++d) {
      SPikeSvcRc& rc = ctx->pPikeSvcRc[d];
      param->sSpatialLayers[d].iMaxSpatialBitrate = max_rate;
      rc.iFrameBitBudget = 5000;
      rc.iMaxFrameBitBudget = 10000;
      rc.iBufferSizeSkip = 50000;
      rc.iBufferFullnessSkip = d == 1 ? 100000 : 0;
      rc.iContinualSkipFrames = 0;
      rc.iLastTimeStamp = 0;
      rc.bSkipFlag = false;
    }
  };
  reset(400000);
  param->bSimulcastAVC = false;
  EXPECT_TRUE(RcJudgeFrameSkip(ctx, 1000, 2, 0));
  for (int32_t d = 0; d < 2; ++d) {
    EXPECT_EQ(1, ctx->pPikeSvcRc[d].iContinualSkipFrames) << d;
    EXPECT_EQ(1000, ctx->pPikeSvcRc[d].iLastTimeStamp) << d;
    EXPECT_FALSE(ctx->pPikeSvcRc[d].bSkipFlag) << d;
  }

  reset(400000);
  param->bSimulcastAVC = true;
  EXPECT_FALSE(RcJudgeFrameSkip(ctx, 1000, 2, 0));
  EXPECT_EQ(0, ctx->pPikeSvcRc[0].iContinualSkipFrames);
  EXPECT_TRUE(RcJudgeFrameSkip(ctx, 1000, 2, 1));
  EXPECT_EQ(0, ctx->pPikeSvcRc[0].iContinualSkipFrames);
  EXPECT_EQ(1, ctx->pPikeSvcRc[1].iContinualSkipFrames);

  reset(0);
  param->bSimulcastAVC = false;
  EXPECT_FALSE(RcJudgeFrameSkip(ctx, 1000, 2, 0));
  EXPECT_FALSE(RcJudgeFrameSkip(ctx, 1000, 0, 0));
}

// 100 x a frame target over 32 bits (200 Mbit for an I frame at 50 Mbit/s and 1 frame/s) still
// gives the slice its share.
TEST(RateControlTest, SliceBudgetHoldsLargeFrameTargets) {
  SSlice slice;
  slice.sSliceHeader.iFirstMbInSlice = 100;
  slice.iCountMbNumInSlice = 1800;
  const int64_t bits_per_mb_x100 = 100LL * 200000000 / 4000;  // a frame of 4000 MBs
  RcInitSliceBudget(&slice, bits_per_mb_x100);
  EXPECT_EQ(100, slice.sSlicingOverRc.iSliceFirstMb);
  EXPECT_EQ(1899, slice.sSlicingOverRc.iSliceLastMb);
  EXPECT_EQ(90000000, slice.sSlicingOverRc.iSliceTargetBits);
}

// Three temporal layers: each frame's QP stays inside its own temporal layer's bounds, the rate
// near the target, and the stream decodes.
TEST(RateControlTest, TemporalLayersKeepTheirQpBoundsAndTheRate) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, 64, &clip));
  constexpr int32_t kBitrate = 300000;
  TestEncoder encoder(clip.width, clip.height, 30, "", 1, 0, 0,
                      BitrateMode(kBitrate, [](SPikeSvcCodingParam* p) {
                        p->iTemporalLayerNum = 3;
                        UpdateGopSettings(p);
                      }));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  const SPikeSvcRc& rc = ctx->pPikeSvcRc[0];
  EncodedStream stream;
  int64_t bits = 0;
  int coded = 0;
  for (size_t n = 0; n < clip.frames.size(); ++n) {
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height, n * 1000 / 30, &stream));
    bits += 8LL * stream.infos.back().iFrameSizeInBytes;
    if (stream.infos.back().eFrameType == videoFrameTypeSkip) continue;
    ++coded;
    const SRCTemporal& tl = rc.pTemporalOverRc[ctx->uiTemporalId];
    EXPECT_GE(ctx->iGlobalQp, tl.iMinQp) << n;
    EXPECT_LE(ctx->iGlobalQp, tl.iMaxQp) << n;
  }
  EXPECT_EQ(800, rc.pTemporalOverRc[0].iWeight);
  EXPECT_EQ(600, rc.pTemporalOverRc[1].iWeight);
  EXPECT_EQ(300, rc.pTemporalOverRc[2].iWeight);
  EXPECT_EQ(2, rc.uiTidOfVGopPos[1]);
  EXPECT_EQ(1, rc.uiTidOfVGopPos[2]);
  EXPECT_EQ(0, rc.uiTidOfVGopPos[4]);
  EXPECT_GT(ctx->iTotalBitsByTid[2], 0);
  const double rate = bits * 30.0 / clip.frames.size();
  printf("three temporal layers: %.0f bit/s for a target of %d\n", rate, kBitrate);
  EXPECT_NEAR(kBitrate, rate, kBitrate * 0.1);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(coded, decoded.frames);
}

// A flat clip with a little moving detail needs far less than the target: with padding on, the
// layer's deficit comes out as filler NAL units (type 12), and the stream still decodes.
TEST(RateControlTest, PaddingFillsAnUnderSpendingLayerAndTheStreamDecodes) {
  pike_test::Clip clip;
  clip.width = 160;
  clip.height = 96;
  const size_t frame_bytes = 160 * 96 * 3 / 2;
  for (int n = 0; n < 30; ++n) {
    std::vector<uint8_t> frame(frame_bytes, 128);
    for (int y = 0; y < 16; ++y) std::fill_n(frame.begin() + (40 + y) * 160 + 2 * n, 16, 200);
    clip.frames.push_back(frame);
  }
  constexpr int32_t kBitrate = 400000;
  TestEncoder encoder(clip.width, clip.height, 26, "", 1, 0, 0,
                      BitrateMode(kBitrate, [](SPikeSvcCodingParam* p) {
                        p->iPaddingFlag = 1;
                        p->bEnableFrameSkip = false;
                      }));
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  ASSERT_EQ(0, encoder.EncodeClip(clip, &stream));
  // Filler units in the access units as written (four-byte start codes).
  int fillers = 0;
  int64_t filler_bytes = 0;
  int64_t total_bytes = 0;
  for (const std::vector<uint8_t>& au : stream.units) {
    total_bytes += static_cast<int64_t>(au.size());
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= au.size(); ++i) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) starts.push_back(i);
    }
    starts.push_back(au.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      if ((au[starts[k] + 4] & 0x1F) != 12) continue;
      ++fillers;
      filler_bytes += static_cast<int64_t>(starts[k + 1] - starts[k]);
    }
  }
  EXPECT_GT(fillers, 0);
  // Each unit carries the requested bytes after its start code and header, then the stop bit.
  EXPECT_EQ(encoder.ctx()->pPikeSvcRc[0].iPaddingBytesTotal + fillers * 6, filler_bytes);
  // The fillers bring the second's bits up to the target, give or take the padding threshold.
  EXPECT_NEAR(kBitrate, total_bytes * 8, kBitrate / 10);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(30, decoded.frames);
}

// Bitrate mode on the camera-like clip, 30 frames/s for `frames` frames: the bits over the clip
// are within 5 % of the target and every frame's QP inside its frame and temporal-layer bounds.
void CheckBitrateMode(int32_t width, int32_t height, int32_t bitrate, int frames) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, width, height, frames, &clip));
  TestEncoder encoder(width, height, 26, "", 1, 0, 0, BitrateMode(bitrate));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  const SPikeSvcRc& rc = ctx->pPikeSvcRc[0];
  EncodedStream stream;
  int64_t bits = 0;
  int skipped = 0;
  for (int n = 0; n < frames; ++n) {
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], width, height, n * 1000LL / 30, &stream));
    const SFrameBitstreamInfo& info = stream.infos.back();
    bits += 8LL * info.iFrameSizeInBytes;
    if (info.eFrameType == videoFrameTypeSkip) {
      ++skipped;
      continue;
    }
    const SRCTemporal& tl = rc.pTemporalOverRc[0];
    EXPECT_GE(ctx->iGlobalQp, std::max(rc.iFrameQpLow, tl.iMinQp)) << "frame " << n;
    EXPECT_LE(ctx->iGlobalQp, std::min(rc.iFrameQpHigh, tl.iMaxQp)) << "frame " << n;
    EXPECT_GE(rc.iAvgQp, rc.iFrameQpLow) << "frame " << n;
    EXPECT_LE(rc.iAvgQp, rc.iFrameQpHigh) << "frame " << n;
  }
  const double seconds = frames / 30.0;
  const double rate = bits / seconds;
  printf("bitrate mode %dx%d, %.1f s: target %d bit/s, coded %.0f bit/s (%+.2f %%), %d skipped\n",
         width, height, seconds, bitrate, rate, (rate - bitrate) * 100.0 / bitrate, skipped);
  EXPECT_NEAR(bitrate, rate, bitrate * 0.05);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(frames - skipped, decoded.frames);
}

// Every mode codes a decodable stream on the motion clip; the modes with a bit budget come near
// it, the buffer-based one steps its QP by the delivery flag.
TEST(RateControlTest, EveryModeCodesADecodableStream) {
  struct ModeCase {
    int32_t mode;
    double tolerance;  // of the target bitrate; 0: not held to it
  };
  const ModeCase kCases[] = {{RC_QUALITY_MODE, 0.25},
                             {RC_BITRATE_MODE, 0.1},
                             {RC_TIMESTAMP_MODE, 0.25},
                             {RC_BUFFERBASED_MODE, 0},
                             {RC_OFF_MODE, 0}};
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, 60, &clip));
  constexpr int32_t kBitrate = 300000;
  for (const ModeCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    TestEncoder encoder(
        clip.width, clip.height, 30, "", 1, 0, 0,
        BitrateMode(kBitrate, [&c](SPikeSvcCodingParam* p) { p->iRCMode = c.mode; }));
    ASSERT_EQ(0, encoder.init_result());
    SPikeEncoderContext* ctx = encoder.ctx();
    EncodedStream stream;
    int64_t bits = 0;
    int coded = 0;
    for (size_t n = 0; n < clip.frames.size(); ++n) {
      if (c.mode == RC_BUFFERBASED_MODE) ctx->bDeliveryFlag = n < 30;
      const int32_t qp_before = ctx->iGlobalQp;
      ASSERT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height, n * 1000 / 30, &stream));
      bits += 8LL * stream.infos.back().iFrameSizeInBytes;
      if (stream.infos.back().eFrameType == videoFrameTypeSkip) continue;
      ++coded;
      if (c.mode == RC_BUFFERBASED_MODE && n > 0) {
        const int32_t scene = ctx->pVaa->eSceneChangeIdc;
        const int32_t lo = ctx->pSvcParam->iMinQp + (scene == 1 ? 1 : scene == 2 ? 2 : 0);
        const int32_t stepped = n < 30 ? qp_before - 1 : qp_before + 2;
        EXPECT_EQ(stepped < lo ? lo : std::min(stepped, ctx->pSvcParam->iMaxQp), ctx->iGlobalQp)
            << n;
      }
    }
    const double rate = bits * 30.0 / clip.frames.size();
    printf("mode %d: %.0f bit/s for a target of %d, %d of %zu frames coded\n", c.mode, rate,
           kBitrate, coded, clip.frames.size());
    if (c.tolerance > 0) {
      EXPECT_NEAR(kBitrate, rate, kBitrate * c.tolerance);
    }
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units);
    EXPECT_FALSE(decoded.error);
    EXPECT_EQ(coded, decoded.frames);
  }
}

// Far too few bits for the clip: frames are skipped without output or counter moves, the
// coded ones decode, and the rate stays near the target.
TEST(RateControlTest, SkippedFramesLeaveNoOutputAndKeepTheRate) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, 90, &clip));
  constexpr int32_t kBitrate = 60000;
  TestEncoder encoder(clip.width, clip.height, 30, "", 1, 0, 0, BitrateMode(kBitrate));
  ASSERT_EQ(0, encoder.init_result());
  SPikeEncoderContext* ctx = encoder.ctx();
  EncodedStream stream;
  int64_t bits = 0;
  int skipped = 0;
  int run = 0;
  int warnings = 0;  // one for every third skip in a row
  for (size_t n = 0; n < clip.frames.size(); ++n) {
    const int32_t index_before = ctx->pSvcParam->sLayerInternals[0].iCodingIndex;
    const int32_t frame_num_before = ctx->pSvcParam->sLayerInternals[0].iFrameNum;
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height, n * 1000 / 30, &stream));
    const SFrameBitstreamInfo& info = stream.infos.back();
    bits += 8LL * info.iFrameSizeInBytes;
    run = info.eFrameType == videoFrameTypeSkip ? run + 1 : 0;
    if (run == 0) continue;
    ++skipped;
    warnings += run % 3 == 0 ? 1 : 0;
    EXPECT_EQ(0, info.iLayerNum) << n;
    EXPECT_EQ(index_before, ctx->pSvcParam->sLayerInternals[0].iCodingIndex) << n;
    EXPECT_EQ(frame_num_before, ctx->pSvcParam->sLayerInternals[0].iFrameNum) << n;
  }
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(skipped, ctx->pPikeSvcRc[0].iSkipFrameNum);
  EXPECT_GT(warnings, 0);
  EXPECT_EQ(warnings, encoder.capture_.Count("[Rc] iDid = 0,iContinualSkipFrames("));
  const double rate = bits * 30.0 / clip.frames.size();
  printf("skipping: %.0f bit/s for a target of %d, %d of %zu frames skipped\n", rate, kBitrate,
         skipped, clip.frames.size());
  EXPECT_NEAR(kBitrate, rate, kBitrate * 0.25);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(static_cast<int>(clip.frames.size()) - skipped, decoded.frames);
}

TEST(RateControlTest, BitrateModeHoldsTheTargetAt360p) { CheckBitrateMode(640, 360, 800000, 300); }

// Under the sanitizers a 720p frame costs about 200 ms: there the run is 2 s.
TEST(RateControlTest, BitrateModeHoldsTheTargetAt720p) {
#if defined(MORVO_WITH_ASAN) || defined(MORVO_WITH_TSAN)
  CheckBitrateMode(1280, 720, 1500000, 60);
#else
  CheckBitrateMode(1280, 720, 1500000, 300);
#endif
}

}  // namespace
}  // namespace PikeEnc
