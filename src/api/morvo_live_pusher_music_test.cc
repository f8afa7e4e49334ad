/*
 * Exercises a pusher's music, volume, voice effect, SEI message and headset calls without starting
 * a preview or a push. Each test builds its pusher through Create, which puts it into the wanted
 * push and music states by hand, and then checks what the calls answer. Two records show what
 * happened behind an answer: the log lines tell which engine calls were made, and the captured
 * reports tell what was sent to the report sink. Both records grow for the whole of a test, so
 * several checks compare a count taken before a call with one taken after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "common/rtcore/rtc_base/logging.h"
#include "logging/log_printf.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/audio/audio_session.h"

namespace {

using Params = std::map<std::string, std::string>;

// Keeps every log line: the engine's own lines show which engine calls were made.
class LogRecorder : public rtc::LogSink {
 public:
  // Registers at the verbose level so that no line is held back for its severity; the destructor
  // must unregister, since the logger is handed a plain pointer to this object.
  LogRecorder() : rtc::LogSink(kLogFileSinkId) {
    rtc::LogLine::RegisterSink(this, rtc::kLogVerbose);
  }
  ~LogRecorder() override { rtc::LogLine::UnregisterSink(this); }
  void OnLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Counts lines containing `text`, not occurrences, and matches substrings: "v=1" also finds a
  // line with "v=10".
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The pusher belongs to the base class, while the records its callbacks write to belong to this
// one.
class PusherMusicTest : public pusher_test::PusherDirFixture {
 protected:
  void SetUp() override {
    PusherDirFixture::SetUp();
    // The audio session is shared by the whole process, so a device attached in one test would
    // otherwise still be on the route in the next.
    platform::AudioSession::Shared()->ResetForTesting();
  }
  void TearDown() override {
    // The pusher goes first because its report sink captures this fixture. Left to the base
    // class's destructor, it would outlive reports_ and reports_mu_, which are destroyed earlier
    // as members of the derived class.
    pusher_.reset();
    platform::AudioSession::Shared()->ResetForTesting();
    PusherDirFixture::TearDown();
  }

  // A pusher in `push_status` with the music in `bgm_status`.
  void Create(int64_t push_status = MorvoLivePushStatusPreviewing,
              int64_t bgm_status = MorvoLiveBGMStatusIdle) {
    // The configuration is handed over here, so a test that needs a special one changes config_
    // before calling Create.
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->SetReportSinkForTesting([this](int64_t group, const Params& params) {
      std::lock_guard<std::mutex> lock(reports_mu_);
      // Reports of other groups are dropped, so ReportsOf sees only actions and events.
      if (group == kPusherReportAction || group == kPusherReportEvent) reports_.push_back(params);
    });
    // Only the status is changed: no camera, player or connection is started, so the engine itself
    // is still not pushing whatever the pusher's state says.
    pusher_->pusherTypeChangedWithStatus(push_status);
    pusher_->bgmTypeChangedWithStatus(bgm_status);
  }

  // Returns copies in order of arrival, so back() is the latest report. A report without a "value"
  // key would make at() throw.
  std::vector<Params> ReportsOf(const std::string& value) {
    std::lock_guard<std::mutex> lock(reports_mu_);
    std::vector<Params> found;
    for (const Params& report : reports_) {
      if (report.at("value") == value) found.push_back(report);
    }
    return found;
  }

  LogRecorder logs_;
  std::mutex reports_mu_;
  std::vector<Params> reports_;
};

// The engine takes levels of ten volume steps, and a small volume that isn't zero still gets level
// 1. Both volumes start at 50, which is level 5: 55 stays there and makes no call, 5 gives 1, 15
// is still 1, 100 gives 10 and only 0 gives 0.
TEST_F(PusherMusicTest, AVolumeReachesTheEngineOnlyWhenItsLevelChanges) {
  Create();
  const struct {
    bool music;
    int32_t volume;
    int32_t expected_level;  // -1: no engine call
  } kSteps[] = {
      {true, 55, -1}, {true, 5, 1},    {true, 15, -1}, {true, 100, 10},
      {true, 0, 0},   {false, 59, -1}, {false, 9, 1},  {false, 20, 2},
  };
  for (const auto& step : kSteps) {
    const std::string call =
        step.music ? "SetBackgroundMusicVolume() v=" : "SetCaptureAudioVolume v=";
    const int before = logs_.Count(call);
    // The difference matters, not the total, because the text for level 1 is also a prefix of the
    // text for level 10.
    const int before_level = logs_.Count(call + std::to_string(step.expected_level));
    EXPECT_EQ(
        step.music ? pusher_->setBGMVolume(step.volume) : pusher_->setCaptureVolume(step.volume),
        0);
    if (step.expected_level < 0) {
      EXPECT_EQ(logs_.Count(call), before) << step.volume;
    } else {
      EXPECT_EQ(logs_.Count(call + std::to_string(step.expected_level)), before_level + 1)
          << step.volume;
    }
  }
  // The accepted range is 0 to 100, both ends included; the steps above cover the ends for the
  // music.
  for (int32_t bad : {101, -1, 1000}) {
    EXPECT_EQ(pusher_->setBGMVolume(bad), -2) << bad;
    EXPECT_EQ(pusher_->setCaptureVolume(bad), -2) << bad;
  }
}

// The last voice preset is 7 and the last reverb preset is 8. One above gives -2 with no engine
// call logged, while the last one is logged and returns the engine's own answer.
TEST_F(PusherMusicTest, PresetsAboveTheirLastAreRefusedAndTheRestReachTheEngine) {
  Create();
  EXPECT_EQ(pusher_->setAudioEffectVoiceChangeMode(8), -2);
  EXPECT_EQ(pusher_->setAudioEffectReverbMode(9), -2);
  EXPECT_EQ(
      logs_.Count("SetVoiceChangerPreMode mode=") + logs_.Count("SetVoiceReverbPreMode mode="), 0);
  // The engine is not pushing: it answers -1.
  EXPECT_EQ(pusher_->setAudioEffectVoiceChangeMode(7), -1);
  EXPECT_EQ(pusher_->setAudioEffectReverbMode(8), -1);
  EXPECT_EQ(logs_.Count("SetVoiceChangerPreMode mode=7"), 1);
  EXPECT_EQ(logs_.Count("SetVoiceReverbPreMode mode=8"), 1);
}

// Each entry names a music state that suits its call, such as Paused for resumeBGM, so that the
// music state is not what causes the refusal.
TEST_F(PusherMusicTest, AVideoOnlyConfigurationRefusesEveryAudioCall) {
  config_->videoOnly = true;
  const struct {
    const char* name;
    int64_t bgm_status;
    std::function<int32_t(MorvoLivePusherCore&)> call;
  } kCalls[] = {
      {"startBGMWithMusicPathAsync", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.startBGMWithMusicPathAsync("/tmp/a.mp3"); }},
      {"stopBGMAsync", MorvoLiveBGMStatusPlaying,
       [](MorvoLivePusherCore& p) { return p.stopBGMAsync(); }},
      {"pauseBGM", MorvoLiveBGMStatusPlaying, [](MorvoLivePusherCore& p) { return p.pauseBGM(); }},
      {"resumeBGM", MorvoLiveBGMStatusPaused, [](MorvoLivePusherCore& p) { return p.resumeBGM(); }},
      {"setBGMLoop", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setBGMLoop(true); }},
      {"setBGMEarsBack", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setBGMEarsBack(true); }},
      {"setAudioDenoise", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setAudioDenoise(true); }},
      {"setBGMVolume", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setBGMVolume(3); }},
      {"setCaptureVolume", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setCaptureVolume(3); }},
      {"setAudioEffectVoiceChangeMode", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setAudioEffectVoiceChangeMode(1); }},
      {"setAudioEffectReverbMode", MorvoLiveBGMStatusIdle,
       [](MorvoLivePusherCore& p) { return p.setAudioEffectReverbMode(1); }},
  };
  Create();
  for (const auto& c : kCalls) {
    pusher_->bgmTypeChangedWithStatus(c.bgm_status);
    EXPECT_EQ(c.call(*pusher_), -4) << c.name;
    // A call made in the wrong state also answers -4, so the log line is what proves that the
    // video-only check refused it.
    EXPECT_EQ(logs_.Count(std::string(c.name) + " Video Only"), 1) << c.name;
  }
  EXPECT_TRUE(ReportsOf("playBGM").empty());
}

TEST_F(PusherMusicTest, MusicCallsFollowTheMusicState) {
  Create(MorvoLivePushStatusInitialized);
  // Before a preview every music call is a sequence error.
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync("/tmp/a.mp3"), -4);
  EXPECT_EQ(pusher_->setBGMLoop(true), -4);
  // The same state gave -4 for a usable path, so the empty path must be checked before the state.
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync(""), -2);

  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
  EXPECT_EQ(pusher_->pauseBGM(), -4);  // nothing plays
  EXPECT_EQ(pusher_->stopBGMAsync(), -4);
  // A value other than the starting 50 shows that the report carries the music's own volume and
  // not the capture volume.
  EXPECT_EQ(pusher_->setBGMVolume(30), 0);
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync("/tmp/a.mp3"), 0);
  std::vector<Params> play = ReportsOf("playBGM");
  ASSERT_EQ(play.size(), 1u);
  // The whole map is compared, so an added, missing or renamed key fails here; the key spellings
  // are part of what is checked.
  EXPECT_EQ(play[0], (Params{{"value", "playBGM"},
                             {"captureVolume", "50"},
                             {"bgmVolumw", "30"},
                             {"isOpen", "true"},
                             {"usePelmorPlayer", "false"}}));
  EXPECT_EQ(logs_.Count("resumeBGM()"), 0);

  // Paused: resumed, stopped and started again, with no new start report.
  pusher_->bgmTypeChangedWithStatus(MorvoLiveBGMStatusPaused);
  // Taken first because the text also matches any earlier line naming stopBGMAsync.
  const int stops = logs_.Count("stopBGM");
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync("/tmp/b.mp3"), 0);
  EXPECT_EQ(logs_.Count("resumeBGM()"), 1);
  EXPECT_GT(logs_.Count("stopBGM"), stops);
  EXPECT_EQ(ReportsOf("playBGM").size(), 1u);
  EXPECT_EQ(pusher_->resumeBGM(), 0);

  EXPECT_EQ(pusher_->stopBGMAsync(), 0);
  // Stopping sends a report under the same "playBGM" value as starting, told apart by isOpen.
  play = ReportsOf("playBGM");
  ASSERT_EQ(play.size(), 2u);
  EXPECT_EQ(play[1].at("isOpen"), "false");
  EXPECT_EQ(pusher_->setBGMLoop(true), 0);
  EXPECT_EQ(ReportsOf("setBGMLoop").at(0).at("isLoop"), "true");
}

TEST_F(PusherMusicTest, SeiMessagesAreBoundedAndSentOnlyWhilePushing) {
  Create(MorvoLivePushStatusPreviewing);
  EXPECT_EQ(pusher_->sendMessage("hello", 1, 0, false), -4);
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  EXPECT_EQ(pusher_->sendMessage(std::string(4000, 'a'), 1, 0, false), 0);
  EXPECT_EQ(logs_.Count("AddSeiInfo info="), 1);
  // One character over the limit is refused; exactly 4000 went through above.
  EXPECT_EQ(pusher_->sendMessage(std::string(4001, 'a'), 1, 0, false), -2);
  EXPECT_EQ(logs_.Count("msg string length range : 0 - 4000 byte"), 1);
  // Characters outside Basic Latin count two: 2000 of them fit, 2001 do not.
  std::string wide;
  // Each character is three bytes in UTF-8 but counts two: 2001 of them make 4002 and are refused.
  // Dropping the first three bytes leaves 2000, which count 4000 and fit although they take 6000
  // bytes.
  for (int i = 0; i < 2001; ++i) wide += "\xe4\xb8\xad";
  EXPECT_EQ(pusher_->sendMessage(wide, 1, 0, false), -2);
  EXPECT_EQ(pusher_->sendMessage(wide.substr(3), 1, 0, false), 0);
  EXPECT_EQ(pusher_->sendMessage("", 1, 0, false), -2);

  // The measured push delay goes out as a delay-information message.
  avcore::LivePusherCallbackData data{};
  data.value1 = 321;
  // The event number is above the largest int32_t, hence the cast.
  pusher_->OnEngineEvent(static_cast<int32_t>(0xf003090b), data);
  // The size is the length of the JSON text: {"gdelay":321} has 14 characters.
  EXPECT_EQ(logs_.Count("AddSeiInfo info={\"gdelay\":321}, size=14, repeat=10, delay=0, "
                        "keyFrameOnly=0, GDelay=1"),
            1);
}

TEST_F(PusherMusicTest, HeadsetFollowsTheRouteAndItsChanges) {
  Create();
  platform::AudioSession* session = platform::AudioSession::Shared();
  EXPECT_FALSE(pusher_->hasHeadset());

  session->AttachDevice(platform::AudioDevice::kBluetoothA2dp);  // reason 1: the engine is told
  EXPECT_TRUE(pusher_->hasHeadset());
  // Read straight after the attach with no wait, so the route change has to reach the engine
  // before AttachDevice returns.
  EXPECT_EQ(logs_.Count("SetHeadSet() on=1"), 1);
  ASSERT_EQ(pusher_->setBGMEarsBack(true), 0);
  Params ears = ReportsOf("switchSpeakerPhone").back();
  EXPECT_EQ(ears.at("useEarPhone"), "true");
  EXPECT_EQ(ears.at("useBluetooth"), "true");

  session->AttachDevice(platform::AudioDevice::kWiredHeadphones);
  EXPECT_TRUE(pusher_->hasHeadset());
  ASSERT_EQ(pusher_->setBGMEarsBack(false), 0);
  ears = ReportsOf("switchSpeakerPhone").back();
  // Bluetooth is still attached, but the wired headphones attached later now carry the sound, so
  // the report no longer names Bluetooth.
  EXPECT_EQ(ears.at("useBluetooth"), "false");
  EXPECT_EQ(ears.at("isOpen"), "false");

  // A category change is no device change: the engine hears nothing.
  const int told = logs_.Count("SetHeadSet() on=");
  session->PostRouteChange(platform::kRouteChangeReasonCategoryChange);
  EXPECT_EQ(logs_.Count("SetHeadSet() on="), told);

  session->DetachDevice(platform::AudioDevice::kWiredHeadphones);
  session->DetachDevice(platform::AudioDevice::kBluetoothA2dp);
  // Each detach tells the engine once. After the wired headphones go, Bluetooth remains and the
  // headset is still on; only the second detach leaves none, hence a single on=0.
  EXPECT_EQ(logs_.Count("SetHeadSet() on="), told + 2);
  EXPECT_EQ(logs_.Count("SetHeadSet() on=0"), 1);
  EXPECT_FALSE(pusher_->hasHeadset());
}

}  // namespace
