/*
 * Runs a mono 48 kHz TempoStage on tones and bad arguments and checks the counts its calls report.
 * The fixture creates a new stage per test and frees it afterwards; Run feeds one tone in
 * consecutive frames, so the processor's latency and the ring's fill carry over from call to call.
 * The tests therefore judge counts over many calls, skipping or tolerating the first ones, and
 * compare the reported ratio with the settings.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/tempo_stage.h"

#include <gtest/gtest.h>

#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"

namespace {

using effect_test::Tone;

class TempoStageTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a null stage.
  void SetUp() override { ASSERT_NE(stage_, nullptr); }
  void TearDown() override { TempoStage_Free(stage_); }

  // Counts per call for `calls` frames of n samples of a tone; all output goes to `out`.
  std::vector<int> Run(int calls, int n, std::vector<int16_t>* out = nullptr) {
    const auto in = Tone(calls * n, 220, 48000, 8000);
    std::vector<int> counts;
    std::vector<int16_t> frame(2 * n);
    for (int c = 0; c < calls; ++c) {
      int count = -1;
      EXPECT_EQ(TempoStage_Process(stage_, in.data() + c * n, n, frame.data(), &count), 0);
      counts.push_back(count);
      if (out != nullptr) out->insert(out->end(), frame.begin(), frame.begin() + count);
    }
    return counts;
  }

  TempoStage* stage_ = TempoStage_Create(48000, 1);
};

TEST_F(TempoStageTest, NeutralSettingsGiveZeroWhileFillingThenFrames) {
  const TempoParams neutral = {0, 1.0f, 0};
  ASSERT_EQ(TempoStage_SetParams(stage_, &neutral), 0);
  const auto counts = Run(100, 480);
  size_t first = 0;
  while (first < counts.size() && counts[first] == 0) ++first;
  ASSERT_GT(first, 0u);
  ASSERT_LT(first, counts.size());
  for (size_t i = first; i < counts.size(); ++i) EXPECT_EQ(counts[i], 480) << i;
  EXPECT_FLOAT_EQ(TempoStage_GetRatio(stage_), 1.0f);
}

TEST_F(TempoStageTest, HalfSpeedGivesDoubleFramesWhenBuffered) {
  const TempoParams slow = {-50, 1.0f, 0};
  ASSERT_EQ(TempoStage_SetParams(stage_, &slow), 0);
  EXPECT_NEAR(TempoStage_GetRatio(stage_), 2.0f, 1e-4);
  std::vector<int16_t> out;
  const auto counts = Run(200, 480, &out);
  int doubles = 0;
  for (int c : counts) {
    EXPECT_TRUE(c == 0 || c == 480 || c == 960) << c;
    doubles += c == 960;
  }
  EXPECT_GT(doubles, 50);
  // At ratio 2 the 96000 input samples would ideally give 192000; the bound of 144000 leaves room
  // for latency and for samples still buffered at the end.
  EXPECT_GT(out.size(), 200u * 480u * 3 / 2);
}

TEST_F(TempoStageTest, DoubleSpeedAlternatesFramesAndNothing) {
  ASSERT_EQ(TempoStage_SetTempoChange(stage_, 100), 0);
  EXPECT_NEAR(TempoStage_GetRatio(stage_), 0.5f, 1e-4);
  const auto counts = Run(200, 480);
  int frames = 0;
  for (size_t i = 50; i < counts.size(); ++i) {
    EXPECT_TRUE(counts[i] == 0 || counts[i] == 480);
    frames += counts[i] == 480;
  }
  // Calls 50 to 199 are 150 calls, and at ratio 0.5 every second one fills a frame, hence 75; the
  // tolerance covers where the pattern starts.
  EXPECT_NEAR(frames, 75, 3);
}

TEST_F(TempoStageTest, RefusesOversizeFramesAndMissingPointers) {
  // One sample above the limit of 2048; the fill value 3 and the count 7 show that a refused call
  // writes nothing.
  std::vector<int16_t> in(2049), out(4098, 3);
  int count = 7;
  EXPECT_EQ(TempoStage_Process(stage_, in.data(), 2049, out.data(), &count), -1);
  EXPECT_EQ(TempoStage_Process(stage_, nullptr, 10, out.data(), &count), -1);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(TempoStage_SetParams(stage_, nullptr), -1);
  EXPECT_EQ(TempoStage_Create(48000, 3), nullptr);
  EXPECT_EQ(TempoStage_Create(0, 1), nullptr);
  EXPECT_FLOAT_EQ(TempoStage_GetRatio(nullptr), 1.0f);
}

TEST_F(TempoStageTest, ZeroPitchFactorIsAppliedAsUnchangedPitch) {
  const TempoParams zero = {0, 0, 0};
  ASSERT_EQ(TempoStage_SetParams(stage_, &zero), 0);
  EXPECT_FLOAT_EQ(TempoStage_GetRatio(stage_), 1.0f);
  const auto counts = Run(60, 480);
  EXPECT_EQ(counts.back(), 480);
}

}  // namespace
