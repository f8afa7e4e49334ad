#include "rtc_engine/qiv_rtc_engine.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "logging/log_printf.h"

namespace {

TEST(QivRtcRecordsTest, NewRecordsCarryTheEngineDefaults) {
  QivRtcVideoEncoderConfiguration video;
  EXPECT_EQ(video.dimensions.width, 640);
  EXPECT_EQ(video.dimensions.height, 480);
  EXPECT_EQ(video.frameRate, 15);
  EXPECT_EQ(video.bitrate, 0);
  QivRtcScreenShareEncoderConfiguration screen;
  EXPECT_EQ(screen.dimensions.width, 0);
  EXPECT_EQ(screen.dimensions.height, 0);
  EXPECT_EQ(screen.frameRate, 5);
  QivRtcAudioAccompanyConfig accompany;
  QivRtcAudioEffectConfig effect;
  EXPECT_EQ(accompany.loopCycles, -1);
  EXPECT_EQ(effect.loopCycles, -1);
  EXPECT_EQ(accompany.publishVolume, 50);
  EXPECT_EQ(accompany.playoutVolume, 50);
  EXPECT_EQ(effect.publishVolume, 50);
  EXPECT_EQ(effect.playoutVolume, 50);
  QivRtcAudioFrameObserverConfig observer;
  EXPECT_EQ(observer.sampleRate, 6);
  EXPECT_EQ(observer.userDefinedInfo, 2);
  QivRtcWatermarkConfig watermark;
  EXPECT_TRUE(watermark.visibleInPreview);
  EXPECT_FLOAT_EQ(watermark.alpha, 1.0f);
  QivRtcExternalAudioStreamConfig stream;
  EXPECT_EQ(stream.sampleRate, 48000);
}

TEST(QivRtcRecordsTest, RelayDestinationsAreHandedOutAsACopy) {
  QivRtcChannelRelayConfiguration relay;
  QivRtcAuthInfo auth;
  auth.userId = "u";
  relay.addDestChannelInfoWithChannelId("a", auth);
  relay.addDestChannelInfoWithChannelId("b", auth);
  std::map<std::string, QivRtcAuthInfo> copy = relay.destChannelInfos();
  relay.removeDestChannelInfo("a");
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(relay.destChannelInfos().size(), 1u);
  relay.removeAllDestChannelInfo();
  EXPECT_TRUE(relay.destChannelInfos().empty());
  EXPECT_EQ(copy.at("b").userId, "u");
}

TEST(QivRtcEngineTest, PlaceholderMakesNoEngineAndAnswersItsFixedValues) {
  QivRtcEngineDelegate delegate;
  EXPECT_EQ(QivRtcEngine::sharedInstance(&delegate, "{}"), nullptr);
  EXPECT_EQ(QivRtcEngine::getSdkVersion(), "");
  EXPECT_EQ(QivRtcEngine::getErrorDescription(0x2010205), "");
  EXPECT_EQ(QivRtcEngine::setLogDirPath("/tmp"), -1);
  EXPECT_FALSE(QivRtcEngine::getH5CompatibleMode());
  // The instance operations' placeholder bodies, as a working engine inherits them.
  QivRtcEngineImplSimu engine;
  EXPECT_EQ(engine.getCurrentConnectionStatus(), 5);
  EXPECT_EQ(engine.getCurrentCameraDirection(), -1);
  EXPECT_EQ(engine.startScreenShare(), -1);
  EXPECT_EQ(engine.stopScreenShare(), -1);
  EXPECT_EQ(engine.setAudioShareAppVolume(10), -1);
  EXPECT_EQ(engine.getParameter("x"), "");
  EXPECT_EQ(engine.GetCameraMaxZoomFactor(), 0.0f);
  EXPECT_EQ(engine.joinChannel(QivRtcAuthInfo(), "u", nullptr), 0);
  EXPECT_FALSE(engine.isInCall());
}

TEST(QivRtcEngineTest, InstalledClassMakesTheEngineUntilRemoved) {
  struct FakeClass : QivRtcEngineClass {
    std::shared_ptr<QivRtcEngine> sharedInstance(QivRtcEngineDelegate*,
                                                 const std::string& extras) override {
      last_extras = extras;
      return std::make_shared<QivRtcEngine>();
    }
    std::string last_extras;
  } fake;
  QivRtcEngine::SetEngineClassForTesting(&fake);
  EXPECT_NE(QivRtcEngine::sharedInstance(nullptr, "x"), nullptr);
  EXPECT_EQ(fake.last_extras, "x");
  QivRtcEngine::SetEngineClassForTesting(nullptr);
  EXPECT_EQ(QivRtcEngine::sharedInstance(nullptr, "x"), nullptr);
}

TEST(QivRtcLogTest, WritesFileNameAndMessageOnlyWithAFormat) {
  rtc::LogCaptureForTest logs(kLogFileSinkId);
  QivRtcLog::log(1, "/a/b/engine.mm", "f", 3, "t", "joined %d", 7);
  QivRtcLog::log(1, "/a/b/other.mm", "f", 3, "t", nullptr);
  EXPECT_TRUE(logs.Contains("engine.mm:joined 7"));
  EXPECT_FALSE(logs.Contains("other.mm"));
}

}  // namespace
