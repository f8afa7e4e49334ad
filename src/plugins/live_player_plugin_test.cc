/*
 * Drives a LivePlayerPlugin through its public calls and checks three things: return codes, the
 * events the host receives and the PCM frames that reach the sink. The first fixture installs a
 * fake player through a factory, so the tests compare the exact calls the plugin makes. The second
 * fixture keeps the internal player and plays a generated WAV from disk or over HTTP. Time moves
 * only as the tests ask: they pull PCM with NeedMorePlayData and advance the loop's clock by hand.
 * Expectations depend on order, because TakeEvents and PlayerCalls hand over only what came since
 * the previous take.
 */
#include "plugins/live_player_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/bgm_player.h"
#include "plugins/bgm_test_util.h"
#include "testing/test_http_server.h"

namespace avcore {
namespace {

using testing_util::BgmEvents;
using testing_util::BgmTest;
using Calls = std::vector<std::string>;

// Records what the plugin asks of its player.
class FakeBgmPlayer final : public IBGMPlayer {
 public:
  // Each call becomes one string with its arguments, so a whole sequence can be compared as a
  // list. std::to_string turns a bool into 1 or 0, hence "SetAutoPlay 1".
  void SetAutoPlay(bool v) override { calls.push_back("SetAutoPlay " + std::to_string(v)); }
  void SetUrlSource(const std::string& url) override { calls.push_back("SetUrlSource " + url); }
  void Prepare() override { calls.push_back("Prepare"); }
  void Start() override { calls.push_back("Start"); }
  void Pause() override { calls.push_back("Pause"); }
  void Resume() override { calls.push_back("Resume"); }
  void Stop() override { calls.push_back("Stop"); }
  void SetLoop(bool v) override { calls.push_back("SetLoop " + std::to_string(v)); }
  void UnInit() override { calls.push_back("UnInit"); }
  void NeedMorePlayData(int32_t c, int32_t r, int32_t n) override {
    calls.push_back("Need " + std::to_string(c) + " " + std::to_string(r) + " " +
                    std::to_string(n));
  }
  // Swapping empties the record, so the next take shows only later calls.
  Calls Take() {
    Calls taken;
    taken.swap(calls);
    return taken;
  }
  Calls calls;
};

// Replaces the player with the fake and counts how often the plugin asks for one. The factory
// keeps the newest fake in player_, so the test holds a reference of its own next to the plugin's.
class LivePlayerPluginTest : public BgmTest {
 protected:
  void SetUp() override {
    BgmTest::SetUp();
    plugin_->SetPlayerFactoryForTesting([this](LivePlayerPlugin*, bool, int32_t, int32_t) {
      ++made_;
      player_ = std::make_shared<FakeBgmPlayer>();
      return player_;
    });
  }
  // Reads the record on the plugin's task queue, so the read cannot overlap a call the plugin
  // makes there. A player must exist already; after UnInitPlay the tests call Take on player_
  // directly.
  Calls PlayerCalls() {
    Calls calls;
    plugin_->GetTaskQueue()->InvokeInternal(rtc::Location("test", "test"),
                                            [&] { calls = player_->Take(); });
    return calls;
  }

  std::shared_ptr<FakeBgmPlayer> player_;
  int made_ = 0;
};

// A refused URL still leaves a player behind in the created state. The next start must use that
// one, so made_ stays 1, and a further start while playing is refused.
TEST_F(LivePlayerPluginTest, IllegalUrlKeepsThePlayerForTheNextStart) {
  EXPECT_EQ(kLivePlayerErrIllegalUrl, plugin_->Start("abc", false, 44100, 2));
  EXPECT_EQ(1, logs_.Count("PlayerStart url illegal abc"));
  EXPECT_EQ(LivePlayerPlugin::kStateCreated, plugin_->state_for_testing());
  EXPECT_EQ(0, plugin_->Start("/music/a.mp3", false, 44100, 2));
  EXPECT_EQ(1, made_);
  EXPECT_EQ((Calls{"SetLoop 1", "SetAutoPlay 1", "SetUrlSource /music/a.mp3", "Prepare"}),
            PlayerCalls());
  EXPECT_EQ(kLivePlayerErrState, plugin_->Start("/music/b.mp3", false, 44100, 2));
}

// Walks the plugin through none, created, playing, paused and stopped in one run, so each step
// depends on the state the previous one left.
TEST_F(LivePlayerPluginTest, FollowsTheStateTable) {
  EXPECT_EQ(kLivePlayerErrState, plugin_->Pause());
  EXPECT_EQ(kLivePlayerErrState, plugin_->Resume());
  EXPECT_EQ(kLivePlayerErrState, plugin_->UnInitPlay());
  ASSERT_EQ(0, plugin_->InitPlay(false, 44100, 2));
  EXPECT_EQ(kLivePlayerErrState, plugin_->Stop());  // created, not started
  // A repeated InitPlay succeeds without asking the factory for a second player.
  ASSERT_EQ(0, plugin_->InitPlay(false, 44100, 2));
  EXPECT_EQ(1, made_);

  ASSERT_EQ(0, plugin_->LoopReq(false));  // stored for the start
  ASSERT_EQ(0, plugin_->Start("/music/a.mp3", false, 44100, 2));
  // Taking the calls here also discards the rest of the start sequence, which leaves only Pause
  // and Resume for the check below.
  EXPECT_EQ("SetLoop 0", PlayerCalls().front());
  ASSERT_EQ(0, plugin_->Pause());
  // Paused: Start resumes without looking at the URL.
  ASSERT_EQ(0, plugin_->Start("x", false, 44100, 2));
  EXPECT_EQ((Calls{"Pause", "Resume"}), PlayerCalls());
  // The fake reports nothing back, so these events come from the plugin itself.
  EXPECT_EQ((BgmEvents{{kBgmEventPaused, 0, 0}, {kBgmEventResumed, 0, 0}}), TakeEvents());

  ASSERT_EQ(0, plugin_->LoopReq(true));
  ASSERT_EQ(0, plugin_->Stop());
  EXPECT_EQ(LivePlayerPlugin::kStateStopped, plugin_->state_for_testing());
  // Stopped: pause only changes the state; the next start resumes the player.
  ASSERT_EQ(0, plugin_->Pause());
  EXPECT_EQ(LivePlayerPlugin::kStatePaused, plugin_->state_for_testing());
  ASSERT_EQ(0, plugin_->Start("/music/a.mp3", false, 44100, 2));
  // The pause made while stopped left no call here, and the start sent a Resume instead of a new
  // URL and Prepare.
  EXPECT_EQ((Calls{"SetLoop 1", "Stop", "Resume"}), PlayerCalls());
  EXPECT_EQ((BgmEvents{{kBgmEventResumed, 0, 0}}), TakeEvents());

  // 10 ms of 16-bit stereo at 48000 Hz: 480 samples x 2 channels x 2 bytes = 1920. The request
  // must reach the player with its arguments in the same order.
  plugin_->NeedMorePlayData(2, 48000, 1920);
  ASSERT_EQ(0, plugin_->Stop());
  // Watches the player without owning it. Once the test drops player_ as well, expiry proves that
  // the plugin kept no reference after UnInitPlay.
  auto released = std::weak_ptr<FakeBgmPlayer>(player_);
  ASSERT_EQ(0, plugin_->UnInitPlay());
  // The player was stopped before, so releasing it adds only UnInit and no second Stop.
  EXPECT_EQ((Calls{"Need 2 48000 1920", "Stop", "UnInit"}), player_->Take());
  player_.reset();
  EXPECT_TRUE(released.expired());
  EXPECT_EQ(LivePlayerPlugin::kStateNone, plugin_->state_for_testing());
}

// Releasing a player that still plays gives UnInit first and Stop after it, unlike the release of
// a stopped one above.
TEST_F(LivePlayerPluginTest, UnInitStopsAPlayingPlayer) {
  ASSERT_EQ(0, plugin_->Start("/music/a.mp3", false, 44100, 2));
  // Discards the start sequence so that the last check sees only the release.
  PlayerCalls();
  ASSERT_EQ(0, plugin_->UnInitPlay());
  EXPECT_EQ((Calls{"UnInit", "Stop"}), player_->Take());
}

// Feeds PCM in as the player would and checks when it reaches the sink. The return value is false
// for muted output or null data, but true with no sink linked.
TEST_F(LivePlayerPluginTest, ForwardsPcmUntilMutedOrUnlinked) {
  plugin_->ssrc.exchange(3);
  // One 10 ms block: 441 samples x 2 channels x 2 bytes = 1764.
  const std::vector<uint8_t> pcm(1764, 7);
  EXPECT_TRUE(plugin_->BGMPlayerAudioData(pcm.data(), 1, 441, 2, 44100, 1764));
  auto frames = Frames();
  ASSERT_EQ(1u, frames.size());
  // The frame carries the ssrc set above in extra_.
  EXPECT_EQ(3, frames[0]->frame->extra_);
  EXPECT_EQ(kLivePlayerPluginId, frames[0]->source_id);
  EXPECT_EQ(0, std::memcmp(frames[0]->frame->Data(), pcm.data(), pcm.size()));
  EXPECT_EQ(0, frames[0]->frame->timestamp1_us_);

  ASSERT_EQ(0, core_.SendMsg(kLivePlayerPluginId, std::make_shared<BgmOutputMuteMsg>(true)));
  // The mute message is handled on the task queue, which is flushed so that the mute is in force
  // for the next block.
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_FALSE(plugin_->BGMPlayerAudioData(pcm.data(), 1, 441, 2, 44100, 1764));
  ASSERT_EQ(0, plugin_->Start("/music/a.mp3", false, 44100, 2));  // a start forwards again
  EXPECT_TRUE(plugin_->BGMPlayerAudioData(pcm.data(), 1, 441, 2, 44100, 1764));
  EXPECT_FALSE(plugin_->BGMPlayerAudioData(nullptr, 1, 441, 2, 44100, 1764));
  // Frames() still includes the frame seen earlier: that one plus the block after the start make
  // 2, so the muted and null blocks added none.
  EXPECT_EQ(2u, Frames().size());

  ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, sink_, nullptr));
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_TRUE(plugin_->BGMPlayerAudioData(pcm.data(), 1, 441, 2, 44100, 1764));
  // Still 2: with the link gone the block was accepted but delivered nowhere.
  EXPECT_EQ(2u, Frames().size());
}

// The internal player end to end: the plugin pulls the file in playout-sized blocks.
class LivePlayerPluginMusicTest : public BgmTest {
 protected:
  // Plays `source` once through and into its second round. `pcm` is what the track decodes to, and
  // the track must last half a second, as the progress events expect 500 ms.
  void PlaysAndLoops(const std::string& source, const std::vector<int16_t>& pcm) {
    plugin_->ssrc.exchange(1);
    ASSERT_EQ(0, plugin_->Start(source, false, 44100, 2));
    EXPECT_EQ((BgmEvents{{kBgmEventPlaying, 0, 0}, {kBgmEventProgress, 0, 500}}), TakeEvents());
    // Nothing played yet: the clock's ticks have no new position to report.
    loop_->AdvanceForTesting(0);
    loop_->AdvanceForTesting(1000);
    EXPECT_TRUE(TakeEvents().empty());

    // Samples are 2 bytes each: half a second of 44100 Hz stereo is 44100 samples, or 88200 bytes,
    // which gives 50 blocks.
    const size_t blocks = pcm.size() * 2 / 1764;  // the whole track, then its end
    // Makes blocks + 2 pulls, 52 for 50 blocks, yet 51 frames are expected: the pull that meets
    // the end of the track delivers none.
    for (size_t i = 0; i <= blocks + 1; ++i) plugin_->NeedMorePlayData(2, 44100, 1764);
    auto frames = Frames();
    ASSERT_EQ(blocks + 1, frames.size());
    std::vector<uint8_t> played;
    for (size_t i = 0; i < blocks; ++i) {
      EXPECT_EQ(441, frames[i]->frame->samples_);
      EXPECT_EQ(1, frames[i]->frame->extra_);
      played.insert(played.end(), frames[i]->frame->Data(), frames[i]->frame->Data() + 1764);
    }
    EXPECT_EQ(0, std::memcmp(played.data(), pcm.data(), played.size()));
    // Looped: the block after the end is the track's first one again.
    EXPECT_EQ(0, std::memcmp(frames[blocks]->frame->Data(), pcm.data(), 1764));
    const BgmEvents events = TakeEvents();
    // Only the first two events matter here. The min keeps the range inside a shorter list, which
    // then fails the comparison instead of being read past its end.
    EXPECT_EQ((BgmEvents{{kBgmEventCompleted, 0, 0}, {kBgmEventPlaying, 0, 0}}),
              BgmEvents(events.begin(), events.begin() + std::min<size_t>(2, events.size())));
    // The looped play's position: one block of 10 ms.
    loop_->AdvanceForTesting(1000);
    // The position restarted with the loop; counted on from the first round it would be 510.
    EXPECT_EQ((BgmEvents{{kBgmEventProgress, 10, 500}}), TakeEvents());
    ASSERT_EQ(0, plugin_->Stop());
    ASSERT_EQ(0, plugin_->UnInitPlay());
  }
};

// The 0.5 given to MakeWav is the half second that PlaysAndLoops relies on.
TEST_F(LivePlayerPluginMusicTest, PlaysAndLoopsAFile) {
  std::vector<int16_t> pcm;
  const std::string wav = MakeWav(0.5, &pcm);
  PlaysAndLoops(wav, pcm);
}

TEST_F(LivePlayerPluginMusicTest, PlaysAndLoopsTheSameFileOverHttp) {
  std::vector<int16_t> pcm;
  const std::string wav = MakeWav(0.5, &pcm);
  TestHttpServer server;
  server.SetReply(200, morvo_testing::ReadFile(wav));
  // The query rides along to the server, but its value must not show up in any log line.
  PlaysAndLoops(server.Url() + "?token=secret", pcm);
  EXPECT_EQ(0, logs_.Count("secret"));
}

// The player reports every state it enters, a pause or resume the plugin asked for too; the
// host still hears each change once, and a resume as a resume, not as a new start.
TEST_F(LivePlayerPluginMusicTest, EachPauseAndResumeIsReportedOnce) {
  std::vector<int16_t> pcm;
  const std::string wav = MakeWav(0.5, &pcm);
  // No PCM is pulled in this test, so the position stays 0 and the only progress events are those
  // of the two fresh starts.
  ASSERT_EQ(0, plugin_->Start(wav, false, 44100, 2));
  EXPECT_EQ((BgmEvents{{kBgmEventPlaying, 0, 0}, {kBgmEventProgress, 0, 500}}), TakeEvents());
  ASSERT_EQ(0, plugin_->Pause());
  EXPECT_EQ((BgmEvents{{kBgmEventPaused, 0, 0}}), TakeEvents());
  ASSERT_EQ(0, plugin_->Resume());
  EXPECT_EQ((BgmEvents{{kBgmEventResumed, 0, 0}}), TakeEvents());
  ASSERT_EQ(0, plugin_->Pause());
  ASSERT_EQ(0, plugin_->Start(wav, false, 44100, 2));  // resumes
  EXPECT_EQ((BgmEvents{{kBgmEventPaused, 0, 0}, {kBgmEventResumed, 0, 0}}), TakeEvents());
  // A stop and a new start are changes of their own.
  ASSERT_EQ(0, plugin_->Stop());
  EXPECT_EQ((BgmEvents{{kBgmEventStopped, 0, 0}}), TakeEvents());
  ASSERT_EQ(0, plugin_->Start(wav, false, 44100, 2));
  EXPECT_EQ((BgmEvents{{kBgmEventPlaying, 0, 0}, {kBgmEventProgress, 0, 500}}), TakeEvents());
  ASSERT_EQ(0, plugin_->Stop());
  ASSERT_EQ(0, plugin_->UnInitPlay());
}

// Start itself returns 0 for a source that cannot be opened; the failure reaches the host as an
// event.
TEST_F(LivePlayerPluginMusicTest, AnUnreadableSourceReportsOpenFailure) {
  ASSERT_EQ(0, plugin_->Start(dir_.File("missing.mp3?token=secret"), false, 44100, 2));
  // Nothing plays: neither a playing state nor progress follows the failure.
  EXPECT_EQ((BgmEvents{{kBgmEventOpenFailed, 0, 0}}), TakeEvents());
  // The failure is logged once, without the query part of the source.
  EXPECT_EQ(1, logs_.Count("Error initPlayer at URL: "));
  EXPECT_EQ(0, logs_.Count("secret"));
  // Pulling after the failure must not produce a frame, not even silence.
  plugin_->NeedMorePlayData(2, 44100, 1764);
  EXPECT_TRUE(Frames().empty());
}

}  // namespace
}  // namespace avcore
