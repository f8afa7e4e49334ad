/*
 * Drives the engine proxy against a fake engine, hand-fired timers and a captured report sink. The
 * tests call the proxy's public methods and play the engine's part by calling its callbacks
 * directly, then compare the recorded engine calls, the counted delegate notices and the reports.
 * The proxy is a process-wide instance, so the fixture frees it around each test and installs the
 * fakes before it asks for a new one. Most cases first go through Join, which sets up the engine,
 * publishes to "room" as "me" and, unless told otherwise, reports the join as successful.
 */
#include "api/interactive/morvo_rtc_engine_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>

#include "api/interactive/morvo_rtc_test_engine.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_transcoding_config.h"

namespace {

using rtc_test::FakeEngine;
using rtc_test::FakeEngineClass;

// Ten seconds, the interval by which the tests pick the start check out of the manual timers. It
// has to equal the interval the proxy schedules, or Live and Fire would look for the wrong timer.
constexpr int64_t kCheckMs = 10000;

// Counts the pusher notices it gets.
class CountingPusher : public MorvoRTCPusherDelegate {
 public:
  void onPushStarted() override { ++notices["pushStarted"]; }
  void onPushStoped() override { ++notices["pushStoped"]; }
  void onPushFailed(int32_t code, const std::string& message) override {
    ++notices["pushFailed"];
    last_code = code;
    last_message = message;
  }
  void onError(int32_t code, const std::string& message) override {
    ++notices["error"];
    last_code = code;
    last_message = message;
  }
  void onNetworkPoor() override { ++notices["poor"]; }
  void onConnectRecovery() override { ++notices["recovery"]; }
  void onConnectionLost() override { ++notices["lost"]; }
  void onReconnectStart() override { ++notices["reconnectStart"]; }
  void onReconnectSuccess() override { ++notices["reconnectSuccess"]; }
  void onUpdateLiveMixTranscodingConfig(bool, const std::string&) override {
    ++notices["mixUpdated"];
  }
  // Reading a missing name through operator[] gives 0 but also inserts it, so a check on empty()
  // or size() has to come before any lookup.
  std::map<std::string, int> notices;
  int32_t last_code = 0;
  std::string last_message;
};

class CountingPlayer : public MorvoRTCPlayerDelegate {
 public:
  void onPlayStarted() override { ++started; }
  void onPlayStoped() override { ++stopped; }
  void onRemoteUserLeave(int64_t reason) override { left_reason = reason; }
  void onFirstFrameDrawn() override { ++first_frames; }
  int started = 0;
  int stopped = 0;
  int first_frames = 0;
  // Starts at -1 so that a leave that was never told differs from the reason 1 used below.
  int64_t left_reason = -1;
};

class ProxyTest : public ::testing::Test {
 protected:
  // An instance left from earlier code is dropped first. The fakes go in before sharedInstance, so
  // the new proxy and its engine find them from the start.
  void SetUp() override {
    MorvoRTCEngineProxy::freeInstance();
    QivRtcEngine::SetEngineClassForTesting(&engine_class_);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(timers_.Factory());
    MorvoRTCEngineProxy::SetReportSinkForTesting(reports_.Sink());
    config_ = std::make_shared<MorvoLivePushConfig>();
    proxy_ = MorvoRTCEngineProxy::sharedInstance();
    proxy_->setPusherDelegate(&pusher_);
  }
  // The fixture's own reference goes first, since it would keep the proxy alive past freeInstance.
  // The proxy also has to be gone before pusher_, whose address it was given. The gateway setting
  // is cleared here too, in case a test stopped early.
  void TearDown() override {
    proxy_.reset();
    MorvoRTCEngineProxy::freeInstance();
    QivRtcEngine::SetEngineClassForTesting(nullptr);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(nullptr);
    MorvoRTCEngineProxy::SetReportSinkForTesting(nullptr);
    unsetenv("MORVO_RTC_GATEWAY_URL");
  }
  // Usable only after setupEngineWithConfig has created the engine; before that the pointer may be
  // null.
  FakeEngine& Engine() { return *engine_class_.engine; }
  // Sets up the engine and joins "room" as "me".
  void Join(bool report_join = true) {
    proxy_->setupEngineWithConfig(config_);
    auto credentials = MorvoRTCEngineProxy::dictionaryFromURL("room?sdkAppId=7&userId=me");
    // A failed ASSERT leaves only this helper and not the calling test, which then runs on without
    // a join.
    ASSERT_TRUE(credentials);
    ASSERT_EQ(proxy_->publishToRTCRoom(*credentials), 0);
    // Passing false for report_join leaves the join unanswered, which is the state the timeout
    // test needs.
    if (report_join) proxy_->onJoinChannelResult(0, "room", "me", 5);
  }
  std::shared_ptr<MorvoRTCRemoteUserPlayInfo> PlayInfo(const std::string& uid,
                                                       const std::string& channel) {
    auto info = std::make_shared<MorvoRTCRemoteUserPlayInfo>();
    info->userId = uid;
    info->channelId = channel;
    info->playConfig = std::make_shared<MorvoLivePlayConfig>();
    // Every play info made here shares one gate, so closing that gate silences player_ for all of
    // them.
    info->livePlayer = player_gate_;
    return info;
  }

  FakeEngineClass engine_class_;
  rtc_test::ManualTimers timers_;
  rtc_test::Reports reports_;
  CountingPusher pusher_;
  CountingPlayer player_;
  std::shared_ptr<MorvoRTCPlayerGate> player_gate_ = std::make_shared<MorvoRTCPlayerGate>(&player_);
  std::shared_ptr<MorvoLivePushConfig> config_;
  std::shared_ptr<MorvoRTCEngineProxy> proxy_;
};

// A remainder is what follows the push prefix. It parses only with exactly one "?" in these cases:
// "room" and "a?b?c" give nothing. "?userId=u" does parse, with an empty channel, and
// startPushWithURL is the one that refuses it.
TEST(ProxyUrlTest, RemaindersGiveTheirCredentials) {
  struct Case {
    const char* remainder;
    bool parsed;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"room?userId=u&sdkappid=7",
       true,
       {{"channelId", "room"}, {"userId", "u"}, {"sdkAppId", "7"}}},
      // A token with Base64 padding keeps every "=" after the first.
      {"room?userId=u&sdkappid=7&token=x=y",
       true,
       {{"channelId", "room"}, {"userId", "u"}, {"sdkAppId", "7"}, {"token", "x=y"}}},
      {"room?token=ab==&nonce=n&timestamp=12",
       true,
       {{"channelId", "room"}, {"token", "ab=="}, {"nonce", "n"}, {"timestamp", "12"}}},
      {"?userId=u", true, {{"channelId", ""}, {"userId", "u"}}},
      // Unknown keys, items without "=", and a later item overwriting an earlier one.
      {"r?Token=t&flag&userid=a&userId=b", true, {{"channelId", "r"}, {"userId", "b"}}},
      {"room", false, {}},
      {"a?b?c", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remainder);
    auto result = MorvoRTCEngineProxy::dictionaryFromURL(c.remainder);
    // Has to stop the test on a mismatch, because dereferencing an empty optional below would be
    // undefined.
    ASSERT_EQ(result.has_value(), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST_F(ProxyTest, SetupConfiguresTheEngineFromThePushConfiguration) {
  config_->orientation = MorvoLivePushOrientationLandscapeLeft;
  config_->pushMirror = true;
  config_->pauseImg = std::make_shared<MorvoImage>(MorvoImage::Blank(4, 4));
  proxy_->setupEngineWithConfig(config_);
  ASSERT_NE(engine_class_.engine, nullptr);
  EXPECT_EQ(engine_class_.delegate, proxy_.get());
  // The extras are matched as text, including the spaces around each colon, so a change in how
  // they are formatted fails these lines even if the values are the same.
  const std::string& extras = engine_class_.last_extras;
  EXPECT_NE(extras.find("\"sdk_mode\" : \"live\""), std::string::npos);
  EXPECT_NE(extras.find("CODEC_TYPE_HARDWARE_ENCODER_HARDWARE_DECODER"), std::string::npos);
  EXPECT_NE(extras.find("\"user_specified_dynamic_encoder\" : 1"), std::string::npos);
  const QivRtcVideoEncoderConfiguration& encoder = Engine().encoder;
  const MorvoSize size = config_->getPushResolution();
  EXPECT_EQ(encoder.dimensions.width, size.width);
  EXPECT_EQ(encoder.frameRate, config_->fps);
  // The engine's key frame interval is the configured value times 1000: a videoEncodeGop of 2 is
  // expected as 2000.
  EXPECT_EQ(encoder.keyFrameInterval, config_->videoEncodeGop * 1000);
  EXPECT_EQ(encoder.mirrorMode, 1);
  EXPECT_EQ(encoder.orientationMode, 1);
  EXPECT_TRUE(Engine().Called("audioOnly:0"));
  // Later changes go to the kept configuration and reach the engine again.
  proxy_->setTargetVideoBitrate(1500);
  proxy_->setPusherMirror(false);
  EXPECT_EQ(Engine().encoder.bitrate, 1500);
  EXPECT_EQ(Engine().encoder.mirrorMode, 0);
  // One call from the setup, one from the bitrate and one from the mirror change: each setter
  // sends the whole configuration again.
  EXPECT_EQ(Engine().Count("setVideoEncoderConfiguration"), 3);
}

// With no encoder configuration kept, a later bitrate change has nothing to send, so the engine
// never sees the call.
TEST_F(ProxyTest, AudioOnlySetupKeepsNoEncoderConfiguration) {
  config_->audioOnly = true;
  proxy_->setupEngineWithConfig(config_);
  EXPECT_TRUE(Engine().Called("audioOnly:1"));
  proxy_->setTargetVideoBitrate(1500);
  EXPECT_FALSE(Engine().Called("setVideoEncoderConfiguration"));
}

// The two switches map to separate entries: automatic resolution on gives 2 for the quality entry,
// and automatic bitrate off gives 1 for the bypass entry.
TEST_F(ProxyTest, QosTextFollowsTheAdaptationSwitches) {
  config_->enableAutoResolution = true;
  config_->enableAutoBitrate = false;
  proxy_->setupEngineWithConfig(config_);
  const std::string qos = proxy_->qosJsonString();
  EXPECT_NE(qos.find("\"qosVideoQualityFirst\" : 2"), std::string::npos);
  EXPECT_NE(qos.find("\"qosBypassBitrateControl\" : 1"), std::string::npos);
}

TEST_F(ProxyTest, JoinWithoutUserIdSendsNothingAndSchedulesNoCheck) {
  proxy_->setupEngineWithConfig(config_);
  EXPECT_EQ(proxy_->publishToRTCRoom({{"channelId", "room"}, {"sdkAppId", "7"}}), -1);
  // A refused join must leave no check behind, or the pusher would be told of a timeout for a push
  // that never began.
  EXPECT_EQ(timers_.Live(kCheckMs), 0);
  EXPECT_EQ(Engine().Count("joinChannel:"), 0);
  EXPECT_FALSE(Engine().Called("setParameter:" + proxy_->qosJsonString()));
}

// Joins twice on one engine, with and without the gateway variable. The second list is empty,
// which shows that the variable is read at each join and not kept from the setup.
TEST_F(ProxyTest, JoinCarriesTheCredentialsAndTheGateway) {
  setenv("MORVO_RTC_GATEWAY_URL", "https://gw.test/v1", 1);
  proxy_->setupEngineWithConfig(config_);
  auto credentials = MorvoRTCEngineProxy::dictionaryFromURL(
      "room?sdkAppId=7&userId=me&token=abc=&timestamp=1700000000&nonce=n1");
  ASSERT_EQ(proxy_->publishToRTCRoom(*credentials), 0);
  const QivRtcAuthInfo& auth = Engine().last_auth;
  EXPECT_EQ(auth.channelId, "room");
  // The "=" at the end survives the parsing and reaches the engine unchanged.
  EXPECT_EQ(auth.token, "abc=");
  EXPECT_EQ(auth.timestamp, 1700000000);
  EXPECT_EQ(auth.nonce, "n1");
  EXPECT_EQ(auth.gslb, std::vector<std::string>{"https://gw.test/v1"});
  EXPECT_TRUE(Engine().Called("joinChannel:me"));
  EXPECT_TRUE(Engine().Called("setParameter:" + proxy_->qosJsonString()));
  // Without the setting the gateway list is empty.
  unsetenv("MORVO_RTC_GATEWAY_URL");
  ASSERT_EQ(proxy_->publishToRTCRoom(*credentials), 0);
  EXPECT_TRUE(Engine().last_auth.gslb.empty());
  // A successful completion publishes both streams; a failed one reports.
  Engine().CompleteJoin(0);
  EXPECT_TRUE(Engine().Called("publishVideo:1"));
  EXPECT_TRUE(Engine().Called("publishAudio:1"));
  // The same completion is run a second time, now with an error, to reach the failure branch: one
  // report in group 3 carrying the code as text.
  Engine().CompleteJoin(-7);
  auto failures = reports_.Named("joinChannelError");
  // Guards the indexing of failures[0] in the next two lines.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, 3);
  EXPECT_EQ(failures[0].second.at("errCode"), "-7");
}

TEST_F(ProxyTest, StartCheckFailsAJoinThatNeverAnswers) {
  Join(/*report_join=*/false);
  // Checked before the timer fires, so the failure below can only come from the check itself.
  EXPECT_EQ(pusher_.notices["pushFailed"], 0);
  ASSERT_EQ(timers_.Fire(kCheckMs), 1);
  EXPECT_EQ(reports_.Count("joinChannelError"), 1);
  EXPECT_EQ(pusher_.notices["pushFailed"], 1);
  EXPECT_EQ(pusher_.last_code, -1);
  EXPECT_EQ(pusher_.last_message, "start push timeout");
  // Each check fires once.
  timers_.Fire(kCheckMs);
  EXPECT_EQ(pusher_.notices["pushFailed"], 1);
}

// A join that was answered but brought no mixed stream state is a lesser problem: it gives a
// report, while the pusher gets no failure.
TEST_F(ProxyTest, StartCheckReportsAJoinWithoutMixedStreamState) {
  Join();
  EXPECT_EQ(pusher_.notices["pushStarted"], 1);
  timers_.Fire(kCheckMs);
  EXPECT_EQ(reports_.Count("autoStartMPUError"), 1);
  EXPECT_EQ(reports_.Count("joinChannelError"), 0);
  EXPECT_EQ(pusher_.notices["pushFailed"], 0);
  // With a task state reported in time the check is quiet.
  ASSERT_EQ(proxy_->publishToRTCRoom({{"channelId", "room"}, {"sdkAppId", "7"}, {"userId", "me"}}),
            0);
  // The second publish starts a check of its own. This time a task state arrives under the proxy's
  // id before the check fires, so the error count stays at the 1 of the first round.
  proxy_->onJoinChannelResult(0, "room", "me", 5);
  proxy_->onPublishLiveStreamStateChangedWithTaskId(proxy_->getMPUTaskId(), 2, 0);
  timers_.Fire(kCheckMs);
  EXPECT_EQ(reports_.Count("autoStartMPUError"), 1);
  EXPECT_EQ(reports_.Count("publishLiveStreamStateChange"), 1);
}

TEST_F(ProxyTest, TaskIdIsAHashOfTheThreeIds) {
  Join();
  const std::string id = proxy_->getMPUTaskId();
  // 35 is the three characters of "QV-" plus 32 lowercase hexadecimal digits. It is an ASSERT
  // because substr(3) throws on a string shorter than three characters.
  ASSERT_EQ(id.size(), 35u) << id;
  EXPECT_EQ(id.substr(0, 3), "QV-");
  for (char c : id.substr(3)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << id;
  // The id is stable for the same three values, and below a change of the user alone is enough to
  // give another one.
  EXPECT_EQ(proxy_->getMPUTaskId(), id);
  ASSERT_EQ(proxy_->publishToRTCRoom({{"channelId", "room"}, {"sdkAppId", "7"}, {"userId", "you"}}),
            0);
  EXPECT_NE(proxy_->getMPUTaskId(), id);
}

// Covers the update before and after the join, then the confirmation from the engine.
TEST_F(ProxyTest, MixedStreamUpdatesOnlyOnceJoined) {
  proxy_->setupEngineWithConfig(config_);
  MorvoLiveTranscodingConfig mix;
  mix.mixStreams.push_back({"me", 0, 0, 100, 100, 1});
  // Before the join nothing is sent, and the answer says so.
  EXPECT_EQ(proxy_->setLiveMixTranscodingConfig(&mix), -4);
  // rfind with position 0 matches only at the start of the text, so this checks that no recorded
  // call begins with "updateTask".
  for (const std::string& call : Engine().Calls()) EXPECT_NE(call.rfind("updateTask", 0), 0u);
  Join();
  EXPECT_EQ(proxy_->setLiveMixTranscodingConfig(&mix), 0);
  // A null configuration is accepted and sent as an update too; the recorded calls differ in their
  // last part.
  EXPECT_EQ(proxy_->setLiveMixTranscodingConfig(nullptr), 0);
  EXPECT_TRUE(Engine().Called("updateTask:" + proxy_->getMPUTaskId() + ":1"));
  EXPECT_TRUE(Engine().Called("updateTask:" + proxy_->getMPUTaskId() + ":0"));
  proxy_->onPublishTaskStateChangedWithTaskId(proxy_->getMPUTaskId(), 1);
  // The foreign id carries the same state 1, so the count of one shows that the id is compared.
  proxy_->onPublishTaskStateChangedWithTaskId("QV-other", 1);
  EXPECT_EQ(pusher_.notices["mixUpdated"], 1);
}

TEST_F(ProxyTest, NetworkNoticesFireOncePerEpisode) {
  Join();
  // The first 3 raises poor and the first 1 recovery; the repeats and the 6 raise nothing.
  for (int up : {3, 3, 1, 1, 6}) proxy_->onNetworkQualityChanged("me", up, 0);
  // The weak flag is clear at this point, so a 4 would raise a second poor notice if the uid were
  // not checked. The report is raised all the same, which makes five plus one.
  proxy_->onNetworkQualityChanged("other", 4, 0);
  EXPECT_EQ(pusher_.notices["poor"], 1);
  EXPECT_EQ(pusher_.notices["recovery"], 1);
  EXPECT_EQ(reports_.Count("networkQualityChange"), 6);
  // A 3 with no reconnect under way must stay silent.
  proxy_->onConnectionStatusChange(3, 0);
  EXPECT_EQ(pusher_.notices["reconnectSuccess"], 0);
  for (int status : {4, 4, 3}) proxy_->onConnectionStatusChange(status, 1);
  EXPECT_EQ(pusher_.notices["reconnectStart"], 1);
  EXPECT_EQ(pusher_.notices["reconnectSuccess"], 1);
  proxy_->onConnectionStatusChange(5, 0);
  EXPECT_EQ(pusher_.notices["lost"], 1);
}

// Takes one code from each branch of onOccurError: the expired push, both kinds of quiet error and
// an ordinary one.
TEST_F(ProxyTest, EngineErrorsMapToFailureOrError) {
  Join();
  struct Case {
    int32_t code;
    const char* notice;  // null: none
  } cases[] = {
      {0x2010205, "pushFailed"}, {0x1010551, nullptr}, {0x1030404, nullptr}, {0x1234, "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    pusher_.notices.clear();
    proxy_->onOccurError(c.code, "engine says");
    if (!c.notice) {
      EXPECT_TRUE(pusher_.notices.empty());
      continue;
    }
    // Checked before the lookup on the next line, which would insert the name if it were missing.
    EXPECT_EQ(pusher_.notices.size(), 1u);
    EXPECT_EQ(pusher_.notices[c.notice], 1);
    EXPECT_EQ(pusher_.last_code, c.code);
    // An expired push passes on the message of the event, other errors the engine's description.
    // For 0x1234 that is "error 4660", the code in decimal.
    EXPECT_EQ(pusher_.last_message,
              c.code == 0x2010205 ? "engine says" : "error " + std::to_string(c.code));
  }
  // Four codes give four reports: the two quiet ones are counted although the pusher heard
  // nothing.
  EXPECT_EQ(reports_.Count("sdkError"), 4);
}

TEST_F(ProxyTest, PlayBeforeTheUserIsOnlineWaitsForTheOnlineNotice) {
  Join();
  auto info = PlayInfo("alice", "room");
  proxy_->startPlayWithPlayInfo(info);
  // The room is joined, but alice has not been announced, so the play only waits.
  EXPECT_FALSE(Engine().Called("subscribe:alice:1:11"));
  proxy_->onRemoteUserOnLineNotify("alice", 0);
  EXPECT_TRUE(Engine().Called("bind:alice"));
  EXPECT_TRUE(Engine().Called("subscribe:alice:1:11"));
  // Both subscribe transitions to the playing state start the play.
  proxy_->onAudioSubscribeStateChanged("alice", 1, 3, 0, "room");
  // Audio alone has reached state 3; the play does not count as started until video has too.
  EXPECT_EQ(player_.started, 0);
  proxy_->onVideoSubscribeStateChanged("alice", 1, 3, 0, "room");
  EXPECT_EQ(player_.started, 1);
  proxy_->onFirstRemoteVideoFrameDrawn("alice", 1, 10, 10, 0);
  EXPECT_EQ(player_.first_frames, 1);
  proxy_->stopPlayWithPlayInfo(info);
  EXPECT_TRUE(Engine().Called("subscribe:alice:1:00"));
  EXPECT_EQ(proxy_->playInfoCountForTesting(), 0u);
  // Nothing here feeds a stop from the engine, so this notice comes from stopPlayWithPlayInfo
  // itself.
  EXPECT_EQ(player_.stopped, 1);
}

TEST_F(ProxyTest, OtherChannelPlaysSubscribeAtTheJoinAndKeepTheirRecord) {
  proxy_->setupEngineWithConfig(config_);
  auto info = PlayInfo("bob", "elsewhere");
  // Requested before the join, so it is put aside; onJoinChannelResult sends it, without waiting
  // for an online notice.
  proxy_->startPlayWithPlayInfo(info);
  EXPECT_FALSE(Engine().Called("subscribeDest:elsewhere:bob:1:11"));
  Join();
  EXPECT_TRUE(Engine().Called("subscribeDest:elsewhere:bob:1:11"));
  // The view is bound when the track is announced, not when the subscription is sent.
  proxy_->onRemoteTrackAvailableNotify("bob", 1, 1);
  EXPECT_TRUE(Engine().Called("bind:bob"));
  proxy_->stopPlayWithPlayInfo(info);
  EXPECT_TRUE(Engine().Called("subscribeDest:elsewhere:bob:1:00"));
  // Unlike a play in the joined channel, which leaves a count of 0, this one keeps its record
  // after the stop.
  EXPECT_EQ(proxy_->playInfoCountForTesting(), 1u);
}

TEST_F(ProxyTest, OfflineUserLeavesItsPlayer) {
  Join();
  auto info = PlayInfo("carol", "room");
  proxy_->onRemoteUserOnLineNotify("carol", 0);
  // No play is registered yet, so the states themselves are not kept; only the channel is, and the
  // call has to come after the online notice that creates the user's record.
  proxy_->onAudioSubscribeStateChanged("carol", 0, 1, 0, "room");  // gives the user its channel
  proxy_->startPlayWithPlayInfo(info);
  proxy_->onRemoteUserOffLineNotify("carol", 1);
  EXPECT_EQ(player_.left_reason, 1);
  // A player whose gate is closed is not called.
  player_gate_->Reset(nullptr);
  proxy_->onFirstRemoteVideoFrameDrawn("carol", 1, 1, 1, 0);
  EXPECT_EQ(player_.first_frames, 0);
}

TEST_F(ProxyTest, FreeInstanceLeavesDestroysAndDropsTheProxy) {
  Join();
  // The test holds the engine itself, so its recorded calls can still be read after the proxy has
  // let go of it.
  std::shared_ptr<FakeEngine> engine = engine_class_.engine;
  proxy_.reset();
  MorvoRTCEngineProxy::freeInstance();
  EXPECT_FALSE(MorvoRTCEngineProxy::HasInstanceForTesting());
  EXPECT_TRUE(engine->Called("leaveChannel"));
  EXPECT_TRUE(engine->Called("unregisterVideoSampleObserver"));
  EXPECT_EQ(engine_class_.destroys, 1);
  // The next proxy is a fresh one.
  EXPECT_FALSE(MorvoRTCEngineProxy::sharedInstance()->isJoinedChannelForTesting());
}

// Without an engine class the setup yields no engine, yet publishing, the volume and the snapshot
// answer 0 and leaving must not crash. Refusing a push in this state is up to the pusher, which
// returns -4.
TEST_F(ProxyTest, PlaceholderEngineLeavesOnlyTheBookKeeping) {
  QivRtcEngine::SetEngineClassForTesting(nullptr);
  proxy_->setupEngineWithConfig(config_);
  EXPECT_EQ(proxy_->rtcEngine(), nullptr);
  EXPECT_EQ(proxy_->publishToRTCRoom({{"channelId", "r"}, {"sdkAppId", "1"}, {"userId", "u"}}), 0);
  EXPECT_FALSE(proxy_->isPushing());
  EXPECT_EQ(proxy_->setPlayoutVolume(50), 0);
  EXPECT_EQ(proxy_->snapshotVideo(), 0);
  proxy_->leaveRTCRoom();
}

}  // namespace
