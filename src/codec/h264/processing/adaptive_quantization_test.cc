#include "codec/h264/processing/adaptive_quantization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

struct AqArrays {
  explicit AqArrays(int32_t mbs)
      : sum(mbs),
        sq(mbs),
        sad(4 * mbs),
        intra8(4 * mbs),
        intra16(mbs),
        lambda(mbs, -1.0f),
        delta(mbs, -1.0f),
        mbtree(mbs, -1.0f),
        units(mbs) {
    r.pSum16x16 = sum.data();
    r.pSumOfSquare16x16 = sq.data();
    r.sad8x8 = sad.data();
    r.pIntraSad8x8 = intra8.data();
    r.intrasad8x8 = intra16.data();
    r.pLambdaFactor = lambda.data();
    r.pDeltaQp = delta.data();
    r.pMbtreeQp = mbtree.data();
    param.pCalcResult = &r;
    param.pMotionTextureUnit = units.data();
  }
  float Run(int32_t width, int32_t height) {
    CAdaptiveQuantization aq(0);
    EXPECT_EQ(aq.Set(0, &param), VP_RET_SUCCESS);
    TestPicture pic(width, height, 0);
    EXPECT_EQ(aq.Process(0, pic.map(), pic.map()), VP_RET_SUCCESS);
    VpAdaptiveQuantParam out;
    EXPECT_EQ(aq.Get(0, &out), VP_RET_SUCCESS);
    return out.fMeanDeltaQp;
  }
  std::vector<int32_t> sum, sq, sad, intra8, intra16;
  std::vector<float> lambda, delta, mbtree;
  std::vector<VpMotionTextureUnit> units;
  VpVaaResult r;
  VpAdaptiveQuantParam param;
};

TEST(AdaptiveQuantization, FlatPictureGivesUnitRatios) {
  AqArrays a(4);
  for (int32_t k = 0; k < 4; ++k) {
    a.sum[k] = 128 * 256;
    a.sq[k] = 128 * 128 * 256;
  }
  EXPECT_NEAR(a.Run(32, 32), 0.5f, 1e-5);
  for (int32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(a.units[k].uiTextureIndex, 0u);
    EXPECT_NEAR(a.lambda[k], 1.0f, 1e-5);
    EXPECT_NEAR(a.delta[k], 0.5f, 1e-5);
  }
  EXPECT_FLOAT_EQ(a.mbtree[0], -1.0f);  // propagation not enabled
}

TEST(AdaptiveQuantization, RatiosAreClampedAndSmallVariancesShareOneWeight) {
  AqArrays a(2);
  a.sq[0] = 80000000;  // variance term far above the mean
  a.sq[1] = 255;       // below 256: the same weight as a flat block
  a.Run(32, 16);
  EXPECT_FLOAT_EQ(a.lambda[0], 3.0f);
  EXPECT_FLOAT_EQ(a.lambda[1], 0.3f);
  EXPECT_FLOAT_EQ(a.delta[1], 0.15f);
}

// The weights are the activities over their geometric mean, whatever the size of the activity:
// texture indices from flat to far above the small ones (whose logs come from a table), across
// the table's end, each compared bit for bit with the formula computed here.
TEST(AdaptiveQuantization, WeightsFollowTheGeometricMeanOfAllActivities) {
  const uint32_t kTextures[] = {0,          255,        256 * 2046, 256 * 2047 + 255,
                                256 * 2048, 256 * 2049, 3000000,    80000000};
  constexpr int32_t kMbs = 8;
  AqArrays a(kMbs);
  float log_sum = 0.0f;
  float activity[kMbs];
  for (int32_t k = 0; k < kMbs; ++k) {
    a.sq[k] = static_cast<int32_t>(kTextures[k]);  // sum 0: the texture index is sq
    activity[k] = static_cast<float>((kTextures[k] >> 7) & ~1u) + 58.5225f;
    log_sum = static_cast<float>(static_cast<double>(log_sum) +
                                 std::log(static_cast<double>(activity[k])));
  }
  const float mean = static_cast<float>(std::exp(static_cast<double>(log_sum / kMbs)));
  a.Run(16 * kMbs, 16);
  for (int32_t k = 0; k < kMbs; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(a.units[k].uiTextureIndex, kTextures[k]);
    EXPECT_EQ(a.lambda[k], std::clamp(activity[k] / mean, 0.3f, 3.0f));
  }
}

// Below one macroblock there is nothing to average: the mean is 0, not 0 / 0.
TEST(AdaptiveQuantization, TinyPictureReportsZero) {
  AqArrays a(1);
  a.r.iIntraCostEnable = 1;
  const float mean = a.Run(8, 8);
  EXPECT_EQ(mean, 0.0f);
  EXPECT_EQ(a.r.fMbtreeQpMean, 0.0f);
  EXPECT_FLOAT_EQ(a.lambda[0], -1.0f);
}

TEST(AdaptiveQuantization, PropagationOffsetsAndTheirSmoothing) {
  AqArrays a(6);  // 48 x 32: three columns, two rows
  a.r.iIntraCostEnable = 1;
  a.r.iIntraCostBlockSize = 16;
  a.r.fMbtreeStrength = 2.0f;
  // Intra 0: offset 0; inter 0: -strength; inter >= intra: 0; inter half: -log2(1.5) x 2.
  const int32_t intra[6] = {0, 100, 100, 100, 100, 400};
  const int32_t inter[6] = {0, 0, 100, 200, 50, 0};
  for (int32_t k = 0; k < 6; ++k) {
    a.intra16[k] = intra[k];
    a.sad[4 * k] = inter[k];
  }
  a.Run(48, 32);
  const float half = static_cast<float>(-std::log2(1.5) * 2.0);
  const float left_group = (((0.0f + -2.0f) + 0.0f) + half) * 0.25f;
  // Columns 0 and 1 form one 2x2 group; column 2 keeps its own values.
  EXPECT_FLOAT_EQ(a.mbtree[0], left_group);
  EXPECT_FLOAT_EQ(a.mbtree[1], left_group);
  EXPECT_FLOAT_EQ(a.mbtree[3], left_group);
  EXPECT_FLOAT_EQ(a.mbtree[4], left_group);
  EXPECT_FLOAT_EQ(a.mbtree[2], 0.0f);
  EXPECT_FLOAT_EQ(a.mbtree[5], -2.0f);
  EXPECT_NEAR(a.r.fMbtreeQpMean, (-2.0f + half - 2.0f) / 6.0f, 1e-6);

  // A single macroblock row is not smoothed.
  AqArrays b(2);
  b.r.iIntraCostEnable = 1;
  b.r.iIntraCostBlockSize = 16;
  b.r.fMbtreeStrength = 1.0f;
  b.intra16[0] = 10;
  b.Run(32, 16);
  EXPECT_FLOAT_EQ(b.mbtree[0], -1.0f);
  EXPECT_FLOAT_EQ(b.mbtree[1], 0.0f);
}

TEST(AdaptiveQuantization, RefusesMissingRecords) {
  CAdaptiveQuantization aq(0);
  TestPicture pic(16, 16, 0);
  EXPECT_EQ(aq.Set(0, nullptr), VP_RET_INVALID_PARAM);
  EXPECT_EQ(aq.Get(0, nullptr), VP_RET_INVALID_PARAM);
  EXPECT_EQ(aq.Process(0, pic.map(), pic.map()), VP_RET_INVALID_PARAM);
}

}  // namespace
}  // namespace DudoZE
