/*
 * Runs the interactive pusher against a fake engine, timers fired by hand and a sink that records
 * reports, so that timeouts and countdowns take no real time. A typical test adjusts config_,
 * calls Create, and then plays the engine's part by calling the proxy's callbacks directly.
 * Results are read from return codes, the calls noted by the fake engine, the recorded reports,
 * the log and the counters in HostDelegates. The engine class, timers and report sink are
 * installed process-wide, so the fixture puts them in before a pusher exists and takes them out
 * afterwards. Two tests use a real second thread to race callbacks against the host.
 */
#include "api/interactive/morvo_rtc_live_pusher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "api/interactive/morvo_live_player_core.h"
#include "api/interactive/morvo_rtc_test_engine.h"
#include "api/morvo_live_pusher_core.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "logging/log_printf.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/network/reachability.h"
#include "platform/system/device_model.h"
#include "platform/video/pixel_buffer.h"

namespace {

// The token's value itself ends in an equals sign, so a parser that split on the last one, or on
// every one, would fail the token check further down.
constexpr char kPushUrl[] = "lumo://live.lumo.local/push/room?sdkAppId=7&userId=me&token=sec=";

// Stands in for four delegates at once and counts callbacks by name. The error callbacks share one
// field, so it holds the latest error of whichever kind. Nothing here is synchronized: the tests
// with an engine thread bring their own hosts with atomic fields.
class HostDelegates : public MorvoLivePusherInfoDelegate,
                      public MorvoLivePusherNetworkDelegate,
                      public MorvoLivePusherErrorDelegate,
                      public MorvoLivePusherBGMDelegate {
 public:
  void onPushStarted(MorvoLivePusher*) override { ++calls["pushStarted"]; }
  void onPushStoped(MorvoLivePusher*) override { ++calls["pushStoped"]; }
  void onPreviewStoped(MorvoLivePusher*) override { ++calls["previewStoped"]; }
  void onPushStatistics(MorvoLivePusher*, MorvoLivePushStatsInfo* stats) override {
    ++calls["statistics"];
    rtt = stats->rtt;
    lost = stats->videoLostRate;
  }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError& e) override {
    ++calls["connectFail"];
    error = e;
  }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    ++calls["sdkError"];
    error = e;
  }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    ++calls["reconnectError"];
    error = e;
  }
  void onConnectRecovery(MorvoLivePusher*) override { ++calls["recovery"]; }
  void onReconnectSuccess(MorvoLivePusher*) override { ++calls["reconnectSuccess"]; }
  // The returned address is the host's answer to the pusher, so a test sets fresh_url before it
  // lets the authentication expire.
  std::string onPushURLAuthenticationOverdue(MorvoLivePusher*) override {
    ++calls["overdue"];
    return fresh_url;
  }
  void onStarted(MorvoLivePusher*) override { ++calls["bgmStarted"]; }
  void onCompleted(MorvoLivePusher*) override { ++calls["bgmCompleted"]; }
  void onProgress(MorvoLivePusher*, int64_t position, int64_t duration) override {
    ++calls["progress"];
    progress = position;
    length = duration;
  }
  // Lets a test show that nothing at all arrived between two moments. Looking up a name that was
  // not called inserts a zero into the map, which does not change the sum.
  int Total() {
    int n = 0;
    for (const auto& c : calls) n += c.second;
    return n;
  }
  std::map<std::string, int> calls;
  MorvoLivePushError error;
  std::string fresh_url;
  int32_t rtt = 0;
  int32_t lost = 0;
  int64_t progress = 0;
  int64_t length = 0;
};

class RtcPusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/morvo_rtc_pusher_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_CACHE_DIR", dir_.c_str(), 1);
    setenv("MORVO_APP_DIR", dir_.c_str(), 1);
    // Drops a proxy left by an earlier test before the hooks change, so that the next one is made
    // with this test's fakes.
    MorvoRTCEngineProxy::freeInstance();
    QivRtcEngine::SetEngineClassForTesting(&engine_class_);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(timers_.Factory());
    MorvoRTCEngineProxy::SetReportSinkForTesting(reports_.Sink());
    config_ = std::make_shared<MorvoLivePushConfig>();
    config_->livePushMode = MorvoLivePushInteractiveMode;
  }
  void TearDown() override {
    // The pusher goes first, then the proxy, and only then the hooks. The hooks refer to members
    // of this fixture, so leaving them installed would let the next test reach destroyed objects.
    pusher_.reset();
    MorvoRTCEngineProxy::freeInstance();
    QivRtcEngine::SetEngineClassForTesting(nullptr);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(nullptr);
    MorvoRTCEngineProxy::SetReportSinkForTesting(nullptr);
    platform::SetHardwareModelForTesting("");
    unsetenv("MORVO_CACHE_DIR");
    unsetenv("MORVO_APP_DIR");
    // A writer of the kit's process-wide files can still add one while the directory goes
    // (seen once on a busy machine): the removal is tried again rather than thrown out of.
    std::error_code ec;
    // With 100 tries and 10 ms between them the waiting stays near one second. A directory that is
    // still there afterwards does not fail the test.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::remove_all(dir_, ec);
      if (!std::filesystem::exists(dir_, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The pusher shares config_ instead of taking a snapshot: tests change fields after this call
  // and expect the next operation to see them. The pusher has its own timer and report hooks
  // besides the proxy's, and both feed the same timers_ and reports_, so counts cover the two
  // together.
  void Create() {
    pusher_ = MorvoRTCLivePusher::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->SetReportSinkForTesting(reports_.Sink());
    pusher_->SetTimerFactoryForTesting(timers_.Factory());
    pusher_->setInfoDelegate(&host_);
    pusher_->setNetworkDelegate(&host_);
    pusher_->setErrorDelegate(&host_);
    pusher_->setBGMDelegate(&host_);
  }
  rtc_test::FakeEngine& Engine() { return *engine_class_.engine; }
  std::shared_ptr<MorvoRTCEngineProxy> Proxy() { return MorvoRTCEngineProxy::sharedInstance(); }

  std::string dir_;
  rtc::LogCaptureForTest logs_{kLogFileSinkId};
  rtc_test::FakeEngineClass engine_class_;
  rtc_test::ManualTimers timers_;
  rtc_test::Reports reports_;
  HostDelegates host_;
  std::shared_ptr<MorvoLivePushConfig> config_;
  // Declared last and therefore destroyed first, before the host and the fakes it refers to.
  std::unique_ptr<MorvoRTCLivePusher> pusher_;
};

TEST_F(RtcPusherTest, InitRefusesAMissingOrBadConfiguration) {
  EXPECT_EQ(MorvoRTCLivePusher::initWithConfig(nullptr), nullptr);
  EXPECT_TRUE(logs_.Contains("Pusher Init Param Error"));
  // The codec is put back to H264 although the call is refused for its frame rate, so the
  // correction happens before the range check and stays in the host's object. The last check shows
  // that a refused configuration does not bring up the proxy.
  config_->videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH265;
  config_->fps = 0;  // out of range
  EXPECT_EQ(MorvoRTCLivePusher::initWithConfig(config_), nullptr);
  EXPECT_EQ(config_->videoHardEncoderCodec, MorvoLivePushVideoEncoderCodecH264);
  EXPECT_FALSE(MorvoRTCEngineProxy::HasInstanceForTesting());
}

TEST_F(RtcPusherTest, InitLogsTheNetworkKind) {
  const struct {
    platform::NetworkStatus status;
    const char* line;
  } cases[] = {{platform::NetworkStatus::kReachableViaWiFi, "checkCurrentNetwork WIFI"},
               {platform::NetworkStatus::kReachableViaWWAN, "checkCurrentNetwork WWAN"},
               {platform::NetworkStatus::kNotReachable, "checkCurrentNetwork NO NETWORK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    platform::SetReachabilityForTesting(c.status);
    Create();
    EXPECT_EQ(logs_.Count(c.line), 1);
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
    // Released before the next round, so that only one pusher exists at a time.
    pusher_.reset();
  }
}

TEST_F(RtcPusherTest, PushStartsOnlyForAFullConfigurationAndAPushUrl) {
  config_->audioOnly = true;
  Create();
  // A configuration limited to audio is refused with -5 and the status does not move; the same
  // pusher starts once the field is cleared.
  EXPECT_EQ(pusher_->startPushWithURL(kPushUrl), -5);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
  config_->audioOnly = false;
  struct Case {
    const char* url;
    const char* line;
  } cases[] = {
      {"", "startPushWithURL PushURL Illegality"},
      {"lumo://elsewhere/push/room?userId=me&token=sec=", "startPushWithURL PushURL Illegality"},
      {"lumo://live.lumo.local/play/room?userId=me", "startPushWithURL PushURL Illegality"},
      {"lumo://live.lumo.local/push/room", "PushURL Illegality"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The first three rows share one log line, and the fourth row's text is contained in it, so
    // the count is compared with its earlier value and not with 1.
    const int before = logs_.Count(c.line);
    EXPECT_EQ(pusher_->startPushWithURL(c.url), -2);
    EXPECT_EQ(logs_.Count(c.line), before + 1);
  }
  // The proxy refuses credentials without a user.
  EXPECT_EQ(pusher_->startPushWithURL("lumo://live.lumo.local/push/room?sdkAppId=7"), -2);
  EXPECT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushStarting);
  EXPECT_EQ(pusher_->getPushURL(), kPushUrl);
  EXPECT_EQ(Engine().last_auth.token, "sec=");
  // One in total: the refused attempts above sent no such report.
  EXPECT_EQ(reports_.Count("startPush"), 1);
  // The token never reaches the log.
  EXPECT_TRUE(logs_.Contains("url:lumo://live.lumo.local/push/room"));
  EXPECT_FALSE(logs_.Contains("sec="));
}

TEST_F(RtcPusherTest, PushStartedOnceAndStoppedByTheEngine) {
  Create();
  ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  Proxy()->onJoinChannelResult(0, "room", "me", 0);
  // A repeated answer to the same join must not announce the start again; the host's count and the
  // report count both stay at 1.
  Proxy()->onJoinChannelResult(0, "room", "me", 0);
  timers_.Fire(10000);  // this join's check: answered in time
  EXPECT_EQ(host_.calls["connectFail"], 0);
  EXPECT_EQ(host_.calls["pushStarted"], 1);
  EXPECT_EQ(reports_.Count("startPushSuccess"), 1);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushing);
  EXPECT_TRUE(pusher_->isPushing());
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushStopping);
  // Stopping has two steps: stopPush only moves the status to stopping, and the engine's leave
  // result completes it and tells the host.
  Proxy()->onLeaveChannelResult(0, QivRtcChannelStats());
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPreviewing);
  EXPECT_EQ(host_.calls["pushStoped"], 1);
  // A join that never answers fails the push through the network delegate.
  ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  // No join result came this time, so the same timer that was harmless above now reports the
  // failure, with -1 and the timeout text.
  timers_.Fire(10000);
  EXPECT_EQ(host_.calls["connectFail"], 1);
  EXPECT_EQ(host_.error.errorCode, -1);
  EXPECT_EQ(host_.error.errorDescription, "start push timeout");
}

TEST_F(RtcPusherTest, RestartBeforeAnyPushAndPauseWithoutImageAreHarmless) {
  Create();
  // Nothing to restart yet: a refusal of state.
  EXPECT_EQ(pusher_->restartPush(), -4);
  // Without a pause image the call still answers 0 but leaves the video unpaused, so the return
  // value alone does not show that a pause took effect.
  EXPECT_EQ(pusher_->pause(), 0);
  EXPECT_FALSE(pusher_->isVideoPausedForTesting());
  EXPECT_EQ(pusher_->resume(), 0);
  EXPECT_EQ(pusher_->startPreview(nullptr), -2);
  EXPECT_TRUE(logs_.Contains("Preview View Illegality"));
  EXPECT_EQ(pusher_->getTraceId(), "");
  EXPECT_EQ(pusher_->getLivePushStatusInfo(), nullptr);
}

// Reconnect and restart answer what their start answered; the asynchronous forms also tell the
// network delegate when the start was refused.
TEST_F(RtcPusherTest, ReconnectAndRestartPassTheStartsResultOn) {
  Create();
  pusher_->setNetworkDelegate(&host_);
  // The delegate method depends on the call: a refused restart arrives as connectFail, a refused
  // reconnect as reconnectError. Both carry the code that the caller also gets.
  EXPECT_EQ(pusher_->restartPushAsync(), -4);
  EXPECT_EQ(host_.calls["connectFail"], 1);
  EXPECT_EQ(host_.error.errorCode, -4);
  EXPECT_EQ(pusher_->reconnectPushAsync(), -4);
  EXPECT_EQ(host_.calls["reconnectError"], 1);
  // An address passed in is judged by itself, so this is -2 for a bad argument and not the -4 for
  // having no earlier push.
  EXPECT_EQ(pusher_->reconnectPushAsync("rtmp://h/a/b"), -2);
  EXPECT_EQ(host_.calls["reconnectError"], 2);
  EXPECT_EQ(host_.error.errorCode, -2);
  ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  EXPECT_EQ(pusher_->restartPush(), 0);
  EXPECT_EQ(pusher_->restartPushAsync(), 0);
  EXPECT_EQ(pusher_->reconnectPushAsync(), 0);
  EXPECT_EQ(pusher_->getPushURL(), kPushUrl);
  // The pusher sees this change in the shared configuration, so even a running push can no longer
  // be restarted.
  config_->videoOnly = true;
  EXPECT_EQ(pusher_->restartPush(), -5);
  EXPECT_EQ(host_.calls["connectFail"], 1);  // the synchronous form answers alone
  // The address is the good one, so -5 comes from the configuration. This is the third refused
  // reconnect, after the -4 and the -2 above.
  EXPECT_EQ(pusher_->reconnectPushAsync(kPushUrl), -5);
  EXPECT_EQ(host_.calls["reconnectError"], 3);
  EXPECT_EQ(host_.error.errorCode, -5);
}

// A captured frame that the engine hands over as a picture object only reaches the host's
// filter as planes it can read: the host has no use for the kit's picture object.
TEST_F(RtcPusherTest, ACapturedPictureReachesTheFilterAsPlanes) {
  struct Filter : MorvoLivePusherCustomFilterDelegate {
    bool onProcessVideoSampleBuffer(MorvoLivePusher*, const MorvoLiveVideoDataSample& s) override {
      // The plane addresses travel as integers and are cast back here. They are read inside the
      // callback because the picture is unlocked again by the time onCaptureVideoSample returns,
      // as the test's last check shows.
      sample = s;
      y = *reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(s.dataYPtr));
      v = *reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(s.dataVPtr));
      return true;
    }
    MorvoLiveVideoDataSample sample;
    uint8_t y = 0, v = 0;
  } filter;
  Create();
  pusher_->setCustomFilterDelegate(&filter);
  platform::PixelBufferPtr image(platform::PixelBuffer::Create(platform::PixelFormat::kI420, 8, 4));
  ASSERT_EQ(image->Lock(platform::kPixelBufferLockReadWrite), platform::kPixelBufferOk);
  // Different values in planes 0 and 2 would reveal a mix-up of the planes. Writing needs the
  // lock, which is released before the pusher gets the picture.
  image->BaseAddress(0)[0] = 17;
  image->BaseAddress(2)[0] = 99;
  image->Unlock(platform::kPixelBufferLockReadWrite);
  QivRtcVideoDataSample captured;
  captured.pixelBuffer = image.get();
  EXPECT_TRUE(pusher_->onCaptureVideoSample(captured));
  EXPECT_EQ(filter.sample.width, 8);
  EXPECT_EQ(filter.sample.height, 4);
  // Compared with the buffer's own row length and not with the width of 8, since rows may be
  // padded.
  EXPECT_EQ(filter.sample.strideY, static_cast<int32_t>(image->BytesPerRow(0)));
  EXPECT_EQ(filter.sample.strideV, static_cast<int32_t>(image->BytesPerRow(2)));
  EXPECT_EQ(filter.y, 17);
  EXPECT_EQ(filter.v, 99);
  EXPECT_FALSE(image->IsLocked());
}

// With an image, pausing changes the source instead of ending the push: local video goes off,
// external video comes on, and the image is handed over in its own size, 4x2. Resuming reverses
// the two switches.
TEST_F(RtcPusherTest, PausePushesTheImageAndResumeTheCamera) {
  config_->pauseImg = std::make_shared<MorvoImage>(MorvoImage::Blank(4, 2));
  config_->previewDisplayMode = MorvoLivePushPreviewDisplayModeFill;
  Create();
  MorvoView view;
  EXPECT_EQ(pusher_->startPreview(&view), 0);
  EXPECT_EQ(Engine().local_canvas.renderMode, 3u);
  EXPECT_EQ(pusher_->pause(), 0);
  EXPECT_TRUE(Engine().Called("localVideo:0"));
  EXPECT_TRUE(Engine().Called("externalVideo:1:3"));
  EXPECT_TRUE(Engine().Called("externalImage:4x2"));
  EXPECT_EQ(pusher_->resume(), 0);
  EXPECT_TRUE(Engine().Called("localVideo:1"));
  EXPECT_TRUE(Engine().Called("externalVideo:0:2"));
  EXPECT_EQ(reports_.Count("pause"), 1);
  EXPECT_EQ(reports_.Count("resume"), 1);
}

TEST_F(RtcPusherTest, ExtensionMessageLengthIsBounded) {
  Create();
  // Both sides of the limit are tried: 4000 characters pass and 4001 do not. An empty message is
  // refused with the same code as one that is too long.
  EXPECT_EQ(pusher_->sendMessage(std::string(4000, 'a'), 2, 0, false), 0);
  EXPECT_TRUE(Engine().Called("extensionMsg:4000:2"));
  EXPECT_EQ(pusher_->sendMessage(std::string(4001, 'a'), 2, 0, false), -2);
  EXPECT_EQ(pusher_->sendMessage("", 2, 0, false), -2);
}

TEST_F(RtcPusherTest, CallbacksReachTheHostDelegates) {
  Create();
  QivRtcChannelStats stats;
  // The host's field has 32 bits, so only the low half of this value arrives: 4294967341 becomes
  // 45.
  stats.v17 = (int64_t{1} << 32) + 45;
  stats.v14 = 3;
  Proxy()->onRtcStats(stats);
  EXPECT_EQ(host_.rtt, 45);
  EXPECT_EQ(host_.lost, 3);
  Proxy()->onOccurError(0x1234, "x");
  EXPECT_EQ(host_.calls["sdkError"], 1);
  EXPECT_EQ(host_.error.errorCode, 0x1234);
  Proxy()->onConnectionRecovery();
  EXPECT_EQ(host_.calls["recovery"], 1);
  EXPECT_EQ(reports_.Count("networkRecovery"), 1);
  // Reported before any push has started. The totals must still be present as "0", because at()
  // throws on a missing key.
  pusher_->sendErrorReport(5, "bad");
  auto errors = reports_.Named("sdkError");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().second.at("totalUploadSize"), "0");
  EXPECT_EQ(errors.back().second.at("totalTime"), "0");
}

TEST_F(RtcPusherTest, ExpiringAuthenticationReconnectsOnlyWithANewUrl) {
  Create();
  ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  // The host answers with the address already in use, so there is nothing to gain from a new join
  // and the count stays at 1. The host is asked both times; only the different address leads to a
  // second join, with the new token.
  host_.fresh_url = kPushUrl;
  Proxy()->onAuthInfoWillExpire();
  EXPECT_EQ(Engine().Count("joinChannel:me"), 1);
  host_.fresh_url = "lumo://live.lumo.local/push/room?sdkAppId=7&userId=me&token=new";
  Proxy()->onAuthInfoWillExpire();
  EXPECT_EQ(host_.calls["overdue"], 2);
  EXPECT_EQ(Engine().Count("joinChannel:me"), 2);
  EXPECT_EQ(Engine().last_auth.token, "new");
}

TEST_F(RtcPusherTest, ReconnectCountdownEndsOnTheSixthTick) {
  Create();
  pusher_->sendReconnectInfoDelegate();
  // Five ticks are one short of success. After the second start five more must also stay silent;
  // if the count were carried over, the first of them would already be the sixth.
  for (int i = 0; i < 5; ++i) timers_.Fire(1000);
  EXPECT_EQ(host_.calls["reconnectSuccess"], 0);
  // A new start counts again from the beginning.
  pusher_->sendReconnectInfoDelegate();
  for (int i = 0; i < 5; ++i) timers_.Fire(1000);
  EXPECT_EQ(host_.calls["reconnectSuccess"], 0);
  timers_.Fire(1000);
  EXPECT_EQ(host_.calls["reconnectSuccess"], 1);
  // The timer must be gone after the success, or the host would keep being told.
  EXPECT_EQ(timers_.Live(1000), 0);
}

TEST_F(RtcPusherTest, MusicChecksAndVolumes) {
  Create();
  // The accepted volume range includes 100, and the values just outside either end are refused.
  EXPECT_EQ(pusher_->setBGMVolume(101), -2);
  EXPECT_EQ(pusher_->setBGMVolume(-1), -2);
  EXPECT_EQ(pusher_->setBGMVolume(100), 0);
  EXPECT_TRUE(Engine().Called("accompanyVolume:100"));
  // A capture volume of 25 reaches the engine as 100, and the playBGM report below carries that
  // 100 and not the host's 25.
  EXPECT_EQ(pusher_->setCaptureVolume(25), 0);
  EXPECT_TRUE(Engine().Called("recordingVolume:100"));
  EXPECT_EQ(pusher_->setAudioEffectVoiceChangeMode(7), 0);
  // The two effects have different upper ends: 7 is the last voice mode and 8 the last reverb
  // mode.
  EXPECT_EQ(pusher_->setAudioEffectVoiceChangeMode(8), -2);
  EXPECT_EQ(pusher_->setAudioEffectReverbMode(8), 0);
  EXPECT_EQ(pusher_->setAudioEffectReverbMode(9), -2);
  EXPECT_EQ(pusher_->setBGMLoop(false), 0);
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync("/m.mp3"), 0);
  EXPECT_TRUE(Engine().Called("startAccompany:/m.mp3:1"));
  auto play = reports_.Named("playBGM");
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(play[0].second.at("captureVolume"), "100");
  EXPECT_EQ(play[0].second.at("isOpen"), "true");
  // The engine's started state drives the status, the host and the progress reports.
  Proxy()->onAudioAccompanyStateChanged(100, 0);
  EXPECT_EQ(pusher_->bgmStatusForTesting(), MorvoLiveBGMStatusPlaying);
  EXPECT_EQ(host_.calls["bgmStarted"], 1);
  // Progress comes from a one-second timer that runs while the music plays, and each tick passes
  // position and length to the host.
  timers_.Fire(1000);
  EXPECT_EQ(host_.progress, 1000);
  EXPECT_EQ(host_.length, 9000);
  // This state ends the music, and the progress timer has to end with it.
  Proxy()->onAudioAccompanyStateChanged(104, 0);
  EXPECT_EQ(host_.calls["bgmCompleted"], 1);
  EXPECT_EQ(timers_.Live(1000), 0);
}

TEST_F(RtcPusherTest, VideoOnlyRefusesEveryMusicCall) {
  config_->videoOnly = true;
  Create();
  // The empty path is refused as a bad argument before the video-only state is considered; the
  // same call with a path answers -4 below.
  EXPECT_EQ(pusher_->startBGMWithMusicPathAsync(""), -2);
  const std::vector<std::function<int32_t()>> calls = {
      [&] { return pusher_->startBGMWithMusicPathAsync("/m.mp3"); },
      [&] { return pusher_->stopBGMAsync(); },
      [&] { return pusher_->pauseBGM(); },
      [&] { return pusher_->resumeBGM(); },
      [&] { return pusher_->setBGMLoop(true); },
      [&] { return pusher_->setBGMEarsBack(true); },
      [&] { return pusher_->setAudioDenoise(true); },
      [&] { return pusher_->setBGMVolume(50); },
      [&] { return pusher_->setCaptureVolume(50); },
      [&] { return pusher_->setAudioEffectVoiceChangeMode(1); },
      [&] { return pusher_->setAudioEffectReverbMode(1); },
  };
  // The index is printed on failure, since the lambdas all look alike in the output.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), -4) << i;
  // Muting is not among the refused calls and still reaches the engine.
  pusher_->setMute(true);
  EXPECT_TRUE(Engine().Called("mute:1"));
}

TEST_F(RtcPusherTest, CameraAndBitrateChecks) {
  Create();
  // There are two lower bounds: the fixed one, which 99 misses, and the configured minimum. The
  // upper end, 5000, is accepted and goes straight to the encoder.
  EXPECT_EQ(pusher_->setTargetVideoBitrate(99), -2);
  EXPECT_EQ(pusher_->setTargetVideoBitrate(5001), -2);
  EXPECT_EQ(pusher_->setTargetVideoBitrate(config_->minVideoBitrate() - 1), -2);
  EXPECT_EQ(pusher_->setTargetVideoBitrate(5000), 0);
  EXPECT_EQ(Engine().encoder.bitrate, 5000);
  EXPECT_EQ(pusher_->setMinVideoBitrate(300), -4);  // quality mode is not custom
  // Custom mode cannot be chosen through this setter either, which is why the minimum bitrate
  // above stays out of reach here.
  EXPECT_EQ(pusher_->setQualityMode(MorvoLivePushQualityModeCustom), -2);
  EXPECT_EQ(pusher_->setQualityMode(MorvoLivePushQualityModeSmoothFirst), 0);
  // The argument is a step added to the current zoom, not a target: 1 + 1 + 1 = 3. The third step
  // would pass the maximum and is refused, leaving 3 in place.
  EXPECT_EQ(pusher_->setZoom(1.0f), 0);
  EXPECT_EQ(pusher_->setZoom(1.0f), 0);
  EXPECT_FLOAT_EQ(pusher_->currentZoomForTesting(), 3.0f);
  EXPECT_EQ(pusher_->setZoom(1.0f), -2);
  // Every comparison with NaN is false, so a plain test against the maximum would let it through
  // and spoil the stored zoom for later steps.
  EXPECT_EQ(pusher_->setZoom(NAN), -2);
  EXPECT_FLOAT_EQ(pusher_->currentZoomForTesting(), 3.0f);
  // Each bad value is tried on both axes, with a good one on the other, so that a check missing on
  // one axis shows up.
  for (const double bad : {-0.1, static_cast<double>(INFINITY), static_cast<double>(NAN)}) {
    EXPECT_EQ(pusher_->focusCameraAtAdjustedPoint(bad, 0.5, true), -2) << bad;
    EXPECT_EQ(pusher_->focusCameraAtAdjustedPoint(0.5, bad, true), -2) << bad;
  }
  EXPECT_EQ(pusher_->switchCamera(), 0);
  EXPECT_EQ(pusher_->switchCamera(), 0);
  EXPECT_EQ(config_->cameraType, MorvoLivePushCameraTypeFront);
  pusher_->setPreviewMirror(false);
  EXPECT_EQ(Engine().local_canvas.mirrorMode, 2);
  // Three watermarks fit, and the fourth is refused with -1, not with the -2 of a bad argument.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pusher_->addWatermarkWithPath("/w.png", 0, 0, 0.1), 0);
  EXPECT_EQ(pusher_->addWatermarkWithPath("/w.png", 0, 0, 0.1), -1);
}

TEST_F(RtcPusherTest, PushResolutionTable) {
  Create();
  // Here 6 gives 192x320, like the unknown 0 and 9, whereas the screen capture's own preset for 6
  // is 1088x1920. The two tables must not be merged without care. Landscape swaps the sides of the
  // same row.
  const struct {
    int64_t value;
    double short_side, long_side;
  } cases[] = {{1, 240, 320}, {2, 368, 640},  {3, 480, 640}, {4, 544, 960}, {5, 720, 1280},
               {6, 192, 320}, {7, 720, 1280}, {0, 192, 320}, {9, 192, 320}};
  for (const auto& c : cases) {
    config_->orientation = MorvoLivePushOrientationPortrait;
    EXPECT_EQ(pusher_->getPushResolution(c.value), (MorvoSize{c.short_side, c.long_side}));
    config_->orientation = MorvoLivePushOrientationLandscapeRight;
    EXPECT_EQ(pusher_->getPushResolution(c.value), (MorvoSize{c.long_side, c.short_side}));
  }
}

TEST_F(RtcPusherTest, WithoutEngineEveryEngineCallAnswersMinusFour) {
  // Taken away before Create, so that the pusher starts out without an engine.
  QivRtcEngine::SetEngineClassForTesting(nullptr);
  Create();
  MorvoView view;
  EXPECT_EQ(pusher_->startPreview(&view), -4);
  EXPECT_EQ(pusher_->stopPreview(), -4);
  // A well-formed address: refused for want of an engine, not as a bad argument.
  EXPECT_EQ(pusher_->startPushWithURL(kPushUrl), -4);
  EXPECT_TRUE(logs_.Contains("startPushWithURL pusher Illegality"));
  EXPECT_EQ(pusher_->switchCamera(), -4);
  EXPECT_EQ(pusher_->setBGMVolume(10), -4);
  EXPECT_EQ(pusher_->sendMessage("hi", 1, 0, false), -4);
  // The error code comes back through the float result, so a caller must not take a negative value
  // for a zoom limit.
  EXPECT_EQ(pusher_->getMaxZoom(), -4.0f);
  // The maximum is unknown: no step can be judged.
  EXPECT_EQ(pusher_->setZoom(1.0f), -4);
  // NaN gives -4 here but -2 when an engine is present: the maximum is fetched first, and its
  // failure decides.
  EXPECT_EQ(pusher_->setZoom(NAN), -4);
  EXPECT_EQ(pusher_->setFlash(true), -4);
  // Stopping is the exception and answers 0 even without an engine.
  EXPECT_EQ(pusher_->stopPush(), 0);
}

TEST_F(RtcPusherTest, ScreenCaptureFinishesThePushOnlyWhilePushing) {
  Create();
  EXPECT_EQ(pusher_->startScreenCapture(""), -1);
  EXPECT_EQ(pusher_->startScreenCapture("group.test"), 0);
  Engine().in_call = false;
  // Called directly in place of a write by the broadcast extension. Only the key counts for this
  // event; the value is not read.
  pusher_->observeValueForKeyPath("FinishBroadcast", "1");
  EXPECT_EQ(reports_.Count("stopPush"), 0);
  ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  Proxy()->onJoinChannelResult(0, "room", "me", 0);
  Engine().in_call = true;
  pusher_->observeValueForKeyPath("FinishBroadcast", "1");
  EXPECT_EQ(reports_.Count("stopPush"), 1);
}

TEST_F(RtcPusherTest, ScreenSizeFitsThePresetToTheFrame) {
  Create();
  // Worked through: 1136*720/640 is 1278, which goes to 1280 and matches the preset. 1920*720/1080
  // is 1280 and goes to 1296. 2532*720/1170 is 1558 and goes to 1568. For resolution 6, model 10
  // uses the short side 720 and again gives 1296, while model 12 keeps 1088: 1920*1088/1080 is
  // 1934 and goes to 1936.
  const struct {
    int64_t resolution;
    const char* model;
    int32_t width, height;
    bool changed;
    double sw, sh;
  } cases[] = {
      {5, "", 640, 1136, false, 0, 0},
      {5, "", 1080, 1920, true, 720, 1296},
      {5, "", 1170, 2532, true, 720, 1568},
      {6, "iPhone10,3", 1080, 1920, true, 720, 1296},
      {6, "iPhone12,1", 1080, 1920, true, 1088, 1936},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    config_->setResolution(c.resolution);
    // checkScreenSize sets these two fields but does not clear them, so without the reset one
    // row's result would leak into the next.
    config_->enableExternSampleBufferSize = false;
    config_->sampleBufferSize = {};
    platform::SetHardwareModelForTesting(c.model);
    pusher_->checkScreenSize(c.width, c.height);
    EXPECT_EQ(config_->enableExternSampleBufferSize, c.changed);
    EXPECT_EQ(config_->sampleBufferSize, (MorvoSize{c.sw, c.sh}));
  }
}

TEST_F(RtcPusherTest, DestoryEndsEverythingAndFreesTheProxy) {
  Create();
  ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
  Proxy()->onJoinChannelResult(0, "room", "me", 0);
  // Leaves a countdown running on purpose, so that destory has a live timer to end.
  pusher_->sendReconnectInfoDelegate();
  pusher_->destory();
  EXPECT_EQ(pusher_->getLiveStatus(), 0);
  EXPECT_FALSE(MorvoRTCEngineProxy::HasInstanceForTesting());
  // Taken after destory returns, so notices sent during the teardown are allowed and only later
  // ones fail the test.
  const int calls = host_.Total();
  // Nothing reaches the host any more: not the countdown, not the pusher's own notices.
  for (int i = 0; i < 6; ++i) timers_.Fire(1000);
  pusher_->onPushStoped();
  pusher_->onConnectionLost();
  EXPECT_EQ(host_.Total(), calls);
  pusher_->destory();  // again: harmless
  pusher_.reset();
}

TEST_F(RtcPusherTest, DestroyRacingEngineCallbacksCallsNoDelegateAfterwards) {
  // Counts from the engine's thread.
  struct AtomicHost : MorvoLivePusherNetworkDelegate, MorvoLivePusherInfoDelegate {
    void onConnectRecovery(MorvoLivePusher*) override { ++calls; }
    void onPushStatistics(MorvoLivePusher*, MorvoLivePushStatsInfo*) override { ++calls; }
    std::atomic<int> calls{0};
  } host;
  Create();
  pusher_->setNetworkDelegate(&host);
  pusher_->setInfoDelegate(&host);
  std::atomic<bool> stop{false};
  // Holding a reference keeps the proxy object alive for the engine thread after destory has let
  // go of it.
  std::shared_ptr<MorvoRTCEngineProxy> proxy = Proxy();
  std::thread engine_thread([&] {
    while (!stop) {
      proxy->onConnectionRecovery();
      proxy->onRtcStats(QivRtcChannelStats());
    }
  });
  while (host.calls == 0) std::this_thread::yield();
  // The wait just above makes sure that callbacks are really arriving, so destory meets them in
  // full flow and not before the thread has started.
  pusher_->destory();
  // For this number to be final, destory must not return while a delegate call is still running.
  // The thread keeps calling the proxy during the sleep, so a late call would raise the count.
  const int calls = host.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  engine_thread.join();
  EXPECT_EQ(host.calls, calls);
}

// The host changes the resolution while the engine's thread reports statistics: each report
// carries a size of the push, the last one the size set last.
TEST_F(RtcPusherTest, StatisticsFollowAResolutionChangedMeanwhile) {
  struct SizeHost : MorvoLivePusherInfoDelegate {
    void onPushStatistics(MorvoLivePusher*, MorvoLivePushStatsInfo* stats) override {
      width = stats->videoWidth;
    }
    // Written on the engine's thread and read on the test's, hence atomic.
    std::atomic<int32_t> width{0};
  } host;
  Create();
  pusher_->setInfoDelegate(&host);
  std::shared_ptr<MorvoRTCEngineProxy> proxy = Proxy();
  std::atomic<bool> stop{false};
  std::thread engine_thread([&] {
    while (!stop) proxy->onRtcStats(QivRtcChannelStats());
  });
  // Switches between short sides of 544 and 368 while reports are running. The loop checks no
  // single report; it gives a torn or unguarded read the chance to happen.
  for (int i = 0; i < 200; ++i) pusher_->setResolution(i % 2 ? 2 : 4);
  stop = true;
  engine_thread.join();
  // Set after the thread has been joined, so the next report is certain to be the last one and
  // must carry 368.
  pusher_->setResolution(2);
  proxy->onRtcStats(QivRtcChannelStats());
  EXPECT_EQ(host.width, 368);
  pusher_->destory();  // before the host goes
}

}  // namespace

namespace {

// The pusher and a player share the proxy: either may go first, and neither is called after.
TEST_F(RtcPusherTest, PusherAndPlayerMayGoInEitherOrder) {
  // Both orders run in one test and share the process-wide proxy, so the second round also shows
  // that the first left nothing behind.
  for (bool pusher_first : {true, false}) {
    SCOPED_TRACE(pusher_first);
    Create();
    auto player = std::make_unique<MorvoLivePlayerCore>();
    ASSERT_EQ(pusher_->startPushWithURL(kPushUrl), 0);
    Proxy()->onJoinChannelResult(0, "room", "me", 0);
    Proxy()->onRemoteUserOnLineNotify("alice", 0);
    player->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice");
    if (pusher_first) {
      pusher_->destory();
      pusher_.reset();
      // The proxy went with the pusher; the player's calls make a fresh one and do no harm.
      player->pauseAudioPlaying();
      player->stopPlay();
      player.reset();
    } else {
      // Keeps the proxy at hand so that a notice about the player's user can be sent after the
      // player is gone; it must not reach the destroyed object.
      std::shared_ptr<MorvoRTCEngineProxy> proxy = Proxy();
      player.reset();
      proxy->onRemoteUserOffLineNotify("alice", 1);
      pusher_->destory();
      pusher_.reset();
    }
    // In the first round the player's late calls have made a new proxy. Freeing it here gives the
    // next round a fresh start.
    MorvoRTCEngineProxy::freeInstance();
  }
}

}  // namespace
