#include "plugins/cubic_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<int16_t> Ramp(size_t n, int start) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int>(i));
  return v;
}

TEST(CubicResamplerTest, ThirdRateTakesEveryThirdSampleFourBehind) {
  CubicResampler r;
  ASSERT_EQ(0, CubicResampler_Init(&r, 48000, 16000, 1));
  std::vector<int16_t> out(480);
  int32_t count = 0;
  for (int block = 0; block < 2; ++block) {
    auto in = Ramp(480, 1000 + block * 480);
    ASSERT_EQ(0, CubicResampler_Process(&r, in.data(), 480, out.data(), 480, 1, &count));
    ASSERT_EQ(160, count);
    for (int i = 0; i < 160; ++i) {
      // in[3i-3]: the first output reaches into the previous block's last samples (zeros at
      // first).
      const int j = 3 * i - 3;
      const int expected = j >= 0 ? in[j] : (block == 0 ? 0 : 1000 + 480 + j);
      ASSERT_EQ(expected, out[i]) << "block " << block << " i " << i;
    }
  }
  CubicResampler_Free(&r);
}

TEST(CubicResamplerTest, OutputCountsAndChannelConversions) {
  struct Case {
    int in_rate, out_rate, in_channels, out_channels, in_per_channel, out_per_channel;
  };
  const Case cases[] = {
      {44100, 48000, 1, 1, 441, 480}, {44100, 48000, 2, 2, 441, 480},
      {48000, 44100, 1, 1, 480, 441}, {32000, 44100, 1, 1, 320, 441},
      {16000, 48000, 1, 2, 160, 480}, {48000, 16000, 2, 1, 480, 160},
  };
  for (const Case& c : cases) {
    CubicResampler r;
    ASSERT_EQ(0, CubicResampler_Init(&r, c.in_rate, c.out_rate, c.in_channels));
    std::vector<int16_t> in(static_cast<size_t>(c.in_per_channel * c.in_channels), 1234);
    std::vector<int16_t> out(7680, -1);
    int32_t count = 0;
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(0, CubicResampler_Process(&r, in.data(), static_cast<int32_t>(in.size()),
                                          out.data(), 7680, c.out_channels, &count));
    }
    EXPECT_EQ(c.out_per_channel * c.out_channels, count) << c.in_rate << "->" << c.out_rate;
    // A constant comes through unchanged once the history is filled.
    for (int32_t i = 0; i < count; ++i) ASSERT_NEAR(1234, out[i], 1) << i;
  }
}

TEST(CubicResamplerTest, SineKeepsItsShape) {
  CubicResampler r;
  ASSERT_EQ(0, CubicResampler_Init(&r, 44100, 48000, 1));
  const double f = 440.0;
  std::vector<int16_t> out(480);
  double max_error = 0;
  for (int block = 0; block < 10; ++block) {
    std::vector<int16_t> in(441);
    for (int i = 0; i < 441; ++i) {
      in[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * f * (block * 441 + i) / 44100));
    }
    int32_t count = 0;
    ASSERT_EQ(0, CubicResampler_Process(&r, in.data(), 441, out.data(), 480, 1, &count));
    if (block < 2) continue;
    for (int i = 0; i < 480; ++i) {
      // Output i sits at input position (i + 0.5) * r - 0.5, 4 input samples late.
      const double pos = (i + 0.5) * 44100.0 / 48000.0 - 0.5 - 4 + block * 441;
      const double expected = 10000 * std::sin(2 * M_PI * f * pos / 44100);
      max_error = std::max(max_error, std::fabs(out[i] - expected));
    }
  }
  EXPECT_LT(max_error, 50.0);  // below -46 dB of the amplitude
}

// Blocks that do not hold a whole number of outputs: the grid runs on across them, so the
// count over many blocks is the rates' ratio and a sine keeps its pitch and phase. Cutting every
// block short once lost up to one output per block (+0.23 % pitch at 48 kHz to 22.05 kHz).
TEST(CubicResamplerTest, UnevenBlocksKeepTheTimeBase) {
  struct Case {
    int in_rate, out_rate, channels, block;
  };
  const Case cases[] = {
      {48000, 22050, 1, 480}, {48000, 11025, 2, 480}, {44100, 48000, 1, 1024},
      {48000, 8000, 1, 37},   {8000, 44100, 2, 75},   {48000, 44100, 1, 333},
  };
  const double f = 200.0, amplitude = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " x" << c.channels
                                    << " blocks of " << c.block);
    CubicResampler r;
    ASSERT_EQ(0, CubicResampler_Init(&r, c.in_rate, c.out_rate, c.channels));
    const double ratio = static_cast<double>(c.in_rate) / c.out_rate;
    std::vector<int16_t> in(static_cast<size_t>(c.block * c.channels)), out(7680);
    int64_t consumed = 0, produced = 0;
    double max_error = 0;
    while (consumed < 2 * c.in_rate) {
      for (int i = 0; i < c.block; ++i) {
        const double v = amplitude * std::sin(2 * M_PI * f * (consumed + i) / c.in_rate);
        for (int ch = 0; ch < c.channels; ++ch) in[i * c.channels + ch] = static_cast<int16_t>(v);
      }
      int32_t count = 0;
      ASSERT_EQ(0, CubicResampler_Process(&r, in.data(), static_cast<int32_t>(in.size()),
                                          out.data(), 7680, c.channels, &count));
      for (int32_t i = 0; i < count / c.channels; ++i, ++produced) {
        // Output j sits at input position (j + 0.5) * r - 0.5, 4 input samples late.
        const double pos = (produced + 0.5) * ratio - 0.5 - 4;
        if (pos < 8) continue;  // the history starts with zeros
        const double expected = amplitude * std::sin(2 * M_PI * f * pos / c.in_rate);
        for (int ch = 0; ch < c.channels; ++ch) {
          max_error = std::max(max_error, std::fabs(out[i * c.channels + ch] - expected));
        }
      }
      consumed += c.block;
    }
    EXPECT_NEAR(static_cast<double>(produced), consumed / ratio, 1.0);
    EXPECT_LT(max_error, 100.0);  // the interpolation's own error; a slipped grid gives thousands
    CubicResampler_Free(&r);
  }
}

// A host may hand over less than one stereo frame (a block of 2 or 3 bytes), also first.
TEST(CubicResamplerTest, ABlockShorterThanAFrameGivesNothingAndKeepsTheHistory) {
  CubicResampler fed, skipped;
  ASSERT_EQ(0, CubicResampler_Init(&fed, 44100, 48000, 2));
  ASSERT_EQ(0, CubicResampler_Init(&skipped, 44100, 48000, 2));
  const std::vector<int16_t> one = {7};
  std::vector<int16_t> out(7680), expected(7680);
  int32_t count = 0, expected_count = 0;
  for (int block = 0; block < 2; ++block) {
    for (const int32_t length : {1, 0}) {
      count = 99;
      EXPECT_EQ(0, CubicResampler_Process(&skipped, length ? one.data() : nullptr, length,
                                          out.data(), 7680, 2, &count));
      EXPECT_EQ(0, count);
    }
    const std::vector<int16_t> in = Ramp(882, block * 900);
    ASSERT_EQ(
        0, CubicResampler_Process(&fed, in.data(), 882, expected.data(), 7680, 2, &expected_count));
    ASSERT_EQ(0, CubicResampler_Process(&skipped, in.data(), 882, out.data(), 7680, 2, &count));
    ASSERT_EQ(expected_count, count);
    EXPECT_EQ(expected, out) << "block " << block;
  }
}

TEST(CubicResamplerTest, RefusesBadSettingsWithoutWriting) {
  CubicResampler r;
  EXPECT_EQ(-1, CubicResampler_Init(&r, 48000, 16000, 3));
  ASSERT_EQ(0, CubicResampler_Init(&r, 16000, 48000, 1));
  std::vector<int16_t> in(160, 5), out(480, -7);
  int32_t count = 99;
  EXPECT_EQ(-1, CubicResampler_Process(&r, in.data(), 160, out.data(), 480, 3, &count));
  EXPECT_EQ(0, count);
  // 480 outputs do not fit in 479.
  EXPECT_EQ(-1, CubicResampler_Process(&r, in.data(), 160, out.data(), 479, 1, &count));
  std::vector<int16_t> big(kCubicResamplerMaxInput + 1);
  EXPECT_EQ(-1, CubicResampler_Process(&r, big.data(), static_cast<int32_t>(big.size()), out.data(),
                                       480, 1, &count));
  EXPECT_EQ(-7, out[0]);
}

}  // namespace
