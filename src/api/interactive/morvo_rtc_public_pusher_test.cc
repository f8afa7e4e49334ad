// The public pusher in interactive mode: every call goes to the interactive pusher, here on the
// placeholder engine (no engine object), so engine calls answer -4 and bad arguments -2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/interactive/morvo_rtc_engine_proxy.h"
#include "api/interactive/morvo_rtc_test_engine.h"
#include "logging/vyx_log_adapter.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_pusher.h"
#include "morvo/morvo_live_transcoding_config.h"

namespace {

class CountingInfo : public MorvoLivePusherInfoDelegate {
 public:
  void onPushStarted(MorvoLivePusher* p) override {
    ++calls;
    last = p;
  }
  void onPreviewStoped(MorvoLivePusher*) override { ++calls; }
  int calls = 0;
  MorvoLivePusher* last = nullptr;
};

// Runs `body` on a thread of its own and aborts when it has not returned within 10 s: a
// deadlocked pusher cannot be torn down, so the test could only hang.
void ReturnsInTime(const char* what, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  if (returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    fprintf(stderr, "%s did not return: deadlock\n", what);
    abort();
  }
}

class PublicInteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/morvo_rtc_public_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_CACHE_DIR", dir_.c_str(), 1);
    setenv("MORVO_APP_DIR", dir_.c_str(), 1);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(timers_.Factory());
    MorvoRTCEngineProxy::SetReportSinkForTesting(reports_.Sink());
    config_ = std::make_shared<MorvoLivePushConfig>();
    config_->livePushMode = MorvoLivePushInteractiveMode;
  }
  void TearDown() override {
    pusher_.reset();
    MorvoRTCEngineProxy::freeInstance();
    VyxLogAdapter::GetInstance().Uninit();  // the log is the process's
    QivRtcEngine::SetEngineClassForTesting(nullptr);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(nullptr);
    MorvoRTCEngineProxy::SetReportSinkForTesting(nullptr);
    unsetenv("MORVO_LIVE_HOST");
    unsetenv("MORVO_CACHE_DIR");
    unsetenv("MORVO_APP_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  rtc_test::ManualTimers timers_;
  rtc_test::Reports reports_;
  std::shared_ptr<MorvoLivePushConfig> config_;
  std::unique_ptr<MorvoLivePusher> pusher_;
};

TEST_F(PublicInteractiveTest, RefusesAudioOnlyVideoOnlyAndStreamConfigurations) {
  for (int which = 0; which < 3; ++which) {
    auto config = std::make_shared<MorvoLivePushConfig>();
    config->livePushMode = MorvoLivePushInteractiveMode;
    config->audioOnly = which == 0;
    config->videoOnly = which == 1;
    config->externMainStream = which == 2;
    EXPECT_EQ(MorvoLivePusher::initWithConfig(config), nullptr) << which;
  }
  EXPECT_FALSE(MorvoRTCEngineProxy::HasInstanceForTesting());
}

// A network delegate that keeps the refusals of asynchronous reconnects and restarts.
class RefusalHost : public MorvoLivePusherNetworkDelegate {
 public:
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError& e) override {
    connect_fails.push_back(e.errorCode);
  }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    reconnect_errors.push_back(e.errorCode);
  }
  std::vector<int64_t> connect_fails;
  std::vector<int64_t> reconnect_errors;
};

// The answers of interactive mode on the placeholder engine, call by call, as
// morvo_live_pusher.h lists them for the host.
TEST_F(PublicInteractiveTest, CallsAnswerWithTheInteractivePushersCodes) {
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
  RefusalHost network;
  pusher_->setNetworkDelegate(&network);
  MorvoView view;
  MorvoLiveTranscodingConfig mix;
  const std::string url = "lumo://live.lumo.local/push/room?userId=u&sdkappid=7&token=t";
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"startPreview", [&] { return pusher_->startPreview(&view); }, -4},
      {"startPreview null", [&] { return pusher_->startPreview(nullptr); }, -2},
      {"startPreviewAsync", [&] { return pusher_->startPreviewAsync(&view); }, -4},
      {"stopPreview", [&] { return pusher_->stopPreview(); }, -4},
      {"startPushWithURL", [&] { return pusher_->startPushWithURL(url); }, -4},
      {"startPushWithURLAsync", [&] { return pusher_->startPushWithURLAsync(url); }, -4},
      {"startPushWithURL rtmp", [&] { return pusher_->startPushWithURL("rtmp://h/a/b"); }, -2},
      {"startPushWithURL no query",
       [&] { return pusher_->startPushWithURL("lumo://live.lumo.local/push/room"); }, -2},
      {"startPushWithURL no user",
       [&] { return pusher_->startPushWithURL("lumo://live.lumo.local/push/room?sdkappid=7"); },
       -2},
      {"stopPush", [&] { return pusher_->stopPush(); }, 0},
      {"restartPush", [&] { return pusher_->restartPush(); }, -4},
      {"restartPushAsync", [&] { return pusher_->restartPushAsync(); }, -4},
      {"reconnectPushAsync", [&] { return pusher_->reconnectPushAsync(); }, -4},
      {"reconnectPushAsync url", [&] { return pusher_->reconnectPushAsync(url); }, -4},
      {"pause", [&] { return pusher_->pause(); }, 0},
      {"resume", [&] { return pusher_->resume(); }, 0},
      {"resumeAsync", [&] { return pusher_->resumeAsync(); }, 0},
      {"switchCamera", [&] { return pusher_->switchCamera(); }, -4},
      {"setAutoFocus", [&] { return pusher_->setAutoFocus(true); }, -4},
      {"focusCameraAtAdjustedPoint",
       [&] { return pusher_->focusCameraAtAdjustedPoint(0.5, 0.5, true); }, -4},
      {"setZoom", [&] { return pusher_->setZoom(1.0f); }, -4},
      {"setFlash", [&] { return pusher_->setFlash(true); }, -4},
      {"setExposure", [&] { return pusher_->setExposure(0.5f); }, -4},
      {"setTargetVideoBitrate 99", [&] { return pusher_->setTargetVideoBitrate(99); }, -2},
      {"setTargetVideoBitrate", [&] { return pusher_->setTargetVideoBitrate(1000); }, -4},
      {"setMinVideoBitrate", [&] { return pusher_->setMinVideoBitrate(200); }, -4},
      {"setQualityMode 2", [&] { return pusher_->setQualityMode(2); }, -2},
      {"setQualityMode", [&] { return pusher_->setQualityMode(0); }, -4},
      {"startBGM", [&] { return pusher_->startBGMWithMusicPathAsync("/m.mp3"); }, -4},
      {"startBGM empty", [&] { return pusher_->startBGMWithMusicPathAsync(""); }, -2},
      {"stopBGMAsync", [&] { return pusher_->stopBGMAsync(); }, -4},
      {"pauseBGM", [&] { return pusher_->pauseBGM(); }, -4},
      {"resumeBGM", [&] { return pusher_->resumeBGM(); }, -4},
      {"setBGMLoop", [&] { return pusher_->setBGMLoop(true); }, -4},
      {"setBGMEarsBack", [&] { return pusher_->setBGMEarsBack(true); }, -4},
      {"setAudioDenoise", [&] { return pusher_->setAudioDenoise(true); }, -4},
      {"setBGMVolume 101", [&] { return pusher_->setBGMVolume(101); }, -2},
      {"setBGMVolume", [&] { return pusher_->setBGMVolume(50); }, -4},
      {"setCaptureVolume", [&] { return pusher_->setCaptureVolume(50); }, -4},
      {"setAudioEffectVoiceChangeMode", [&] { return pusher_->setAudioEffectVoiceChangeMode(1); },
       -4},
      {"setAudioEffectReverbMode", [&] { return pusher_->setAudioEffectReverbMode(1); }, -4},
      {"sendMessage", [&] { return pusher_->sendMessage("hi", 1, 0, false); }, -4},
      {"sendMessage empty", [&] { return pusher_->sendMessage("", 1, 0, false); }, -2},
      {"startScreenCapture", [&] { return pusher_->startScreenCapture(""); }, -1},
      {"setLiveMixTranscodingConfig", [&] { return pusher_->setLiveMixTranscodingConfig(mix); },
       -4},
      {"addMixVideo", [&] { return pusher_->addMixVideo(0, 16, 16, 0, 0, 0, 1, 1, true); }, 0},
      {"addMixAudio", [&] { return pusher_->addMixAudio(1, 1, 48000); }, 0},
      {"inputMixAudioData", [&] { return int32_t{pusher_->inputMixAudioData(1, 0, 2, 0)}; }, 0},
      {"addWatermarkWithPath", [&] { return pusher_->addWatermarkWithPath("/w.png", 0, 0, 0.1); },
       0},
      {"addDynamicWaterMarkImageDataWithPath",
       [&] { return pusher_->addDynamicWaterMarkImageDataWithPath("/a.gif", 0, 0, 0.1f, 0.1f); },
       -1},
      {"setLogLevel", [&] { return pusher_->setLogLevel(MorvoLivePushLogLevelInfo); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  // Only the asynchronous reconnects and restart told the network delegate.
  EXPECT_EQ(network.connect_fails, (std::vector<int64_t>{-4}));
  EXPECT_EQ(network.reconnect_errors, (std::vector<int64_t>{-4, -4}));
  EXPECT_FLOAT_EQ(pusher_->getMaxZoom(), -4.0f);
  EXPECT_FLOAT_EQ(pusher_->getCurrentZoom(), -4.0f);
  EXPECT_FLOAT_EQ(pusher_->getCurrentExposure(), -4.0f);
  EXPECT_FALSE(pusher_->isPushing());
  EXPECT_FALSE(pusher_->hasHeadset());
  EXPECT_EQ(pusher_->getTraceId(), "");
  EXPECT_EQ(pusher_->getPushURL(), "");
  EXPECT_EQ(pusher_->getLivePushStatusInfo(), nullptr);
  EXPECT_EQ(pusher_->getPushResolution(6), (MorvoSize{192, 320}));
  // Three still watermarks are counted (not drawn); the fourth is refused.
  EXPECT_EQ(pusher_->addWatermarkWithPath("/w.png", 0, 0, 0.1), 0);
  EXPECT_EQ(pusher_->addWatermarkWithPath("/w.png", 0, 0, 0.1), 0);
  EXPECT_EQ(pusher_->addWatermarkWithPath("/w.png", 0, 0, 0.1), -1);
  // The host's configuration turned audio-only after the pusher was made: -5 before the
  // engine is asked for.
  config_->audioOnly = true;
  EXPECT_EQ(pusher_->startPushWithURL(url), -5);
  config_->audioOnly = false;
  pusher_->destory();
  EXPECT_EQ(pusher_->getLiveStatus(), 0);
  EXPECT_FALSE(MorvoRTCEngineProxy::HasInstanceForTesting());
}

// The log settings are the process's in every mode: an interactive pusher sets them too.
TEST_F(PublicInteractiveTest, LogSettingsApplyToTheProcessLog) {
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  const std::string log_dir = dir_ + "/logs";
  std::filesystem::create_directories(log_dir);
  ASSERT_EQ(pusher_->setLogPath(log_dir, 1024), 0);
  EXPECT_EQ(pusher_->setLogLevel(MorvoLivePushLogLevelInfo), 0);
  EXPECT_EQ(pusher_->startPushWithURL("lumo://live.lumo.local/push/room?userId=u&sdkappid=7"), -4);
  VyxLogAdapter::GetInstance().Uninit();
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(log_dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("startPushWithURL pusher Illegality"), std::string::npos);
}

// Lines of the log files under `dir` that hold `text`.
int LogLinesWith(const std::string& dir, const std::string& text) {
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  }
  return count;
}

// The process log, once a pusher of either mode has set it, takes every later line however
// pushers of either mode come and go, and pushers made after all others are gone log to it
// without setting it again.
TEST_F(PublicInteractiveTest, TheProcessLogOutlivesPushersOfEitherMode) {
  constexpr MorvoLivePushMode kBasic = MorvoLivePushBasicMode;
  constexpr MorvoLivePushMode kInteractive = MorvoLivePushInteractiveMode;
  struct Case {
    MorvoLivePushMode setter;  // sets the log path and stays
    MorvoLivePushMode passer;  // comes and goes meanwhile
  };
  const std::vector<Case> cases = {{kInteractive, kBasic},
                                   {kBasic, kInteractive},
                                   {kInteractive, kInteractive},
                                   {kBasic, kBasic}};
  auto make = [](MorvoLivePushMode mode) {
    auto config = std::make_shared<MorvoLivePushConfig>();
    config->livePushMode = mode;
    return MorvoLivePusher::initWithConfig(config);
  };
  // Both modes log this line, one each time, for an empty push URL.
  const std::string refusal = "startPushWithURL PushURL Illegality";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string log_dir = dir_ + "/logs" + std::to_string(i);
    std::filesystem::create_directories(log_dir);
    std::unique_ptr<MorvoLivePusher> setter = make(cases[i].setter);
    ASSERT_NE(setter, nullptr);
    ASSERT_EQ(setter->setLogPath(log_dir, 1024), 0);
    make(cases[i].passer).reset();
    for (int line = 0; line < 3; ++line) EXPECT_EQ(setter->startPushWithURL(""), -2);
    EXPECT_EQ(LogLinesWith(log_dir, refusal), 3);
    setter.reset();
    MorvoRTCEngineProxy::freeInstance();
    for (MorvoLivePushMode mode : {kBasic, kInteractive}) {
      std::unique_ptr<MorvoLivePusher> later = make(mode);
      ASSERT_NE(later, nullptr);
      EXPECT_EQ(later->startPushWithURL(""), -2);
    }
    EXPECT_EQ(LogLinesWith(log_dir, refusal), 5);
    VyxLogAdapter::GetInstance().Uninit();
  }
}

TEST_F(PublicInteractiveTest, InteractiveAddressFollowsTheLiveHostSetting) {
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  // Basic mode's URL check refuses the interactive service's push address.
  EXPECT_FALSE(pusher_->checkValidatePushUrl("lumo://live.lumo.local/push/room?userId=u"));
  EXPECT_TRUE(pusher_->checkValidatePushUrl("lumo://other.host/push/room"));
  setenv("MORVO_LIVE_HOST", "live.example.test", 1);
  EXPECT_FALSE(pusher_->checkValidatePushUrl("lumo://live.example.test/push/room"));
  EXPECT_TRUE(pusher_->checkValidatePushUrl("lumo://live.lumo.local/push/room"));
  // Schemes are read without case, the interactive address's too.
  EXPECT_TRUE(pusher_->checkValidatePushUrl("RTMP://other.host/live/s"));
  EXPECT_TRUE(pusher_->checkValidatePushUrl("Lumo://other.host/push/room"));
  EXPECT_FALSE(pusher_->checkValidatePushUrl("LUMO://live.example.test/push/room"));
}

TEST_F(PublicInteractiveTest, HostDelegatesGetThePublicPusherUntilDestory) {
  rtc_test::FakeEngineClass engine_class;
  QivRtcEngine::SetEngineClassForTesting(&engine_class);
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  CountingInfo info;
  pusher_->setInfoDelegate(&info);
  ASSERT_EQ(pusher_->startPushWithURL("lumo://live.lumo.local/push/room?sdkAppId=1&userId=u"), 0);
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  proxy->onJoinChannelResult(0, "room", "u", 0);
  EXPECT_EQ(info.calls, 1);
  EXPECT_EQ(info.last, pusher_.get());
  pusher_->destory();
  const int calls = info.calls;
  proxy->onJoinChannelResult(0, "room", "u", 0);
  proxy->onFirstLocalVideoFrameDrawn(1, 1, 0);
  EXPECT_EQ(info.calls, calls);
  // Calls after destory reach no interactive pusher.
  EXPECT_EQ(pusher_->switchCamera(), -4);
}

// After destory an interactive pusher refuses a well-formed address of its own for the state,
// as a basic pusher does, and an address that is not one for the address.
TEST_F(PublicInteractiveTest, AStartAfterDestoryIsRefusedForTheState) {
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  pusher_->destory();
  const struct {
    const char* url;
    int32_t result;
  } kCases[] = {
      {"lumo://live.lumo.local/push/room?sdkAppId=1&userId=u", -4},
      {"", -2},
      {"rtmp://127.0.0.1/live/s", -2},
      {"lumo://other.host/push/room?sdkAppId=1&userId=u", -2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pusher_->startPushWithURL(c.url), c.result);
    EXPECT_EQ(pusher_->startPushWithURLAsync(c.url), c.result);
  }
  EXPECT_TRUE(pusher_->checkLiveInteractiveMode());
}

// After destory the pusher has neither an interactive pusher nor a state guard of its own:
// music and audio calls are refused like the rest, instead of asking a guard that is not there.
TEST_F(PublicInteractiveTest, MusicCallsAfterDestoryAreRefused) {
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  pusher_->destory();
  const struct {
    const char* name;
    std::function<int32_t()> call;
  } cases[] = {
      {"startBGM", [&] { return pusher_->startBGMWithMusicPathAsync("/m.mp3"); }},
      {"stopBGM", [&] { return pusher_->stopBGMAsync(); }},
      {"pauseBGM", [&] { return pusher_->pauseBGM(); }},
      {"resumeBGM", [&] { return pusher_->resumeBGM(); }},
      {"setBGMLoop", [&] { return pusher_->setBGMLoop(true); }},
      {"setBGMEarsBack", [&] { return pusher_->setBGMEarsBack(true); }},
      {"setAudioDenoise", [&] { return pusher_->setAudioDenoise(true); }},
      {"setBGMVolume", [&] { return pusher_->setBGMVolume(50); }},
      {"setCaptureVolume", [&] { return pusher_->setCaptureVolume(50); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), -4) << c.name;
}

}  // namespace

namespace {

// A host that asks the pusher for its state from a delegate call, first waiting for `go`.
struct AskingHost : MorvoLivePusherInfoDelegate {
  void onPreviewStoped(MorvoLivePusher* p) override { Ask(p); }
  void onPushStarted(MorvoLivePusher* p) override {
    entered.set_value();
    go.get_future().wait();
    Ask(p);
  }
  void Ask(MorvoLivePusher* p) {
    if (destroyed) ++late;
    p->getLiveStatus();
    p->isPushing();
  }
  std::promise<void> entered;
  std::promise<void> go;
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
};

// A delegate may call the pusher while the host's destory runs, on the host's thread (the
// teardown stops the preview) or on the engine's (a notice delivered meanwhile): destory
// returns, and no delegate call follows it.
TEST_F(PublicInteractiveTest, ADelegateCallingThePusherDuringDestoryLetsItReturn) {
  rtc_test::FakeEngineClass engine_class;
  QivRtcEngine::SetEngineClassForTesting(&engine_class);
  for (bool from_engine_thread : {false, true}) {
    SCOPED_TRACE(from_engine_thread);
    pusher_ = MorvoLivePusher::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    AskingHost host;
    pusher_->setInfoDelegate(&host);
    MorvoView view;
    ASSERT_EQ(pusher_->startPreview(&view), 0);
    std::thread engine;
    if (from_engine_thread) {
      ASSERT_EQ(pusher_->startPushWithURL("lumo://live.lumo.local/push/room?sdkAppId=1&userId=u"),
                0);
      std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
      engine = std::thread([proxy] { proxy->onJoinChannelResult(0, "room", "u", 0); });
      host.entered.get_future().wait();
    }
    std::thread release([&] {
      if (!from_engine_thread) return;
      // Let destory reach its wait for the delivery first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      host.go.set_value();
    });
    ReturnsInTime("destory", [&] {
      pusher_->destory();
      host.destroyed = true;
    });
    release.join();
    if (engine.joinable()) engine.join();
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusIdle);
    EXPECT_EQ(host.late, 0);
    pusher_.reset();
    MorvoRTCEngineProxy::freeInstance();
  }
}

// Destroys the pusher from its first notice.
struct DestroyingHost : MorvoLivePusherInfoDelegate, MorvoLivePusherNetworkDelegate {
  void onPushStarted(MorvoLivePusher* p) override {
    if (returned) ++late;
    p->destory();
    returned = true;
  }
  void onConnectionLost(MorvoLivePusher*) override {
    if (returned) ++late;
  }
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
};

// A delegate on the engine's thread destroys the pusher: destory returns there, the interactive
// pusher it was delivered from outlives the delivery, and no delegate call follows.
TEST_F(PublicInteractiveTest, ADelegateOnTheEngineThreadDestroysThePusher) {
  rtc_test::FakeEngineClass engine_class;
  QivRtcEngine::SetEngineClassForTesting(&engine_class);
  pusher_ = MorvoLivePusher::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  DestroyingHost host;
  pusher_->setInfoDelegate(&host);
  pusher_->setNetworkDelegate(&host);
  ASSERT_EQ(pusher_->startPushWithURL("lumo://live.lumo.local/push/room?sdkAppId=1&userId=u"), 0);
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  ReturnsInTime("the engine's notices", [&] {
    std::thread([&] {
      proxy->onJoinChannelResult(0, "room", "u", 0);
      proxy->onConnectionLost();
    }).join();
  });
  EXPECT_TRUE(host.returned);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusIdle);
  EXPECT_EQ(pusher_->switchCamera(), -4);
  ReturnsInTime("the host's destory", [&] { pusher_->destory(); });
  EXPECT_FALSE(MorvoRTCEngineProxy::HasInstanceForTesting());
  EXPECT_EQ(host.late, 0);
}

}  // namespace
