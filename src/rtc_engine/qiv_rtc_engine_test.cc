/*
 * Checks the fixed answers that the engine interface gives when no real engine stands behind it,
 * together with the default values of its plain records. Most tests build a record, delegate or
 * placeholder engine on the stack and compare its answers with constants, so changing a default in
 * the headers fails here. The last engine test installs a fake engine class through a process-wide
 * hook, and the placeholder test relies on that hook being empty, so whoever installs a class must
 * remove it again. The log test captures the output of the file sink and searches it for text.
 */
#include "rtc_engine/qiv_rtc_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "logging/log_printf.h"

namespace {

// Pins defaults that callers inherit by leaving a field alone. The two encoder records differ on
// purpose in what is checked: video starts at 640 by 480 and 15 frames, screen sharing at 0 by 0
// and 5.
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
  // Taken while both channels are present, so the removals below can show which side changes: the
  // copy stays at 2 entries while the configuration drops to 1 and then to 0.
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
  // A non-null delegate and a parsable extras string are passed, so the null result cannot be put
  // down to missing arguments. It holds only while no engine class is installed.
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
  EXPECT_EQ(engine.joinChannel(QivRtcAuthInfo(), "u", QivRtcJoinResult()), 0);
  EXPECT_FALSE(engine.isInCall());
}

// One sample of each result type: the placeholder answers the neutral value of the type, and
// makes no callback.
TEST(QivRtcEngineTest, PlaceholderAnswersEachResultTypeNeutrally) {
  QivRtcEngineImplSimu engine;
  QivRtcVideoDataSample sample;
  QivRtcLiveTranscodingParam transcoding;
  QivRtcChannelRelayConfiguration relay;
  // Captured by reference by the callbacks in the table. It must outlive the table, and it is not
  // reset between rows.
  bool called = false;
  // One row of the table. Every answer is converted to double so that bools, sizes, unsigned
  // states, floats and signed codes fit one type; the expected values are small whole numbers,
  // which double holds exactly, so plain equality is enough.
  struct Case {
    const char* operation;
    // Deferred: the engine is called when the loop runs the row, not while the table is being
    // built.
    std::function<double()> answer;
    double expected;
  };
  const Case cases[] = {
      // Bools: is* and the named ones.
      {"isUserOnline", [&] { return double(engine.isUserOnline("u")); }, 0},
      {"isScreenSharePublished", [&] { return double(engine.isScreenSharePublished()); }, 0},
      {"getVideoCaptureData", [&] { return double(engine.getVideoCaptureData(0, &sample)); }, 0},
      {"getVideoRenderData", [&] { return double(engine.getVideoRenderData("u", 1, &sample)); }, 0},
      {"startRecord", [&] { return double(engine.startRecord(0, 0, "/tmp/r", nullptr, nullptr)); },
       0},
      // Objects: none, or empty.
      {"createChannelWithDelegate",
       [&] { return double(engine.createChannelWithDelegate(&engine, "{}") != nullptr); }, 0},
      {"getOnlineRemoteUsers", [&] { return double(engine.getOnlineRemoteUsers().size()); }, 0},
      {"getUserInfo", [&] { return double(engine.getUserInfo("u").size()); }, 0},
      // Unsigned states.
      {"GetPublishLiveStreamStateWithURL",
       [&] { return double(engine.GetPublishLiveStreamStateWithURL("rtmp://h/a")); }, 0},
      // Floats.
      {"GetCurrentExposure", [&] { return double(engine.GetCurrentExposure()); }, 0},
      {"GetMaxExposure", [&] { return double(engine.GetMaxExposure()); }, 0},
      // Signed values, with the two fixed ones.
      {"getCurrentClientRole", [&] { return double(engine.getCurrentClientRole()); }, 0},
      {"getCurrentConnectionStatus", [&] { return double(engine.getCurrentConnectionStatus()); },
       5},
      {"getCurrentCameraDirection", [&] { return double(engine.getCurrentCameraDirection()); }, -1},
      // Nothing: the completion is never run.
      {"startLiveStreamingWithAuthInfo",
       [&] {
         // The flag is read after the call returns, so a completion run during the call would turn
         // the answer from 0 into 1.
         engine.startLiveStreamingWithAuthInfo(QivRtcAuthInfo(), [&](int32_t) { called = true; });
         return double(called);
       },
       0},
      // Statuses: 0, except screen sharing, which refuses.
      {"joinChannel with elapsed",
       [&] {
         return double(
             engine.joinChannel(QivRtcAuthInfo(), "u",
                                [&](int32_t, const std::string&, int32_t) { called = true; }) +
             called);
       },
       0},
      {"muteLocalMic", [&] { return double(engine.muteLocalMic(true)); }, 0},
      {"pushExternalVideoFrame", [&] { return double(engine.pushExternalVideoFrame(sample, 0)); },
       0},
      {"setExternalAudioStreamPublishVolume",
       [&] { return double(engine.setExternalAudioStreamPublishVolume(1, 50)); }, 0},
      {"playAudioEffectWithSoundId",
       [&] {
         return double(
             engine.playAudioEffectWithSoundId(1, "/tmp/a.mp3", QivRtcAudioEffectConfig()));
       },
       0},
      {"startPublishLiveStreamWithURL",
       [&] { return double(engine.startPublishLiveStreamWithURL("rtmp://h/a", transcoding)); }, 0},
      {"updateChannelRelay", [&] { return double(engine.updateChannelRelay(relay)); }, 0},
      {"sendUplinkMessage", [&] { return double(engine.sendUplinkMessage(QivRtcMessage())); }, 0},
      {"startScreenShare with group", [&] { return double(engine.startScreenShare("group.a", 1)); },
       -1},
  };
  for (const Case& c : cases) {
    // An expectation rather than an assertion, so one wrong row does not hide the later ones. The
    // streamed operation name tells which row failed, since they all share this line.
    EXPECT_EQ(c.answer(), c.expected) << c.operation;
  }
}

// Callbacks that answer the engine give the neutral answer unless the delegate says otherwise.
TEST(QivRtcEngineTest, DelegateDefaultsAnswerNeutrally) {
  // The base delegates are used directly, with nothing overridden, so the answers come from their
  // own default bodies.
  QivRtcEngineDelegate delegate;
  QivRtcAudioFrameDelegate audio;
  QivRtcVideoDataSample sample;
  QivRtcAudioFrame frame;
  EXPECT_FALSE(delegate.onGetIfUserFetchObserverData());
  EXPECT_FALSE(delegate.onGetSmoothRenderingEnabled());
  EXPECT_EQ(delegate.onGetVideoAlignment(), 0);
  EXPECT_EQ(delegate.onTextureUpdate(1, 2, 3, sample), 0);
  EXPECT_FALSE(delegate.onRemoteVideoSample("u", 0, sample));
  EXPECT_FALSE(audio.onCapturedAudioFrame(frame));
  EXPECT_FALSE(audio.onRemoteUserAudioFrame("u", frame));
}

TEST(QivRtcEngineTest, InstalledClassMakesTheEngineUntilRemoved) {
  // Stands in for a real engine class: it returns a new engine on each call and keeps the extras
  // string, which proves that the static call forwards its argument.
  struct FakeClass : QivRtcEngineClass {
    std::shared_ptr<QivRtcEngine> sharedInstance(QivRtcEngineDelegate*,
                                                 const std::string& extras) override {
      last_extras = extras;
      return std::make_shared<QivRtcEngine>();
    }
    std::string last_extras;
  } fake;
  QivRtcEngine::SetEngineClassForTesting(&fake);
  // If this were a fatal assertion, a failure would leave the test before the hook is cleared
  // below.
  EXPECT_NE(QivRtcEngine::sharedInstance(nullptr, "x"), nullptr);
  EXPECT_EQ(fake.last_extras, "x");
  // The fake lives in this test's stack frame, so the hook must be emptied before the test ends.
  // Otherwise later calls would go through a dangling pointer, and tests expecting a null engine
  // would fail.
  QivRtcEngine::SetEngineClassForTesting(nullptr);
  EXPECT_EQ(QivRtcEngine::sharedInstance(nullptr, "x"), nullptr);
}

TEST(QivRtcLogTest, WritesFileNameAndMessageOnlyWithAFormat) {
  // Must exist before the two log calls, as it can only be searched for lines written while it is
  // capturing.
  rtc::LogCaptureForTest logs(kLogFileSinkId);
  QivRtcLog::log(1, "/a/b/engine.mm", "f", 3, "t", "joined %d", 7);
  // Same call with a null format. A distinct file name is used so that its absence can be told
  // apart from the line written above.
  QivRtcLog::log(1, "/a/b/other.mm", "f", 3, "t", nullptr);
  EXPECT_TRUE(logs.Contains("engine.mm:joined 7"));
  EXPECT_FALSE(logs.Contains("other.mm"));
}

}  // namespace
