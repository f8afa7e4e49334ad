#include "codec/h264/encoder/cabac_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"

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
  std::vector<uint8_t> buffer(256);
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

}  // namespace
}  // namespace PikeEnc
