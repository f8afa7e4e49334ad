#include "codec/h264/encoder/cabac_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

constexpr int32_t kCbfLuma4x4 = 85 + 8;  // coded_block_flag of a luma 4x4 block, increment 0
constexpr int32_t kTsFlag = 460;
constexpr int32_t kTsSign = 461;
constexpr int32_t kTsGt1 = 465;
constexpr int32_t kTsLevel = 466;

// Runs `write` on an engine whose states all start at state 0, MPS 0, and returns the final
// states followed by the slice bytes.
std::vector<uint8_t> Encode(const std::function<void(SCabacEncoder*)>& write) {
  std::vector<uint8_t> buffer(4096);
  SBitWriter bs;
  BsInit(&bs, buffer.data(), static_cast<int32_t>(buffer.size()));
  SCabacEncoder engine;
  CabacEncoderInit(&engine, &bs);
  write(&engine);
  std::vector<uint8_t> out(engine.uiStates, engine.uiStates + kCabacContextCount);
  CabacFinish(&engine);
  out.insert(out.end(), buffer.data(), bs.pBufCur);
  return out;
}

// The bins of a block whose only level, at position 0, has magnitude `a` (positive), up to its
// magnitude bins; the caller appends the rest.
void LoneFirstLevelPrefix(SCabacEncoder* c) {
  CabacEncodeDecision(c, kCbfLuma4x4, 1);
  CabacEncodeDecision(c, kTsFlag, 1);
  CabacEncodeDecision(c, 463, 1);  // position 0
  // Positions 1..15: only position 0 is set, so the count is 2 at position 1 (pair 0, 0), 1 where
  // one of the pair is position 0, else 0.
  static const uint8_t kPairs[15][2] = {{0, 0}, {0, 1}, {1, 2},   {2, 3},   {1, 3},
                                        {3, 5}, {5, 6}, {3, 4},   {4, 8},   {8, 9},
                                        {6, 8}, {6, 7}, {11, 12}, {10, 11}, {13, 14}};
  for (int32_t j = 1; j < 16; ++j) {
    CabacEncodeDecision(c, 462 + (kPairs[j - 1][0] == 0) + (kPairs[j - 1][1] == 0), 0);
  }
  CabacEncodeDecision(c, kTsGt1, 1);
}

TEST(CabacTransformSkipTest, ALevelOf14EndsWithAZeroBinAtContext478) {
  int16_t levels[16] = {14};
  const std::vector<uint8_t> got =
      Encode([&](SCabacEncoder* c) { CabacWriteTransformSkipBlock(c, 0, levels); });
  const std::vector<uint8_t> want = Encode([](SCabacEncoder* c) {
    LoneFirstLevelPrefix(c);
    for (int32_t ctx = kTsLevel; ctx < 478; ++ctx) CabacEncodeDecision(c, ctx, 1);
    CabacEncodeDecision(c, 478, 0);
    CabacEncodeDecision(c, kTsSign, 0);
  });
  EXPECT_EQ(got, want);
  // One 1-bin each on 466..477 flips their MPS; the single 0-bin leaves 478 at state 1, MPS 0.
  for (int32_t ctx = kTsLevel; ctx < 478; ++ctx) EXPECT_EQ(got[ctx], 1) << ctx;
  EXPECT_EQ(got[478], 2);
  EXPECT_EQ(got[479], 0);
}

TEST(CabacTransformSkipTest, LevelsFrom15On13OneBinsAndTheOrder2ExpGolombRemainder) {
  for (const int16_t a : {15, 16, 40}) {
    int16_t levels[16] = {static_cast<int16_t>(-a)};
    const std::vector<uint8_t> got =
        Encode([&](SCabacEncoder* c) { CabacWriteTransformSkipBlock(c, 0, levels); });
    const std::vector<uint8_t> want = Encode([&](SCabacEncoder* c) {
      LoneFirstLevelPrefix(c);
      for (int32_t ctx = kTsLevel; ctx <= 478; ++ctx) CabacEncodeDecision(c, ctx, 1);
      CabacEncodeExpGolombBypass(c, 2, static_cast<uint32_t>(a - 15));
      CabacEncodeDecision(c, kTsSign, 1);
    });
    EXPECT_EQ(got, want) << a;
    EXPECT_EQ(got[478], 1) << a;
  }
}

TEST(CabacTransformSkipTest, ALoneLevelAtPosition15WritesFifteenZeroFlagsAndNoFlagForIt) {
  int16_t levels[16] = {};
  levels[15] = 1;
  const std::vector<uint8_t> got =
      Encode([&](SCabacEncoder* c) { CabacWriteTransformSkipBlock(c, 0, levels); });
  const std::vector<uint8_t> want = Encode([](SCabacEncoder* c) {
    CabacEncodeDecision(c, kCbfLuma4x4, 1);
    CabacEncodeDecision(c, kTsFlag, 1);
    CabacEncodeDecision(c, 463, 0);
    for (int32_t j = 1; j < 15; ++j) CabacEncodeDecision(c, 462, 0);
    CabacEncodeDecision(c, kTsGt1, 0);
    CabacEncodeDecision(c, kTsSign, 0);
  });
  EXPECT_EQ(got, want);
  // Context 462 saw 14 0-bins, 463 one: no 1-bin reached the significance contexts.
  EXPECT_EQ(got[462], 28);
  EXPECT_EQ(got[463], 2);
  EXPECT_EQ(got[464], 0);
}

TEST(CabacTransformSkipTest, AnEmptyBlockWritesOnlyItsCodedBlockFlag) {
  const int16_t levels[16] = {};
  const std::vector<uint8_t> got =
      Encode([&](SCabacEncoder* c) { CabacWriteTransformSkipBlock(c, 2, levels); });
  const std::vector<uint8_t> want =
      Encode([](SCabacEncoder* c) { CabacEncodeDecision(c, kCbfLuma4x4 + 2, 0); });
  EXPECT_EQ(got, want);
}

TEST(CabacTransformSkipTest, ATransformedBlockCarriesAZeroSkipFlagOnlyWhenAsked) {
  const int16_t levels[16] = {0, 2, 0, -1};
  for (const bool flag : {false, true}) {
    const std::vector<uint8_t> plain = Encode(
        [&](SCabacEncoder* c) { CabacWriteResidualBlock(c, kCabacLuma4x4, 0, levels, 16, false); });
    const std::vector<uint8_t> got = Encode(
        [&](SCabacEncoder* c) { CabacWriteResidualBlock(c, kCabacLuma4x4, 0, levels, 16, flag); });
    EXPECT_EQ(got[kTsFlag], flag ? 2 : 0);
    EXPECT_EQ(got == plain, !flag);
  }
}

// The residual block bin by bin in coefficient order (significance flag at every position up to
// the last level, then the levels from the last down), as a check of the writer's non-zero
// scanning. Contexts as the writer's tables give them.
void ReferenceResidualBlock(SCabacEncoder* c, int32_t category, int32_t cbf_inc,
                            const int16_t* levels, int32_t count) {
  int32_t last = count - 1;
  while (last >= 0 && levels[last] == 0) --last;
  if (category != kCabacLuma8x8) {
    static const int32_t kCbfBase[5] = {85, 89, 93, 97, 101};
    CabacEncodeDecision(c, kCbfBase[category] + cbf_inc, last >= 0);
  }
  if (last < 0) return;
  auto sig_inc = [&](int32_t i) {
    if (category == kCabacLuma8x8) return int32_t{g_kuiCabacSigCtxInc8x8[i]};
    return category == kCabacChromaDc ? std::min(i, 2) : i;
  };
  auto last_inc = [&](int32_t i) {
    if (category == kCabacLuma8x8) return int32_t{g_kuiCabacLastCtxInc8x8[i]};
    return category == kCabacChromaDc ? std::min(i, 2) : i;
  };
  for (int32_t i = 0; i < count - 1 && i <= last; ++i) {
    CabacEncodeDecision(c, g_kiCabacSigCtxBase[category] + sig_inc(i), levels[i] != 0);
    if (levels[i] != 0) {
      CabacEncodeDecision(c, g_kiCabacLastCtxBase[category] + last_inc(i), i == last);
    }
  }
  const int32_t base = g_kiCabacAbsCtxBase[category];
  int32_t eq1 = 0;
  int32_t gt1 = 0;
  for (int32_t i = last; i >= 0; --i) {
    if (levels[i] == 0) continue;
    const int32_t a = std::abs(levels[i]);
    CabacEncodeDecision(c, base + (gt1 != 0 ? 0 : std::min(4, 1 + eq1)), a > 1);
    if (a > 1) {
      const int32_t ctx = base + 5 + std::min(category == kCabacChromaDc ? 3 : 4, gt1);
      for (int32_t b = 2; b < std::min(a, 15); ++b) CabacEncodeDecision(c, ctx, 1);
      if (a < 15) {
        CabacEncodeDecision(c, ctx, 0);
      } else {
        CabacEncodeExpGolombBypass(c, 0, static_cast<uint32_t>(a - 15));
      }
      ++gt1;
    } else {
      ++eq1;
    }
    CabacEncodeBypass(c, levels[i] < 0);
  }
}

// Blocks of every category with zero runs of every length, the last level at every position
// (the last position's flags are implied), levels of every sign and magnitudes up to the
// Exp-Golomb suffix, and the levels past count non-zero (they must not be read). The writer
// reports whether the block had levels.
TEST(CabacResidualBlockTest, MatchesACoefficientByCoefficientWriter) {
  struct Case {
    int32_t category;
    int32_t count;
  };
  const Case kCases[] = {{kCabacLumaDc, 16}, {kCabacLumaAc, 15},  {kCabacLuma4x4, 16},
                         {kCabacChromaDc, 4}, {kCabacChromaAc, 15}, {kCabacLuma8x8, 64}};
  std::mt19937 rng(7);
  for (const Case& k : kCases) {
    for (int32_t trial = 0; trial < 400; ++trial) {
      std::vector<int16_t> levels(k.count + 4, 17);
      const int32_t density = trial % 5;  // 0: one level only; else 1 in (density + 1)
      for (int32_t i = 0; i < k.count; ++i) {
        levels[i] = 0;
        if (density != 0 && rng() % (density + 1) == 0) {
          const int32_t a = rng() % 8 == 0 ? 1 + static_cast<int32_t>(rng() % 40)
                                           : 1 + static_cast<int32_t>(rng() % 3);
          levels[i] = static_cast<int16_t>(rng() % 2 ? -a : a);
        }
      }
      if (density == 0) levels[trial % k.count] = static_cast<int16_t>(trial % 3 - 1 ? 1 : -3);
      if (trial % 50 == 49) std::fill(levels.begin(), levels.begin() + k.count, 0);
      if (trial % 50 == 48) levels[k.count - 1] = static_cast<int16_t>(-32768);
      const int32_t inc = trial % 4;
      bool any = false;
      for (int32_t i = 0; i < k.count; ++i) any |= levels[i] != 0;
      const std::vector<uint8_t> got = Encode([&](SCabacEncoder* c) {
        for (int32_t rep = 0; rep < 3; ++rep) {
          EXPECT_EQ(CabacWriteResidualBlock(c, k.category, inc, levels.data(), k.count), any);
        }
      });
      const std::vector<uint8_t> want = Encode([&](SCabacEncoder* c) {
        for (int32_t rep = 0; rep < 3; ++rep) {
          ReferenceResidualBlock(c, k.category, inc, levels.data(), k.count);
        }
      });
      ASSERT_EQ(got, want) << "category " << k.category << " trial " << trial;
    }
  }
}

// Wherever an MB can be undone (a size-limited slice, or a buffer the MB can bring down to its
// reserve), restoring the save taken before it gives back every context state, the engine and
// every byte, carries into earlier bytes included.
TEST(CabacMbSaveTest, AnMbThatCanBeUndoneRestoresExactly) {
  struct Case {
    const char* name;
    int32_t buffer_bytes;
    bool boundary_undo;
  };
  const Case cases[] = {
      {"size-limited slice with an ample buffer", 1 << 20, true},
      {"buffer within one MB of its reserve", kMbReserveBytes + 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.buffer_bytes));
    SBitWriter bs;
    BsInit(&bs, buffer.data(), c.buffer_bytes);
    SSlice slice;
    slice.pSliceWriter = &bs;
    CabacEncoderInit(&slice.sCabacCtx, &bs);
    std::mt19937 rng(11);
    auto bins = [&](int32_t n) {
      for (int32_t i = 0; i < n; ++i) {
        CabacEncodeDecision(&slice.sCabacCtx, static_cast<int32_t>(rng() % 460), rng() & 1);
      }
    };
    bins(20000);
    slice.uiLastMbQp = 30;
    SDynamicSlicingStack stack;
    stack.bBoundaryUndo = c.boundary_undo;
    CabacSaveMbCodingState(&stack, &slice, 5);
    const SCabacEncoder engine = slice.sCabacCtx;
    const std::vector<uint8_t> bytes(buffer.data(), bs.pBufCur);

    bins(30000);  // the MB
    slice.uiLastMbQp = 40;
    EXPECT_EQ(5, CabacRestoreMbCodingState(&stack, &slice));

    EXPECT_EQ(30, slice.uiLastMbQp);
    EXPECT_EQ(0, std::memcmp(engine.uiStates, slice.sCabacCtx.uiStates, kCabacContextCount));
    EXPECT_EQ(engine.uiLow, slice.sCabacCtx.uiLow);
    EXPECT_EQ(engine.uiRange, slice.sCabacCtx.uiRange);
    EXPECT_EQ(engine.iLowBits, slice.sCabacCtx.iLowBits);
    EXPECT_FALSE(bs.bOverflow);
    EXPECT_EQ(bytes, std::vector<uint8_t>(buffer.data(), bs.pBufCur));
  }
}

}  // namespace
}  // namespace PikeEnc
