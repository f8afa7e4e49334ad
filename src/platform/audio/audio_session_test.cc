/*
 * Checks the shared AudioSession through its public calls: devices, category, speaker override and
 * preferred values go in, and the route, the rate, the channel limits and the posted route-change
 * reasons come out. The fixture keeps one recorder registered with the process-wide session for
 * the length of a test, so the order of notifications is checked as well as the resulting state. A
 * separate table test feeds hand-built routes to RouteHasHeadset.
 */
#include "platform/audio/audio_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/scoped_process_state.h"

namespace platform {
namespace {

// Delivery is synchronous, so both vectors can be read right after the call that caused a change.
// Entries pair up by index: previous[i] is the route that reasons[i] replaced.
struct Recorder : AudioSessionListener {
  std::vector<uint32_t> reasons;
  std::vector<AudioRouteDescription> previous;
  void OnRouteChange(uint32_t reason, const AudioRouteDescription& prev) override {
    reasons.push_back(reason);
    previous.push_back(prev);
  }
};

class AudioSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { s_->AddListener(&rec_); }
  // The session outlives the fixture, so rec_ must be taken off its list before it is destroyed.
  void TearDown() override { s_->RemoveListener(&rec_); }
  std::string Output() { return s_->currentRoute().outputs.at(0).port_type; }
  std::string Input() { return s_->currentRoute().inputs.at(0).port_type; }

  morvo_testing::ScopedProcessStateForTest process_state_;
  AudioSession* s_ = AudioSession::Shared();
  Recorder rec_;
};

TEST_F(AudioSessionTest, RoutesFollowDevicesCategoryAndOverride) {
  // 5 is MixWithOthers (0x1) plus AllowBluetooth (0x4).
  ASSERT_TRUE(s_->setCategory(kAudioSessionCategoryPlayAndRecord, 5, nullptr));
  EXPECT_EQ(kAudioSessionPortBuiltInMic, Input());
  EXPECT_EQ(kAudioSessionPortBuiltInReceiver, Output());
  ASSERT_TRUE(s_->overrideOutputAudioPort(kAudioSessionPortOverrideSpeaker, nullptr));
  EXPECT_EQ(kAudioSessionPortBuiltInSpeaker, Output());
  // The speaker override is still set here, yet the wired headset is expected to win over it.
  s_->AttachDevice(AudioDevice::kWiredHeadset);
  EXPECT_EQ(kAudioSessionPortHeadsetMic, Input());
  EXPECT_EQ(kAudioSessionPortHeadphones, Output());
  s_->DetachDevice(AudioDevice::kWiredHeadset);
  s_->AttachDevice(AudioDevice::kBluetoothHfp);
  EXPECT_EQ(kAudioSessionPortBluetoothHFP, Input());
  EXPECT_EQ(kAudioSessionPortBluetoothHFP, Output());
  // Attach, detach, attach. The category and override calls above are expected to add no entry.
  ASSERT_EQ((std::vector<uint32_t>{1, 2, 1}), rec_.reasons);
  EXPECT_EQ(kAudioSessionPortHeadphones, rec_.previous[1].outputs.at(0).port_type);
  ASSERT_TRUE(s_->setCategory(kAudioSessionCategoryPlayback, 0, nullptr));
  EXPECT_TRUE(s_->currentRoute().inputs.empty());
  // The device attached as HFP is expected to appear as an A2DP output once the category has no
  // input.
  EXPECT_EQ(kAudioSessionPortBluetoothA2DP, Output());
}

TEST_F(AudioSessionTest, PreferredRateTakesEffectAtActivationWithARouteChange) {
  ASSERT_TRUE(s_->setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  ASSERT_TRUE(s_->setPreferredSampleRate(16000, nullptr));
  EXPECT_EQ(48000, s_->sampleRate());
  ASSERT_TRUE(s_->setActive(true, 0, nullptr));
  EXPECT_EQ(16000, s_->sampleRate());
  EXPECT_EQ((std::vector<uint32_t>{8}), rec_.reasons);
  // An unsupported preferred rate leaves the hardware rate alone.
  ASSERT_TRUE(s_->setActive(false, 1, nullptr));
  // The setter accepts 22050 even though the hardware does not support it; the rate then stays at
  // the 16000 of the first activation and does not return to 48000.
  ASSERT_TRUE(s_->setPreferredSampleRate(22050, nullptr));
  ASSERT_TRUE(s_->setActive(true, 0, nullptr));
  EXPECT_EQ(16000, s_->sampleRate());
  s_->SetHardwareSampleRate(44100);
  EXPECT_EQ(44100, s_->sampleRate());
  // The second 8 comes from SetHardwareSampleRate, so the activation with 22050 posted nothing.
  EXPECT_EQ((std::vector<uint32_t>{8, 8}), rec_.reasons);
}

TEST_F(AudioSessionTest, ActivationRefusedWhileAnotherAppHoldsTheMicrophone) {
  ASSERT_TRUE(s_->setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  s_->SetMicrophoneHeldByOtherApp(true);
  AudioError error;
  EXPECT_FALSE(s_->setActive(true, 0, &error));
  EXPECT_EQ(kAudioSessionErrorInsufficientPriority, error.code);
  EXPECT_FALSE(s_->isActive());
  s_->SetMicrophoneHeldByOtherApp(false);
  EXPECT_TRUE(s_->setActive(true, 0, nullptr));
}

TEST_F(AudioSessionTest, ChannelsAreLimitedByTheRoute) {
  ASSERT_TRUE(s_->setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  EXPECT_EQ(1, s_->maximumInputNumberOfChannels());
  // Two channels exceed the built-in microphone's one; the same request succeeds once USB raises
  // the limit to two.
  EXPECT_FALSE(s_->setPreferredInputNumberOfChannels(2, nullptr));
  s_->AttachDevice(AudioDevice::kUsb);
  EXPECT_EQ(2, s_->maximumInputNumberOfChannels());
  EXPECT_TRUE(s_->setPreferredInputNumberOfChannels(2, nullptr));
  EXPECT_EQ(2, s_->inputNumberOfChannels());
}

// The first output that is a headset decides; a Bluetooth flag already set stays when the route
// has no output at all.
TEST(RouteHasHeadsetTest, FirstHeadsetOutputDecides) {
  struct Case {
    std::vector<const char*> outputs;
    bool headset;
    bool bluetooth;
  };
  const Case cases[] = {
      {{}, false, true},
      {{kAudioSessionPortBuiltInSpeaker}, false, false},
      {{kAudioSessionPortHeadphones}, true, false},
      {{kAudioSessionPortBluetoothA2DP}, true, true},
      {{kAudioSessionPortBuiltInSpeaker, kAudioSessionPortBluetoothHFP}, true, true},
      {{kAudioSessionPortBluetoothLE, kAudioSessionPortHeadphones}, true, true},
      {{kAudioSessionPortLineOut, kAudioSessionPortUSBAudio}, false, false},
  };
  for (const Case& c : cases) {
    AudioRouteDescription route;
    for (const char* type : c.outputs) route.outputs.push_back({type, "port"});
    // Starting from true shows whether the function writes the flag: no outputs leaves it true, a
    // lone speaker clears it.
    bool bluetooth = true;
    EXPECT_EQ(c.headset, RouteHasHeadset(route, &bluetooth)) << c.outputs.size();
    EXPECT_EQ(c.bluetooth, bluetooth) << c.outputs.size();
  }
}

}  // namespace
}  // namespace platform
