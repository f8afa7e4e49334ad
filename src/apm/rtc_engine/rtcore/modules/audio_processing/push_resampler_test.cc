/*
 * Checks PushResampler on output counts, signal level, refused calls and recovery after them. Sine
 * input is judged by its RMS once the start-up samples are skipped, while a marker value of 0x1234
 * in the destination shows that a refused call wrote nothing. Most block sizes are 10 ms at the
 * source rate, such as 480 samples per channel at 48000 Hz.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/push_resampler.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gtest/gtest.h"

namespace rtcore {
namespace {

std::vector<short> Interleaved(int rate, size_t channels, int frames, double freq, int amp) {
  std::vector<short> x(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    for (size_t c = 0; c < channels; ++c) {
      x[i * channels + c] = static_cast<short>(amp * std::sin(2 * M_PI * freq * i / rate));
    }
  }
  return x;
}

// Both from and offset count interleaved samples, so with stride 2 an even from and an offset of 0
// or 1 select one channel.
double Rms(const std::vector<short>& x, size_t from, size_t stride, size_t offset) {
  double s = 0;
  size_t n = 0;
  for (size_t i = from + offset; i < x.size(); i += stride, ++n) s += double(x[i]) * x[i];
  return std::sqrt(s / n);
}

TEST(PushResamplerTest, StereoTenMillisecondsAt48kBecome320SamplesAt16k) {
  PushResampler<short> r;
  ASSERT_EQ(0, r.Configure(48000, 16000, 2));
  const std::vector<short> in = Interleaved(48000, 2, 4800, 500, 10000);
  std::vector<short> out;
  std::vector<short> block(320);
  for (size_t pos = 0; pos < in.size(); pos += 960) {
    ASSERT_EQ(320u, r.Resample(in.data() + pos, 960, block.data(), block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  // A sine of amplitude 10000 has an RMS of about 7071; skipping 400 samples drops the first 200
  // stereo frames.
  EXPECT_NEAR(10000 / std::sqrt(2), Rms(out, 400, 2, 0), 150);
  EXPECT_NEAR(10000 / std::sqrt(2), Rms(out, 400, 2, 1), 150);
}

TEST(PushResamplerTest, RefusesBlocksLongerThanTheWorkArraysOrTheDestination) {
  PushResampler<short> r;
  ASSERT_EQ(0, r.Configure(48000, 16000, 2));
  std::vector<short> in(2000, 1), out(2000, 0x1234);
  // 962 samples are 481 per channel, one more than the 480 a work array holds.
  EXPECT_EQ(0u, r.Resample(in.data(), 962, out.data(), out.size()));
  EXPECT_EQ(0u, r.Resample(in.data(), 960, out.data(), 319));
  EXPECT_EQ(0x1234, out[0]);
  ASSERT_EQ(0, r.Configure(16000, 48000, 1));
  // 160 samples at three times the rate need 480 places, one more than offered.
  EXPECT_EQ(0u, r.Resample(in.data(), 160, out.data(), 479));
  EXPECT_EQ(0u, r.Resample(in.data(), 320, out.data(), out.size()));
  EXPECT_EQ(0x1234, out[0]);
  EXPECT_EQ(480u, r.Resample(in.data(), 160, out.data(), 480));
  ASSERT_EQ(0, r.Configure(16000, 16000, 2));
  EXPECT_EQ(0u, r.Resample(in.data(), 320, out.data(), 319));
}

TEST(PushResamplerTest, EqualRatesCopyWhateverTheChannelCount) {
  for (size_t channels : {1u, 2u}) {
    PushResampler<short> r;
    ASSERT_EQ(0, r.Configure(44100, 44100, channels));
    std::vector<short> in(882), out(882);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<short>(i * 37);
    // For mono, 882 samples are 20 ms; equal rates are copied before the block-length limit is
    // applied.
    ASSERT_EQ(882u, r.Resample(in.data(), 882, out.data(), out.size()));
    EXPECT_EQ(in, out);
  }
}

TEST(PushResamplerTest, ConfigurationRefusalsKeepOrStoreTheRates) {
  PushResampler<short> r;
  ASSERT_EQ(0, r.Configure(48000, 16000, 1));
  // Bad arguments return before anything is stored, so the first configuration stays in force.
  EXPECT_EQ(-1, r.Configure(48000, 16000, 3));
  EXPECT_EQ(-1, r.Configure(0, 16000, 1));
  std::vector<short> in(480, 0), out(160);
  EXPECT_EQ(160u, r.Resample(in.data(), 480, out.data(), out.size()));  // still working
}

TEST(PushResamplerTest, ARefusedConfigurationStaysRefusedUntilAValidOne) {
  for (size_t channels : {1u, 2u}) {
    PushResampler<short> r;
    ASSERT_EQ(0, r.Configure(48000, 16000, channels));
    std::vector<short> in(960, 1000), out(320, 0);
    ASSERT_EQ(160u * channels, r.Resample(in.data(), 480 * channels, out.data(), out.size()));
    EXPECT_EQ(-2, r.Configure(4000, 16000, channels));
    // The refused rates were stored, so this repeat takes the early return and must report the
    // refusal again.
    EXPECT_EQ(-2, r.Configure(4000, 16000, channels));
    EXPECT_EQ(-1, r.Configure(4000, 16000, 3));
    std::fill(out.begin(), out.end(), 0x1234);
    // 40 samples per channel are 10 ms at 4000 Hz and the output would fit, so only the refusal
    // can give 0.
    EXPECT_EQ(0u, r.Resample(in.data(), 40 * channels, out.data(), out.size()));
    EXPECT_EQ(0x1234, out[0]);
    ASSERT_EQ(0, r.Configure(48000, 16000, channels));
    EXPECT_EQ(160u * channels, r.Resample(in.data(), 480 * channels, out.data(), out.size()));
  }
}

TEST(PushResamplerTest, MonoAndStereoPathsKeepTheLevel) {
  PushResampler<short> mono, stereo;
  ASSERT_EQ(0, mono.Configure(44100, 48000, 1));
  ASSERT_EQ(0, stereo.Configure(44100, 48000, 2));
  const std::vector<short> m = Interleaved(44100, 1, 44100 / 5, 1000, 12000);
  const std::vector<short> s = Interleaved(44100, 2, 44100 / 5, 1000, 12000);
  std::vector<short> mo, so, block(960);
  for (size_t pos = 0; pos + 441 <= m.size(); pos += 441) {
    ASSERT_EQ(480u, mono.Resample(m.data() + pos, 441, block.data(), block.size()));
    mo.insert(mo.end(), block.begin(), block.begin() + 480);
    ASSERT_EQ(960u, stereo.Resample(s.data() + 2 * pos, 882, block.data(), block.size()));
    so.insert(so.end(), block.begin(), block.end());
  }
  // Each channel has its own state and gets the same samples as the mono run, so the match must be
  // exact, not just close.
  for (size_t i = 0; i < mo.size(); ++i) {
    ASSERT_EQ(mo[i], so[2 * i]);
    ASSERT_EQ(mo[i], so[2 * i + 1]);
  }
  EXPECT_NEAR(12000 / std::sqrt(2), Rms(mo, 480, 1, 0), 100);
}

}  // namespace
}  // namespace rtcore
