/*
 * Runs the capture source as a mixer would, pushing PCM in and fetching 10 ms frames, and judges
 * it by fetch results, log lines and capture times. The log collector is created before each
 * source because the constructor already writes lines that are counted. The last test measures the
 * source's real delay from the audio itself and compares it with the delay implied by the reported
 * times.
 */
#include "plugins/audio_capture_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "plugins/plugin_test_util.h"

namespace audio_process {
namespace {

using rtcore::AudioMixer;
using rtcore::PcmFrame;

// The phase advances 0.2 radians per sample, which is about 509 Hz at 16000 Hz.
std::vector<int16_t> Tone(size_t n, double amplitude) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(amplitude * std::sin(0.2 * i));
  return v;
}

TEST(AudioCaptureSourceTest, SceneSelectsNoiseSuppression) {
  avcore::testing_util::LogLines logs;
  AudioCaptureSource voice(0, 0, 16000, 1, 1, 8);
  EXPECT_TRUE(voice.IsDenoiseOn());
  EXPECT_EQ(1, logs.Count("apm denoise 1"));
  AudioCaptureSource music(0, 1, 16000, 1, 2, 8);
  EXPECT_FALSE(music.IsDenoiseOn());
  music.SetDenoise(true);
  EXPECT_TRUE(music.IsDenoiseOn());
  EXPECT_EQ(2, logs.Count("apm version "));  // one per source
}

TEST(AudioCaptureSourceTest, BlocksPassTheApmAndTheChainOnlyWhenAPresetIsOn) {
  avcore::testing_util::LogLines logs;
  AudioCaptureSource s(0, 0, 16000, 1, 2, 8);
  auto block = Tone(160, 3000);
  PcmFrame f;
  // Four blocks of 160 samples, 320 bytes each, are queued for the four fetches that should
  // succeed. The muted fetch uses up the fourth, so the one after it finds nothing and returns
  // kError.
  for (int i = 0; i < 4; ++i) s.PushData(block.data(), 320, 16000, 1);
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(160u, f.samples_per_channel_);
  EXPECT_EQ(0, logs.Count("apm process error"));

  EXPECT_EQ(0, s.SetVoiceChangerPreMode(3));
  EXPECT_EQ(1, logs.Count("init aem,  sampleRate 16000 channel 1"));
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(0, logs.Count("aem process error"));
  // With both presets at 0 the chain still exists but blocks go around it.
  EXPECT_EQ(0, s.SetVoiceChangerPreMode(0));
  EXPECT_EQ(0, s.SetVoiceReverbPreMode(0));
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));

  // Muted: the block is consumed without processing.
  s.SetMute(true);
  EXPECT_EQ(AudioMixer::kMuted, s.FetchFrame(16000, &f));
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));
}


// Each fetched block is stamped with the capture time of the input samples it carries: the
// pushed capture times less what the processing module holds back. The lag is found by
// correlating a chirp through the source with the chirp pushed in.
TEST(AudioCaptureSourceTest, FetchedBlocksCarryTheCaptureTimeOfTheirSamples) {
  struct Case {
    int32_t rate;
    int32_t scene;  // 1: noise suppression on
  };
  for (const Case& c : {Case{16000, 1}, Case{16000, 2}, Case{22050, 1}, Case{44100, 1},
                        Case{48000, 1}, Case{48000, 2}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz scene " << c.scene);
    avcore::testing_util::LogLines logs;
    AudioCaptureSource source(0, 0, c.rate, 1, c.scene, 64);
    const int block = c.rate / 100;
    const int blocks = 150;
    std::vector<int16_t> in(static_cast<size_t>(block) * blocks);
    // A fixed seed makes each run use the same quiet noise floor.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> floor(-20, 20);
    for (auto& s : in) s = static_cast<int16_t>(floor(random));
    // A 300 ms chirp, 300 Hz to 3 kHz, from 1 s on.
    const double f0 = 300, f1 = 3000, len = 0.3;
    for (int i = 0; i < static_cast<int>(len * c.rate); ++i) {
      const double t = static_cast<double>(i) / c.rate;
      // The derivative of this phase is a frequency rising linearly from 300 Hz at t = 0 to 3000
      // Hz at t = 0.3. A steady tone would match itself again at each period, while a sweep gives
      // one clear correlation peak.
      const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * len));
      in[static_cast<size_t>(c.rate + i)] += static_cast<int16_t>(6000 * std::sin(phase));
    }
    constexpr int64_t kStartUs = 1700000000000000;
    std::vector<int16_t> out;
    std::vector<int64_t> stamps;
    PcmFrame f;
    for (int b = 0; b < blocks; ++b) {
      // The time is computed from the block index and not by adding up durations, so rounding does
      // not accumulate. At 22050 Hz a block is 220 samples and block 1 starts 9977 us after the
      // first.
      source.PushData(&in[static_cast<size_t>(b) * block], block * 2, c.rate, 1,
                      kStartUs + static_cast<int64_t>(b) * block * 1000000 / c.rate);
      ASSERT_EQ(AudioMixer::kNormal, source.FetchFrame(c.rate, &f));
      out.insert(out.end(), f.data_, f.data_ + block);
      stamps.push_back(source.TakeFrameCaptureUs());
    }
    // Taking a time consumes it, so asking again without a new fetch finds none.
    EXPECT_EQ(DefaultAudioSource::kNoCaptureTime, source.TakeFrameCaptureUs());
    int best_lag = 0;
    double best = 0;
    // Searches delays up to 100 ms, well beyond the roughly 42 ms expected at 22050 Hz with noise
    // suppression.
    for (int lag = 0; lag < c.rate / 10; ++lag) {
      double sum = 0;
      for (size_t i = static_cast<size_t>(c.rate); i + lag < out.size() &&
                                                   i < static_cast<size_t>(c.rate + len * c.rate);
           ++i) {
        sum += static_cast<double>(in[i]) * out[i + static_cast<size_t>(lag)];
      }
      if (sum > best) {
        best = sum;
        best_lag = lag;
      }
    }
    for (int b = 0; b < blocks; ++b) {
      // Output position b * block carries the input sample best_lag earlier. At 48000 Hz with
      // noise suppression the source subtracts 22979 us, which corresponds to a lag of about 1103
      // samples.
      const int64_t truth =
          kStartUs + (static_cast<int64_t>(b) * block - best_lag) * 1000000 / c.rate;
      // The tolerance is 1 ms, or 16 samples at 16000 Hz and 48 at 48000 Hz.
      ASSERT_NEAR(truth, stamps[static_cast<size_t>(b)], 1000) << "block " << b;
    }
  }
}

}  // namespace
}  // namespace audio_process
