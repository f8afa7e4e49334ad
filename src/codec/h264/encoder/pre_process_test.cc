#include "codec/h264/encoder/pre_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/isvc_encoder.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/processing/scene_change_detection.h"
#include "codec/h264/processing/vaa_calculation.h"

namespace PikeEnc {
namespace {

// A planar 4:2:0 input whose samples encode their position.
struct Input {
  Input(int32_t width, int32_t height, int32_t stride)
      : y(static_cast<size_t>(stride) * height), u(stride * ((height + 1) / 2)), v(u.size()) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 + i / stride);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 5 + 1);
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iStride[0] = stride;
    pic.iStride[1] = pic.iStride[2] = stride / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
  }
  std::vector<uint8_t> y, u, v;
  SSourcePicture pic;
};

class PreProcessTest : public ::testing::Test {
 protected:
  PreProcessTest() { log_.pCodecInstance = &trace_; }
  ~PreProcessTest() override { PikeUninitEncoderExt(&ctx_); }

  void Init(int32_t width, int32_t height, uint32_t intra_period = 0, int32_t usage = 0) {
    param_.iUsageType = usage;
    const int32_t coded_w = (width + 15) & ~15;
    const int32_t coded_h = (height + 15) & ~15;
    param_.iPicWidth = coded_w;
    param_.iPicHeight = coded_h;
    param_.fMaxFrameRate = 30.0f;
    param_.iRCMode = RC_OFF_MODE;
    param_.uiIntraPeriod = intra_period;
    param_.sSpatialLayers[0].iVideoWidth = coded_w;
    param_.sSpatialLayers[0].iVideoHeight = coded_h;
    param_.sLayerInternals[0].iActualWidth = width;
    param_.sLayerInternals[0].iActualHeight = height;
    param_.sSpatialLayers[0].fFrameRate = 30.0f;
    param_.sLayerInternals[0].fInputFrameRate = 30.0f;
    param_.sLayerInternals[0].fOutputFrameRate = 30.0f;
    ASSERT_EQ(0, PikeInitEncoderExt(&ctx_, &param_, &log_, nullptr));
    vpp_ = ctx_->pVPP;
  }

  static uint8_t At(const SPicture* pic, int32_t plane, int32_t x, int32_t y) {
    return pic->pData[plane][y * pic->iLineSize[plane] + x];
  }

  PikeCommon::PikeCodecTrace trace_;
  PikeCommon::TraceCaptureForTest capture_{&trace_};
  SLogContext log_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext* ctx_ = nullptr;
  CPikePreProcess* vpp_ = nullptr;
};

TEST_F(PreProcessTest, CopiesAnOddInputAsEvenSourceAndPadsToTheCodedSize) {
  Init(1280, 720);
  Input big(1281, 721, 1344);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &big.pic));
  EXPECT_EQ(1280, ctx_->pSvcParam->sSourceRect.iWidth);
  EXPECT_EQ(720, ctx_->pSvcParam->sSourceRect.iHeight);
  PikeUninitEncoderExt(&ctx_);

  Init(640, 360);
  Input in(641, 361, 704);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  SPicture* pic = ctx_->sSpatialIndexMap[0].pSrc;
  ASSERT_EQ(vpp_->GetCurrentPicture(0), pic);
  EXPECT_EQ(0, ctx_->sSpatialIndexMap[0].iDid);
  for (int32_t y : {0, 1, 200, 359}) {
    for (int32_t x : {0, 3, 639}) {
      ASSERT_EQ(in.y[y * 704 + x], At(pic, 0, x, y)) << x << "," << y;
      ASSERT_EQ(in.u[(y / 2) * 352 + x / 2], At(pic, 1, x / 2, y / 2));
      ASSERT_EQ(in.v[(y / 2) * 352 + x / 2], At(pic, 2, x / 2, y / 2));
    }
  }
  // Rows 360..367 of the coded 640x368 picture: luma 0, chroma 128.
  for (int32_t y = 360; y < 368; ++y) {
    ASSERT_EQ(0, At(pic, 0, 17, y));
    ASSERT_EQ(128, At(pic, 1, 5, y / 2));
  }
}

TEST_F(PreProcessTest, ScalesIntoASmallerLayerKeepingTheAspectRatio) {
  Init(640, 480);
  Input in(1280, 720, 1280);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  EXPECT_EQ(640, vpp_->scaled_width(0));
  EXPECT_EQ(360, vpp_->scaled_height(0));
  ASSERT_NE(nullptr, vpp_->scaled_picture());
  EXPECT_EQ(in.y[5 * 1280 + 1000], At(vpp_->scaled_picture(), 0, 1000, 5));
  // The image is the half-size source (each sample the rounded mean of its 2x2 block, within one
  // for the vertical-first vector member); the rows below it are padding.
  SPicture* pic = vpp_->GetCurrentPicture(0);
  for (int32_t y : {0, 7, 359}) {
    for (int32_t x : {0, 13, 639}) {
      const uint8_t* s = &in.y[2 * y * 1280 + 2 * x];
      const int32_t mean = (s[0] + s[1] + s[1280] + s[1281] + 2) / 4;
      ASSERT_NEAR(mean, At(pic, 0, x, y), 1) << x << "," << y;
    }
  }
  for (int32_t y : {360, 400, 479}) {
    ASSERT_EQ(0, At(pic, 0, 100, y));
    ASSERT_EQ(128, At(pic, 2, 50, y / 2));
  }
}

// The analyses of a layer fill the analysis record: sums of the current picture, background
// flags of a P picture equal to its reference, and the adaptive-quantisation weights.
TEST_F(PreProcessTest, AnalysesFillTheRecordThatModeDecisionAndRateControlRead) {
  Init(64, 48);
  ASSERT_TRUE(param_.bEnableAdaptiveQuant);
  ASSERT_TRUE(param_.bEnableBackgroundDetection);
  Input in(64, 48, 64);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  SVaaFrameInfo* vaa = ctx_->pVaa;
  memset(vaa->pVaaBackgroundMbFlag, 7, 12);
  ctx_->eSliceType = I_SLICE;
  vpp_->AnalyseSpatialPicture(ctx_, 0);
  int32_t sum = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) sum += in.y[y * 64 + x];
  EXPECT_EQ(sum, vaa->sVaaCalcInfo.pSum16x16[0]);
  EXPECT_EQ(0, vaa->pVaaBackgroundMbFlag[11]);  // not needed on I pictures: cleared
  float mean = 0.0f;
  for (int32_t mb = 0; mb < 12; ++mb) {
    const float delta = vaa->sAdaptiveQuantParam.pDeltaQp[mb];
    EXPECT_GE(delta, 0.15f);
    EXPECT_LE(delta, 1.5f);
    mean += delta / 12;
  }
  EXPECT_NEAR(mean, vaa->sAdaptiveQuantParam.fMeanDeltaQp, 1e-5);

  // The reference of a P picture is the previous one; the same input again is all background.
  vpp_->UpdateSourceList(ctx_, 0, 0);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  ctx_->eSliceType = P_SLICE;
  vpp_->AnalyseSpatialPicture(ctx_, 0);
  for (int32_t mb = 0; mb < 12; ++mb) EXPECT_EQ(1, vaa->pVaaBackgroundMbFlag[mb]) << mb;
  EXPECT_EQ(0, vaa->sVaaCalcInfo.sad8x8[5][2]);
}

// A picture that cuts to other content is a large scene change against the previous one; the
// same content again is not.
TEST_F(PreProcessTest, SceneChangeFlagMarksACut) {
  Init(64, 48);
  ASSERT_TRUE(param_.bEnableSceneChangeDetect);
  ctx_->pSvcParam->sLayerInternals[0].bEncCurFrmAsIdrFlag = false;  // past the first IDR
  Input first(64, 48, 64), cut(64, 48, 64);
  for (uint8_t& v : cut.y) v = static_cast<uint8_t>(255 - v);
  // The first picture has no predecessor to compare with.
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &first.pic));
  vpp_->UpdateSourceList(ctx_, 0, 0);
  struct Step {
    Input* input;
    bool scene_change;
  };
  int32_t n = 1;
  for (const Step& step : {Step{&first, false}, Step{&cut, true}, Step{&cut, false}}) {
    ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &step.input->pic));
    EXPECT_EQ(step.scene_change, ctx_->pVaa->bSceneChangeFlag) << "picture " << n++;
    vpp_->UpdateSourceList(ctx_, 0, 0);
  }
}

// The scene-change check runs the variance analysis ahead, as the frame's P analysis would, and
// counts its SADs. The frame's analysis takes those outputs only when it makes the same call (a P
// frame, or an I frame whose switches are those of a P frame), else runs anew; either way the
// record holds what the analysis computes for the frame's own slice type (and no variances where
// it computes none), and the check grades as if it had measured the SADs itself.
TEST_F(PreProcessTest, SceneChangeCheckSharesTheAnalysisOnlyWhereTheCallIsTheSame) {
  struct Setting {
    bool aq;
    bool background;
    bool skip_vaa;
    int32_t rc_mode;
  };
  const Setting settings[] = {
      {true, true, true, RC_OFF_MODE},        {true, true, true, RC_BITRATE_MODE},
      {false, true, true, RC_BITRATE_MODE},   {false, true, true, RC_QUALITY_MODE},
      {true, false, true, RC_BITRATE_MODE},   {false, false, false, RC_BITRATE_MODE},
      {false, false, false, RC_QUALITY_MODE}, {false, false, true, RC_BITRATE_MODE},
  };
  Input first(64, 48, 64), drift(64, 48, 64), cut(64, 48, 64);
  for (size_t i = 0; i < drift.y.size(); ++i) {
    drift.y[i] = static_cast<uint8_t>(std::min(255, first.y[i] + static_cast<int32_t>(i % 13)));
  }
  for (uint8_t& v : cut.y) v = static_cast<uint8_t>(255 - v);
  struct Step {
    Input* input;
    int32_t slice_type;
    bool scene_check;  // the check runs for this frame
  };
  const Step steps[] = {{&first, I_SLICE, true},
                        {&drift, P_SLICE, true},
                        {&cut, I_SLICE, true},
                        {&cut, P_SLICE, true},
                        {&drift, P_SLICE, false}};
  constexpr int32_t kMbs = 12;
  constexpr int32_t kUnset = -12345;
  for (const Setting& setting : settings) {
    PikeUninitEncoderExt(&ctx_);
    param_ = SPikeSvcCodingParam();
    param_.bEnableAdaptiveQuant = setting.aq;
    param_.bEnableBackgroundDetection = setting.background;
    Init(64, 48);
    SPikeSvcCodingParam* param = ctx_->pSvcParam;
    param->iRCMode = setting.rc_mode;
    param->bSkipVaaAnalysis = setting.skip_vaa;  // as validation leaves it for the mode
    param->sLayerInternals[0].bEncCurFrmAsIdrFlag = false;
    const bool analysed = setting.aq || setting.background || !setting.skip_vaa;
    SVaaCalcInfo& info = ctx_->pVaa->sVaaCalcInfo;
    int32_t n = 0, reused = 0;
    for (const Step& step : steps) {
      const std::string where =
          "setting " + std::to_string(&setting - settings) + " step " + std::to_string(n++);
      param->bEnableSceneChangeDetect = step.scene_check;
      std::fill(info.pSum16x16, info.pSum16x16 + kMbs, kUnset);
      std::fill(info.pSumOfSquare16x16, info.pSumOfSquare16x16 + kMbs, kUnset);
      ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &step.input->pic)) << where;
      SPicture* current = vpp_->GetCurrentPicture(0);
      SPicture* check_ref = vpp_->last_spatial_picture(0, 0);
      SPicture* reference = vpp_->spatial_picture(0, 0);  // the analysis's

      // The check's grade from SADs it measures itself.
      DudoZE::CSceneChangeDetectionVideo own(DudoZE::VP_METHOD_SCENE_CHANGE_VIDEO, 0);
      DudoZE::VpPixelMap cur_map, ref_map;
      for (int32_t p = 0; p < 3; ++p) {
        cur_map.pPixel[p] = current->pData[p];
        cur_map.iStride[p] = current->iLineSize[p];
        ref_map.pPixel[p] = check_ref->pData[p];
        ref_map.iStride[p] = check_ref->iLineSize[p];
      }
      cur_map.sRect.iRectWidth = ref_map.sRect.iRectWidth = 64;
      cur_map.sRect.iRectHeight = ref_map.sRect.iRectHeight = 48;
      ASSERT_EQ(0, own.Process(0, &cur_map, &ref_map));
      DudoZE::VpSceneChangeResult graded;
      own.Get(0, &graded);
      EXPECT_EQ(step.scene_check && graded.eSceneChangeIdc == DudoZE::VP_SCENE_LARGE_CHANGE,
                ctx_->pVaa->bSceneChangeFlag)
          << where;

      ctx_->eSliceType = step.slice_type;
      vpp_->AnalyseSpatialPicture(ctx_, 0);
      const bool p_slice = step.slice_type == P_SLICE;
      const bool variance =
          setting.aq || (setting.rc_mode >= RC_BITRATE_MODE && step.slice_type == I_SLICE);
      const bool background = setting.background && p_slice;
      // The P analysis's switches are (aq, background).
      const bool same_call = variance == setting.aq && background == setting.background;
      EXPECT_EQ(analysed && step.scene_check && check_ref == reference && same_call,
                vpp_->vaa_reused())
          << where;
      reused += vpp_->vaa_reused() ? 1 : 0;
      vpp_->UpdateSourceList(ctx_, 0, 0);  // the pictures keep their samples
      if (!analysed) continue;

      // What the analysis of this slice type computes, measured anew.
      int32_t frame_sad = 0, sad[kMbs][4], sum[kMbs], square[kMbs], ssd[kMbs], sd[kMbs][4];
      uint8_t mad[kMbs][4];
      DudoZE::VaaFrameSadSsdBgd_c(current->pData[0], reference->pData[0], 64, 48,
                                  current->iLineSize[0], &frame_sad, sad[0], sum, square, ssd,
                                  sd[0], mad[0]);
      for (int32_t mb = 0; mb < kMbs; ++mb) {
        for (int32_t q = 0; q < 4; ++q) {
          ASSERT_EQ(sad[mb][q], info.sad8x8[mb][q]) << where << " mb " << mb;
          if (!background) continue;
          ASSERT_EQ(sd[mb][q], info.pSumOfDiff8x8[mb][q]) << where << " mb " << mb;
          ASSERT_EQ(mad[mb][q], info.pMad8x8[mb][q]) << where << " mb " << mb;
        }
        ASSERT_EQ(variance ? sum[mb] : kUnset, info.pSum16x16[mb]) << where << " mb " << mb;
        ASSERT_EQ(variance ? square[mb] : kUnset, info.pSumOfSquare16x16[mb]) << where;
      }
    }
    if (!analysed) continue;
    EXPECT_GE(reused, 2);
    // An analysis between the check and the frame's own one (another layer's) overwrites the
    // outputs: the frame's analysis runs anew.
    param->bEnableSceneChangeDetect = true;
    ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &drift.pic));
    ctx_->eSliceType = P_SLICE;
    vpp_->AnalyseSpatialPicture(ctx_, 0);
    EXPECT_TRUE(vpp_->vaa_reused());
    vpp_->AnalyseSpatialPicture(ctx_, 0);
    EXPECT_FALSE(vpp_->vaa_reused());
  }
}

TEST_F(PreProcessTest, RefusesInputsItCannotUse) {
  Init(640, 368);
  Input small(15, 368, 640);
  EXPECT_EQ(-1, vpp_->BuildSpatialPictures(ctx_, &small.pic));
  EXPECT_TRUE(capture_.Contains("Don't support width(14) or height(368) which is less than 16 "));

  // A first frame that failed after creating the interface costs the next call too.
  Input good(640, 368, 640);
  EXPECT_EQ(-1, vpp_->BuildSpatialPictures(ctx_, &good.pic));
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &good.pic));
  // A stride below the width, a missing plane, an input beyond 9437184 samples, another colour
  // format: refused, never coded as the previous picture.
  Input narrow(640, 368, 600);
  EXPECT_EQ(-1, vpp_->BuildSpatialPictures(ctx_, &narrow.pic));
  Input no_plane(640, 368, 640);
  no_plane.pic.pData[2] = nullptr;
  EXPECT_EQ(-1, vpp_->BuildSpatialPictures(ctx_, &no_plane.pic));
  Input format(640, 368, 640);
  format.pic.iColorFormat = 24;
  EXPECT_EQ(-1, vpp_->BuildSpatialPictures(ctx_, &format.pic));
  SSourcePicture huge = good.pic;
  huge.iPicWidth = 3072;
  huge.iPicHeight = 3073;
  EXPECT_EQ(-1, vpp_->BuildSpatialPictures(ctx_, &huge));
}

TEST_F(PreProcessTest, IdrPeriodFlagFollowsTheCodingIndex) {
  Init(64, 64, 3);
  Input in(64, 64, 64);
  std::vector<bool> flags;
  for (int32_t index = 0; index < 4; ++index) {
    ctx_->pSvcParam->sLayerInternals[0].iCodingIndex = index;
    ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
    flags.push_back(ctx_->pVaa->bIdrPeriodFlag);
  }
  EXPECT_EQ((std::vector<bool>{false, false, true, true}), flags);
}

TEST_F(PreProcessTest, SourceListKeepsTheCodedPictureAsReference) {
  Init(64, 64);
  Input in(64, 64, 64);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  SPicture* built = vpp_->GetCurrentPicture(0);
  EXPECT_EQ(0, vpp_->UpdateSourceList(ctx_, 0, 0));
  EXPECT_EQ(built, vpp_->spatial_picture(0, 0));
  EXPECT_EQ(built, vpp_->last_spatial_picture(0, 0));
  EXPECT_NE(built, vpp_->GetCurrentPicture(0));
}

// The screen front: pool entry 0 is built, the others are references with the attributes of
// their reconstructions.
class ScreenPreProcessTest : public PreProcessTest {
 protected:
  void SetUp() override {
    param_.bEnableMemRed = false;  // a pool of three
    Init(64, 64, 0, SCREEN_CONTENT_REAL_TIME);
    screen_ = static_cast<CPikePreProcessScreen*>(vpp_);
    ASSERT_EQ(3, screen_->pool_size(0));
    for (int32_t i = 0; i < 3; ++i) pool_[i] = screen_->spatial_picture(0, i);
  }
  // Entry `i` as a temporal-level-0 reference.
  void MakeReference(int32_t i) {
    SPicture* pic = screen_->spatial_picture(0, i);
    pic->bUsedAsRef = true;
    pic->uiTemporalId = 0;
    pic->iFrameNum = 10 + i;
  }

  CPikePreProcessScreen* screen_ = nullptr;
  SPicture* pool_[3] = {};
};

TEST_F(ScreenPreProcessTest, SourcePoolKeepsTheCodedReferences) {
  // A reference of level 0: it becomes entry 1, the sole candidate; entry 0 is built next.
  pool_[0]->bUsedAsRef = true;
  pool_[0]->iPictureType = P_SLICE;
  pool_[0]->uiTemporalId = 0;
  screen_->UpdateScreenSourceList(pool_[0], 0, 0);
  EXPECT_EQ(pool_[0], screen_->spatial_picture(0, 1));
  EXPECT_EQ(pool_[1], screen_->spatial_picture(0, 0));
  EXPECT_EQ(1, screen_->available_refs());
  EXPECT_FALSE(screen_->spatial_picture(0, 0)->bUsedAsRef);
  EXPECT_EQ(-1, screen_->spatial_picture(0, 0)->iPoc);
  // A P picture of level 2 moves entries 2..1 up and reuses entry 2.
  SPicture* coded = screen_->spatial_picture(0, 0);
  SPicture* newest = screen_->spatial_picture(0, 1);
  SPicture* reused = screen_->spatial_picture(0, 2);
  coded->bUsedAsRef = true;
  coded->iPictureType = P_SLICE;
  coded->uiTemporalId = 2;
  screen_->UpdateScreenSourceList(coded, 0, 2);
  EXPECT_EQ(reused, screen_->spatial_picture(0, 0));
  EXPECT_EQ(coded, screen_->spatial_picture(0, 1));
  EXPECT_EQ(newest, screen_->spatial_picture(0, 2));
  EXPECT_EQ(2, screen_->available_refs());
  // A picture no one refers to stays where it is, cleared.
  SPicture* unused = screen_->spatial_picture(0, 0);
  screen_->UpdateScreenSourceList(unused, 0, 0);
  EXPECT_EQ(unused, screen_->spatial_picture(0, 0));
  EXPECT_EQ(2, screen_->available_refs());
}

TEST_F(ScreenPreProcessTest, ChoosesTheReferenceAndReportsTheScroll) {
  Input in(64, 64, 64);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  SPicture* current = vpp_->GetCurrentPicture(0);
  // Nothing to compare with: coded without a screen reference, with the error line.
  EXPECT_EQ(2, screen_->SceneChangeDetect(current, nullptr));
  EXPECT_TRUE(capture_.Contains("SceneChangeDetect() iAvailableRefNum=0 but not I."));
  // The same picture as the one reference: chosen, and not scrolled.
  SPicture* ref = screen_->spatial_picture(0, 1);
  for (int32_t y = 0; y < 64; ++y) {
    std::memcpy(ref->pData[0] + y * ref->iLineSize[0],
                current->pData[0] + y * current->iLineSize[0], 64);
  }
  MakeReference(1);
  current->bUsedAsRef = true;
  current->iPictureType = P_SLICE;
  screen_->UpdateScreenSourceList(current, 0, 0);  // now entry 1; the old entry 1 is rebuilt
  std::swap(pool_[0], pool_[1]);
  ASSERT_EQ(1, screen_->available_refs());
  MakeReference(1);
  ASSERT_EQ(0, screen_->SceneChangeDetect(screen_->GetCurrentPicture(0), nullptr));
  const SVaaFrameInfo* vaa = ctx_->pVaa;
  EXPECT_TRUE(vaa->bScreenRefSelected);
  EXPECT_EQ(1, vaa->sScreenRef.iPoolIndex);
  EXPECT_EQ(11, vaa->iScreenRefFrameNum);
  SPicture* chosen = nullptr;
  screen_->GetScreenRefPicture(0, false, &chosen);
  EXPECT_EQ(screen_->spatial_picture(0, 1), chosen);
  // Several spatial layers are never compared.
  ctx_->pSvcParam->iSpatialLayerNum = 2;
  EXPECT_EQ(2, screen_->SceneChangeDetect(screen_->GetCurrentPicture(0), nullptr));
  ctx_->pSvcParam->iSpatialLayerNum = 1;
}

TEST_F(ScreenPreProcessTest, ReleasedReferencesStayWithinThePool) {
  Input in(64, 64, 64);
  ASSERT_EQ(1, vpp_->BuildSpatialPictures(ctx_, &in.pic));
  MakeReference(1);
  MakeReference(2);
  SPicture long_term;
  long_term.bUsedAsRef = long_term.bIsLongRef = true;
  SPicture* refs[16] = {&long_term};  // entry 1 kept as a long-term reference, entry 2 released
  SPicture* next = screen_->spatial_picture(0, 2);
  screen_->ReleaseUnusedScreenRefs(0, 1, refs);
  EXPECT_EQ(next, screen_->spatial_picture(0, 0));
  EXPECT_FALSE(next->bUsedAsRef);
  EXPECT_TRUE(screen_->spatial_picture(0, 1)->bUsedAsRef);
  // Counted by what the pool holds, not 16: every candidate index stays inside it.
  EXPECT_EQ(2, screen_->available_refs());
  EXPECT_EQ(0, screen_->SceneChangeDetect(screen_->GetCurrentPicture(0), nullptr));
}

TEST(ScreenReferenceChoiceTest, SearchStopsAtOnePercentOfTheBlocks) {
  const struct {
    int32_t width, height;
    int64_t blocks;
  } cases[] = {{1920, 1080, 324}, {1280, 720, 144}, {64, 64, 0}, {1927, 1087, 324}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.blocks, ScreenSceneBlockThreshold(c.width, c.height)) << c.width << "x" << c.height;
  }
}

TEST(ScreenReferenceChoiceTest, HysteresisKeepsTheFirstUnlessClearlyCheaperOrBetterTied) {
  // 1000 first: bounds 800 and 1100. 950 under another key is not below 800, so it wins only
  // with a lower tie-break value.
  SScreenRefHysteresis h;
  ASSERT_TRUE(h.Offer(1000, false, 30));
  EXPECT_EQ(800, h.lo);
  EXPECT_EQ(1100, h.hi);
  EXPECT_FALSE(h.Offer(950, false, 30));
  EXPECT_FALSE(h.Offer(950, false, 31));
  EXPECT_TRUE(h.Offer(950, false, 29));
  EXPECT_EQ(760, h.lo);
  EXPECT_EQ(1045, h.hi);
  // Clearly cheaper wins whatever the tie-break; the long-term key wins below the upper bound.
  EXPECT_TRUE(h.Offer(700, false, 99));
  EXPECT_TRUE(h.Offer(769, true, 99));
  EXPECT_FALSE(h.Offer(h.hi, true, 0));
}

}  // namespace
}  // namespace PikeEnc
