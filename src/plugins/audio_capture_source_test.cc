#include "plugins/audio_capture_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "plugins/plugin_test_util.h"

namespace audio_process {
namespace {

using rtcore::AudioMixer;
using rtcore::PcmFrame;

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
  for (int i = 0; i < 4; ++i) s.PushData(block.data(), 320, 16000, 1);
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(160u, f.samples_per_channel_);
  EXPECT_EQ(0, logs.Count("apm process error"));

  EXPECT_EQ(0, s.SetVoiceChangerPreMode(3));
  EXPECT_EQ(1, logs.Count("init aem,  sampleRate 16000 channel 1"));
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(0, logs.Count("aem process error"));
  EXPECT_EQ(0, s.SetVoiceChangerPreMode(0));
  EXPECT_EQ(0, s.SetVoiceReverbPreMode(0));
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));

  // Muted: the block is consumed without processing.
  s.SetMute(true);
  EXPECT_EQ(AudioMixer::kMuted, s.FetchFrame(16000, &f));
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));
}

}  // namespace
}  // namespace audio_process
