/*
 * Exercises the parameter checks by editing one coding-parameter record, running a check on it and
 * reading back the result code, the corrected fields and the logged text. The fixture owns the
 * record and a log capture; a test starts from a valid single-layer camera setup, changes a few
 * fields and either runs the full validation or calls one of the smaller checks directly.
 * Validation rewrites the record in place, so an unrelated scenario within the same test has to
 * start from a fresh record. The capture lives as long as the test, so a text that carries its own
 * case's values proves more than a general one.
 */
#include "codec/h264/encoder/param_validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/param_sets.h"

namespace PikeEnc {
namespace {

// A fresh fixture object is built for each test, so neither the record nor the captured log passes
// from one test to the next.
class ParamValidationTest : public ::testing::Test {
 protected:
  // One camera layer of the given size at 30 frames/s with rate control off.
  void SetUp() override { Camera(640, 368); }
  // Assigning a new record first drops corrections left by an earlier run. Rates are filled for
  // layer 0 only, so a test with two layers has to give layer 1 its rates itself.
  void Camera(int32_t width, int32_t height) {
    p_ = SPikeSvcCodingParam();
    p_.iPicWidth = width;
    p_.iPicHeight = height;
    p_.iRCMode = RC_OFF_MODE;
    p_.sLayerInternals[0].fInputFrameRate = 30.0f;
    p_.sLayerInternals[0].fOutputFrameRate = 30.0f;
    p_.sSpatialLayers[0].fFrameRate = 30.0f;
  }
  // The record is changed by this call: assertions after it see the corrected values, not the ones
  // the test set.
  int32_t Validate() { return ParamValidationExt(trace_.log_context(), &p_); }

  // Must stay declared before capture_, which takes its address: members are built in declaration
  // order and destroyed in reverse, so the trace outlives the capture attached to it.
  PikeCommon::PikeCodecTrace trace_;
  PikeCommon::TraceCaptureForTest capture_{&trace_};
  SPikeSvcCodingParam p_;
};

TEST_F(ParamValidationTest, RefusesNullAndUnsupportedSettings) {
  EXPECT_EQ(ENC_RETURN_INVALIDINPUT, ParamValidationExt(trace_.log_context(), nullptr));
  // The edits are lambdas without captures, which convert to plain function pointers and let a row
  // hold its change as data.
  struct Case {
    const char* name;
    void (*edit)(SPikeSvcCodingParam*);
    int32_t result;
    const char* message;
  };
  const Case kCases[] = {
      {"usage", [](SPikeSvcCodingParam* p) { p->iUsageType = 2; }, ENC_RETURN_UNSUPPORTED_PARA,
       "Invalid usage type = 2"},
      {"spatial layers", [](SPikeSvcCodingParam* p) { p->iSpatialLayerNum = 5; },
       ENC_RETURN_UNSUPPORTED_PARA, "iSpatialLayerNum: 5!"},
      {"gop", [](SPikeSvcCodingParam* p) { p->uiGopSize = 9; }, ENC_RETURN_UNSUPPORTED_PARA,
       "uiGopSize: 9!"},
      {"intra period below gop",
       [](SPikeSvcCodingParam* p) {
         // An intra period of 2 is shorter than the GOP of 4. The next row uses 6, which passes
         // that check but leaves a remainder of 2 when divided by 4, so it reaches the second
         // rule.
         p->uiGopSize = 4;
         p->uiIntraPeriod = 2;
       },
       ENC_RETURN_UNSUPPORTED_PARA, "should be not less than"},
      {"intra period not a multiple",
       [](SPikeSvcCodingParam* p) {
         p->uiGopSize = 4;
         p->uiIntraPeriod = 6;
       },
       ENC_RETURN_UNSUPPORTED_PARA, "should be multiple of uiGopSize(4)"},
      {"height not a multiple of 16", [](SPikeSvcCodingParam* p) { p->iPicHeight = 360; },
       ENC_RETURN_UNSUPPORTED_PARA, "iWidth x iHeight(640 x 360) both should be multiple of 16"},
      {"area overflow",
       [](SPikeSvcCodingParam* p) {
         // Both sides are multiples of 16, so the alignment rule cannot be what refuses them.
         // Their product is 2^32, which would be 0 in 32-bit arithmetic and slip under
         // kMaxLayerArea; the area has to be compared without that wrap.
         p->iPicWidth = 65536;
         p->iPicHeight = 65536;
       },
       ENC_RETURN_UNSUPPORTED_PARA, "invalid 65536 x 65536"},
      {"slice mode",
       [](SPikeSvcCodingParam* p) { p->sSpatialLayers[0].sSliceArgument.uiSliceMode = 4; },
       ENC_RETURN_UNSUPPORTED_PARA, "invalid uiSliceMode (4)"},
      {"slice size",
       [](SPikeSvcCodingParam* p) {
         // 400 equals MAX_MACROBLOCK_SIZE_IN_BYTE, so this pins the boundary: a limit of exactly
         // one largest macroblock is already refused.
         p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
         p->sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 400;
       },
       ENC_RETURN_UNSUPPORTED_PARA, "invalid iSliceSize (400)"},
      {"loop filter", [](SPikeSvcCodingParam* p) { p->iLoopFilterBetaOffset = 7; },
       ENC_RETURN_UNSUPPORTED_PARA, "iLoopFilterBetaOffset(7)"},
      {"rc mode", [](SPikeSvcCodingParam* p) { p->iRCMode = 4; }, ENC_RETURN_UNSUPPORTED_PARA,
       "Invalid iRCMode = 4"},
      {"output above input",
       [](SPikeSvcCodingParam* p) { p->sLayerInternals[0].fOutputFrameRate = 60.0f; },
       ENC_RETURN_INVALIDINPUT, "Invalid settings in input frame rate(30.000000)"},
      {"no bitrate", [](SPikeSvcCodingParam* p) { p->iRCMode = RC_QUALITY_MODE; },
       ENC_RETURN_INVALIDINPUT, "Invalid bitrate settings in total configure, bitrate= 0"},
      {"screen with two layers",
       [](SPikeSvcCodingParam* p) {
         // Both layers get the same size and rates, so neither the layer order nor a missing frame
         // rate can cause the refusal; what remains is the layer count for screen content.
         p->iUsageType = SCREEN_CONTENT_REAL_TIME;
         p->iSpatialLayerNum = 2;
         p->sSpatialLayers[0].iVideoWidth = p->sSpatialLayers[1].iVideoWidth = 320;
         p->sSpatialLayers[0].iVideoHeight = p->sSpatialLayers[1].iVideoHeight = 240;
         p->sLayerInternals[1] = p->sLayerInternals[0];
       },
       ENC_RETURN_UNSUPPORTED_PARA, "Invalid the number of Spatial layer(2)for screen content"},
      {"lower layer larger",
       [](SPikeSvcCodingParam* p) {
         // Only the width breaks the order here: 640 in layer 0 against 320 in layer 1, with equal
         // heights. A lower layer may not exceed the one above it in even one dimension.
         p->iSpatialLayerNum = 2;
         p->sSpatialLayers[0].iVideoWidth = 640;
         p->sSpatialLayers[0].iVideoHeight = 368;
         p->sSpatialLayers[1].iVideoWidth = 320;
         p->sSpatialLayers[1].iVideoHeight = 368;
         p->sLayerInternals[1] = p->sLayerInternals[0];
       },
       ENC_RETURN_UNSUPPORTED_PARA, "Invalid resolution layer(0) resolution(640 x 368)"},
  };
  // The record is reset for each row because a refusal returns midway and may leave earlier
  // corrections behind, which would then mix with the next row's edit.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Camera(640, 368);
    c.edit(&p_);
    EXPECT_EQ(c.result, Validate());
    EXPECT_TRUE(capture_.Contains(c.message));
  }
}

TEST_F(ParamValidationTest, CameraDefaultsGetQpRangeProfileAndReferences) {
  // With rate control on, both the total and the layer bit rate are given; the table of refusals
  // above shows that a total of 0 is turned down.
  p_.iRCMode = RC_QUALITY_MODE;
  p_.iTargetBitrate = 1000000;
  p_.sSpatialLayers[0].iSpatialBitrate = 1000000;
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(12, p_.iMinQp);
  EXPECT_EQ(42, p_.iMaxQp);
  EXPECT_TRUE(capture_.Contains("Change QP Range from(0,51) to (12,42)"));
  // The fixture sets only the picture size, so a layer width of 640 shows that a single layer
  // takes its size from the picture.
  EXPECT_EQ(640, p_.sSpatialLayers[0].iVideoWidth);
  EXPECT_EQ(PRO_BASELINE, p_.sSpatialLayers[0].uiProfileIdc);
  EXPECT_EQ(1, p_.iNumRefFrame);
  EXPECT_EQ(1, p_.iMaxNumRefFrame);
  EXPECT_EQ(1u, p_.sSpatialLayers[0].sSliceArgument.uiSliceNum);
  // Level 5.2's limit as the maximum when none was set.
  EXPECT_EQ(288000000, p_.sSpatialLayers[0].iMaxSpatialBitrate);
}

// Same rate control mode as the camera test, but the expected QP range is 8 to 35 instead of 12 to
// 42, so the range depends on the content type as well as on the mode.
TEST_F(ParamValidationTest, ScreenContentWithSccOptGetsItsQpRange) {
  p_.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p_.bSccOpt = true;
  p_.iRCMode = RC_QUALITY_MODE;
  p_.iTargetBitrate = 500000;
  p_.sSpatialLayers[0].iSpatialBitrate = 500000;
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(8, p_.iMinQp);
  EXPECT_EQ(35, p_.iMaxQp);
  EXPECT_FALSE(p_.bEnableBackgroundDetection);
  EXPECT_FALSE(p_.bSkipVaaAnalysis);
}

// Intra block copy stays off for camera video and brings CABAC and the screen optimisations
// with it for screen content.
TEST_F(ParamValidationTest, IntraBlockCopyOnlyForScreenContentWithCabac) {
  p_.bEnableIBC = true;
  ASSERT_EQ(0, Validate());
  EXPECT_FALSE(p_.bEnableIBC);
  EXPECT_TRUE(capture_.Contains("bEnableIBC are not supported yet for camera mode"));

  // A new record is needed because the first half has just had the flag cleared by the validation.
  Camera(640, 368);
  p_.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p_.bEnableIBC = true;
  // Both tools are switched off on purpose: finding them on afterwards proves that the validation
  // enabled them, not the record's defaults.
  p_.iEntropyCodingModeFlag = 0;
  p_.bSccOpt = false;
  ASSERT_EQ(0, Validate());
  EXPECT_TRUE(p_.bEnableIBC);
  EXPECT_EQ(1, p_.iEntropyCodingModeFlag);
  EXPECT_TRUE(p_.bSccOpt);
}

// The layer QP feeds a shift in the size-limited slice estimate: values outside 0..51 are
// brought into range, values inside it are kept as given.
TEST_F(ParamValidationTest, LayerQpIsKeptInTheCodingRange) {
  // Covers both ends of the range, the first value beyond each end, and the extremes of the type,
  // where a careless subtraction or shift would overflow.
  const struct {
    int32_t given;
    int32_t kept;
  } kCases[] = {{0, 0},   {26, 26},        {51, 51},       {-1, 0},
                {52, 51}, {267627558, 51}, {INT32_MIN, 0}, {INT32_MAX, 51}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    Camera(640, 368);
    p_.sSpatialLayers[0].iDLayerQp = c.given;
    // The size-limited mode with a usable limit of 1500 bytes makes the validation take the path
    // whose estimate depends on the QP.
    p_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    p_.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
    ASSERT_EQ(0, Validate());
    EXPECT_EQ(c.kept, p_.sSpatialLayers[0].iDLayerQp);
    // The message must appear exactly when the value was changed. The given values in the table
    // are all different and form part of the text, so a message from an earlier row cannot satisfy
    // or spoil a later one.
    EXPECT_EQ(c.given != c.kept,
              capture_.Contains("iDLayerQp (" + std::to_string(c.given) +
                                ") out of range, changed to " + std::to_string(c.kept)));
  }
}

TEST_F(ParamValidationTest, FrameRatesThatAreNoPowerOfTwoApartAreCorrected) {
  // 30 / 20 is 1.5, not a power of two, so the output rate is raised to the input rate. The second
  // half uses 15, where the ratio is 2 and the rate is kept.
  p_.sLayerInternals[0].fOutputFrameRate = 20.0f;
  ASSERT_EQ(0, Validate());
  EXPECT_FLOAT_EQ(30.0f, p_.sLayerInternals[0].fOutputFrameRate);
  EXPECT_FLOAT_EQ(30.0f, p_.sSpatialLayers[0].fFrameRate);
  EXPECT_TRUE(capture_.Contains("AUTO CORRECT: Invalid settings in input frame rate(30.000000)"));

  Camera(640, 368);
  p_.sLayerInternals[0].fOutputFrameRate = 15.0f;
  ASSERT_EQ(0, Validate());
  EXPECT_FLOAT_EQ(15.0f, p_.sLayerInternals[0].fOutputFrameRate);
}

// A GOP of 4 needs two reference frames. Asking for 1 is refused, while asking for 4 is accepted:
// the working count drops to 2 and the requested 4 stays as the maximum.
TEST_F(ParamValidationTest, ReferenceCountFollowsTheGop) {
  p_.iTemporalLayerNum = 3;
  p_.uiGopSize = 4;
  p_.iNumRefFrame = 1;
  // The full validation reports a failed reference check as invalid input, although the check
  // itself is declared to return ENC_RETURN_UNSUPPORTED_PARA.
  EXPECT_EQ(ENC_RETURN_INVALIDINPUT, Validate());
  EXPECT_TRUE(capture_.Contains("iNumRefFrame(1) setting does not support"));
  EXPECT_TRUE(capture_.Contains("PikeCheckRefFrameLimitation failed"));

  Camera(640, 368);
  p_.iTemporalLayerNum = 3;
  p_.uiGopSize = 4;
  p_.iNumRefFrame = 4;
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(2, p_.iNumRefFrame);
  EXPECT_EQ(4, p_.iMaxNumRefFrame);

  // Long-term references add two and the count is reset; intra-only needs one.
  Camera(640, 368);
  p_.bEnableLongTermReference = true;
  // One long-term reference is corrected to 2. The GOP of 8 needs 4 frames, and 4 + 2 gives the
  // expected 6.
  p_.iLTRRefNum = 1;
  p_.uiGopSize = 8;
  p_.iTemporalLayerNum = 4;
  ASSERT_EQ(0, PikeCheckRefFrameLimitation(trace_.log_context(), &p_));
  EXPECT_EQ(2, p_.iLTRRefNum);
  EXPECT_EQ(6, p_.iNumRefFrame);
  Camera(640, 368);
  // The check is called directly because the full validation would refuse an intra period of 1
  // with a GOP of 8 before it got this far.
  p_.uiIntraPeriod = 1;
  p_.uiGopSize = 8;
  ASSERT_EQ(0, PikeCheckRefFrameLimitation(trace_.log_context(), &p_));
  EXPECT_EQ(1, p_.iNumRefFrame);
}

TEST_F(ParamValidationTest, SliceSettingsPerMode) {
  // Size-limited: the NAL limit wins, then the header reserve comes off.
  p_.uiMaxNalSize = 1200;
  p_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  p_.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
  ASSERT_EQ(0, Validate());
  // min(1500, 1200) is 1200, and 40 bytes come off for headers, leaving 1160.
  EXPECT_EQ(1160u, p_.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint);

  Camera(640, 368);
  // 419 is one byte short of MAX_MACROBLOCK_SIZE_IN_BYTE + NAL_HEADER_ADD_0X30BYTES, 400 + 20, so
  // the NAL limit leaves no room for a largest macroblock.
  p_.uiMaxNalSize = 419;
  p_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  EXPECT_EQ(ENC_RETURN_UNSUPPORTED_PARA, Validate());

  // Raster without counts: one slice per row.
  Camera(320, 240);
  p_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_RASTER_SLICE;
  ASSERT_EQ(0, Validate());
  // 240 / 16 gives 15 rows and 320 / 16 gives 20 macroblocks in a row; index 14 is the last slice.
  EXPECT_EQ(15u, p_.sSpatialLayers[0].sSliceArgument.uiSliceNum);
  EXPECT_EQ(20u, p_.sSpatialLayers[0].sSliceArgument.uiSliceMbNum[14]);
  // More rows than slices allowed.
  Camera(640, 576);
  // 576 / 16 is 36 rows, one more than the 35 slices that the fixed-count test below shows as the
  // cap.
  p_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_RASTER_SLICE;
  EXPECT_EQ(ENC_RETURN_UNSUPPORTED_PARA, Validate());

  // A 16x16 layer is one slice whatever the mode.
  Camera(16, 16);
  p_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  // Deliberately conflicting settings: the single-slice rule for such a small layer has to
  // override both the mode and the count.
  p_.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(SM_SINGLE_SLICE, p_.sSpatialLayers[0].sSliceArgument.uiSliceMode);
  EXPECT_EQ(1u, p_.sSpatialLayers[0].sSliceArgument.uiSliceNum);
  EXPECT_EQ(0u, p_.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint);
}

// Calls the slice check directly so that the CPU count is an argument; the results then do not
// depend on the machine running the test.
TEST_F(ParamValidationTest, FixedSliceCount) {
  SSliceSetting slice;
  slice.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // No count on one CPU: a single slice.
  ASSERT_EQ(0, SliceArgumentValidationFixedSliceMode(trace_.log_context(), &slice, RC_OFF_MODE,
                                                     1280, 720, 1));
  EXPECT_EQ(SM_SINGLE_SLICE, slice.uiSliceMode);
  EXPECT_TRUE(capture_.Contains("now turn to SM_SINGLE_SLICE type!"));

  // The previous call rewrote the mode to a single slice, so each scenario starts from a new
  // setting.
  slice = SSliceSetting();
  slice.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  ASSERT_EQ(0, SliceArgumentValidationFixedSliceMode(trace_.log_context(), &slice, RC_OFF_MODE,
                                                     1280, 720, 8));
  EXPECT_EQ(8u, slice.uiSliceNum);
  EXPECT_EQ(0u, slice.uiSliceSizeConstraint);
  uint32_t total = 0;
  for (uint32_t i = 0; i < slice.uiSliceNum; ++i) total += slice.uiSliceMbNum[i];
  // 1280x720 is 80 x 45 = 3600 macroblocks. The sum over the slices must match exactly, or part of
  // the picture would be left out or covered twice.
  EXPECT_EQ(3600u, total);

  // Too few MBs for several slices.
  slice = SSliceSetting();
  slice.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // 96x128 is 6 x 8 = 48 macroblocks, just MIN_NUM_MB_PER_SLICE, so even one minimum-sized slice
  // takes up the whole picture.
  slice.uiSliceNum = 4;
  ASSERT_EQ(0, SliceArgumentValidationFixedSliceMode(trace_.log_context(), &slice, RC_OFF_MODE, 96,
                                                     128, 1));
  EXPECT_EQ(SM_SINGLE_SLICE, slice.uiSliceMode);
  EXPECT_TRUE(capture_.Contains("as CountMbNum less than MIN_NUM_MB_PER_SLICE!"));

  slice = SSliceSetting();
  slice.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // A count above the cap is lowered to 35 rather than refused.
  slice.uiSliceNum = 40;
  ASSERT_EQ(0, SliceArgumentValidationFixedSliceMode(trace_.log_context(), &slice, RC_OFF_MODE,
                                                     1920, 1088, 1));
  EXPECT_EQ(35u, slice.uiSliceNum);
}

TEST_F(ParamValidationTest, LayerBitrateAndLevel) {
  SSpatialLayerSetting layer;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = 1000000;
  layer.uiLevelIdc = 30;
  ASSERT_EQ(0, CheckLayerBitrateAndLevel(trace_.log_context(), &layer, 0));
  // No maximum was set, so it is taken from level 3.0's limit, 12000000.
  EXPECT_EQ(12000000, layer.iMaxSpatialBitrate);

  // 15000000 exceeds that limit but is still a legal request: the level is raised to 3.1 and the
  // bit rate is left alone.
  layer.iMaxSpatialBitrate = 15000000;
  ASSERT_EQ(0, CheckLayerBitrateAndLevel(trace_.log_context(), &layer, 0));
  EXPECT_EQ(31, layer.uiLevelIdc);
  EXPECT_TRUE(capture_.Contains("LevelIdc is changed from (30) to (31)"));

  // Level 5.2 is never chosen: 5.1 carries the same limit; beyond it the level stays.
  layer.uiLevelIdc = 30;
  // The limit is inclusive: exactly 288000000 still finds a level, while one bit per second more
  // finds none and must leave uiLevelIdc untouched.
  layer.iMaxSpatialBitrate = 288000000;
  EXPECT_TRUE(RaiseLevelForBitrate(&layer, &g_ksLevelLimits[8]));
  EXPECT_EQ(51, layer.uiLevelIdc);
  layer.uiLevelIdc = 30;
  layer.iMaxSpatialBitrate = 288000001;
  EXPECT_FALSE(RaiseLevelForBitrate(&layer, &g_ksLevelLimits[8]));
  EXPECT_EQ(30, layer.uiLevelIdc);

  // The maximum is now below the target of 1000000, a contradiction that raising the level cannot
  // solve.
  layer.iMaxSpatialBitrate = 900000;
  EXPECT_EQ(ENC_RETURN_UNSUPPORTED_PARA,
            CheckLayerBitrateAndLevel(trace_.log_context(), &layer, 0));
  layer.iSpatialBitrate = 20;  // below the frame rate
  EXPECT_EQ(ENC_RETURN_UNSUPPORTED_PARA,
            CheckLayerBitrateAndLevel(trace_.log_context(), &layer, 0));
}

TEST_F(ParamValidationTest, ProfilesPerLayer) {
  struct Case {
    bool simulcast;
    bool transform8x8;
    int32_t layer;
    int32_t profile;
    int32_t expected;
  };
  // An expected 0 means the profile is left unset. The 8x8 transform forces high on the base
  // layer; a layer above it takes scalable profiles in SVC, but plain ones under simulcast, where
  // each layer is a stream of its own.
  const Case kCases[] = {
      {false, false, 0, PRO_MAIN, PRO_MAIN},
      {false, true, 0, PRO_BASELINE, PRO_HIGH},
      {false, true, 0, PRO_EXTENDED, PRO_HIGH},
      {false, false, 0, PRO_EXTENDED, 0},
      {false, false, 1, PRO_HIGH, PRO_SCALABLE_BASELINE},
      {false, false, 1, PRO_SCALABLE_HIGH, PRO_SCALABLE_HIGH},
      {true, false, 1, PRO_SCALABLE_BASELINE, 0},
      {true, false, 1, PRO_HIGH, PRO_HIGH},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.layer << " " << c.profile);
    p_.bSimulcastAVC = c.simulcast;
    p_.bEnableTransform8x8 = c.transform8x8;
    ApplyProfileSetting(trace_.log_context(), &p_, c.layer, c.profile);
    EXPECT_EQ(c.expected, p_.sSpatialLayers[c.layer].uiProfileIdc);
  }
  // A baseline layer turns CABAC off; an unset profile with CABAC becomes high.
  Camera(640, 368);
  // The two halves show which setting wins: CABAC decides when no profile was given, but an
  // explicit baseline profile, which has no CABAC in H.264, switches it off.
  p_.iEntropyCodingModeFlag = 1;
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(PRO_HIGH, p_.sSpatialLayers[0].uiProfileIdc);
  Camera(640, 368);
  p_.iEntropyCodingModeFlag = 1;
  p_.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(0, p_.iEntropyCodingModeFlag);
  EXPECT_TRUE(capture_.Contains("layerId(0) Profile is baseline, Change CABAC to CAVLC"));
}

// Puts many unsuitable settings into one record to show that they are corrected in a single run
// and that none of them turns the result into a refusal.
TEST_F(ParamValidationTest, CorrectionsOfToolSettings) {
  p_.iSubPelRefine = 9;
  p_.iChromaQpOffset = 13;
  p_.iTLWIdx = 3;
  p_.bTrellis = true;
  p_.uiCabacInitIdc = 3;
  p_.bEncInitiativeLTR = true;
  // Listing SPSs is not combined with several SVC layers, so the two-layer setup falls back to
  // constant ids.
  p_.eSpsPpsIdStrategy = SPS_LISTING;
  p_.iSpatialLayerNum = 2;
  p_.sSpatialLayers[0].iVideoWidth = 320;
  p_.sSpatialLayers[0].iVideoHeight = 192;
  p_.sSpatialLayers[1].iVideoWidth = 640;
  p_.sSpatialLayers[1].iVideoHeight = 368;
  // 14 is not a level_idc of H.264, so the level goes back to 0, meaning unset.
  p_.sSpatialLayers[0].uiLevelIdc = 14;
  p_.sLayerInternals[1] = p_.sLayerInternals[0];
  ASSERT_EQ(0, Validate());
  EXPECT_EQ(1, p_.iSubPelRefine);
  EXPECT_EQ(0, p_.iChromaQpOffset);
  EXPECT_EQ(0, p_.iTLWIdx);
  EXPECT_FALSE(p_.bTrellis);
  EXPECT_EQ(0u, p_.uiCabacInitIdc);
  EXPECT_FALSE(p_.bEncInitiativeLTR);
  EXPECT_EQ(CONSTANT_ID, p_.eSpsPpsIdStrategy);
  EXPECT_EQ(0, p_.sSpatialLayers[0].uiLevelIdc);
  EXPECT_EQ(PRO_SCALABLE_BASELINE, p_.sSpatialLayers[1].uiProfileIdc);
  // The thread count is not set by the test, so the relation between the two fields is checked
  // instead of a fixed value.
  EXPECT_TRUE(p_.bDeblockingInSlice == (p_.iMultipleThreadIdc != 1));
}

}  // namespace
}  // namespace PikeEnc
