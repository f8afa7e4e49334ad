#include "codec/h264/encoder/mode_decision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/mb_analysis.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/transform_quant.h"

namespace PikeEnc {
namespace {

// One 32x32 picture (2x2 MBs) as source and reconstruction (with a margin, as pictures have),
// and what intra decisions need.
class IntraMbTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSize = 32;
  static constexpr int32_t kRecStride = 96;
  static constexpr int32_t kRecOrigin = 32 * kRecStride + 32;
  IntraMbTest()
      : src_y_(kSize * kSize),
        src_c_(2, std::vector<uint8_t>(kSize * kSize / 4)),
        rec_y_(kRecStride * kRecStride, 0),
        rec_c_(2, std::vector<uint8_t>(kRecStride * kRecStride, 0)) {
    SetupIntraPredFuncs(&funcs_, 0);
    InitSampleCostFunctions(&funcs_, 0);
    SetupMbAnalysisFuncs(&funcs_, 0);
    SetupTransformFuncs(&funcs_, 0);
    SetupReconstructionFuncs(&funcs_, 0);
    funcs_.pfMdCostTable = funcs_.pfSatd;
    funcs_.pfMdLumaI4x4 = MdTryLuma4x4Full;
    ctx_.pFuncList = &funcs_;
    ctx_.pSvcParam = &param_;
    ctx_.pCurDq = &layer_;
    layer_.iMbWidth = layer_.iMbHeight = 2;
    layer_.pEncData[0] = src_y_.data();
    layer_.pCsData[0] = rec_y_.data() + kRecOrigin;
    layer_.iEncStride[0] = kSize;
    layer_.iCsStride[0] = kRecStride;
    for (int32_t p = 1; p < 3; ++p) {
      layer_.pEncData[p] = src_c_[p - 1].data();
      layer_.pCsData[p] = rec_c_[p - 1].data() + kRecOrigin;
      layer_.iEncStride[p] = kSize / 2;
      layer_.iCsStride[p] = kRecStride;
    }
    cache_.pCoeffLevel = coef_;
    cache_.pDct = dct_;
    cache_.pMemPredMb = pred_mb_;
    cache_.pMemPredBlk4 = pred_blk4_;
    cache_.pPrevIntra4x4PredModeFlag = prev_;
    cache_.pRemIntra4x4PredModeFlag = rem_;
    mb_.pNonZeroCount = nz_;
    mb_.pIntra4x4PredMode = modes_;
    mb_.pSadCost = &sad_;
  }

  SPikeFuncPtrList funcs_{};
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SDqLayer layer_;
  SMbCache cache_;
  SMB mb_;
  std::vector<uint8_t> src_y_;
  std::vector<std::vector<uint8_t>> src_c_;
  std::vector<uint8_t> rec_y_;
  std::vector<std::vector<uint8_t>> rec_c_;
  int16_t coef_[384] = {};
  int16_t dct_[408] = {};
  uint8_t pred_mb_[512] = {};
  uint8_t pred_blk4_[32] = {};
  bool prev_[16] = {};
  int8_t rem_[16] = {};
  int8_t nz_[24] = {};
  int8_t modes_[8] = {};
  int32_t sad_ = -1;
};

TEST_F(IntraMbTest, CornerMbHasOnlyTheDc128Candidates) {
  for (size_t i = 0; i < src_y_.size(); ++i) src_y_[i] = static_cast<uint8_t>(i * 13 + i / 32);
  for (auto& plane : src_c_) {
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(100 + i % 7);
  }
  MdInitMbCache(&ctx_, &mb_, &cache_, 0);
  const int32_t lambda = MdLambda(26);
  EXPECT_EQ(5, lambda);
  const std::vector<uint8_t> flat(256, 128);
  const int32_t cost16 =
      static_cast<int32_t>(funcs_.pfSatd[BLOCK_16x16](src_y_.data(), kSize, flat.data(), 16));
  EXPECT_EQ(cost16 + 3 * lambda, MdDecideLuma16x16(&funcs_, &layer_, &cache_, lambda));
  EXPECT_EQ(I16_PRED_DC_128, cache_.iI16Mode);
  const int32_t cost8 =
      static_cast<int32_t>(funcs_.pfSatd[BLOCK_8x8](src_c_[0].data(), 16, flat.data(), 8) +
                           funcs_.pfSatd[BLOCK_8x8](src_c_[1].data(), 16, flat.data(), 8));
  EXPECT_EQ(cost8 + lambda, MdDecideChroma(&funcs_, &layer_, &cache_, lambda));
  EXPECT_EQ(C_PRED_DC_128, cache_.iChromaMode);
}

TEST_F(IntraMbTest, DcOnlyResidualLeavesTheLumaPatternEmpty) {
  src_y_.assign(src_y_.size(), 150);
  MdInitMbCache(&ctx_, &mb_, &cache_, 0);
  mb_.uiLumaQp = 26;
  for (int32_t qp : {26, 10}) {
    SCOPED_TRACE(qp);
    mb_.uiLumaQp = static_cast<uint8_t>(qp);
    mb_.uiCbp = 0;
    MdDecideLuma16x16(&funcs_, &layer_, &cache_, MdLambda(qp));  // DC 128 in the corner
    EncodeLumaI16x16(&ctx_, &mb_, &cache_);
    EXPECT_EQ(0, mb_.uiCbp);
    bool any_dc = false;
    for (int32_t i = 0; i < 16; ++i) any_dc |= dct_[kDctLumaDcOffset + i] != 0;
    EXPECT_TRUE(any_dc);
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < 16; ++x) ASSERT_NEAR(150, rec_y_[kRecOrigin + y * kRecStride + x], 1);
    }
  }
}

// A textured MB codes its AC: all four luma pattern bits, each block's count is that of its
// levels, and the reconstruction comes much closer to the source than the prediction.
TEST_F(IntraMbTest, TexturedMbCodesItsAcLevels) {
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      src_y_[y * kSize + x] = static_cast<uint8_t>((x / 2 + y / 3) % 2 != 0 ? 200 : 40);
    }
  }
  MdInitMbCache(&ctx_, &mb_, &cache_, 0);
  for (int32_t qp : {10, 26}) {
    SCOPED_TRACE(qp);
    mb_.uiLumaQp = static_cast<uint8_t>(qp);
    mb_.uiCbp = 0;
    MdDecideLuma16x16(&funcs_, &layer_, &cache_, MdLambda(qp));  // DC 128 in the corner
    EncodeLumaI16x16(&ctx_, &mb_, &cache_);
    EXPECT_EQ(0x0F, mb_.uiCbp & 0x0F);
    for (int32_t k = 0; k < 16; ++k) {
      EXPECT_EQ(CountNonZero_c(dct_ + 16 * k), nz_[g_kuiQuadToRaster[k]]) << k;
    }
    int64_t ssd_rec = 0;
    int64_t ssd_pred = 0;
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < 16; ++x) {
        const int32_t s = src_y_[y * kSize + x];
        const int32_t r = rec_y_[kRecOrigin + y * kRecStride + x];
        ssd_rec += (r - s) * (r - s);
        ssd_pred += (128 - s) * (128 - s);
      }
    }
    EXPECT_LT(4 * ssd_rec, ssd_pred);
  }
}

TEST_F(IntraMbTest, FlatMbSkipsTheTreeSearchInLowComplexity) {
  src_y_.assign(src_y_.size(), 90);
  MdInitMbCache(&ctx_, &mb_, &cache_, 0);
  mb_.uiLumaQp = mb_.uiChromaQp = 26;
  funcs_.pfMdLumaI4x4 = MdTryLuma4x4Tree;
  funcs_.pfMdCostTable = funcs_.pfSad;
  SModeDecision md;
  md.iMdLambda = MdLambda(26);
  // A texture gate that passed would leave 4x4 flags behind; a flat MB never reaches them.
  for (bool& p : prev_) p = true;
  MdDecideIntraMb(&ctx_, &md, &mb_, &cache_);
  EXPECT_EQ(MB_TYPE_INTRA16x16, mb_.uiMbType);
  for (bool p : prev_) EXPECT_TRUE(p);
}

// A 4x4 trial stopped early against a best cost still loses exactly when the full trial does:
// its reported cost is below the best only when the full cost is. The first quadrant is flat
// (cheap blocks, so the trial can stop while its sum is still small), the rest textured.
TEST_F(IntraMbTest, StoppedLuma4x4TrialLosesExactlyWhenTheFullOneDoes) {
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      src_y_[y * kSize + x] = x < 8 && y < 8 ? 128
                                             : static_cast<uint8_t>((x * 7 + y * 3) % 11 * 20);
    }
  }
  mb_.uiLumaQp = 26;
  SModeDecision md;
  md.iMdLambda = MdLambda(26);
  struct Trial {
    const char* name;
    int32_t (*decide)(SPikeEncoderContext*, SModeDecision*, SMB*, SMbCache*);
    PSampleCostFunc* cost_table;
  };
  for (const Trial& t : {Trial{"full", MdDecideLuma4x4Full, funcs_.pfSatd},
                         Trial{"tree", MdDecideLuma4x4Tree, funcs_.pfSad}}) {
    SCOPED_TRACE(t.name);
    funcs_.pfMdCostTable = t.cost_table;
    auto run = [&](int32_t best) {
      std::fill(rec_y_.begin(), rec_y_.end(), 0);
      MdInitMbCache(&ctx_, &mb_, &cache_, 0);
      md.iLumaCostBest = best;
      return t.decide(&ctx_, &md, &mb_, &cache_);
    };
    const int32_t full = run(INT32_MAX);
    ASSERT_GT(full, 40 * md.iMdLambda);
    for (int32_t best : {full + 1, full, full - 1, full - md.iMdLambda, full / 2,
                         40 * md.iMdLambda, md.iMdLambda, 1}) {
      SCOPED_TRACE(best);
      EXPECT_EQ(full < best, run(best) < best);
    }
  }
}

// The combined kernels of the detected CPU choose the same 16x16 and chroma modes at the same
// costs as the per-mode loops, on random blocks and on blocks where V and H tie (a source
// symmetric about its diagonal under a top row equal to the left column).
TEST_F(IntraMbTest, CombinedKernelsMatchThePerModeLoops) {
  int32_t cpus = 0;
  SPikeFuncPtrList detected{};
  SetupIntraPredFuncs(&detected, 0);
  InitSampleCostFunctions(&detected, PikeCommon::PikeCPUFeatureDetect(&cpus));
  const PIntraCostKernel* kernels = detected.pfIntraCostKernels;
  if (kernels[kIntraCostI16x16Sad] == nullptr || kernels[kIntraCostI16x16Satd] == nullptr ||
      kernels[kIntraCostChromaSatd] == nullptr) {
    GTEST_SKIP() << "combined intra kernels: this CPU has none";
  }
  struct Config {
    const char* name;
    bool satd;
  };
  std::mt19937 random(5);
  for (const Config& config : {Config{"SAD", false}, Config{"SATD", true}}) {
    for (int32_t input = 0; input < 6; ++input) {
      SCOPED_TRACE(testing::Message() << config.name << " input " << input);
      const bool symmetric = input % 2 == 1;
      for (int32_t y = 0; y < kSize; ++y) {
        for (int32_t x = 0; x < kSize; ++x) {
          const uint8_t v = static_cast<uint8_t>(random());
          src_y_[y * kSize + x] = v;
          if (symmetric && x > y) src_y_[y * kSize + x] = src_y_[x * kSize + y];
        }
      }
      for (auto& plane : src_c_) {
        for (int32_t y = 0; y < kSize / 2; ++y) {
          for (int32_t x = 0; x < kSize / 2; ++x) {
            plane[y * 16 + x] =
                symmetric && x > y ? plane[x * 16 + y] : static_cast<uint8_t>(random());
          }
        }
      }
      for (auto* rec : {&rec_y_, &rec_c_[0], &rec_c_[1]}) {
        for (int32_t i = -1; i < 16; ++i) {
          const uint8_t v = static_cast<uint8_t>(random());
          (*rec)[kRecOrigin - kRecStride + i] = v;  // the row above
          (*rec)[kRecOrigin + (symmetric ? i : (i + 3) % 16) * kRecStride - 1] = v;  // the left
        }
      }
      MdInitMbCache(&ctx_, &mb_, &cache_, 0);
      cache_.uiNeighborIntra = 7;
      const int32_t lambda = MdLambda(20 + 5 * input);
      int32_t costs[2][2];
      int32_t modes[2][2];
      std::vector<uint8_t> preds[2];
      for (int32_t with_kernels = 0; with_kernels < 2; ++with_kernels) {
        SPikeFuncPtrList funcs = funcs_;
        funcs.pfMdCostTable = config.satd ? funcs.pfSatd : funcs.pfSad;
        funcs.pfIntraCostKernels[kIntraCostI16x16Sad] = kernels[kIntraCostI16x16Sad];
        funcs.pfIntraCostKernels[kIntraCostI16x16Satd] = kernels[kIntraCostI16x16Satd];
        if (with_kernels == 1) {
          funcs.pfMdIntraCost[0] =
              kernels[config.satd ? kIntraCostI16x16Satd : kIntraCostI16x16Sad];
          // Chroma has a SATD kernel only.
          funcs.pfMdIntraCost[1] = config.satd ? kernels[kIntraCostChromaSatd] : nullptr;
        }
        costs[with_kernels][0] = MdDecideLuma16x16(&funcs, &layer_, &cache_, lambda);
        modes[with_kernels][0] = cache_.iI16Mode;
        preds[with_kernels].assign(cache_.pMemPredLuma, cache_.pMemPredLuma + 256);
        costs[with_kernels][1] = MdDecideChroma(&funcs, &layer_, &cache_, lambda);
        modes[with_kernels][1] = cache_.iChromaMode;
        preds[with_kernels].insert(preds[with_kernels].end(), cache_.pBestPredIntraChroma,
                                   cache_.pBestPredIntraChroma + 128);
      }
      EXPECT_EQ(costs[0][0], costs[1][0]);
      EXPECT_EQ(modes[0][0], modes[1][0]);
      EXPECT_EQ(costs[0][1], costs[1][1]);
      EXPECT_EQ(modes[0][1], modes[1][1]);
      EXPECT_TRUE(preds[0] == preds[1]);
    }
  }
}

// Every count lands where the entropy coders look it up: luma block k (in 8x8-quadrant order) at
// g_kuiNzCacheLuma[k], Cb and Cr block b at g_kuiNzCacheChroma[b] and [4 + b]; the rest of the
// cache keeps what it held.
TEST(NonZeroCacheTest, CountsLandAtTheirLookupPositions) {
  int8_t counts[24];
  for (int32_t i = 0; i < 24; ++i) counts[i] = static_cast<int8_t>(i + 1);
  SMB mb;
  mb.pNonZeroCount = counts;
  SMbCache cache;
  memset(cache.iNonZeroCoeffCount, -7, sizeof(cache.iNonZeroCoeffCount));
  CopyNonZeroCountToCache(&mb, &cache);
  std::vector<int32_t> expected(sizeof(cache.iNonZeroCoeffCount), -7);
  for (int32_t k = 0; k < 16; ++k) expected[g_kuiNzCacheLuma[k]] = counts[g_kuiQuadToRaster[k]];
  const int32_t cb[4] = {16, 17, 20, 21};  // Cb blocks in the MB's counts; Cr follows each by 2
  for (int32_t b = 0; b < 4; ++b) {
    expected[g_kuiNzCacheChroma[b]] = counts[cb[b]];
    expected[g_kuiNzCacheChroma[4 + b]] = counts[cb[b] + 2];
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(cache.iNonZeroCoeffCount[i], expected[i]) << "cache entry " << i;
  }
}

}  // namespace
}  // namespace PikeEnc
