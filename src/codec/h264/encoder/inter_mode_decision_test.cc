#include "codec/h264/encoder/inter_mode_decision.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/transform_quant.h"

namespace PikeEnc {
namespace {

TEST(SkipMvRangeTest, KeepsTheBlockWithinTheReferenceMargin) {
  struct Case {
    int32_t mb_x, mb_y, mvx, mvy;
    bool in_range;
  };
  // A 10 x 5 MB picture: 29 pixels before it, up to 16 x size + 12 after it.
  const Case cases[] = {
      {0, 0, -29 * 4, 0, true},      {0, 0, -30 * 4, 0, false}, {0, 0, 0, -29 * 4, true},
      {0, 0, 0, -29 * 4 - 1, false}, {9, 4, 28 * 4, 0, true},   {9, 4, 29 * 4, 0, false},
      {9, 4, 0, 28 * 4 + 3, true},   {9, 4, 0, 29 * 4, false},  {5, 2, 0, 0, true},
  };
  for (const Case& c : cases) {
    const SMVUnitXY mv = {static_cast<int16_t>(c.mvx), static_cast<int16_t>(c.mvy)};
    EXPECT_EQ(c.in_range, SkipMvInRange(c.mb_x, c.mb_y, mv, 10, 5))
        << c.mb_x << "," << c.mb_y << " mv " << c.mvx << "," << c.mvy;
  }
}

// The P-skip residual checks on coefficients made to quantise to chosen levels at QP 26.
class SkipResidualTest : public testing::Test {
 protected:
  void SetUp() override {
    funcs_ = std::make_unique<SPikeFuncPtrList>();
    *funcs_ = SPikeFuncPtrList();
    SetupTransformFuncs(funcs_.get(), 0);
    ctx_.pFuncList = funcs_.get();
    ctx_.pSvcParam = &param_;
    mb_.uiLumaQp = 26;
    mb_.uiChromaQp = 26;
    coefs_.assign(384, 0);
    cache_.pCoeffLevel = coefs_.data();
  }
  // The smallest coefficient that quantises to `level` at the MB's QP (position `pos`).
  int16_t CoefficientFor(int32_t level, int32_t pos) const {
    for (int16_t v = 1; v < 4000; ++v) {
      int16_t block[16] = {};
      block[pos] = v;
      Quant4x4_c(block, g_kiQuantRound4x4[26], g_kiQuantMf4x4[26]);
      if (block[pos] == level) return v;
    }
    return 0;
  }
  // Score of a 4x4 block whose only level is 1 at scan position `pos`.
  static int32_t LoneOneScore(int32_t pos) {
    int16_t levels[16] = {};
    levels[pos] = 1;
    return ZeroRunScore4x4_c(levels);
  }

  std::unique_ptr<SPikeFuncPtrList> funcs_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SMB mb_;
  SMbCache cache_;
  std::vector<int16_t> coefs_;
};

TEST_F(SkipResidualTest, ALevelOfTwoRefusesTheSkip) {
  EXPECT_TRUE(CheckSkipLumaResidual(&ctx_, &mb_, &cache_));
  coefs_[3 * 64 + 16 * 2 + 5] = CoefficientFor(2, 5);
  EXPECT_FALSE(CheckSkipLumaResidual(&ctx_, &mb_, &cache_));
  coefs_.assign(384, 0);
  EXPECT_TRUE(CheckSkipChromaResidual(&ctx_, &mb_, &cache_, 2));
  coefs_[256 + 64 + 16 * 3 + 5] = CoefficientFor(2, 5);
  EXPECT_FALSE(CheckSkipChromaResidual(&ctx_, &mb_, &cache_, 2));
}

TEST_F(SkipResidualTest, LumaScoreAboveFiveAndChromaScoreAboveSixRefuse) {
  const int32_t one = LoneOneScore(1);
  ASSERT_GT(one, 0);
  const int16_t v = CoefficientFor(1, 1);  // raster 1 is scan position 1
  // Luma: lone ones in as many blocks as keep the score at 5, then one more block.
  const int32_t luma_ok = 5 / one;
  for (int32_t b = 0; b < luma_ok; ++b) coefs_[16 * b + 1] = v;
  EXPECT_TRUE(CheckSkipLumaResidual(&ctx_, &mb_, &cache_));
  coefs_.assign(384, 0);
  for (int32_t b = 0; b <= luma_ok; ++b) coefs_[16 * b + 1] = v;
  EXPECT_EQ(one * (luma_ok + 1) > 5, !CheckSkipLumaResidual(&ctx_, &mb_, &cache_));
  // Chroma: the plane's four AC blocks (raster 1 is the first AC level); 7 is the first refused
  // score.
  const int32_t chroma_one = LoneOneScore(0);
  ASSERT_GT(chroma_one, 0);
  const int32_t chroma_ok = std::min(4, 6 / chroma_one);
  coefs_.assign(384, 0);
  for (int32_t b = 0; b < chroma_ok; ++b) coefs_[256 + 16 * b + 1] = v;
  EXPECT_TRUE(CheckSkipChromaResidual(&ctx_, &mb_, &cache_, 1));
  if (chroma_ok < 4) {
    coefs_.assign(384, 0);
    for (int32_t b = 0; b <= chroma_ok; ++b) coefs_[256 + 16 * b + 1] = v;
    EXPECT_FALSE(CheckSkipChromaResidual(&ctx_, &mb_, &cache_, 1));
  }
}

}  // namespace
}  // namespace PikeEnc
