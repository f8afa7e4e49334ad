// Background music and the audio controls over the real audio plugins: the state rules, the
// music source's volume and its replacement, the playout reasons of music and in-ear monitor,
// and music pushed to nginx on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pusher/engine_pipeline_fixture.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/live_player_plugin.h"
#include "testing/music_files.h"

namespace engine {
namespace {

using testing_util::EngineInitTest;
using testing_util::EnginePushTest;
using testing_util::WaitFor;

constexpr double kMusicHz = 1000.0;
constexpr int kRate = 48000;

// A mono WAV of a tone at `hz`, `seconds` long.
std::string WriteToneWav(const morvo_testing::TempDir& dir, double hz, double seconds) {
  std::vector<int16_t> pcm(static_cast<size_t>(kRate * seconds));
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
  }
  const std::string path = dir.File("tone.wav");
  EXPECT_TRUE(morvo_testing::WriteWav(path, pcm, kRate, 1));
  return path;
}

// An audio-only engine: StartPreview makes it previewing without the video steps.
class MusicTest : public EngineInitTest {
 protected:
  void SetUp() override {
    EngineInitTest::SetUp();
    config_.audioOnly = true;
  }
  void Preview() {
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(pusher_->StartPreview(nullptr, 0, 0, true), 0);
    ASSERT_EQ(pusher_->state(), kStatePreviewing);
  }
  // Runs what the music operations posted.
  void Settle() { pusher_->task_queue()->Flush(true, true); }
  int32_t MusicSource() { return pusher_->live_player_->ssrc.load(); }

  morvo_testing::TempDir dir_;
};

TEST_F(MusicTest, ControlsOnlyLogBeforeInitialisationAndOutsidePreview) {
  struct Control {
    const char* failure;
    std::function<void(NativeLivePusher&)> call;
  };
  const Control controls[] = {
      {"SetHeadSet return invalid param", [](NativeLivePusher& p) { p.SetHeadSet(true); }},
      {"SetCaptureAudioVolume return invalid param",
       [](NativeLivePusher& p) { p.SetCaptureAudioVolume(5); }},
      {"SetBackgroundMusicVolume return invalid state",
       [](NativeLivePusher& p) { p.SetBackgroundMusicVolume(5); }},
      {"startBGMAsync return invalid state", [](NativeLivePusher& p) { p.startBGMAsync("x.wav"); }},
      {"pauseBGM return invalid param", [](NativeLivePusher& p) { p.pauseBGM(); }},
      {"resumeBGM return invalid param", [](NativeLivePusher& p) { p.resumeBGM(); }},
      {"setBGMLoop return invalid param", [](NativeLivePusher& p) { p.setBGMLoop(true); }},
      {"setEarsBack return invalid state", [](NativeLivePusher& p) { p.setEarsBack(true); }},
      {"setDenoise return invalid state", [](NativeLivePusher& p) { p.setDenoise(true); }},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before initialisation" : "initialised, no preview");
    if (round == 1) {
      ASSERT_EQ(Init(), 0);
    }
    for (const Control& control : controls) {
      const int before = logs_.Count(control.failure);
      control.call(*pusher_);
      Settle();
      EXPECT_EQ(logs_.Count(control.failure), before + 1) << control.failure;
    }
    EXPECT_EQ(pusher_->SetVoiceChangerPreMode(1), -1);
    EXPECT_EQ(pusher_->SetVoiceReverbPreMode(1), -1);
  }
  EXPECT_EQ(pusher_->config()->bgmVolume, -1);
  EXPECT_FALSE(pusher_->config()->headsetOn);
  const int calls = logs_.Count("startBGMAsync() path=");
  pusher_->startBGMAsync(nullptr);
  EXPECT_EQ(logs_.Count("startBGMAsync path null"), 1);
  EXPECT_EQ(logs_.Count("startBGMAsync() path="), calls);
}

TEST_F(MusicTest, AVideoOnlyEngineLeavesTheAudioAlone) {
  config_.audioOnly = false;
  config_.videoOnly = true;
  ASSERT_EQ(Init(), 0);
  pusher_->state_ = kStatePreviewing;
  pusher_->SetBackgroundMusicVolume(7);
  pusher_->SetHeadSet(true);
  pusher_->startBGMAsync(WriteToneWav(dir_, kMusicHz, 1).c_str());
  Settle();
  EXPECT_EQ(pusher_->config()->bgmVolume, -1);
  EXPECT_FALSE(pusher_->config()->headsetOn);
  EXPECT_EQ(MusicSource(), avcore::LivePlayerPlugin::kInitialSsrc);
  EXPECT_EQ(pusher_->SetVoiceChangerPreMode(1), -1);
  EXPECT_EQ(pusher_->SetVoiceReverbPreMode(1), -1);
  pusher_->state_ = kStateInitialized;
}

TEST_F(MusicTest, AVolumeSetBeforeTheMusicAppliesToItAndASecondStartReplacesItsSource) {
  Preview();
  const std::string wav = WriteToneWav(dir_, kMusicHz, 2);
  pusher_->SetBackgroundMusicVolume(7);
  EXPECT_EQ(pusher_->config()->bgmVolume, 7);
  pusher_->startBGMAsync(wav.c_str());
  Settle();
  const int32_t first = MusicSource();
  ASSERT_GT(first, 0);
  EXPECT_EQ(pusher_->audio_process_->music_gain(), 963);  // level 7 of the gain table
  EXPECT_EQ(pusher_->live_player_->state_for_testing(), avcore::LivePlayerPlugin::kStatePlaying);

  // The first source leaves the mix before the second comes in.
  pusher_->startBGMAsync(wav.c_str());
  Settle();
  const int32_t second = MusicSource();
  EXPECT_GT(second, first);
  EXPECT_FALSE(pusher_->audio_process_->RemoveAudioSource(first));

  pusher_->stopBGM();
  Settle();
  EXPECT_EQ(pusher_->live_player_->state_for_testing(), avcore::LivePlayerPlugin::kStateNone);
  EXPECT_FALSE(pusher_->audio_process_->RemoveAudioSource(second));
  EXPECT_EQ(logs_.Count("stopBGMInternal return 0"), 1);
}

TEST_F(MusicTest, AShortPathFailsTheStartAndTakesTheMusicSourceAway) {
  Preview();
  pusher_->startBGMAsync("ab");
  Settle();
  EXPECT_EQ(logs_.Count("startBGMAsync return -1"), 1);
  EXPECT_EQ(MusicSource(), avcore::LivePlayerPlugin::kInitialSsrc);
  // The source made for it is gone: the next id is one past it.
  const int32_t next = pusher_->audio_process_->AddAudioSource(2, 0);
  EXPECT_FALSE(pusher_->audio_process_->RemoveAudioSource(next - 1));
}

// Capture playout holds the in-ear reason from initialisation on: the music's reason adds to
// it, and only switching the monitor off leaves no reason.
TEST_F(MusicTest, TheInEarMonitorKeepsPlayoutAfterTheMusicStopsUntilItIsSwitchedOff) {
  Preview();
  pusher_->SetHeadSet(true);
  EXPECT_TRUE(pusher_->config()->headsetOn);
  pusher_->setEarsBack(true);
  pusher_->startBGMAsync(WriteToneWav(dir_, kMusicHz, 1).c_str());
  Settle();
  const std::shared_ptr<avcore::AudioDevicePlugin> device = pusher_->audio_device_;
  EXPECT_EQ(device->playout_state(), avcore::kAudioStateStarted);
  pusher_->stopBGM();
  Settle();
  EXPECT_EQ(device->playout_state(), avcore::kAudioStateStarted);
  pusher_->setEarsBack(false);
  EXPECT_NE(device->playout_state(), avcore::kAudioStateStarted);
}

TEST_F(MusicTest, PauseResumeLoopVolumeAndEffectsReachThePlugins) {
  Preview();
  pusher_->startBGMAsync(WriteToneWav(dir_, kMusicHz, 1).c_str());
  pusher_->pauseBGM();
  Settle();
  EXPECT_EQ(pusher_->live_player_->state_for_testing(), avcore::LivePlayerPlugin::kStatePaused);
  pusher_->resumeBGM();
  pusher_->setBGMLoop(false);
  Settle();
  EXPECT_EQ(pusher_->live_player_->state_for_testing(), avcore::LivePlayerPlugin::kStatePlaying);
  EXPECT_EQ(logs_.Count("setBGMLoop return 0"), 1);
  pusher_->SetCaptureAudioVolume(7);
  EXPECT_EQ(pusher_->audio_process_->capture_gain(), 963);  // level 7 of the gain table
  pusher_->setDenoise(true);
  EXPECT_TRUE(pusher_->audio_process_->IsDenoiseOn());
  pusher_->setDenoise(false);
  EXPECT_FALSE(pusher_->audio_process_->IsDenoiseOn());
  // The capture source exists, so the presets answer for it rather than refuse.
  EXPECT_NE(pusher_->SetVoiceChangerPreMode(0), -1);
  EXPECT_NE(pusher_->SetVoiceReverbPreMode(0), -1);
  // The teardown stops the music.
  EXPECT_EQ(pusher_->UnInit(), 0);
  EXPECT_GE(logs_.Count("stopBGMInternal return"), 1);
}

// Music over a silent microphone, pushed audio-only: its tone is in the recording and the
// player's events reach the host.
TEST_F(EnginePushTest, MusicIsPushedAndItsEventsReachTheHost) {
  platform::VirtualAudioIo::SetSource(std::make_shared<platform::SilenceSource>());
  config_.audioOnly = true;
  morvo_testing::TempDir dir;
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(nullptr, 0, 0, true), 0);
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  ASSERT_TRUE(WaitFor([&] {
    platform::VirtualAudioIo::Tick(1);
    return host_.Count(avcore::kRtmpEventPushStarted) == 1;
  }));
  pusher_->startBGMAsync(WriteToneWav(dir, kMusicHz, 5).c_str());
  ASSERT_TRUE(WaitFor([&] { return host_.Count(0xf0030301) >= 1; }));
  // Three seconds of 20 ms device cycles in real time.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 150; ++i) {
    platform::VirtualAudioIo::Tick(1);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
  }
  pusher_->stopBGM();
  EXPECT_EQ(pusher_->StopPush(), 0);
  pusher_->task_queue()->Flush(true, true);
  server_.WaitForSessionsToEnd();
  const std::vector<int16_t> pcm = testing_util::RecordedAudio(server_.recording(), kRate);
  ASSERT_GT(pcm.size(), static_cast<size_t>(kRate)) << server_.recording();
  EXPECT_GE(testing_util::ToneRatio(pcm, kRate, kMusicHz), 10.0);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

}  // namespace
}  // namespace engine
