/*
 * Exercises the detector through its public calls and also reads VadInstance fields to see
 * defaults, thresholds and the raw decision. Each test gets a freshly initialised instance from
 * the fixture; tests that compare modes call Vad_Init again between runs, since models, filters
 * and hangover would otherwise carry over. Inputs are generated in place, from formulas or fixed
 * seeds, so runs are repeatable.
 */
#include "common/audio/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

class VadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vad_ = Vad_Create();
    ASSERT_NE(vad_, nullptr);
    ASSERT_EQ(Vad_Init(vad_), 0);
  }
  // Runs even when an assertion in SetUp fails; vad_ may then be null, which freeing accepts.
  void TearDown() override { Vad_Free(vad_); }

  // A loud voiced frame: harmonics of a moving pitch with a little noise.
  std::vector<int16_t> Voiced(int rate, size_t length, int frame_index) {
    std::vector<int16_t> out(length);
    // The pitch cycles through 140 to 180 Hz every five frames, so the band levels keep moving as
    // the models adapt.
    const double f0 = 140 + 10 * (frame_index % 5);
    for (size_t i = 0; i < length; ++i) {
      const double t = (frame_index * length + i) / static_cast<double>(rate);
      double v = 0;
      // The sum of 1 / h up to 12 is about 3.1, so the scaled value stays below 18700 and fits 16
      // bits.
      for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
      out[i] = static_cast<int16_t>(6000 * v);
    }
    return out;
  }

  VadInstance* vad_ = nullptr;
};

TEST_F(VadTest, AcceptsOnlyValidRatesAndFrameLengths) {
  struct Case {
    int rate;
    size_t length;
    bool valid;
  };
  // The refused rows are 40, 5, 15 and 15 ms frames, a rate outside the four, and an empty frame.
  const Case cases[] = {{8000, 80, true},    {8000, 160, true},   {8000, 240, true},
                        {8000, 320, false},  {16000, 160, true},  {16000, 480, true},
                        {16000, 80, false},  {32000, 960, true},  {32000, 480, false},
                        {48000, 480, true},  {48000, 1440, true}, {48000, 720, false},
                        {44100, 441, false}, {8000, 0, false}};
  // As long as the largest accepted frame, 30 ms at 48 kHz.
  std::vector<int16_t> zeros(1440, 0);
  for (const Case& c : cases) {
    const int result = Vad_Process(vad_, c.rate, zeros.data(), c.length, nullptr);
    // Accepted frames give 0 because silence on a new instance has no hangover to spend.
    if (c.valid)
      EXPECT_EQ(result, 0) << c.rate << " " << c.length;
    else
      EXPECT_EQ(result, -1) << c.rate << " " << c.length;
  }
}

TEST_F(VadTest, RefusesNullAndUninitialisedInstances) {
  std::vector<int16_t> zeros(80, 0);
  EXPECT_EQ(Vad_Process(nullptr, 8000, zeros.data(), 80, nullptr), -1);
  EXPECT_EQ(Vad_Process(vad_, 8000, nullptr, 80, nullptr), -1);
  EXPECT_EQ(Vad_Init(nullptr), -1);
  // Created but not initialised, so both calls below must refuse it.
  VadInstance* fresh = Vad_Create();
  EXPECT_EQ(fresh->init_marker, 0);
  EXPECT_EQ(Vad_Process(fresh, 8000, zeros.data(), 80, nullptr), -1);
  EXPECT_EQ(Vad_SetMode(fresh, 1), -1);
  Vad_Free(fresh);
  EXPECT_EQ(Vad_SetMode(vad_, 4), -1);
  EXPECT_EQ(Vad_SetMode(vad_, -1), -1);
  EXPECT_EQ(Vad_SetMode(vad_, 3), 0);
  // Index 1 is the 20 ms column of mode 3, and index 0 below is its 10 ms column.
  EXPECT_EQ(vad_->sum_threshold[1], 1050);
  EXPECT_EQ(vad_->hangover_long[0], 9);
}

TEST_F(VadTest, InitialisationSetsDefaults) {
  EXPECT_EQ(vad_->init_marker, 42);
  EXPECT_EQ(vad_->last_decision, 1);
  // Spot checks in the second half of the tables, which holds the second Gaussian: entry 11 is
  // channel 5 and entry 9 is channel 3.
  EXPECT_EQ(vad_->noise_mean[11], 4362);
  EXPECT_EQ(vad_->speech_dev[9], 1540);
  EXPECT_EQ(vad_->min_values[95], 10000);
  EXPECT_EQ(vad_->smoothed_min[5], 1600);
  EXPECT_EQ(vad_->band_threshold[0], 24);
}

TEST_F(VadTest, SilenceIsInactiveWithZeroPower) {
  std::vector<int16_t> zeros(160, 0);
  // Starts at -1 so that the 0 checked below proves the value was written.
  int16_t power = -1;
  EXPECT_EQ(Vad_Process(vad_, 16000, zeros.data(), 160, &power), 0);
  EXPECT_EQ(power, 0);
  // Silence must not train the models.
  EXPECT_EQ(vad_->model_frames, 0);
}

// After a run of speech frames, silent frames stay active for the mode's hangover.
TEST_F(VadTest, HangoverFollowsSpeechRunLength) {
  struct Case {
    int mode;
    int rate;
    size_t length;
    int speech_frames;
    int expected_hangover;
  };
  // Ten frames exceed the run limit of 6 and earn the long hangover; two or three earn the short
  // one. Mode 2 with 20 ms frames reads 5 or 3 from the middle column.
  const Case cases[] = {
      {0, 8000, 80, 10, 14}, {0, 8000, 80, 3, 8},     {2, 16000, 320, 10, 5},
      {2, 16000, 320, 2, 3}, {1, 48000, 480, 10, 14}, {1, 32000, 960, 10, 5},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Vad_Init(vad_), 0);
    // Has to follow Vad_Init, which resets the mode to 0.
    ASSERT_EQ(Vad_SetMode(vad_, c.mode), 0);
    for (int f = 0; f < c.speech_frames; ++f) {
      const std::vector<int16_t> frame = Voiced(c.rate, c.length, f);
      int16_t power = 0;
      ASSERT_EQ(Vad_Process(vad_, c.rate, frame.data(), c.length, &power), 1)
          << "mode " << c.mode << " rate " << c.rate << " frame " << f;
      EXPECT_GT(power, 10);
      // The return value would also be 1 in hangover, so the raw decision is checked.
      ASSERT_EQ(vad_->last_decision, 1) << "mode " << c.mode << " frame " << f;
    }
    std::vector<int16_t> zeros(c.length, 0);
    // The first silent frame may still carry the filters' ringing; count hangover frames by
    // their decision value (2 + frames left) instead.
    int hangover = 0;
    int first = 0;
    // Thirty frames outlast the longest hangover of 14, so the last decision must have dropped to
    // 0.
    for (int f = 0; f < 30; ++f) {
      const int active = Vad_Process(vad_, c.rate, zeros.data(), c.length, nullptr);
      if (vad_->last_decision >= 2) {
        EXPECT_EQ(active, 1);
        // The first value shows the whole hangover, as the counter is lowered only after it is
        // reported.
        if (hangover++ == 0) first = vad_->last_decision;
      }
    }
    EXPECT_EQ(hangover, c.expected_hangover) << "mode " << c.mode << " rate " << c.rate;
    EXPECT_EQ(first, 2 + c.expected_hangover);
    EXPECT_EQ(vad_->last_decision, 0);
  }
}

// Full-scale random and square input at every rate stays within the fixed-point ranges (the
// sanitizer build aborts on any signed overflow) and gives a decision.
TEST_F(VadTest, FullScaleInputAtEveryRate) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t ms : {10u, 20u, 30u}) {
      const size_t length = static_cast<size_t>(rate / 1000) * ms;
      std::vector<int16_t> frame(length);
      // Even frames are a full-scale square wave with three samples per half period, odd frames
      // random. The instance is not reset between rates and lengths, so filters and models meet
      // abrupt changes as well.
      for (int f = 0; f < 20; ++f) {
        for (size_t i = 0; i < length; ++i)
          frame[i] = f % 2 ? static_cast<int16_t>(dist(rng))
                           : static_cast<int16_t>((i / 3) % 2 ? 32767 : -32768);
        const int result = Vad_Process(vad_, rate, frame.data(), length, nullptr);
        EXPECT_TRUE(result == 0 || result == 1) << rate << " " << length;
      }
    }
  }
}

// Higher modes are more aggressive: on background noise that slowly changes colour and
// level they report activity no more often than lower modes.
TEST_F(VadTest, HigherModesFlagNoiseLessOften) {
  // Larger than any count, so mode 0 passes the first comparison.
  int previous = 1 << 30;
  int mode0 = 0;
  for (int mode = 0; mode < 4; ++mode) {
    ASSERT_EQ(Vad_Init(vad_), 0);
    ASSERT_EQ(Vad_SetMode(vad_, mode), 0);
    // Seeded anew for each mode, so all four modes hear identical noise.
    std::mt19937 rng(5);
    std::normal_distribution<double> dist(0, 1);
    std::vector<int16_t> frame(160);
    double low = 0;
    int active = 0;
    for (int f = 0; f < 300; ++f) {
      // The gain swings between 300 and 2700 over about 94 frames.
      const double gain = 1500 * (1.0 + 0.8 * std::sin(f / 15.0));
      for (auto& v : frame) {
        low = 0.9 * low + dist(rng);
        v = static_cast<int16_t>(gain * (0.3 * low + dist(rng)));
      }
      // Each call adds 0 or 1, so the sum counts active frames.
      active += Vad_Process(vad_, 16000, frame.data(), 160, nullptr);
    }
    EXPECT_LE(active, previous) << "mode " << mode;
    previous = active;
    if (mode == 0) mode0 = active;
  }
  // The loop would also accept equal counts throughout; this demands a real drop from mode 0 to
  // mode 3.
  EXPECT_LT(previous, mode0);
}

}  // namespace
