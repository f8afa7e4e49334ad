/*
 * Checks the two time stretchers, the one that shortens audio and the one that lengthens it,
 * against synthetic vowels and silence. Each test builds a BackgroundNoise, gets a stretcher from
 * its factory and calls Process once on interleaved samples. It then compares the returned code,
 * the reported change and the size of the output. The change counts samples per channel: shortened
 * output plus change equals the input length, and lengthened output minus change does.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/accelerate.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/preemptive_expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/test_signals.h"

namespace rtcore_qos {
namespace {

// Sizes the vector before the copy because CopyTo writes through a raw pointer and cannot grow it.
std::vector<int16_t> Channel(const AudioMultiVector& v, size_t ch) {
  std::vector<int16_t> out(v.Size());
  v[ch].CopyTo(v.Size(), 0, out.data());
  return out;
}

// Thirty milliseconds at 8 kHz are 240 samples, so 239 is the shortest length accepted and 238 is
// refused.
TEST(AccelerateTest, NeedsThirtyMillisecondsLessOneSample) {
  BackgroundNoise noise(1);
  auto accelerate = AccelerateFactory().Create(8000, 1, noise);
  const struct {
    size_t length;
    int result;
  } cases[] = {{238, TimeStretch::kError}, {239, TimeStretch::kSuccessLowEnergy}};
  for (const auto& c : cases) {
    const std::vector<int16_t> input(c.length, 0);
    AudioMultiVector output(1);
    // Starts at a value no case expects, so the zero seen after an error shows that Process wrote
    // it.
    size_t change = 99;
    EXPECT_EQ(accelerate->Process(input.data(), input.size(), false, &output, &change), c.result)
        << c.length;
    // Holds for the refused input too: with a change of 0, all 238 samples must still reach the
    // output.
    EXPECT_EQ(output.Size() + change, c.length);
    if (c.result == TimeStretch::kError) {
      EXPECT_EQ(change, 0u);
    }
  }
}

// All-zero input has no pitch to match, yet both directions must change its length and report the
// low-energy code rather than refuse.
TEST(TimeStretchTest, SilenceIsPassiveSpeechAndAlwaysStretched) {
  BackgroundNoise noise(1);
  const std::vector<int16_t> input(480, 0);
  size_t change = 0;

  AudioMultiVector shortened(1);
  EXPECT_EQ(AccelerateFactory()
                .Create(8000, 1, noise)
                ->Process(input.data(), input.size(), false, &shortened, &change),
            TimeStretch::kSuccessLowEnergy);
  EXPECT_GT(change, 0u);
  EXPECT_EQ(shortened.Size(), input.size() - change);

  AudioMultiVector lengthened(1);
  // The zero before the output pointer says that none of the input has been played yet, so the
  // stretcher may work anywhere in it.
  EXPECT_EQ(PreemptiveExpandFactory()
                .Create(8000, 1, noise, 5)
                ->Process(input.data(), input.size(), 0, &lengthened, &change),
            TimeStretch::kSuccessLowEnergy);
  EXPECT_GT(change, 0u);
  EXPECT_EQ(lengthened.Size(), input.size() + change);
}

TEST(AccelerateTest, RemovesOnePitchPeriodWithoutAStep) {
  for (int fs_hz : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(fs_hz);
    BackgroundNoise noise(1);
    auto accelerate = AccelerateFactory().Create(fs_hz, 1, noise);
    // One twenty-fifth of a second is 40 ms: 320 samples at 8 kHz and 1920 at 48 kHz, above the 30
    // ms minimum.
    const std::vector<int16_t> input = test::Vowel(fs_hz, static_cast<size_t>(fs_hz / 25), 12000);
    AudioMultiVector output(1);
    size_t change = 0;
    const int result = accelerate->Process(input.data(), input.size(), false, &output, &change);
    EXPECT_TRUE(result == TimeStretch::kSuccess || result == TimeStretch::kSuccessLowEnergy)
        << result;
    // Scales the expected 80-sample period from 8 kHz to the current rate. At 48 kHz m is 6, so
    // the change must lie within 12 of 480.
    const size_t m = static_cast<size_t>(fs_hz / 8000);
    EXPECT_NEAR(static_cast<double>(change), 80.0 * m, 2.0 * m);
    EXPECT_EQ(output.Size(), input.size() - change);
    // A bad splice would show as a jump between neighbouring samples larger than those the vowel
    // itself contains.
    EXPECT_LE(test::LargestStep(Channel(output, 0)), test::LargestStep(input));
  }
}

TEST(AccelerateTest, FastModeRemovesEveryWholePeriodThatFitsIn15Ms) {
  BackgroundNoise noise(1);
  auto accelerate = AccelerateFactory().Create(8000, 1, noise);
  // A 160 Hz vowel: a 50-sample period, two of which fit in 120 samples.
  const std::vector<int16_t> input = test::Vowel(8000, 480, 12000, 160);
  AudioMultiVector output(1);
  size_t change = 0;
  const int result = accelerate->Process(input.data(), input.size(), true, &output, &change);
  EXPECT_EQ(result, TimeStretch::kSuccess);
  // Two periods of 50 make 100; a third would need 150 and exceed the 120-sample limit. That
  // leaves 380 of 480 samples.
  EXPECT_EQ(change, 100u);
  EXPECT_EQ(output.Size(), 380u);
}

TEST(AccelerateTest, FastModeOnAMinimalInputStaysInsideIt) {
  // A 100 Hz vowel at 8 kHz: the period of 80 samples would be kept once; a 60-sample period
  // (133 Hz) fits twice into 120 but the input holds only 239 samples.
  BackgroundNoise noise(1);
  auto accelerate = AccelerateFactory().Create(8000, 1, noise);
  const std::vector<int16_t> input = test::Vowel(8000, 239, 12000, 8000.0 / 60);
  AudioMultiVector output(1);
  size_t change = 0;
  // The code and the change are left open here; only the sample count must add up to the input
  // length.
  accelerate->Process(input.data(), input.size(), true, &output, &change);
  EXPECT_EQ(output.Size() + change, 239u);
}

TEST(AccelerateTest, StereoChannelsAreShortenedAlike) {
  BackgroundNoise noise(2);
  auto accelerate = AccelerateFactory().Create(16000, 2, noise);
  // The 640 samples are per channel, 40 ms at 16 kHz. Interleaving doubles them to 1280, which is
  // the length passed to Process, while output.Size() counts one channel.
  const std::vector<int16_t> mono = test::Vowel(16000, 640, 12000);
  std::vector<int16_t> input;
  for (int16_t s : mono) {
    input.push_back(s);
    // The right channel is the negated left, so a cut at different places in the two channels
    // would break the mirror checked at the end.
    input.push_back(static_cast<int16_t>(-s));
  }
  AudioMultiVector output(2);
  size_t change = 0;
  accelerate->Process(input.data(), input.size(), false, &output, &change);
  EXPECT_GT(change, 0u);
  EXPECT_EQ(output.Size(), 640u - change);
  const std::vector<int16_t> left = Channel(output, 0);
  const std::vector<int16_t> right = Channel(output, 1);
  for (size_t i = 0; i < left.size(); ++i) ASSERT_NEAR(left[i], -right[i], 1) << i;
}

// At 8 kHz the 15 ms limit is 120 samples, so 120 already played still stretches and 200 does not.
// With 476 of 480 played only 4 samples remain, fewer than the 5 given to the factory.
TEST(PreemptiveExpandTest, AddsOnePeriodOfSpeechWhenLittleWasPlayed) {
  const struct {
    size_t old_length;
    int result;
  } cases[] = {{0, TimeStretch::kSuccess},
               {120, TimeStretch::kSuccess},
               {200, TimeStretch::kNoStretch},  // more than 15 ms already played
               {476, TimeStretch::kError}};     // no room left past the overlap
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_length);
    BackgroundNoise noise(1);
    auto expand = PreemptiveExpandFactory().Create(8000, 1, noise, 5);
    const std::vector<int16_t> input = test::Vowel(8000, 480, 12000);
    AudioMultiVector output(1);
    size_t change = 99;
    EXPECT_EQ(expand->Process(input.data(), input.size(), c.old_length, &output, &change),
              c.result);
    if (c.result == TimeStretch::kSuccess) {
      EXPECT_NEAR(static_cast<double>(change), 80.0, 2.0);
      // The played part is kept as it was.
      const std::vector<int16_t> out = Channel(output, 0);
      for (size_t i = 0; i < c.old_length; ++i) ASSERT_EQ(out[i], input[i]) << i;
      EXPECT_LE(test::LargestStep(out), test::LargestStep(input));
    } else {
      EXPECT_EQ(change, 0u);
    }
    // Also covers the refusals, where the change is 0 and the input must come out at its full
    // length.
    EXPECT_EQ(output.Size(), input.size() + change);
  }
}

}  // namespace
}  // namespace rtcore_qos
