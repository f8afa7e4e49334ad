#include "codec/h264/encoder/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/test_clips_for_test.h"
#include "codec/h264/encoder/test_encoder_for_test.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"

namespace PikeEnc {
namespace {

// A camera-style encoder in bitrate mode: one IDR, deblocking, the default analyses.
std::function<void(SPikeSvcCodingParam*)> BitrateMode(int32_t bitrate,
                                                      std::function<void(SPikeSvcCodingParam*)>
                                                          more = nullptr) {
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
      {640, 0, false, 80}, {640, 0, true, 160}, {320, 0, false, 20},
      {320, 100, false, 40}, {320, 0, true, 60}, {320, 100, true, 40},
  };
  for (const GomCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << " wide, vary " << c.vary << ", large "
                                    << c.large_gom);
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
    TestEncoder encoder(clip.width, clip.height, 30, "", 1, 0, 0,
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

// Under the sanitizers a 720p frame costs about 200 ms: there the run is 3 s.
TEST(RateControlTest, BitrateModeHoldsTheTargetAt720p) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  CheckBitrateMode(1280, 720, 1500000, 90);
#else
  CheckBitrateMode(1280, 720, 1500000, 300);
#endif
}

}  // namespace
}  // namespace PikeEnc
