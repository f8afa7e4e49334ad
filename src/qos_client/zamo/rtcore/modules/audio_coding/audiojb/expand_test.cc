/*
 * Runs Expand over a synthetic history and checks the concealment it gives from call to call:
 * pitch, lag cycling, muting, background noise and the outage report. Each test builds an
 * ExpandFixture, which lays the history at the end of a sync buffer with nothing left to play;
 * most then call Process with a fresh output vector per call. State builds up inside the fixture's
 * Expand across these calls, so their number and order decide what is expected.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/post_decode_vad.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/test_signals.h"

namespace rtcore_qos {
namespace {

// Keeps each reported length in call order and does not call the base class, so a test can check
// how many reports came as well as their values.
class OutageRecorder : public StatisticsCalculator {
 public:
  void LogPacketOutage(int outage_ms) override { outages.push_back(outage_ms); }
  std::vector<int> outages;
};

// An expand over a sync buffer of 100 ms holding `history` at its end, all played.
struct ExpandFixture {
  ExpandFixture(int fs_hz, const std::vector<int16_t>& history, size_t channels = 1)
      : noise(channels), sync(channels, static_cast<size_t>(fs_hz / 10)) {
    AudioMultiVector input(channels);
    std::vector<int16_t> interleaved;
    // Each sample is repeated once per channel, so all channels carry the same signal: 400 samples
    // in stereo become 800 interleaved values.
    for (int16_t s : history) interleaved.insert(interleaved.end(), channels, s);
    input.PushBackInterleaved(interleaved.data(), interleaved.size());
    sync.PushBack(input);
    // With the read position at the very end, no future samples remain and concealment has to take
    // over.
    sync.set_next_index(sync.Size());
    expand = ExpandFactory().Create(&noise, &sync, &random, &stats, fs_hz, channels);
  }

  BackgroundNoise noise;
  SyncBuffer sync;
  RandomVector random;
  OutageRecorder stats;
  // Borrows the four members above; being declared last, it is destroyed before them.
  std::unique_ptr<Expand> expand;
};

TEST(ExpandTest, OverlapIsFiveSamplesPer8kHz) {
  const struct {
    int fs_hz;
    size_t overlap;
  } cases[] = {{8000, 5}, {16000, 10}, {32000, 20}, {48000, 30}};
  for (const auto& c : cases) {
    ExpandFixture f(c.fs_hz, test::Vowel(c.fs_hz, c.fs_hz / 20, 8000));
    EXPECT_EQ(f.expand->overlap_length(), c.overlap) << c.fs_hz;
  }
}

TEST(ExpandTest, FindsThePitchAndContinuesTheLastPeriod) {
  for (int fs_hz : {8000, 16000, 32000, 48000}) {
    const std::vector<int16_t> history = test::Vowel(fs_hz, fs_hz / 20, 8000);
    ExpandFixture f(fs_hz, history);
    AudioMultiVector output(1);
    ASSERT_EQ(f.expand->Process(&output), 0);
    const size_t period = static_cast<size_t>(fs_hz / 100);
    const size_t m = static_cast<size_t>(fs_hz / 8000);
    // The pitch is searched at 4 kHz, where one step spans 2 * m samples: 2 at 8 kHz, 12 at 48
    // kHz. The tolerance is one such step around the expected 10 ms.
    EXPECT_NEAR(static_cast<double>(f.expand->max_lag()), static_cast<double>(period), 2.0 * m)
        << fs_hz;
    // The first period out repeats the last one played.
    const size_t lag = output.Size();
    std::vector<int16_t> out(lag);
    output[0].CopyTo(lag, 0, out.data());
    EXPECT_GT(test::Correlation(out.data(), &history[history.size() - lag], lag), 0.9) << fs_hz;
  }
}

TEST(ExpandTest, CyclesTheThreeLagsBackAndForth) {
  ExpandFixture f(8000, test::Vowel(8000, 400, 8000));
  std::vector<int> indexes;
  for (int i = 0; i < 7; ++i) {
    AudioMultiVector output(1);
    f.expand->Process(&output);
    indexes.push_back(f.expand->current_lag_index());
  }
  // Seven calls show both turns: at index 2 on the third call and at index 0 on the fifth.
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 1, 0, 1, 2}));
}

TEST(ExpandTest, MutesAsLossesGoOnAndCountsAtMost200) {
  ExpandFixture f(16000, test::Vowel(16000, 800, 8000));
  f.noise.set_mode(1);  // fade
  EXPECT_FALSE(f.expand->Muted());
  int16_t last_mute = 16384;
  for (int i = 0; i < 250; ++i) {
    AudioMultiVector output(1);
    f.expand->Process(&output);
    EXPECT_LE(f.expand->MuteFactor(0), last_mute) << "call " << i;
    last_mute = f.expand->MuteFactor(0);
  }
  EXPECT_EQ(f.expand->consecutive_expands(), 200);
  EXPECT_TRUE(f.expand->Muted());
  f.expand->Reset();
  // No Process runs in between: Reset alone must lift the muted state.
  EXPECT_FALSE(f.expand->Muted());
}

TEST(ExpandTest, BackgroundNoiseFadesAfter200ExpandsInFadeMode) {
  std::vector<int16_t> noise_history(800);
  uint32_t seed = 1;
  for (int16_t& s : noise_history) {
    seed = seed * 1664525u + 1013904223u;
    // The shift drops the low bits, which repeat quickly in such a generator, and the cast to int
    // lets the subtraction go negative. The first seed becomes 1015568748, which gives 1083 - 1000
    // = 83; the range is -1000 to 1000.
    s = static_cast<int16_t>(static_cast<int>((seed >> 8) % 2001) - 1000);
  }
  ExpandFixture f(16000, noise_history);
  f.noise.Update(f.sync, PostDecodeVad());
  ASSERT_TRUE(f.noise.initialized());
  f.noise.set_mode(1);  // fade
  int16_t before_limit = 0;
  for (int i = 0; i < 260; ++i) {
    AudioMultiVector output(1);
    f.expand->Process(&output);
    // Index 199 is the 200th call, where the count reaches its limit; the fade must show in the 60
    // calls after it.
    if (i == 199) before_limit = f.noise.MuteFactor(0);
  }
  EXPECT_GT(before_limit, 0);
  EXPECT_LT(f.noise.MuteFactor(0), before_limit);
}

TEST(ExpandTest, SilentHistoryConcealsWithSilence) {
  ExpandFixture f(8000, std::vector<int16_t>(400, 0), 2);
  for (int i = 0; i < 3; ++i) {
    AudioMultiVector output(2);
    ASSERT_EQ(f.expand->Process(&output), 0);
    // Without this check an empty output would skip the sample loop and pass.
    ASSERT_GT(output.Size(), 0u);
    for (size_t ch = 0; ch < 2; ++ch) {
      for (size_t s = 0; s < output.Size(); ++s) ASSERT_EQ(output[ch][s], 0);
    }
  }
}

TEST(ExpandTest, ReportsTheOutageWhenNormalOutputResumes) {
  // 1.5 s of concealment at 16 kHz.
  ExpandFixture f(16000, test::Vowel(16000, 800, 8000));
  size_t produced = 0;
  while (produced < 24000) {
    AudioMultiVector output(1);
    f.expand->Process(&output);
    produced += output.Size();
  }
  f.expand->SetParametersForNormalAfterExpand();
  ASSERT_EQ(f.stats.outages.size(), 1u);
  // 1500 ms plus the part of the last period past it.
  EXPECT_EQ(f.stats.outages[0], static_cast<int>(produced / 16));
  EXPECT_GE(f.stats.outages[0], 1500);
  EXPECT_EQ(f.expand->current_lag_index(), 0);
}

TEST(ExpandTest, StereoChannelsAreConcealedIndependently) {
  ExpandFixture f(16000, test::Vowel(16000, 800, 8000), 2);
  AudioMultiVector output(2);
  f.expand->Process(&output);
  ASSERT_EQ(output.Channels(), 2u);
  EXPECT_GT(output.Size(), 0u);
  // Both channels were given the same samples, so their mute factors must agree.
  EXPECT_EQ(f.expand->MuteFactor(0), f.expand->MuteFactor(1));
}

}  // namespace
}  // namespace rtcore_qos
