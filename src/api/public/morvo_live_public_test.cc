// The host-facing classes as a host links them: this program reaches the kit only through the
// public headers and the libraries' archives, without --whole-archive, so what the public calls
// do not lead to is left out of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "morvo/morvo_live_player.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_pusher.h"

namespace {

// The kit's directories, set once before the first pusher as a host sets them: the event
// reports' queue outlives each pusher and reads the environment, so a test must not change it
// while an earlier test's report may still run.
class PublicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/morvo_public_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_CACHE_DIR", dir, 1);
    setenv("MORVO_APP_DIR", dir, 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static inline std::string dir_;
};

// Interactive mode comes with the public pusher, not with a static initialiser the linker may
// drop.
TEST_F(PublicTest, ALinkThatReachesThePusherHasInteractiveMode) {
  auto config = std::make_shared<MorvoLivePushConfig>();
  config->livePushMode = MorvoLivePushInteractiveMode;
  std::unique_ptr<MorvoLivePusher> pusher = MorvoLivePusher::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  EXPECT_TRUE(pusher->checkLiveInteractiveMode());
  EXPECT_EQ(pusher->startPushWithURL("lumo://live.lumo.local/push/room?userId=u&sdkappid=7"), -4);
  pusher->destory();
}

class PlayHost : public QivLivePlayerDelegate {
 public:
  void onPlayStarted(MorvoLivePlayer*) override { ++started; }
  void onPlayStoped(MorvoLivePlayer* p) override {
    ++stopped;
    last = p;
  }
  void onFirstVideoFrameDrawn(MorvoLivePlayer*) override { ++drawn; }
  void onError(MorvoLivePlayer*, int64_t, const std::string&) override { ++errors; }
  int started = 0, stopped = 0, drawn = 0, errors = 0;
  MorvoLivePlayer* last = nullptr;
};

// What the player's header says a host sees on the placeholder engine.
TEST_F(PublicTest, PlayerAnswersAsDocumented) {
  MorvoLivePlayer player;
  PlayHost host;
  player.setLivePlayerDelegate(&host);
  EXPECT_EQ(player.delegate(), &host);
  MorvoView view;
  EXPECT_EQ(player.setPlayView(nullptr, nullptr), -2);
  EXPECT_EQ(player.setPlayView(&view, std::make_shared<MorvoLivePlayConfig>()), 0);
  for (const char* refused :
       {"", "rtmp://h/live/s", "lumo://live.lumo.local/push/room?userId=alice",
        "lumo://live.lumo.local/play/room", "lumo://live.lumo.local/play/room?token=t"}) {
    player.startPlayWithURL(refused);
    EXPECT_FALSE(player.isPlaying()) << refused;
  }
  player.stopPlay();
  EXPECT_EQ(host.stopped, 0);
  player.startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice&token=t");
  EXPECT_TRUE(player.isPlaying());
  player.pauseAudioPlaying();
  player.resumeAudioPlaying();
  player.pauseVideoPlaying();
  player.resumeVideoPlaying();
  EXPECT_EQ(player.setPlayoutVolume(50), 0);
  player.stopPlay();
  EXPECT_FALSE(player.isPlaying());
  EXPECT_EQ(host.stopped, 1);
  EXPECT_EQ(host.last, &player);
  player.stopPlay();
  EXPECT_EQ(host.stopped, 1);
  EXPECT_EQ(host.started + host.drawn + host.errors, 0);
}

}  // namespace
