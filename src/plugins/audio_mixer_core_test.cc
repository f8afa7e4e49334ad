/*
 * Tests the mixer core with sources that deliver a constant sample value, so each expected output
 * can be worked out by hand. The mixer cases run whole passes through MixFrames and check the rate
 * choice, fade-in, ranking, short frames and limiting. Because a source's first mixed pass is a
 * ramp from 0, exact sums are checked only after a further pass. The limiter cases drive
 * PeakLimiter directly, without a mixer.
 */
#include "plugins/audio_mixer_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace rtcore {
namespace {

// Delivers a constant (or a given kind) at its preferred rate.
class ConstSource : public AudioMixer::Source {
 public:
  ConstSource(int32_t rate, size_t channels, int16_t value)
      : rate_(rate), channels_(channels), value_(value) {}
  // Ignores the requested rate and answers at its own, which is how a 441-sample frame gets into a
  // 480-sample pass. An error kind returns before the frame is touched.
  AudioMixer::AudioFrameInfo FetchFrame(int, PcmFrame* frame) override {
    ++fetches;
    if (kind != AudioMixer::kNormal && kind != AudioMixer::kMuted) return kind;
    frame->samples_per_channel_ = static_cast<size_t>(rate_ / 100);
    frame->num_channels_ = channels_;
    frame->sample_rate_hz_ = rate_;
    int16_t* d = frame->mutable_data();
    const size_t n = frame->samples_per_channel_ * channels_;
    for (size_t i = 0; i < n; ++i) d[i] = value_;
    // What an earlier, longer frame may have left behind.
    for (size_t i = n; i < PcmFrame::kMaxDataSizeSamples; ++i) d[i] = 7777;
    return kind;
  }
  // Sharing one id is fine here, as the mixer tells sources apart by pointer.
  int32_t SourceId() const override { return 0; }
  int32_t PreferredRate() const override { return rate_; }

  AudioMixer::AudioFrameInfo kind = AudioMixer::kNormal;
  int fetches = 0;

 private:
  int32_t rate_;
  size_t channels_;
  int16_t value_;
};

std::unique_ptr<AudioMixerImpl> MakeMixer(int32_t max_sources = 3) {
  return std::make_unique<AudioMixerImpl>(std::make_unique<vyx::DefaultOutputRateCalculator>(),
                                          true, max_sources);
}

TEST(AudioMixerCoreTest, OutputRateIsTheNativeRateCoveringAllSources) {
  vyx::DefaultOutputRateCalculator calc;
  EXPECT_EQ(48000, calc.ChooseOutputRate(nullptr, 0));
  const int32_t cases[][2] = {{44100, 48000}, {22050, 32000}, {11025, 16000}, {8000, 8000}};
  // Each pair is a preferred rate and the expected output; a count of 1 keeps the expected value
  // out of the calculation.
  for (const auto& c : cases) EXPECT_EQ(c[1], calc.ChooseOutputRate(&c[0], 1));
  const int32_t two[] = {8000, 32000};
  EXPECT_EQ(32000, calc.ChooseOutputRate(two, 2));
}

TEST(AudioMixerCoreTest, NoSourceGivesMutedFullRateFrame) {
  auto mixer = MakeMixer();
  PcmFrame out;
  mixer->MixFrames(2, &out);
  // With nothing to mix, Combine returns before it asks for the output's data, so the frame keeps
  // the muted flag set at its start.
  EXPECT_TRUE(out.muted_);
  EXPECT_EQ(48000, out.sample_rate_hz_);
  EXPECT_EQ(480u, out.samples_per_channel_);
  EXPECT_EQ(2u, out.num_channels_);
}

TEST(AudioMixerCoreTest, SingleSourcePassesUnlimitedAfterFadeIn) {
  auto mixer = MakeMixer();
  ConstSource s(16000, 1, 32767);
  mixer->AddMixSource(&s);
  PcmFrame out;
  mixer->MixFrames(2, &out);
  // First pass fades in from 0 to 1.
  EXPECT_EQ(0, out.data_[0]);
  // Index 318 is the left sample of the last of 160 stereo pairs, where the ramp is almost
  // complete.
  EXPECT_GT(out.data_[2 * 159], 32000);
  mixer->MixFrames(2, &out);
  ASSERT_FALSE(out.muted_);
  EXPECT_EQ(16000, out.sample_rate_hz_);
  // Exact equality shows that the limiter was bypassed: its curve would bring 32767 down to about
  // 31990.
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(32767, out.data_[i]) << i;
}

TEST(AudioMixerCoreTest, ShortFramesAddNoStaleSamples) {
  // 44100 Hz sources deliver 441 samples into a 480-sample pass at 48000 Hz.
  auto mixer = MakeMixer();
  ConstSource a(44100, 1, 1000), b(44100, 1, 2000);
  mixer->AddMixSource(&a);
  mixer->AddMixSource(&b);
  PcmFrame out;
  for (int i = 0; i < 3; ++i) mixer->MixFrames(1, &out);
  EXPECT_EQ(48000, out.sample_rate_hz_);
  // Sample 440 is the last one both frames hold, 1000 + 2000. From 441 on, the sources' buffers
  // contain 7777, which must not reach the sum.
  EXPECT_EQ(3000, out.data_[440]);
  for (size_t i = 441; i < 480; ++i) ASSERT_EQ(0, out.data_[i]) << i;
}

TEST(AudioMixerCoreTest, QuietestBeyondBudgetAndMutedAreNotMixed) {
  auto mixer = MakeMixer(3);
  ConstSource s1(16000, 1, 100), s2(16000, 1, 200), s3(16000, 1, 300), s4(16000, 1, 400);
  ConstSource muted(16000, 1, 5000), broken(16000, 1, 5000);
  muted.kind = AudioMixer::kMuted;
  broken.kind = AudioMixer::kError;
  // Six sources compete for three places. The muted and the failing one carry 5000, so they would
  // win if loudness alone decided.
  for (auto* s : {&s1, &s2, &s3, &s4, &muted, &broken}) mixer->AddMixSource(s);
  PcmFrame out;
  mixer->MixFrames(1, &out);
  mixer->MixFrames(1, &out);
  EXPECT_FALSE(mixer->IsMixedForTesting(&s1));
  EXPECT_TRUE(mixer->IsMixedForTesting(&s2));
  EXPECT_TRUE(mixer->IsMixedForTesting(&s4));
  EXPECT_FALSE(mixer->IsMixedForTesting(&muted));
  // 200 + 300 + 400, at full gain since the second pass.
  EXPECT_EQ(900, out.data_[100]);
  mixer->RemoveMixSource(&s4);
  mixer->MixFrames(1, &out);
  EXPECT_TRUE(mixer->IsMixedForTesting(&s1));
  // s1 joins the mix fading in from 0.
  EXPECT_EQ(500, out.data_[0]);
  // s2 and s3 give 500, and the ramp has brought s1 close to its full 100.
  EXPECT_NEAR(600, out.data_[159], 1);
}

TEST(AudioMixerCoreTest, TwoFullScaleSourcesAreLimited) {
  auto mixer = MakeMixer();
  // The sum of 60000 lies past the saturation point, so the gain settles at 32768 / 60000, about
  // 0.546.
  ConstSource a(48000, 1, 30000), b(48000, 1, 30000);
  mixer->AddMixSource(&a);
  mixer->AddMixSource(&b);
  PcmFrame out;
  for (int i = 0; i < 5; ++i) {
    mixer->MixFrames(1, &out);
    for (size_t k = 0; k < 480; ++k) ASSERT_LE(out.data_[k], 32767);
  }
  // Held near full scale, below the unlimited sum.
  EXPECT_GT(out.data_[479], 30000);
}

TEST(PeakLimiterTest, GainCurveIsIdentityThenKneeThenSaturation) {
  EXPECT_FLOAT_EQ(1.0f, PeakLimiter::GainAt(20000.0f));
  EXPECT_FLOAT_EQ(1.0f, PeakLimiter::GainAt(30057.296875f));
  EXPECT_FLOAT_EQ(32768.0f / 40000.0f, PeakLimiter::GainAt(40000.0f));
  float last_out = 0;
  // Steps of 25 cross the identity part, the whole knee and the start of saturation, so a jump
  // where two parts meet would show up.
  for (float level = 30000.0f; level < 37000.0f; level += 25.0f) {
    const float out = level * PeakLimiter::GainAt(level);
    ASSERT_GE(out, last_out - 0.5f) << level;  // the output level never falls
    ASSERT_LE(out, 32768.5f) << level;
    last_out = out;
  }
}

TEST(PeakLimiterTest, LoudOnsetHoldsPreviousFactorForFirstSubFrame) {
  PeakLimiter limiter;
  limiter.SetSampleRate(48000);
  std::vector<float> buf(AudioMixerImpl::kMaxMixSamples, 1000.0f);
  limiter.Process(buf.data(), 1);
  // A level of 1000 is far below the knee, so the next frame starts from a factor of 1.
  EXPECT_FLOAT_EQ(1.0f, limiter.last_scaling_factor());
  std::fill(buf.begin(), buf.end(), 32000.0f);
  limiter.Process(buf.data(), 1);
  const float g = PeakLimiter::GainAt(32000.0f);
  // g is about 0.987, so the frame should end near 31588.
  ASSERT_LT(g, 0.99f);
  EXPECT_FLOAT_EQ(32000.0f, buf[0]);  // the previous factor (1) held over the first sub-frame
  EXPECT_FLOAT_EQ(32000.0f, buf[23]);
  EXPECT_LT(buf[24], 32000.0f);
  EXPECT_NEAR(32000.0f * g, buf[479], 1.0f);
}

}  // namespace
}  // namespace rtcore
