#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_voicechange.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/voice_changer_core.h"

namespace {

using effect_test::Noise;
using effect_test::Rms;
using effect_test::Tone;

class VoiceChangerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(audio_voicechange_create(&vc_), 0); }
  void TearDown() override { EXPECT_EQ(audio_voicechange_free(vc_), 0); }

  void Init(int channels, int rate, float pitch = 0) {
    ASSERT_EQ(audio_voicechange_init(vc_, channels, rate, 1, 0, pitch, 0), 0);
  }
  void Set(const char* key, int value) {
    ASSERT_EQ(audio_voicechange_set(vc_, key, value, nullptr), 0) << key;
  }
  // Processes `in` in calls of `n`; returns all output and the per-call counts.
  std::vector<int16_t> Run(const std::vector<int16_t>& in, int n, std::vector<int>* counts) {
    std::vector<int16_t> all, out(5 * n);
    for (size_t at = 0; at + n <= in.size(); at += n) {
      int count = -1;
      EXPECT_EQ(audio_voicechange_proc(vc_, in.data() + at, n, out.data(), &count), 0);
      if (counts != nullptr) counts->push_back(count);
      all.insert(all.end(), out.begin(), out.begin() + count);
    }
    return all;
  }

  vc_channel_memory* vc_ = nullptr;
};

TEST_F(VoiceChangerTest, KeysAndResultCodes) {
  Init(1, 48000);
  int version = 0;
  EXPECT_EQ(audio_voicechange_set(vc_, "getversion", 0, &version), 0);
  EXPECT_EQ(version, kVcVersion);
  EXPECT_EQ(audio_voicechange_set(vc_, "getversion", 0, nullptr), kVcErrBadArgument);
  EXPECT_EQ(audio_voicechange_set(vc_, "key", 7, nullptr), kVcErrUnknownKey);
  EXPECT_EQ(audio_voicechange_set(vc_, "key", 0, nullptr), kVcErrUnknownKey);
  EXPECT_EQ(audio_voicechange_set(vc_, "pitch", 1, nullptr), kVcErrUnknownKey);
  EXPECT_EQ(audio_voicechange_set(vc_, "vt", 7, nullptr), kVcErrBadArgument);
  EXPECT_EQ(audio_voicechange_set(vc_, "et", 2, nullptr), kVcErrBadArgument);
  EXPECT_EQ(vc_->vt, kVtSoundTouch);
  EXPECT_EQ(vc_->et, kEtNone);
  Set("key", 4);
  EXPECT_EQ(vc_->vt, 13);
  EXPECT_EQ(vc_->et, kEtReverb);
  Set("robot_AlphaGo", 0);
  EXPECT_EQ(vc_->vt, 0);
  EXPECT_EQ(vc_->et, kEtRingModulation);
  EXPECT_FLOAT_EQ(vc_->st.pitch_shift, -6.7f);

  EXPECT_EQ(audio_voicechange_free(nullptr), kVcErrNullHandle);
  EXPECT_EQ(audio_voicechange_create(nullptr), kVcErrNullHandle);
  EXPECT_EQ(audio_voicechange_init(vc_, 3, 48000, 1, 0, 0, 0), kVcErrBadArgument);
  EXPECT_EQ(audio_voicechange_init(vc_, 1, 22050, 1, 0, 0, 0), kVcErrBadArgument);
  int16_t buf[3] = {};
  int count = 0;
  vc_channel_memory* stereo = nullptr;
  ASSERT_EQ(audio_voicechange_create(&stereo), 0);
  EXPECT_EQ(audio_voicechange_proc(stereo, buf, 2, buf, &count), kVcErrBadArgument);  // no init
  ASSERT_EQ(audio_voicechange_init(stereo, 2, 48000, 1, 0, 0, 0), 0);
  EXPECT_EQ(audio_voicechange_proc(stereo, buf, 3, buf, &count), kVcErrBadArgument);
  audio_voicechange_free(stereo);
}

TEST_F(VoiceChangerTest, NoVoiceNoEffectPassesTheInputSampleForSample) {
  Init(2, 48000);
  Set("vt", kVtNone);
  Set("et", kEtNone);
  Set("set", 0);
  const auto in = Noise(2 * 1000 * 6, 20000);
  std::vector<int> counts;
  const auto out = Run(in, 2 * 1000, &counts);  // cut into 960 + 40 frames per call
  EXPECT_EQ(out, in);
}

TEST_F(VoiceChangerTest, PitchShiftAloneReturnsEveryFrameZerosFirst) {
  Init(1, 48000, -7);
  const auto in = Tone(480 * 50, 440, 48000, 8000);
  std::vector<int> counts;
  const auto out = Run(in, 480, &counts);
  for (int c : counts) EXPECT_EQ(c, 480);
  EXPECT_EQ(out[0], 0);
  EXPECT_GT(Rms(out, out.size() - 4800, out.size()), 1000.0);
}

TEST_F(VoiceChangerTest, RingModulationMultipliesByAUnitSine) {
  Init(1, 48000);
  Set("vt", kVtNone);
  Set("et", kEtRingModulation);
  Set("set", 0);
  const std::vector<int16_t> in(4800, 10000);
  const auto out = Run(in, 480, nullptr);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_NEAR(out[i], 10000 * std::sin(2 * M_PI * 16.741497 * (i + 1) / 48000), 3.0) << i;
  }
}

TEST_F(VoiceChangerTest, EchoPresetDelaysBetweenTwoAndTwentyFourMilliseconds) {
  Init(1, 48000);
  Set("key", 5);
  std::vector<int16_t> in(48000, 0);
  // Pulses of three samples: the delay moves by up to 0.17 samples a sample, without
  // interpolation, so a single-sample impulse can be stepped over.
  for (int k = 0; k < 48000; k += 4800) in[k] = in[k + 1] = in[k + 2] = 20000;
  const auto out = Run(in, 480, nullptr);
  ASSERT_EQ(out.size(), in.size());
  for (int k = 0; k < 48000; k += 4800) {
    int at = -1;
    for (int i = k; i < k + 2000; ++i) {
      if (out[i] != 0) {
        at = i;
        break;
      }
    }
    EXPECT_GE(at - k, 96) << k;    // 2 ms
    EXPECT_LE(at - k, 1152) << k;  // 24 ms
  }
}

TEST_F(VoiceChangerTest, SteeredVoicesKeepTheFrameCountAndMoveThePitch) {
  Init(1, 16000);
  Set("key", 2);  // vt 4: towards 260 Hz
  const auto in = Tone(160 * 100, 130, 16000, 8000);
  std::vector<int> counts;
  Run(in, 160, &counts);
  for (int c : counts) EXPECT_EQ(c, 160);
  EXPECT_NEAR(vc_->st.pitch_shift, 12.0f, 0.5f);  // an octave up
}

// An effect stored by "et" but never configured by "set" passes the audio through.
TEST_F(VoiceChangerTest, EffectStoredWithoutSetPassesTheAudio) {
  const auto in = Noise(320 * 10, 8000);
  for (const int et : {kEtReverb, kEtEcho}) {
    Init(1, 16000);
    Set("vt", kVtNone);
    Set("et", et);
    EXPECT_EQ(Run(in, 320, nullptr), in) << et;
  }
}

// Settings the pitch processor would stall on, overrun with, or that would give more than five
// samples per input sample, are refused and the voice goes on as it was.
TEST_F(VoiceChangerTest, SettingsThePitchProcessorCannotRunAreRefused) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    float tempo, pitch, rate;
  };
  const Case refused[] = {{nan, 0, 0},  {0, nan, 0},  {0, 0, nan},    {inf, 0, 0},
                          {0, -inf, 0}, {0, 0, inf},  {-100, 0, 0},   {0, 0, -100},
                          {0, 200, 0},  {0, -200, 0}, {-99.9f, 0, 0}, {-60, 0, -60}};
  const auto in = Noise(320 * 10, 8000);
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.tempo << " " << c.pitch << " " << c.rate);
    Init(1, 16000, 3);
    EXPECT_EQ(audio_voicechange_init(vc_, 2, 16000, 1, c.tempo, c.pitch, c.rate),
              kVcErrBadArgument);
    EXPECT_EQ(vc_->channel, 1);
    EXPECT_EQ(vc_->st.pitch_shift, 3);
    std::vector<int> counts;
    Run(in, 320, &counts);
    for (int count : counts) EXPECT_EQ(count, 320);
  }
  // Half the tempo at half the rate is four samples per input sample.
  ASSERT_EQ(audio_voicechange_init(vc_, 1, 16000, 1, -50, 12, -50), 0);
  std::vector<int> counts;
  const auto out = Run(in, 320, &counts);
  EXPECT_GT(out.size(), 3 * in.size());
}

// Samples the processor holds in one channel layout are dropped when an initialisation
// changes the layout, and processing goes on in the new one.
TEST_F(VoiceChangerTest, ReinitialisingToAnotherChannelCountDropsTheHeldSamples) {
  const auto in = Noise(2 * 882 * 4, 8000);
  std::vector<int> counts;
  // Pitch down, then up in stereo: the processor reorders its stages, moving what they hold.
  ASSERT_EQ(audio_voicechange_init(vc_, 1, 32000, 1, 0, -7, 0), 0);
  Run(in, 640, nullptr);
  ASSERT_EQ(audio_voicechange_init(vc_, 2, 44100, 1, 76, 4, 0), 0);
  Run(in, 2 * 882, &counts);
  for (int c : counts) EXPECT_EQ(c % 2, 0);
}

}  // namespace
