/*
 * Checks the range test of P-skip vectors and the residual tests that decide whether a P-skip may
 * drop its residual. The fixture supplies a context, a macroblock and a zeroed array of 384
 * coefficients, 256 luma followed by 64 for each chroma plane, which the checks read through the
 * MB cache. Two tests plant coefficients that quantise to known levels and look at the score
 * limits. The last one takes the coefficient checks as the expected answer and compares the checks
 * that start from source and prediction with them, over random blocks and two function tables.
 */
#include "codec/h264/encoder/inter_mode_decision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/transform_quant.h"

namespace PikeEnc {
namespace {

TEST(SkipMvRangeTest, KeepsTheBlockWithinTheReferenceMargin) {
  // Vectors are in quarter pixels, so the factor 4 turns whole pixels into vector units. MB 9 of
  // 10 starts at pixel 144, and 144 + 28 = 172 = 16 x 10 + 12 is the last start accepted.
  // Fractions round down on both sides: 28 * 4 + 3 still counts as 28, while -29 * 4 - 1 already
  // counts as -30.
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
    // CPU flags of 0 keep the portable kernels, so the expected answers don't depend on the
    // machine that runs the test.
    SetupTransformFuncs(funcs_.get(), 0);
    ctx_.pFuncList = funcs_.get();
    ctx_.pSvcParam = &param_;
    // CoefficientFor indexes the quantiser tables with 26 as well; changing the QP here alone
    // would make the planted levels wrong.
    mb_.uiLumaQp = 26;
    mb_.uiChromaQp = 26;
    coefs_.assign(384, 0);
    cache_.pCoeffLevel = coefs_.data();
  }
  // The smallest coefficient that quantises to `level` at the MB's QP (position `pos`).
  int16_t CoefficientFor(int32_t level, int32_t pos) const {
    // Values are tried in ascending order, so the first hit is the smallest. The block is rebuilt
    // for each trial because the quantiser overwrites it.
    for (int16_t v = 1; v < 4000; ++v) {
      int16_t block[16] = {};
      block[pos] = v;
      Quant4x4_c(block, g_kiQuantRound4x4[26], g_kiQuantMf4x4[26]);
      if (block[pos] == level) return v;
    }
    // No value below 4000 reaches the level. A planted 0 leaves the block empty, so a test that
    // expects a refusal then fails.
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
  // Blocks are stored by 8x8 quadrant, 64 coefficients each: this is quadrant 3, its 4x4 block 2,
  // raster position 5.
  coefs_[3 * 64 + 16 * 2 + 5] = CoefficientFor(2, 5);
  EXPECT_FALSE(CheckSkipLumaResidual(&ctx_, &mb_, &cache_));
  coefs_.assign(384, 0);
  EXPECT_TRUE(CheckSkipChromaResidual(&ctx_, &mb_, &cache_, 2));
  // Offset 256 skips luma and 64 skips the first chroma plane, which puts the level in block 3 of
  // plane 2.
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
  // luma_ok is 5 / one rounded down, so one more block always lifts the score above 5 and the line
  // expects a refusal. With a score of 2 per block, two blocks give 4 and pass, three give 6.
  EXPECT_EQ(one * (luma_ok + 1) > 5, !CheckSkipLumaResidual(&ctx_, &mb_, &cache_));
  // Chroma: the plane's four AC blocks (raster 1 is the first AC level); 7 is the first refused
  // score.
  const int32_t chroma_one = LoneOneScore(0);
  ASSERT_GT(chroma_one, 0);
  // A plane has only four blocks, so with a low score per block the limit of 6 may be out of
  // reach; the refusal half below then doesn't run.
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

// The tests straight from the prediction decide as the coefficient tests on the transformed
// residual, with the portable kernels and with this processor's, on sources near the prediction.
TEST_F(SkipResidualTest, PredictionFormsDecideAsTheCoefficientTests) {
  SDqLayer layer;
  // Strides wider than the blocks make a kernel that confuses the source stride with the
  // prediction's 16 or 8 give a different answer.
  layer.iEncStride[0] = 40;
  layer.iEncStride[1] = layer.iEncStride[2] = 24;
  ctx_.pCurDq = &layer;
  std::vector<uint8_t> luma(16 * 40), cb(8 * 24), cr(8 * 24), pred(384);
  cache_.pEncMb[0] = luma.data();
  cache_.pEncMb[1] = cb.data();
  cache_.pEncMb[2] = cr.data();
  SPikeFuncPtrList detected = SPikeFuncPtrList();
  SetupTransformFuncs(&detected, PikeCommon::PikeCPUFeatureDetect(nullptr));
  // The fixed seed makes each run see the same blocks, so a failing round number can be
  // reproduced.
  std::mt19937 random(26);
  int32_t skips[2] = {};
  for (int32_t round = 0; round < 3000; ++round) {
    mb_.uiLumaQp = static_cast<uint8_t>(random() % kQpCount);
    mb_.uiChromaQp = static_cast<uint8_t>(random() % kQpCount);
    const int32_t spread = 1 + static_cast<int32_t>(random() % 6);
    for (uint8_t& p : pred) p = static_cast<uint8_t>(random());
    auto near = [&](uint8_t* plane, int32_t stride, const uint8_t* p, int32_t size, int32_t ps) {
      for (int32_t y = 0; y < size; ++y) {
        for (int32_t x = 0; x < size; ++x) {
          int32_t v = p[y * ps + x];
          // About one pixel in four moves by -spread to +spread; a spread of 3 draws 0..6 and
          // subtracts 3. Such small residuals let some blocks pass and others fail.
          if (random() % 4 == 0) v += static_cast<int32_t>(random() % (2 * spread + 1)) - spread;
          plane[y * stride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
      }
    };
    near(luma.data(), 40, pred.data(), 16, 16);
    near(cb.data(), 24, pred.data() + 256, 8, 8);
    near(cr.data(), 24, pred.data() + 320, 8, 8);
    // The table loop below leaves the detected table in the context, so the portable one must be
    // put back before the expected answers are computed.
    ctx_.pFuncList = funcs_.get();
    for (int32_t q = 0; q < 4; ++q) {
      // Quadrant q starts 8 pixels right for its low bit and 8 rows down for its high bit, in the
      // source and in the prediction alike.
      DctFour4x4_c(coefs_.data() + 64 * q, luma.data() + (q & 1) * 8 + (q >> 1) * 8 * 40, 40,
                   pred.data() + (q & 1) * 8 + (q >> 1) * 8 * 16, 16);
    }
    const bool luma_skip = CheckSkipLumaResidual(&ctx_, &mb_, &cache_);
    bool chroma_skip[2];
    for (int32_t plane = 1; plane <= 2; ++plane) {
      DctFour4x4_c(coefs_.data() + 256 + 64 * (plane - 1), cache_.pEncMb[plane], 24,
                   pred.data() + 256 + 64 * (plane - 1), 8);
      chroma_skip[plane - 1] = CheckSkipChromaResidual(&ctx_, &mb_, &cache_, plane);
    }
    for (SPikeFuncPtrList* table : {funcs_.get(), &detected}) {
      ctx_.pFuncList = table;
      ASSERT_EQ(CheckSkipLuma4x4(&ctx_, &mb_, &cache_, pred.data()), luma_skip) << round;
      for (int32_t plane = 1; plane <= 2; ++plane) {
        const uint8_t* p = pred.data() + 256 + 64 * (plane - 1);
        ASSERT_EQ(CheckSkipChroma(&ctx_, &mb_, &cache_, plane, p), chroma_skip[plane - 1])
            << round << " plane " << plane;
      }
    }
    // Only the first chroma plane is counted; the counters merely show that the comparison met
    // both outcomes.
    skips[0] += luma_skip;
    skips[1] += chroma_skip[0];
  }
  // Both answers occur.
  EXPECT_GT(skips[0], 0);
  EXPECT_LT(skips[0], 3000);
  EXPECT_GT(skips[1], 0);
  EXPECT_LT(skips[1], 3000);
}

}  // namespace
}  // namespace PikeEnc
