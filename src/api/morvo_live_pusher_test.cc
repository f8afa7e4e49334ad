#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_interactive_pusher.h"
#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/system/main_run_loop.h"
#include "testing/music_files.h"

namespace {

using Params = std::map<std::string, std::string>;

struct Report {
  int64_t group;
  Params params;
};

// Records every delegate call as a name, with the error of the calls that carry one.
class RecordingDelegate : public MorvoLivePusherErrorDelegate,
                          public MorvoLivePusherInfoDelegate,
                          public MorvoLivePusherNetworkDelegate,
                          public MorvoLivePusherBGMDelegate {
 public:
  void onSystemError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    Add("onSystemError", e);
  }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError& e) override { Add("onSDKError", e); }
  void onPushStarted(MorvoLivePusher*) override { Add("onPushStarted"); }
  void onPushPaused(MorvoLivePusher*) override { Add("onPushPaused"); }
  void onPushResumed(MorvoLivePusher*) override { Add("onPushResumed"); }
  void onPushStatistics(MorvoLivePusher*, MorvoLivePushStatsInfo* stats) override {
    Add(stats ? "onPushStatistics" : "onPushStatistics(null)");
  }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError& e) override {
    Add("onConnectFail", e);
  }
  void onReconnectStart(MorvoLivePusher*) override { Add("onReconnectStart"); }
  void onReconnectSuccess(MorvoLivePusher*) override { Add("onReconnectSuccess"); }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    Add("onReconnectError", e);
  }
  void onProgress(MorvoLivePusher*, int64_t progress, int64_t duration) override {
    Add("onProgress " + std::to_string(progress) + " " + std::to_string(duration));
  }
  std::string onPushURLAuthenticationOverdue(MorvoLivePusher*) override {
    Add("overdue");
    return next_url;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  MorvoLivePushError last_error;
  std::string next_url;

 private:
  void Add(const std::string& call, const MorvoLivePushError& error = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    if (error.errorCode) last_error = error;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A countdown timer that fires only when the test says so.
class ManualTimer : public MorvoRepeatingTimer {
 public:
  explicit ManualTimer(std::function<void()> fire, ManualTimer** current)
      : fire_(std::move(fire)), current_(current) {
    *current_ = this;
  }
  ~ManualTimer() override {
    if (*current_ == this) *current_ = nullptr;
  }
  void Fire() { fire_(); }

 private:
  std::function<void()> fire_;
  ManualTimer** current_;
};

class PusherTest : public pusher_test::PusherDirFixture {
 protected:
  void Create() {
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->SetReportSinkForTesting([this](int64_t group, const Params& params) {
      std::lock_guard<std::mutex> lock(reports_mu_);
      reports_.push_back({group, params});
    });
    pusher_->SetTimerFactoryForTesting([this](int64_t interval_ms, std::function<void()> fire) {
      EXPECT_EQ(interval_ms, 1000);
      return std::unique_ptr<MorvoRepeatingTimer>(new ManualTimer(std::move(fire), &timer_));
    });
    pusher_->setErrorDelegate(&delegate_);
    pusher_->setInfoDelegate(&delegate_);
    pusher_->setNetworkDelegate(&delegate_);
    pusher_->setBGMDelegate(&delegate_);
  }

  void Event(uint32_t code, avcore::LivePusherCallbackData data = {}) {
    pusher_->OnEngineEvent(static_cast<int32_t>(code), data);
  }

  // Reports whose "value" is `value`.
  std::vector<Report> ReportsOf(const std::string& value) {
    std::lock_guard<std::mutex> lock(reports_mu_);
    std::vector<Report> found;
    for (const Report& report : reports_) {
      auto it = report.params.find("value");
      if (it != report.params.end() && it->second == value) found.push_back(report);
    }
    return found;
  }

  RecordingDelegate delegate_;
  // The host's view stays until TearDown destroys the pusher, which detaches from it.
  MorvoView view_;
  ManualTimer* timer_ = nullptr;
  std::mutex reports_mu_;
  std::vector<Report> reports_;
};

TEST_F(PusherTest, ConstructionDefaultsRefusalsAndTeardown) {
  std::unique_ptr<MorvoLivePusherCore> plain = MorvoLivePusherCore::initWithConfig(nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->getLiveStatus(), MorvoLivePushStatusInitialized);
  EXPECT_NE(plain->getLivePusherConfig(), nullptr);
  EXPECT_NE(plain->getLivePushStatusInfo(), nullptr);
  plain->destory();
  EXPECT_EQ(plain->getLiveStatus(), MorvoLivePushStatusIdle);
  EXPECT_EQ(plain->getLivePushStatusInfo(), nullptr);
  EXPECT_EQ(plain->setLogLevel(3), -4);
  plain->destory();  // twice is safe

  config_->minFps = config_->fps + 1;
  EXPECT_EQ(MorvoLivePusherCore::initWithConfig(config_), nullptr);
  config_->minFps = 8;
  // Audio formats the engine cannot capture: no pusher that could only refuse its calls.
  config_->audioChannel = 8;
  EXPECT_EQ(MorvoLivePusherCore::initWithConfig(config_), nullptr);
  config_->audioChannel = 1;
  config_->audioSampleRate = 0;
  EXPECT_EQ(MorvoLivePusherCore::initWithConfig(config_), nullptr);
  config_->audioSampleRate = 48000;
  // Without the interactive library's factory (a public pusher made earlier installs it).
  const MorvoInteractivePusherFactory installed = MorvoGetInteractivePusherFactory();
  MorvoSetInteractivePusherFactory(nullptr);
  config_->livePushMode = MorvoLivePushInteractiveMode;
  EXPECT_EQ(MorvoLivePusherCore::initWithConfig(config_), nullptr);
  config_->livePushMode = MorvoLivePushBasicMode;
  MorvoSetInteractivePusherFactory(installed);

  // No hardware HEVC here: the host's configuration comes back asking for H.264.
  config_->videoEncoderMode = MorvoLivePushVideoEncoderModeHard;
  config_->videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH265;
  Create();
  EXPECT_EQ(config_->videoHardEncoderCodec, MorvoLivePushVideoEncoderCodecH264);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/MorvoLivePusher_Crash"));
}

#if !defined(NDEBUG)
using PusherDeathTest = PusherTest;

// Engine events belong to the engine queue: one delivered from any other thread stops the
// process instead of racing the queue's own deliveries over the pusher's state.
TEST_F(PusherDeathTest, EngineEventsOffTheEngineQueueFire) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Create();
  EXPECT_DEATH(pusher_->DeliverEngineEvent(static_cast<int32_t>(0x30020903), {}),
               "called off the thread or queue that owns it");
}
#endif

TEST_F(PusherTest, ErrorEventsReachTheirDelegateWithTheirText) {
  struct Case {
    uint32_t code;
    const char* call;  // null: no delegate call
    const char* text;
    const char* report;  // "value" of the group 3 report, null when none
  };
  const Case cases[] = {
      {0x30020903, "onConnectFail", "push connect error.", "startPushFailed"},
      {0x30020908, "onConnectFail", "start push timeout", "startPushFailed"},
      {0x30010901, "onConnectFail", "rtmp service oom.", "startPushFailed"},
      {0x30010200, "onSystemError", "live pusher native live push tag", "systemError"},
      {0x30010777, "onSystemError", "unknown system error", "systemError"},
      {0x10005003, "onSDKError", "capture camera open failed.", "sdkError"},
      {0x30020302, "onSDKError", "live pusher bitrate_control fail.", "sdkError"},
      {0x30020906, "onReconnectError", "push reconnect fail.", "reconnectFailed"},
      {0x10005007, nullptr, nullptr, nullptr},
      {0x30030001, nullptr, nullptr, nullptr},
  };
  Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
    const size_t before = delegate_.Calls().size();
    {
      std::lock_guard<std::mutex> lock(reports_mu_);
      reports_.clear();
    }
    Event(c.code);
    const std::vector<std::string> calls = delegate_.Calls();
    if (!c.call) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushing);
      EXPECT_TRUE(reports_.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.call);
    EXPECT_EQ(delegate_.last_error.errorCode, static_cast<int64_t>(static_cast<int32_t>(c.code)));
    EXPECT_EQ(delegate_.last_error.errorDescription, c.text);
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusError);
    // The error report ("sdkError" too) comes first, the path's own report last.
    const std::vector<Report> reports = ReportsOf(c.report);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().group, kPusherReportError);
    EXPECT_EQ(reports.back().params.at("errMsg"), c.text);
    EXPECT_EQ(reports.back().params.at("errCode"), std::to_string(static_cast<int32_t>(c.code)));
    const std::vector<Report> errors = ReportsOf("sdkError");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().params.count("totalUploadSize"), 1u);
  }
}

TEST_F(PusherTest, AConnectFailureIsTheStartsOnlyOutcome) {
  Create();
  Event(0x30020903);
  Event(0xf0030908);  // first frame sent after all
  EXPECT_EQ(ReportsOf("startPushFailed").size(), 1u);
  EXPECT_TRUE(ReportsOf("startPushSuccess").empty());
  EXPECT_EQ(ReportsOf("pushConfigInfo").size(), 1u);
}

TEST_F(PusherTest, PauseAndResumeEventsSettleOnlyTheirInProgressState) {
  Create();
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  Event(0xf0030204);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushing);
  EXPECT_EQ(ReportsOf("onPause").size(), 1u);
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPausing);
  Event(0xf0030204);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPaused);
  // Resumed while the engine does not push: back to previewing, the host still hears of it.
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusResuming);
  Event(0xf0030205);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
  EXPECT_EQ(delegate_.Calls(), (std::vector<std::string>{"onPushPaused", "onPushResumed"}));
  avcore::LivePusherCallbackData progress;
  progress.value1 = -5;
  progress.value2 = -1;
  Event(0xf0030306, progress);
  EXPECT_EQ(delegate_.Calls().back(), "onProgress -5 -1");
}

// A push started without a preview first starts a viewless one: its start event leaves the push
// starting, while a preview's own start settles it.
TEST_F(PusherTest, APreviewStartDuringAPushStartLeavesThePushStarting) {
  Create();
  const struct {
    int64_t before;
    int64_t after;
  } cases[] = {
      {MorvoLivePushStatusPushStarting, MorvoLivePushStatusPushStarting},
      {MorvoLivePushStatusPreviewStarting, MorvoLivePushStatusPreviewing},
  };
  for (const auto& c : cases) {
    pusher_->pusherTypeChangedWithStatus(c.before);
    Event(0xf0030202);
    EXPECT_EQ(pusher_->getLiveStatus(), c.after) << c.before;
  }
}

TEST_F(PusherTest, ReconnectSuccessIsToldAtTheSixthFiringUnlessCancelled) {
  Create();
  Event(0xf0030906);
  ASSERT_NE(timer_, nullptr);
  Event(0xf0030905);  // a reconnect start inside the countdown is not passed on
  for (int i = 0; i < 5; ++i) timer_->Fire();
  EXPECT_TRUE(delegate_.Calls().empty());
  timer_->Fire();
  EXPECT_EQ(delegate_.Calls(), std::vector<std::string>{"onReconnectSuccess"});
  EXPECT_EQ(timer_, nullptr);  // the countdown ended itself
  EXPECT_EQ(ReportsOf("reconnectStart").size(), 1u);
  EXPECT_EQ(ReportsOf("startPushSuccess").size(), 1u);

  // A reconnect failure within the five seconds cancels the notice.
  Event(0xf0030906);
  ManualTimer* second = timer_;
  ASSERT_NE(second, nullptr);
  second->Fire();
  Event(0x30020906);
  EXPECT_EQ(timer_, nullptr);
  EXPECT_EQ(delegate_.Calls().back(), "onReconnectError");
  Event(0xf0030905);
  EXPECT_EQ(delegate_.Calls().back(), "onReconnectStart");
}

// A reconnection settles the state only where nothing else will: a pause, or a pause or resume
// under way, keeps its state for its own event; a push being stopped, or stopped, hears no more
// of its link. A stop during the notice's countdown ends it.
TEST_F(PusherTest, AReconnectionLeavesPausesAndStopsTheirState) {
  Create();
  const struct {
    int64_t before;
    int64_t after;
    bool notice;  // the reconnect notice counts down
  } cases[] = {
      {MorvoLivePushStatusPushing, MorvoLivePushStatusPushing, true},
      {MorvoLivePushStatusError, MorvoLivePushStatusPushing, true},
      {MorvoLivePushStatusRestarting, MorvoLivePushStatusPushing, true},
      {MorvoLivePushStatusPausing, MorvoLivePushStatusPausing, true},
      {MorvoLivePushStatusPaused, MorvoLivePushStatusPaused, true},
      {MorvoLivePushStatusResuming, MorvoLivePushStatusResuming, true},
      {MorvoLivePushStatusPushStopping, MorvoLivePushStatusPushStopping, false},
      {MorvoLivePushStatusPreviewing, MorvoLivePushStatusPreviewing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    pusher_->pusherTypeChangedWithStatus(c.before);
    Event(0xf0030906);
    EXPECT_EQ(pusher_->getLiveStatus(), c.after);
    EXPECT_EQ(timer_ != nullptr, c.notice);
    pusher_->destoryCountDownTimer();
  }
  EXPECT_EQ(ReportsOf("reconnectSuccess").size(), std::size(cases));

  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  Event(0xf0030906);
  ASSERT_NE(timer_, nullptr);
  timer_->Fire();
  Event(0xf0030902);
  EXPECT_EQ(timer_, nullptr);
  EXPECT_TRUE(delegate_.Calls().empty());
}

TEST_F(PusherTest, MediaInformationIsReportedEveryFifthEvent) {
  Create();
  for (int i = 0; i < 10; ++i) Event(0xf003090e);
  // No push URL has set a validity yet, so each report's authentication check asks the host.
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back("onPushStatistics");
    if (i % 5 == 0) expected.push_back("overdue");
  }
  EXPECT_EQ(delegate_.Calls(), expected);
  const std::vector<Report> reports = ReportsOf("mediaInfo");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].group, kPusherReportEvent);
  const std::string& text = reports[0].params.at("mediaInfo");
  EXPECT_EQ(text.rfind("lisp:0,lpause:0,lvsr:0", 0), 0u) << text;
  EXPECT_NE(text.find(",cpu:"), std::string::npos);
  EXPECT_NE(text.find(",mem:"), std::string::npos);
}

TEST_F(PusherTest, EventMonitorReportsTextOneWithTheMembersOfTextTwo) {
  Create();
  avcore::LivePusherCallbackData data;
  data.value6 = (int64_t{7} << 32) | 3;  // type 3 in the low half
  data.text1 = "probe";
  data.text2 = "{\"k\":\"v\",\"n\":2}";
  Event(0xf003090d, data);
  data.text2 = "not json";
  data.value6 = 1;
  Event(0xf003090d, data);
  data.text1.clear();
  Event(0xf003090d, data);
  const std::vector<Report> reports = ReportsOf("probe");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].group, kPusherReportBiz);
  EXPECT_EQ(reports[0].params, (Params{{"value", "probe"}, {"k", "v"}, {"n", "2"}}));
  EXPECT_EQ(reports[1].group, kPusherReportEvent);
  EXPECT_EQ(reports[1].params, (Params{{"value", "probe"}}));
}

TEST_F(PusherTest, PushUrlsAreCheckedBeforeAnyStateChanges) {
  config_->audioOnly = true;
  Create();
  EXPECT_EQ(pusher_->startPushWithURL(""), -2);
  EXPECT_EQ(pusher_->startPushWithURL("http://host/app/s"), -2);
  EXPECT_EQ(pusher_->startPushWithURL("lumo://live.lumo.local/push/s"), -2);
  EXPECT_EQ(pusher_->startPushWithURL("lumo://host/app/s"), -5);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
  EXPECT_EQ(pusher_->startPreview(nullptr), -2);
  EXPECT_EQ(pusher_->stopPush(), -4);
  EXPECT_EQ(pusher_->pause(), -4);
  EXPECT_EQ(pusher_->resume(), -4);
  EXPECT_EQ(pusher_->restartPush(), -4);
  EXPECT_EQ(pusher_->reconnectPushAsync(), -4);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
}

// The reports run on their own queue: they show the configuration as the pusher last took it on
// the host's thread (at creation and at each start), not the host's object, which the host may
// edit meanwhile.
TEST_F(PusherTest, ReportsShowTheConfigurationAsTheLastStartTookIt) {
  Create();
  ReportedPushState state = pusher_->GetReportedPushState();
  EXPECT_TRUE(state.has_config);
  EXPECT_FALSE(state.audio_only);
  config_->audioOnly = true;
  config_->businessInfo["traceId"] = "t-2";
  state = pusher_->GetReportedPushState();
  EXPECT_FALSE(state.audio_only);
  EXPECT_EQ(state.business_trace_id, "");
  EXPECT_EQ(pusher_->startPushWithURL("lumo://host/app/s"), -5);
  state = pusher_->GetReportedPushState();
  EXPECT_TRUE(state.audio_only);
  EXPECT_EQ(state.business_trace_id, "t-2");
}

// An audio-only engine previews at once, with no preview-started event, in camera and stream
// mode: the preview used to stay in PreviewStarting, where stopPreview and a second
// startPreview were refused.
TEST_F(PusherTest, AnAudioOnlyPreviewStartsStopsAndStartsAgain) {
  view_.bounds = {0, 0, 368, 640};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "camera mode");
    config_ = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config_->audioOnly = true;
    config_->externMainStream = stream;
    Create();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(pusher_->startPreview(&view_), 0);
      EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
      ASSERT_EQ(pusher_->stopPreview(), 0);
      EXPECT_TRUE(pusher_test::WaitFor(
          [&] { return pusher_->getLiveStatus() == MorvoLivePushStatusInitialized; }));
    }
    pusher_.reset();
  }
}

TEST_F(PusherTest, CameraAndSettingsAreRefusedBeforePreview) {
  Create();
  EXPECT_EQ(pusher_->switchCamera(), -4);
  EXPECT_EQ(pusher_->setAutoFocus(true), -4);
  EXPECT_EQ(pusher_->focusCameraAtAdjustedPoint(0, 0, true), -4);
  EXPECT_EQ(pusher_->setFlash(true), -4);
  EXPECT_EQ(pusher_->setZoom(0.5f), -4);
  EXPECT_FLOAT_EQ(pusher_->getCurrentExposure(), -4.0f);
  EXPECT_FLOAT_EQ(pusher_->getMaxZoom(), -4.0f);
  EXPECT_FLOAT_EQ(pusher_->getCurrentZoom(), 1.0f);
  EXPECT_EQ(pusher_->setQualityMode(MorvoLivePushQualityModeCustom), -2);
  EXPECT_EQ(pusher_->setQualityMode(MorvoLivePushQualityModeQualityFirst), 0);
  EXPECT_EQ(pusher_->setTargetVideoBitrate(99), -2);
  EXPECT_EQ(pusher_->setTargetVideoBitrate(5001), -2);
  EXPECT_EQ(pusher_->setTargetVideoBitrate(1000), -4);  // quality mode is not custom
  EXPECT_EQ(pusher_->setMinVideoBitrate(config_->targetVideoBitrate() + 1), -2);
}

TEST_F(PusherTest, ResolutionTableAndText) {
  Create();
  const double expected[][2] = {{192, 320},  {240, 320}, {368, 640},  {480, 640}, {544, 960},
                                {720, 1280}, {192, 320}, {720, 1280}, {192, 320}};
  for (int64_t value = 0; value <= 8; ++value) {
    const MorvoSize size = pusher_->getPushResolution(value);
    EXPECT_EQ(size.width, expected[value][0]) << value;
    EXPECT_EQ(size.height, expected[value][1]) << value;
  }
  EXPECT_EQ(pusher_->getResolutionSting(0), "544P");
  config_->orientation = 1;
  EXPECT_EQ(pusher_->getPushResolution(6).width, 320);
  EXPECT_EQ(pusher_->getResolutionSting(0), "544P");
  const std::string uuid = MorvoLivePusherCore::createUUID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
  EXPECT_NE(uuid, MorvoLivePusherCore::createUUID());
}

TEST_F(PusherTest, ASignedUrlAsksForANewOneAtTheHundredAndEighthCheck) {
  Create();
  auto overdue = [&] {
    int count = 0;
    for (const std::string& call : delegate_.Calls()) count += call == "overdue";
    return count;
  };
  // The start reads the wall clock in whole seconds: begin at a fresh second so that it reads
  // the same second the URL was signed with, even on a loaded machine.
  const time_t signed_at = time(nullptr);
  while (time(nullptr) == signed_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url =
      "rtmp://127.0.0.1:9/live/s?auth_key=" + std::to_string(time(nullptr) + 600) + "-0-0-abc";
  // The push start is the first check; each later one counts 5 s down.
  EXPECT_EQ(pusher_->startPushWithURLAsync(url), 0);
  int checks = 1;
  while (overdue() == 0 && checks < 200) {
    pusher_->checkPushURLAuthentication();
    ++checks;
  }
  EXPECT_EQ(checks, 108);
  // The host handing back the same URL changes nothing; it is asked again at the next check.
  delegate_.next_url = url;
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(overdue(), 2);
  EXPECT_EQ(pusher_->getPushURL(), url);
}

}  // namespace

// What the engine would be handed as push images; owns the buffers it took.
struct TakenPushImages {
  struct Side {
    std::vector<uint8_t> pixels;  // empty for no buffer
    int32_t width = 0, height = 0, stride = 0;
  };
  Side pause, poor;
  int calls = 0;

  static Side Take(uint8_t* buffer, int32_t width, int32_t height, int32_t stride) {
    Side side{{}, width, height, stride};
    if (buffer) side.pixels.assign(buffer, buffer + size_t(width) * height * 4);
    free(buffer);
    return side;
  }
};

TEST_F(PusherTest, PreviewHandsThePushImagesToTheEngineAsPackedRgba) {
  auto pause = std::make_shared<MorvoImage>(MorvoImage::Blank(3, 2));
  for (size_t i = 0; i < pause->pixels.size(); ++i) pause->pixels[i] = static_cast<uint8_t>(i + 1);
  // Padded rows would be read with the width as the row length: that image is not sent.
  auto padded = std::make_shared<MorvoImage>(MorvoImage::Blank(2, 2));
  padded->bytesPerRow = 12;
  padded->pixels.resize(24, 7);
  config_->pauseImg = pause;
  config_->networkPoorImg = padded;
  Create();
  TakenPushImages taken;
  pusher_->SetPushImageSinkForTesting([&](uint8_t* a, int32_t w, int32_t h, int32_t s, uint8_t* b,
                                          int32_t w1, int32_t h1, int32_t s1) {
    ++taken.calls;
    taken.pause = TakenPushImages::Take(a, w, h, s);
    taken.poor = TakenPushImages::Take(b, w1, h1, s1);
  });
  MorvoView& view = view_;
  view.bounds = {0, 0, 368, 640};
  ASSERT_EQ(pusher_->startPreview(&view), 0);
  ASSERT_EQ(taken.calls, 1);
  EXPECT_EQ(taken.pause.width, 3);
  EXPECT_EQ(taken.pause.height, 2);
  EXPECT_EQ(taken.pause.stride, 3);
  EXPECT_EQ(taken.pause.pixels, pause->pixels);
  EXPECT_TRUE(taken.poor.pixels.empty());
  EXPECT_EQ(taken.poor.width, 0);
  pusher_->destory();
}

class SampleDelegate : public MorvoLivePusherAudioSampleDelegate {
 public:
  void onAudioSampleCallback(MorvoLivePusher*, const MorvoLivePusherAudioDataSample& s) override {
    if (s.dataPtr != 0 && s.numOfSamples > 0 && s.numOfChannels > 0 && s.samplesPerSec > 0) {
      ++samples;
    }
  }
  std::atomic<int> samples{0};
};

TEST_F(PusherTest, CapturedAudioReachesTheAudioSampleDelegate) {
  Create();
  SampleDelegate delegate;
  pusher_->setAudioSampleDelegate(&delegate);
  MorvoView& view = view_;
  view.bounds = {0, 0, 368, 640};
  ASSERT_EQ(pusher_->startPreview(&view), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (delegate.samples == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(delegate.samples, 0);
  // Nothing reaches the delegate once the pusher is destroyed.
  pusher_->destory();
  const int after = delegate.samples;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(delegate.samples, after);
}

namespace {

// Counts the state events a host hears.
class StateDelegate : public MorvoLivePusherInfoDelegate,
                      public MorvoLivePusherNetworkDelegate,
                      public MorvoLivePusherBGMDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { ++previews; }
  void onPreviewStoped(MorvoLivePusher*) override { ++preview_stops; }
  void onPushStarted(MorvoLivePusher*) override { ++pushes; }
  void onPushStoped(MorvoLivePusher*) override { ++push_stops; }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError&) override { ++connect_failures; }
  void onStarted(MorvoLivePusher*) override { ++music_starts; }
  void onProgress(MorvoLivePusher*, int64_t, int64_t) override { ++music_progress; }
  void onOpenFailed(MorvoLivePusher*) override { ++music_open_failures; }
  void onPaused(MorvoLivePusher*) override { ++music_pauses; }
  void onResumed(MorvoLivePusher*) override { ++music_resumes; }
  std::string onPushURLAuthenticationOverdue(MorvoLivePusher*) override {
    const int asked = ++url_requests;
    return renew_url ? renew_url(asked) : std::string();
  }

  std::atomic<int> previews{0}, preview_stops{0}, pushes{0}, push_stops{0}, connect_failures{0};
  std::atomic<int> music_starts{0}, music_progress{0}, music_open_failures{0}, music_pauses{0};
  std::atomic<int> music_resumes{0};
  std::atomic<int> url_requests{0};
  std::function<std::string(int)> renew_url;  // the new push URL for request n
};

class PusherStateTest : public pusher_test::PusherDirFixture {
 protected:
  void Create() {
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->setInfoDelegate(&delegate_);
    pusher_->setNetworkDelegate(&delegate_);
    pusher_->setBGMDelegate(&delegate_);
    view_.bounds = {0, 0, 368, 640};
  }
  void Preview() {
    ASSERT_EQ(pusher_->startPreview(&view_), 0);
    ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate_.previews > 0; }, 20));
    ASSERT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
  }
  // Every event the engine raised so far has reached the delegates: a synchronous engine call
  // runs after the deliveries queued before it.
  void Flush() { pusher_->startPreview(&view_); }

  // A push URL of a server that takes the publish and drops it at once, for the test's path.
  std::string DroppingUrl(const std::string& path) const { return dropping_.Url(path); }
  // Once the push has started there, the server goes: the reconnection fails, and the engine
  // holds the push in the error state until it is stopped.
  void LoseTheServerOnceStarted() {
    dropping_.LoseOnceStarted(pusher_.get(), [&] { return delegate_.pushes > 0; });
  }

  StateDelegate delegate_;
  MorvoView view_;
  pusher_test::DroppingServer dropping_;
};

TEST_F(PusherStateTest, ARefusedSecondPreviewLeavesThePreviewRunningAndStoppable) {
  Create();
  Preview();
  // The engine previews already and refuses both; the state stays as it was.
  EXPECT_EQ(pusher_->startPreview(&view_), -4);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
  EXPECT_EQ(pusher_->startPreviewAsync(&view_), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
  ASSERT_EQ(pusher_->stopPreview(), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate_.preview_stops > 0; }));
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
}

TEST_F(PusherStateTest, ASecondPushStartIsRefusedWithoutTouchingTheStateAndThePushStillStops) {
  config_->connectRetryCount = 1;  // the failed reconnection ends soon
  config_->connectRetryInterval = 100;
  Create();
  Preview();
  const std::string url = DroppingUrl("s");
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);
  LoseTheServerOnceStarted();
  ASSERT_TRUE(pusher_->isPushing());
  EXPECT_EQ(pusher_->startPushWithURL(url), -5);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusError);
  EXPECT_EQ(pusher_->startPushWithURLAsync(url), -5);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusError);
  EXPECT_EQ(pusher_->stopPush(), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return !pusher_->isPushing(); }, 20));
  // Stopped: a new start is taken, and fails on the server's absence.
  EXPECT_EQ(pusher_->startPushWithURLAsync(url), 0);
  EXPECT_TRUE(pusher_test::WaitFor([&] { return delegate_.connect_failures > 0; }, 20));
}

// A host that signs each new push URL for a short time is asked once per check: the reconnect
// to the new URL used to check it again at once, recursing through the host without bound.
TEST_F(PusherStateTest, AShortLivedPushUrlIsRenewedOncePerCheck) {
  config_->connectRetryCount = 1;  // a failed reconnection ends soon
  config_->connectRetryInterval = 100;
  Create();
  Preview();
  // The push is held once its reconnection has failed, and reconnects are taken.
  auto signed_url = [&](int64_t valid_s, int n) {
    return DroppingUrl("s?auth_key=" + std::to_string(time(nullptr) + valid_s) + "-" +
                       std::to_string(n) + "-0-k");
  };
  std::vector<std::string> handed;
  delegate_.renew_url = [&](int n) {
    // The first renewal is long-lived, later ones short-lived; a bound keeps a recursion finite.
    handed.push_back(n > 20 ? std::string() : signed_url(n == 1 ? 600 : 60, n));
    return handed.back();
  };
  // The host answers only the calls below, not the engine's periodic checks of a slow run.
  auto answering = [&](const std::function<void()>& call) {
    pusher_->setNetworkDelegate(&delegate_);
    call();
    pusher_->setNetworkDelegate(nullptr);
  };
  pusher_->setNetworkDelegate(nullptr);
  // A start with a URL about to expire asks at once; the new URL cannot be taken while the push
  // starts, so the push keeps its URL and the count stays that URL's.
  const std::string first = signed_url(60, 0);
  answering([&] { ASSERT_EQ(pusher_->startPushWithURL(first), 0); });
  EXPECT_EQ(delegate_.url_requests, 1);
  LoseTheServerOnceStarted();
  auto failed = [&] { return pusher_->getLiveStatus() == MorvoLivePushStatusError; };
  EXPECT_EQ(pusher_->getPushURL(), first);
  answering([&] { pusher_->checkPushURLAuthentication(); });
  EXPECT_EQ(delegate_.url_requests, 2);
  EXPECT_EQ(pusher_->getPushURL(), handed.back());
  // The host's own reconnect to a short-lived URL, once that reconnection has failed: renewed
  // once, and the push stays on the new URL.
  ASSERT_TRUE(pusher_test::WaitFor(failed, 60));
  answering([&] { EXPECT_EQ(pusher_->reconnectPushAsync(signed_url(60, 99)), 0); });
  EXPECT_EQ(delegate_.url_requests, 3);
  EXPECT_EQ(pusher_->getPushURL(), handed.back());
}

// A preview can be paused, and then reads as Paused without any push: a stop or a reconnect
// there is refused and leaves the pause to resume, instead of a stopping or restarting state
// that no event would ever end.
TEST_F(PusherStateTest, AStopOrReconnectWithoutAPushIsRefused) {
  struct Case {
    const char* name;
    int32_t (*call)(MorvoLivePusherCore*);
  };
  const Case cases[] = {
      {"stopPush", [](MorvoLivePusherCore* p) { return p->stopPush(); }},
      {"reconnectPushAsync",
       [](MorvoLivePusherCore* p) { return p->reconnectPushAsync("rtmp://127.0.0.1:9/live/s"); }},
  };
  Create();
  Preview();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pusher_->pause(), 0);
    ASSERT_TRUE(pusher_test::WaitFor(
        [&] { return pusher_->getLiveStatus() == MorvoLivePushStatusPaused; }));
    EXPECT_EQ(c.call(pusher_.get()), -4);
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPaused);
    ASSERT_EQ(pusher_->resume(), 0);
    EXPECT_TRUE(pusher_test::WaitFor(
        [&] { return pusher_->getLiveStatus() == MorvoLivePushStatusPreviewing; }));
  }
}

// A push whose reconnection failed stops like any other: the host hears onPushStoped and the
// pusher previews again, instead of staying in the stopping state.
TEST_F(PusherStateTest, AStopAfterAFailedConnectionEndsInThePreview) {
  config_->connectRetryCount = 1;
  config_->connectRetryInterval = 100;
  Create();
  Preview();
  ASSERT_EQ(pusher_->startPushWithURL(DroppingUrl("s")), 0);
  LoseTheServerOnceStarted();
  ASSERT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(pusher_test::WaitFor([&] { return delegate_.push_stops == 1; }));
  EXPECT_TRUE(pusher_test::WaitFor(
      [&] { return pusher_->getLiveStatus() == MorvoLivePushStatusPreviewing; }));
  EXPECT_FALSE(pusher_->isPushing());
}

// Zoom steps that are not numbers or lie outside their range, and focus points that are
// negative or not finite, are refused and leave the zoom count as it was: a NaN step used to
// pass every bound and stick for good. A point past 1 is the camera's to clamp.
TEST_F(PusherStateTest, CameraArgumentsOutsideTheirRangeAreRefused) {
  Create();
  Preview();
  // The camera session starts running after the preview has started.
  float max_zoom = 0;
  ASSERT_TRUE(pusher_test::WaitFor([&] { return (max_zoom = pusher_->getMaxZoom()) > 2; }));
  for (const float step : {NAN, INFINITY, -INFINITY, max_zoom + 1, -0.5f}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(pusher_->setZoom(step), -2);
    EXPECT_FLOAT_EQ(pusher_->getCurrentZoom(), 1.0f);
  }
  EXPECT_EQ(pusher_->setZoom(0.5f), 0);
  EXPECT_FLOAT_EQ(pusher_->getCurrentZoom(), 1.5f);

  struct Point {
    double x, y;
    int32_t result;
  };
  const Point points[] = {{0, 0, 0},       {1, 1, 0},           {0.5, 0.25, 0},
                          {-0.1, 0.5, -2}, {0.5, -0.01, -2},    {NAN, 0.5, -2},
                          {0.5, NAN, -2},  {INFINITY, 0.5, -2}, {0.5, 1.01, 0}};
  for (const Point& p : points) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
    EXPECT_EQ(pusher_->focusCameraAtAdjustedPoint(p.x, p.y, true), p.result);
  }
}

// The engine's tick reads the frame rate and bitrates a quality mode sets: changes from the
// host's thread meanwhile reach the engine on its queue.
TEST_F(PusherStateTest, QualityModeChangesWhileTheEngineTicks) {
  Create();
  Preview();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    ASSERT_EQ(pusher_->setQualityMode(i % 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(PusherStateTest, MusicThatDoesNotOpenNeverReadsAsPlaying) {
  // The music player's progress clock runs on the main loop, stepped here by hand.
  platform::MainRunLoop* loop = platform::MainRunLoop::Shared();
  loop->SetManualTimeForTesting(true);
  Create();
  Preview();
  ASSERT_EQ(pusher_->startBGMWithMusicPathAsync(dir_ + "/missing.mp3"), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate_.music_open_failures > 0; }, 20));
  loop->AdvanceForTesting(3000);
  Flush();
  EXPECT_EQ(delegate_.music_starts, 0);
  EXPECT_EQ(delegate_.music_progress, 0);
  // The music state stayed idle: nothing to pause.
  EXPECT_EQ(pusher_->pauseBGM(), -4);
  Flush();
  EXPECT_EQ(delegate_.music_pauses, 0);
  pusher_.reset();
  loop->ResetForTesting();
}

// Each change of the music's state reaches the host once: a pause as one onPaused, a resume
// as one onResumed and no second onStarted.
TEST_F(PusherStateTest, MusicStateChangesAreReportedOnce) {
  platform::MainRunLoop* loop = platform::MainRunLoop::Shared();
  loop->SetManualTimeForTesting(true);
  Create();
  Preview();
  // Another format than the push's, as a host's file often has.
  const std::string music = dir_ + "/music.wav";
  ASSERT_TRUE(morvo_testing::WriteWav(music, morvo_testing::ToneSamples(44100, 2, 2.0), 44100, 2));
  ASSERT_EQ(pusher_->startBGMWithMusicPathAsync(music), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate_.music_starts > 0; }, 20));
  // The playout pulls the music every few milliseconds meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Flush();
  EXPECT_EQ(delegate_.music_starts, 1);
  EXPECT_EQ(pusher_->pauseBGM(), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate_.music_pauses > 0; }));
  EXPECT_EQ(pusher_->resumeBGM(), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate_.music_resumes > 0; }));
  Flush();
  EXPECT_EQ(delegate_.music_pauses, 1);
  EXPECT_EQ(delegate_.music_resumes, 1);
  EXPECT_EQ(delegate_.music_starts, 1);
  pusher_.reset();
  loop->ResetForTesting();
}

// Records which pusher each call names.
class PointerDelegate : public MorvoLivePusherInfoDelegate, public MorvoLivePusherNetworkDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher* p) override { Seen(p, &previews); }
  void onPreviewStoped(MorvoLivePusher* p) override { Seen(p, &preview_stops); }
  void onConnectFail(MorvoLivePusher* p, const MorvoLivePushError&) override {
    Seen(p, &connect_failures);
  }
  void Seen(MorvoLivePusher* p, std::atomic<int>* counter) {
    if (p != expected) wrong = true;
    ++*counter;
  }
  MorvoLivePusher* expected = nullptr;
  std::atomic<bool> wrong{false};
  std::atomic<int> previews{0}, preview_stops{0}, connect_failures{0};
};

// The host's object: its calls reach the pusher's state, its delegates are handed that same
// object from the engine queue, and a refused configuration gives no object at all.
TEST_F(PusherStateTest, ThePublicPusherIsWhatItsDelegatesAreHanded) {
  auto refused = std::make_shared<MorvoLivePushConfig>();
  refused->minFps = refused->fps + 1;
  EXPECT_EQ(MorvoLivePusher::initWithConfig(refused), nullptr);

  std::unique_ptr<MorvoLivePusher> pusher = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher, nullptr);
  EXPECT_EQ(pusher->getLivePusherConfig(), config_);
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusInitialized);
  PointerDelegate delegate;
  delegate.expected = pusher.get();
  pusher->setInfoDelegate(&delegate);
  pusher->setNetworkDelegate(&delegate);
  view_.bounds = {0, 0, 368, 640};
  ASSERT_EQ(pusher->startPreview(&view_), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate.previews > 0; }, 20));
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPreviewing);
  // Nothing listens there: the failure comes back through the network delegate.
  ASSERT_EQ(pusher->startPushWithURLAsync("rtmp://127.0.0.1:9/live/s"), 0);
  ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate.connect_failures > 0; }, 20));
  EXPECT_FALSE(pusher->isPushing());
  EXPECT_FALSE(delegate.wrong);
  pusher->destory();
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusIdle);
  EXPECT_EQ(pusher->getLivePushStatusInfo(), nullptr);
  pusher->destory();  // twice is safe
}

// Destroys the pusher from the first call of whichever delegate it is set as.
class DestroyingDelegate : public MorvoLivePusherAudioSampleDelegate,
                           public MorvoLivePusherCustomFilterDelegate {
 public:
  void onAudioSampleCallback(MorvoLivePusher* p, const MorvoLivePusherAudioDataSample&) override {
    Destroy(p);
  }
  int32_t onProcess(MorvoLivePusher* p, int32_t texture, int32_t, int32_t, int64_t) override {
    Destroy(p);
    return texture;
  }
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};

 private:
  void Destroy(MorvoLivePusher* p) {
    if (returned) {
      ++late;
    } else if (!called_.exchange(true)) {
      p->destory();
      returned = true;
    }
  }
  std::atomic<bool> called_{false};
};

// A delegate may destroy the pusher also from the threads that the teardown stops (audio
// capture, video processing): destory returns there, and no delegate call follows.
TEST_F(PusherStateTest, ADelegateOnTheCaptureOrVideoThreadDestroysThePusher) {
  struct Case {
    const char* name;
    void (*attach)(MorvoLivePusher*, DestroyingDelegate*);
  };
  const Case cases[] = {
      {"audio sample",
       [](MorvoLivePusher* p, DestroyingDelegate* d) { p->setAudioSampleDelegate(d); }},
      {"custom filter",
       [](MorvoLivePusher* p, DestroyingDelegate* d) { p->setCustomFilterDelegate(d); }},
  };
  view_.bounds = {0, 0, 368, 640};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MorvoLivePusher> pusher = MorvoLivePusher::initWithConfig(config_);
    ASSERT_NE(pusher, nullptr);
    DestroyingDelegate delegate;
    c.attach(pusher.get(), &delegate);
    // Audio capture runs from the start: its delegate may destroy the pusher before the
    // preview starts (refused then) or while the preview is starting.
    const int32_t started = pusher->startPreview(&view_);
    EXPECT_TRUE(started == 0 || started == -4) << started;
    ASSERT_TRUE(pusher_test::WaitFor([&] { return delegate.returned.load(); }, 20));
    EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusIdle);
    EXPECT_EQ(pusher->startPreview(&view_), -4);
    pusher->destory();  // the host's own as well
    EXPECT_TRUE(view_.subviews.empty());
    pusher.reset();
    EXPECT_EQ(delegate.late, 0);
  }
}

// A delegate's destory while a call of the host's is in progress leaves the engine to that
// call: the engine stays until the call ends, and the host's thread then tears it down.
TEST_F(PusherStateTest, ADelegatesDestoryDuringAHostCallTearsDownWhenTheCallEnds) {
  Create();
  Preview();
  struct Destroyer : MorvoLivePusherAudioSampleDelegate {
    void onAudioSampleCallback(MorvoLivePusher*, const MorvoLivePusherAudioDataSample&) override {
      if (called.exchange(true)) return;
      core->destory();
      returned = true;
    }
    MorvoLivePusherCore* core = nullptr;
    std::atomic<bool> called{false};
    std::atomic<bool> returned{false};
  } destroyer;
  destroyer.core = pusher_.get();
  // A call the host starts on another thread meanwhile waits for the teardown and finds the
  // pusher gone, rather than slipping in ahead of it.
  std::thread other;
  std::atomic<bool> other_done{false};
  std::atomic<int64_t> other_status{-1};
  {
    const MorvoLivePusherCore::Call host_call(*pusher_);
    pusher_->setAudioSampleDelegate(&destroyer);
    ASSERT_TRUE(pusher_test::WaitFor([&] { return destroyer.returned.load(); }, 20));
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
    EXPECT_EQ(view_.subviews.size(), 1u);
    other = std::thread([&] {
      const MorvoLivePusherCore::Call call(*pusher_);
      other_status = pusher_->getLiveStatus();
      other_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other_done);
  }
  other.join();
  EXPECT_EQ(other_status, MorvoLivePushStatusIdle);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusIdle);
  EXPECT_TRUE(view_.subviews.empty());
  EXPECT_EQ(pusher_->startPreview(&view_), -4);
}

}  // namespace

