/*
 * Drives the player through the real engine proxy on top of a fake engine class, manual timers and
 * captured reports and logs. The proxy is one instance per process, so the fixture frees it around
 * each test and installs the seams before it is created, because its constructor copies them.
 * Tests feed engine notices to the proxy by hand and read the outcome from recorded engine calls,
 * reports and the host's counters.
 */
#include "api/interactive/morvo_live_player_core.h"

#include <gtest/gtest.h>

#include "api/interactive/morvo_rtc_test_engine.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "logging/log_printf.h"
#include "morvo/morvo_live_push_config.h"

namespace {

// Keeps only the latest error's code and message, while the counters add up over the whole test.
class RecordingHost : public QivLivePlayerDelegate {
 public:
  void onPlayStoped(MorvoLivePlayer*) override { ++stopped; }
  void onError(MorvoLivePlayer*, int64_t c, const std::string& m) override {
    code = c;
    message = m;
    ++errors;
  }
  int stopped = 0;
  int errors = 0;
  int64_t code = 0;
  std::string message;
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy left from before would keep the seams it was built with, so it is dropped before new
    // ones are set.
    MorvoRTCEngineProxy::freeInstance();
    QivRtcEngine::SetEngineClassForTesting(&engine_class_);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(timers_.Factory());
    MorvoRTCEngineProxy::SetReportSinkForTesting(reports_.Sink());
    // Creates the proxy with the seams above; the setup call after it gives it the fake engine.
    proxy_ = MorvoRTCEngineProxy::sharedInstance();
    proxy_->setupEngineWithConfig(std::make_shared<MorvoLivePushConfig>());
    player_ = std::make_unique<MorvoLivePlayerCore>();
    player_->SetReportSinkForTesting(reports_.Sink());
    player_->setDelegate(&host_);
  }
  void TearDown() override {
    // The player goes first, then the fixture's own reference, so freeInstance can drop the last
    // one. The seams are cleared only afterwards, which lets the engine teardown still run against
    // the fake class.
    player_.reset();
    proxy_.reset();
    MorvoRTCEngineProxy::freeInstance();
    QivRtcEngine::SetEngineClassForTesting(nullptr);
    MorvoRTCEngineProxy::SetTimerFactoryForTesting(nullptr);
    MorvoRTCEngineProxy::SetReportSinkForTesting(nullptr);
  }
  // Joins the pusher's channel "room" and brings "alice" online, so plays subscribe at once.
  void JoinWithAliceOnline() {
    // Publishing only asks for the join. Without the join result a play would just wait in the
    // proxy, and without the online notice there would be no user to subscribe to.
    ASSERT_EQ(
        proxy_->publishToRTCRoom({{"channelId", "room"}, {"sdkAppId", "7"}, {"userId", "me"}}), 0);
    proxy_->onJoinChannelResult(0, "room", "me", 0);
    proxy_->onRemoteUserOnLineNotify("alice", 0);
  }

  rtc::LogCaptureForTest logs_{kLogFileSinkId};
  rtc_test::FakeEngineClass engine_class_;
  rtc_test::ManualTimers timers_;
  rtc_test::Reports reports_;
  RecordingHost host_;
  std::shared_ptr<MorvoRTCEngineProxy> proxy_;
  std::unique_ptr<MorvoLivePlayerCore> player_;
  int view_ = 0;
};

TEST_F(PlayerTest, RefusedUrlsReachNoProxyAndLogWhy) {
  // The first three fail on the prefix: empty, push instead of play, another host. The last two
  // pass it but lack the question mark or the userId.
  struct Case {
    std::string url;
    const char* line;
  } cases[] = {
      {"", "startPlayWithURL playURL Illegality"},
      {"lumo://live.lumo.local/push/room?userId=alice&token=secret1",
       "startPlayWithURL playURL Illegality"},
      {"lumo://other.host/play/room?userId=alice", "startPlayWithURL playURL Illegality"},
      {"lumo://live.lumo.local/play/room", "playURL Illegality"},
      {"lumo://live.lumo.local/play/room?token=secret2", "playURL Illegality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Log lines pile up over the cases, so each case is measured against the count before it.
    const int before = logs_.Count(c.line);
    player_->startPlayWithURL(c.url);
    EXPECT_EQ(logs_.Count(c.line), before + 1);
    EXPECT_FALSE(player_->isPlaying());
  }
  EXPECT_EQ(proxy_->playInfoCountForTesting(), 0u);
  EXPECT_EQ(reports_.Count("startPlay"), 0);
  EXPECT_FALSE(logs_.Contains("secret"));
}

TEST_F(PlayerTest, PlayReportsTheUrlWithoutItsQuery) {
  ASSERT_EQ(player_->setPlayView(&view_, nullptr), 0);
  JoinWithAliceOnline();
  // The token value ends in "=", which also shows that such a value does not make the address
  // unreadable.
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice&token=tok=");
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(player_->userId(), "alice");
  EXPECT_TRUE(engine_class_.engine->Called("bind:alice"));
  auto starts = reports_.Named("startPlay");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].second.at("playurl"), "lumo://live.lumo.local/play/room");
  EXPECT_FALSE(logs_.Contains("tok="));
}

TEST_F(PlayerTest, StopTwiceStopsOnce) {
  JoinWithAliceOnline();
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice");
  player_->stopPlay();
  // Returns at the cleared is_playing_ flag, so the engine, the reports and the host each see one
  // stop.
  player_->stopPlay();
  EXPECT_EQ(engine_class_.engine->Count("subscribe:alice:1:00"), 1);
  EXPECT_EQ(reports_.Count("stopPlay"), 1);
  EXPECT_EQ(host_.stopped, 1);
}

// A second start without stopPlay stops the first play before the new one: the first user is
// unsubscribed and the host hears of its end, and the proxy keeps the new request only.
TEST_F(PlayerTest, AStartWhilePlayingStopsTheFirstPlay) {
  JoinWithAliceOnline();
  proxy_->onRemoteUserOnLineNotify("bob", 0);
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice");
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=bob");
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(engine_class_.engine->Count("subscribe:alice:1:00"), 1);
  EXPECT_TRUE(engine_class_.engine->Called("bind:bob"));
  EXPECT_EQ(host_.stopped, 1);
  EXPECT_EQ(reports_.Count("stopPlay"), 1);
  EXPECT_EQ(proxy_->playInfoCountForTesting(), 1u);
  // A refused address leaves the play and the user its messages name.
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?token=t");
  EXPECT_EQ(player_->userId(), "bob");
  EXPECT_EQ(host_.stopped, 1);
  // The leave notice runs through stopPlay, which ends bob's subscription and raises the host's
  // stop count from 1 to 2.
  player_->onRemoteUserLeave(0);
  EXPECT_EQ(host_.message, "User bob has offline");
  EXPECT_EQ(engine_class_.engine->Count("subscribe:bob:1:00"), 1);
  EXPECT_EQ(host_.stopped, 2);
}

TEST_F(PlayerTest, RemoteUserLeavingStopsThePlayAndTellsTheHost) {
  struct Case {
    int64_t reason;
    const char* message;
  } cases[] = {{1, "User alice has offline for no data"}, {0, "User alice has offline"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // No channel is joined here, so the play only waits in the proxy; the player still counts as
    // playing, which is what lets the leave notice act.
    player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice");
    player_->onRemoteUserLeave(c.reason);
    EXPECT_FALSE(player_->isPlaying());
    EXPECT_EQ(host_.code, 2);
    EXPECT_EQ(host_.message, c.message);
  }
  // The play has ended, so a further notice must leave the error count as it is.
  const int errors = host_.errors;
  player_->onRemoteUserLeave(1);
  EXPECT_EQ(host_.errors, errors);
}

TEST_F(PlayerTest, ViewIsRequiredAndConfigurationDefaults) {
  EXPECT_EQ(player_->setPlayView(nullptr, nullptr), -2);
  EXPECT_TRUE(logs_.Contains("setPlayView View Illegality"));
  // No view was ever stored and no configuration given: the start goes on with a null view and
  // creates a default configuration.
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice");
  EXPECT_TRUE(player_->isPlaying());
}

TEST_F(PlayerTest, DestroyedPlayerIsNotCalledBack) {
  JoinWithAliceOnline();
  player_->startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice");
  // Destroyed without stopPlay, so its record stays with the proxy; the gate inside that record
  // now has no target.
  player_.reset();
  // The proxy still holds the request; its notices find no player.
  proxy_->onAudioSubscribeStateChanged("alice", 1, 3, 0, "room");
  proxy_->onVideoSubscribeStateChanged("alice", 1, 3, 0, "room");
  proxy_->onRemoteUserOffLineNotify("alice", 1);
  EXPECT_EQ(host_.errors, 0);
}

}  // namespace
