#include "codec/h264/encoder/trellis_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeEnc {
namespace {

TEST(TrellisLambda, GivenValuesAndGeometricSteps) {
  const int32_t given_qp[] = {0, 7, 18, 29, 40, 51};
  const int32_t given[] = {46, 233, 2959, 37581, 477255, 6060769};
  for (int g = 0; g < 6; ++g) EXPECT_EQ(g_kiTrellisLambda[given_qp[g]], given[g]);
  for (int g = 0; g < 5; ++g) {
    const int32_t a = given_qp[g], b = given_qp[g + 1];
    const double ratio = static_cast<double>(given[g + 1]) / given[g];
    for (int32_t qp = a + 1; qp < b; ++qp) {
      const double expected = given[g] * std::pow(ratio, static_cast<double>(qp - a) / (b - a));
      EXPECT_EQ(g_kiTrellisLambda[qp], static_cast<int32_t>(expected + 0.5)) << "qp " << qp;
    }
  }
  for (int32_t qp = 1; qp < kQpCount; ++qp) {
    const double step = static_cast<double>(g_kiTrellisLambda[qp]) / g_kiTrellisLambda[qp - 1];
    EXPECT_NEAR(step, 1.26, 0.01) << "qp " << qp;
  }
}

// A hand-made 4x4 block for the portable trellis: reconstruction multiplier 256 x `unit`, so a
// level L reconstructs to L x unit exactly; states equiprobable unless set.
struct Block4x4 {
  int32_t dequant[16];
  int16_t coefs[16] = {};
  int16_t levels[16] = {};
  int16_t out[16] = {};
  uint8_t sig[15];
  uint8_t last[15];
  uint64_t level_states = 0;
  uint16_t level_states_hi = 0;

  explicit Block4x4(int32_t unit) {
    for (int32_t& m : dequant) m = 256 * unit;
    memset(sig, 126, sizeof(sig));
    memset(last, 126, sizeof(last));
    for (int k = 0; k < 8; ++k) level_states |= uint64_t{126} << (8 * k);
    level_states_hi = 126 | (126 << 8);
  }
  void Set(int32_t scan_index, int16_t coef, int16_t level) {
    const int32_t k = g_kuiZigzag4x4[scan_index];
    coefs[k] = coef;
    levels[scan_index] = level;
    out[k] = level;
  }
  int32_t Run(int32_t lambda, int32_t last_index, int32_t first = 0) {
    return TrellisRdoq4x4_c(dequant, g_kuiZigzag4x4, lambda, last_index, coefs, levels, out, sig,
                            last, level_states, level_states_hi, first);
  }
};

// When the bits outweigh the error the path with no level wins: the 4x4 kind clears its block,
// the 8x8 and DC kinds leave theirs as it came.
TEST(PortableTrellis, EmptyResultClearsOnlyFourByFourBlocks) {
  Block4x4 block(10);
  block.Set(3, 10, 1);
  block.out[0] = 7;  // outside the scanned range, still cleared
  EXPECT_EQ(block.Run(1 << 30, 3), 0);
  for (int16_t v : block.out) EXPECT_EQ(v, 0);

  int32_t dequant[64];
  for (int32_t& m : dequant) m = 2560;
  int16_t coefs[64] = {}, levels[64] = {}, out[64] = {};
  uint8_t sig[15], last[15];
  memset(sig, 126, sizeof(sig));
  memset(last, 126, sizeof(last));
  coefs[PikeCommon::kZigzag8x8Frame[3]] = 10;
  levels[3] = out[PikeCommon::kZigzag8x8Frame[3]] = 1;
  EXPECT_EQ(TrellisRdoq8x8_c(dequant, PikeCommon::kZigzag8x8Frame, 1 << 30, 3, coefs, levels, out, sig, last,
                             0x7E7E7E7E7E7E7E7Eull, 0x7E7E, 0),
            0);
  EXPECT_EQ(out[PikeCommon::kZigzag8x8Frame[3]], 1);
  const uint8_t identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(TrellisRdoqDc_c(dequant, identity, 1 << 30, 3, coefs, levels, out, sig, last, 0, 0, 15),
            0);
  EXPECT_EQ(out[PikeCommon::kZigzag8x8Frame[3]], 1);
}

// A level of 1 that reconstructs exactly (error 0 kept, 100 x weight dropped) with expensive
// flags: at the last position (no flags) it is kept, one position earlier the flags drop it.
TEST(PortableTrellis, LastPositionChargesNoFlags) {
  for (int32_t index : {15, 14}) {
    Block4x4 block(10);
    block.Set(index, 10, 1);
    memset(block.sig, 2, sizeof(block.sig));    // a significant coefficient costs 1449
    memset(block.last, 2, sizeof(block.last));  // so does a last flag of 1
    const int32_t result = block.Run(300, index);
    EXPECT_EQ(result, index == 15 ? 1 : 0) << index;
    EXPECT_EQ(block.out[g_kuiZigzag4x4[index]], index == 15 ? 1 : 0) << index;
  }
}

// With first index 1 the DC position stays as it came unless the block is emptied.
TEST(PortableTrellis, FirstIndexOneLeavesTheDcPosition) {
  Block4x4 block(10);
  block.Set(0, 500, 50);  // below the first index: not searched
  block.Set(2, -40, -4);
  block.Set(5, 19, 2);
  EXPECT_EQ(block.Run(0, 5, 1), 1);
  EXPECT_EQ(block.out[0], 50);
  EXPECT_EQ(block.out[g_kuiZigzag4x4[2]], -4);  // exact reconstructions kept at lambda 0
}

class TrellisQuantCabacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupTransformFuncs(&portable_, 0);
    SetupTransformFuncs(&detected_, PikeCommon::PikeCPUFeatureDetect(nullptr));
    memset(states_, 0, sizeof(states_));  // equiprobable: pStateIdx 0
  }
  // Significance and last flags of 1 cost about 5.7 bits in every context of the categories the
  // trellis serves.
  void MakeFlagsExpensive() {
    for (int32_t ctx : {105 + 29, 166 + 29}) memset(states_ + ctx, 124, 15);  // pStateIdx 62, MPS 0
    memset(states_ + 402, 124, 15);
    memset(states_ + 417, 124, 9);
    for (int32_t ctx : {105, 166}) memset(states_ + ctx, 124, 15);           // luma DC
    for (int32_t ctx : {105 + 44, 166 + 44}) memset(states_ + ctx, 124, 3);  // chroma DC
  }
  static int32_t CountOf(int32_t category) {
    switch (category) {
      case kTrellisCategoryLuma8x8:
        return 64;
      case kTrellisCategoryChromaDc:
        return 4;
      default:
        return 16;
    }
  }
  static int32_t NonZero(const int16_t* coefs, int32_t count) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) n += coefs[i] != 0;
    return n;
  }

  SPikeFuncPtrList portable_{};
  SPikeFuncPtrList detected_{};
  uint8_t states_[460];
};

TEST_F(TrellisQuantCabacTest, RefusesOtherCategoriesAndQps) {
  int16_t coefs[16] = {400, -300};
  for (auto [qp, category] : {std::pair{26, 1}, {26, 4}, {-1, 2}, {52, 5}, {-1, 0}, {52, 3}}) {
    EXPECT_EQ(TrellisQuantCabac(&portable_, states_, coefs, qp, category), kTrellisErrBadCategory);
    EXPECT_EQ(coefs[0], 400);
    EXPECT_EQ(coefs[1], -300);
  }
}

TEST_F(TrellisQuantCabacTest, NothingQuantisedIsEmpty) {
  for (int32_t category : {kTrellisCategoryLuma4x4, kTrellisCategoryLuma8x8, kTrellisCategoryLumaDc,
                           kTrellisCategoryChromaDc}) {
    int16_t coefs[64] = {3, -2, 1};
    EXPECT_EQ(TrellisQuantCabac(&portable_, states_, coefs, 30, category), 0) << category;
    EXPECT_EQ(NonZero(coefs, CountOf(category)), 0) << category;
  }
}

// The DC route: every level is the DC quantiser's (half the multiplier, twice the intra
// rounding) or one less, never 0 where that is 2 or more; the result says whether one remains;
// a block of 4 is neither read nor written past its end (exact-size buffers).
TEST_F(TrellisQuantCabacTest, DcBlocksKeepTheirQuantisedLevelsOrOneLess) {
  std::mt19937 random(5);
  for (int32_t category : {kTrellisCategoryLumaDc, kTrellisCategoryChromaDc}) {
    const int32_t count = CountOf(category);
    int kept = 0, lowered = 0;
    for (int round = 0; round < 300; ++round) {
      const int32_t qp = static_cast<int32_t>(random() % kQpCount);
      for (uint8_t& s : states_) s = static_cast<uint8_t>(random() % 126);
      const int32_t range = round % 2 ? 8000 : 600;
      std::vector<int16_t> coefs(count);
      for (int16_t& v : coefs)
        v = static_cast<int16_t>(static_cast<int32_t>(random() % (2 * range + 1)) - range);
      int16_t quantised[16] = {};
      memcpy(quantised, coefs.data(), count * sizeof(int16_t));
      portable_.pfQuantFlat4x4(quantised, static_cast<int16_t>(2 * g_kiQuantRound4x4[qp + 6][0]),
                               static_cast<int16_t>(g_kiQuantMf4x4[qp][0] >> 1));
      const int32_t result = TrellisQuantCabac(&portable_, states_, coefs.data(), qp, category);
      ASSERT_EQ(result, NonZero(coefs.data(), count) > 0 ? 1 : 0) << "round " << round;
      for (int32_t k = 0; k < count; ++k) {
        const int32_t q = quantised[k], chosen = coefs[k];
        if (result == 0) break;
        ASSERT_TRUE(chosen == q || chosen == q - (q > 0 ? 1 : -1)) << "round " << round;
        if (std::abs(q) >= 2) {
          ASSERT_NE(chosen, 0) << "round " << round;
        }
        (chosen == q ? kept : lowered) += q != 0;
      }
    }
    // The search really chooses: both outcomes occur.
    EXPECT_GT(kept, 100) << category;
    EXPECT_GT(lowered, 10) << category;
  }
}

// The slice's context states price the levels: the same blocks keep fewer levels when the
// significance and last flags are expensive, and an emptied 8x8 block is cleared whole.
TEST_F(TrellisQuantCabacTest, ContextStatesPriceTheLevels) {
  std::mt19937 random(7);
  for (int32_t category : {kTrellisCategoryLuma4x4, kTrellisCategoryLuma8x8, kTrellisCategoryLumaDc,
                           kTrellisCategoryChromaDc}) {
    const int32_t count = CountOf(category);
    int32_t cheap_total = 0, expensive_total = 0;
    for (int round = 0; round < 50; ++round) {
      int16_t block[64];
      for (int32_t i = 0; i < count; ++i) block[i] = static_cast<int16_t>(random() % 161) - 80;
      int16_t cheap[64], expensive[64];
      memcpy(cheap, block, sizeof(block));
      memcpy(expensive, block, sizeof(block));
      memset(states_, 0, sizeof(states_));
      const int32_t cheap_result = TrellisQuantCabac(&portable_, states_, cheap, 24, category);
      MakeFlagsExpensive();
      const int32_t expensive_result =
          TrellisQuantCabac(&portable_, states_, expensive, 24, category);
      EXPECT_EQ(cheap_result, NonZero(cheap, count) > 0 ? 1 : 0);
      EXPECT_EQ(expensive_result, NonZero(expensive, count) > 0 ? 1 : 0);
      cheap_total += NonZero(cheap, count);
      expensive_total += NonZero(expensive, count);
    }
    EXPECT_LT(expensive_total, cheap_total) << "category " << category;
  }
}

// A block whose only level is its first coefficient: a level of 1 worth less than its bits goes,
// a large level stays within one of its quantised value.
TEST_F(TrellisQuantCabacTest, SettlesALoneFirstCoefficient) {
  MakeFlagsExpensive();
  int16_t small[16] = {};
  small[0] = 200;  // quantises to 1 at QP 36
  int16_t reference[16];
  memcpy(reference, small, sizeof(small));
  portable_.pfQuant4x4(reference, g_kiQuantRound4x4[36], g_kiQuantMf4x4[36]);
  ASSERT_EQ(reference[0], 1);
  EXPECT_EQ(TrellisQuantCabac(&portable_, states_, small, 36, kTrellisCategoryLuma4x4), 0);
  EXPECT_EQ(small[0], 0);

  int16_t large[64] = {};
  large[0] = -9000;
  int16_t quantised[64];
  memcpy(quantised, large, sizeof(large));
  portable_.pfQuant8x8(quantised, g_kiQuantMf8x8[20], g_kiQuantBias8x8[20]);
  EXPECT_EQ(TrellisQuantCabac(&portable_, states_, large, 20, kTrellisCategoryLuma8x8), 1);
  EXPECT_LT(large[0], 0);
  EXPECT_LE(std::abs(large[0] - quantised[0]), 1);
  EXPECT_EQ(NonZero(large, 64), 1);
}

// The table of a CPU word of 0 and the detected one choose the same levels.
TEST_F(TrellisQuantCabacTest, PortableAndDetectedTablesAgree) {
  std::mt19937 random(11);
  const int32_t categories[] = {kTrellisCategoryLuma4x4, kTrellisCategoryLuma8x8,
                                kTrellisCategoryLumaDc, kTrellisCategoryChromaDc};
  for (int round = 0; round < 800; ++round) {
    const int32_t category = categories[round % 4];
    const int32_t qp = static_cast<int32_t>(random() % kQpCount);
    for (uint8_t& s : states_) s = static_cast<uint8_t>(random() % 126);
    int16_t a[64], b[64];
    const int32_t range = round % 3 == 0 ? 4000 : 300;
    for (int16_t& v : a)
      v = static_cast<int16_t>(static_cast<int32_t>(random() % (2 * range + 1)) - range);
    memcpy(b, a, sizeof(a));
    ASSERT_EQ(TrellisQuantCabac(&portable_, states_, a, qp, category),
              TrellisQuantCabac(&detected_, states_, b, qp, category))
        << "round " << round;
    ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace PikeEnc
