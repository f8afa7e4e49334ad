#include "common/audio/audio_device/ios/file_rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace rtcore {
namespace {

struct Tone {
  double frequency = 0;  // Hz; 0 is silence
  double amplitude = 0;  // of full scale
};

// Writes `seconds` of one tone per channel at `rate`.
std::string WriteTones(const std::string& name, int rate, const std::vector<Tone>& tones,
                       double seconds) {
  const std::string path = ::testing::TempDir() + "/" + name;
  const auto frames = static_cast<size_t>(rate * seconds);
  const size_t channels = tones.size();
  std::vector<int16_t> samples(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    for (size_t c = 0; c < channels; ++c) {
      samples[i * channels + c] = static_cast<int16_t>(std::lround(
          32767 * tones[c].amplitude * std::sin(2 * M_PI * tones[c].frequency * i / rate)));
    }
  }
  platform::WavFileSink sink(path);
  sink.Write(samples.data(), frames, static_cast<int>(channels), rate);
  return path;
}

struct Measured {
  double frequency = 0;  // from the upward zero crossings
  double amplitude = 0;  // of full scale, of the sinusoid fitted at that frequency
  double snr_db = 0;     // of that sinusoid over what it leaves
};

Measured Measure(const std::vector<double>& x, int rate) {
  Measured m;
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (crossings++ == 0) first = t;
      last = t;
    }
  }
  if (crossings < 2) return m;
  m.frequency = (crossings - 1) * rate / (last - first);
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double s = std::sin(2 * M_PI * m.frequency * i / rate);
    const double c = std::cos(2 * M_PI * m.frequency * i / rate);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  double residual = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double e = x[i] - a * std::sin(2 * M_PI * m.frequency * i / rate) -
                     b * std::cos(2 * M_PI * m.frequency * i / rate);
    residual += e * e;
  }
  m.amplitude = std::hypot(a, b) / 32767;
  m.snr_db = 10 * std::log10(std::hypot(a, b) * std::hypot(a, b) / 2 / (residual / x.size()));
  return m;
}

class FileRateConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = platform::SetRateConverterFactory(&NewFileRateConverter); }
  void TearDown() override { platform::SetRateConverterFactory(previous_); }

  // One second of each channel of `source` read in 20 ms cycles at `rate`, after the first
  // 100 ms (the resampler's start).
  static std::vector<std::vector<double>> Record(platform::WavFileSource* source, int channels,
                                                 int rate) {
    const size_t cycle = static_cast<size_t>(rate / 50);
    std::vector<int16_t> block(cycle * channels);
    std::vector<std::vector<double>> out(static_cast<size_t>(channels));
    for (int n = 0; n < 55; ++n) {
      source->Read(block.data(), cycle, channels, rate);
      if (n < 5) continue;
      for (size_t i = 0; i < cycle; ++i) {
        for (int c = 0; c < channels; ++c) out[c].push_back(block[i * channels + c]);
      }
    }
    return out;
  }

 private:
  platform::RateConverterFactory previous_ = nullptr;
};

// Tones reach the capture at their own pitch and level whatever the file's rate and channels,
// seamlessly across the converter's blocks; a stereo file read in mono gives the mix of both.
TEST_F(FileRateConverterTest, FilesPlayAtTheirPitchAtTheCapturesRateAndChannels) {
  const struct {
    int file_rate;
    std::vector<Tone> file;  // per channel
    int rate;
    std::vector<Tone> expected;  // per channel of the capture
  } cases[] = {
      {44100, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {22050, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {48000, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {8000, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {32000, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {88200, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {96000, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {44100, {{440, 0.5}}, 16000, {{440, 0.5}}},
      {22050, {{440, 0.5}}, 16000, {{440, 0.5}}},
      {11025, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {44100, {{0, 0}, {440, 0.5}}, 48000, {{440, 0.25}}},
      {22050, {{440, 0.5}, {440, 0.5}}, 48000, {{440, 0.5}}},
      {44100, {{440, 0.5}, {660, 0.25}}, 48000, {{440, 0.5}, {660, 0.25}}},
      {22050, {{440, 0.5}}, 48000, {{440, 0.5}, {440, 0.5}}},
      // Common cycles longer than the resampler's batch: 125 ms, then 1 s.
      {44056, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {44057, {{440, 0.5}, {660, 0.25}}, 48000, {{440, 0.5}, {660, 0.25}}},
      {191999, {{440, 0.5}}, 48000, {{440, 0.5}}},
      {8009, {{440, 0.5}}, 16000, {{440, 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file_rate << " Hz, " << c.file.size() << " -> " << c.rate
                                      << " Hz, " << c.expected.size());
    platform::WavFileSource source(WriteTones("tones.wav", c.file_rate, c.file, 2.0));
    ASSERT_TRUE(source.ok());
    const int channels = static_cast<int>(c.expected.size());
    const std::vector<std::vector<double>> out = Record(&source, channels, c.rate);
    for (int ch = 0; ch < channels; ++ch) {
      const Measured m = Measure(out[ch], c.rate);
      std::printf("%6d Hz x%zu -> %6d Hz x%d, channel %d: %.3f Hz, level %.4f, SNR %.1f dB\n",
                  c.file_rate, c.file.size(), c.rate, channels, ch, m.frequency, m.amplitude,
                  m.snr_db);
      EXPECT_NEAR(m.frequency, c.expected[ch].frequency, c.expected[ch].frequency * 1e-3) << ch;
      EXPECT_NEAR(m.amplitude, c.expected[ch].amplitude, c.expected[ch].amplitude * 0.02) << ch;
      EXPECT_GE(m.snr_db, 50) << ch;
    }
  }
}

// Rates outside the resampler's range have no converter. A file at such a rate is not taken
// (as the example host's check refuses it); a read at such a rate gives silence rather than a
// wrong pitch.
TEST_F(FileRateConverterTest, RatesOutsideTheRangeAreRefusedOrGiveSilence) {
  const struct {
    int file_rate;
    int rate;
  } cases[] = {{4000, 48000}, {44100, 7000}, {192001, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file_rate << " -> " << c.rate);
    EXPECT_EQ(NewFileRateConverter(c.file_rate, c.rate), nullptr);
    platform::WavFileSource source(WriteTones("odd.wav", c.file_rate, {{440, 0.5}}, 0.5));
    const bool file_in_range = c.file_rate >= 8000 && c.file_rate <= 192000;
    ASSERT_EQ(source.ok(), file_in_range);
    if (!file_in_range) continue;
    std::vector<int16_t> block(static_cast<size_t>(c.rate / 50), 1);
    source.Read(block.data(), block.size(), 1, c.rate);
    EXPECT_EQ(block, std::vector<int16_t>(block.size(), 0));
  }
}

}  // namespace
}  // namespace rtcore
