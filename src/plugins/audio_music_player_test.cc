#include "plugins/audio_music_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_session.h"
#include "platform/music/music_reader.h"
#include "platform/system/main_run_loop.h"
#include "testing/music_files.h"
#include "testing/scoped_process_state.h"
#include "testing/test_http_server.h"

namespace avcore {
namespace {

// What the player reported, in order: "state 3", "progress 0/1000", "error 285212675 ...",
// "pcm <bytes> <rate> <channels>".
class RecordingDelegate : public AudioMusicPlayerDelegate {
 public:
  void onPcmFrame(const uint8_t* data, int32_t size, int32_t rate, int32_t channels) override {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back("pcm " + std::to_string(size) + " " + std::to_string(rate) + " " +
                       std::to_string(channels));
    pcm_.insert(pcm_.end(), data, data + size);
  }
  void onPlayStateChange(int32_t state) override { Add("state " + std::to_string(state)); }
  void onPlayProgress(int64_t position, int64_t duration) override {
    Add("progress " + std::to_string(position) + "/" + std::to_string(duration));
  }
  void onPlayError(int32_t code, const std::string& message) override {
    Add("error " + std::to_string(code) + " " + message);
  }

  // Reports since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> taken;
    taken.swap(reports_);
    return taken;
  }
  std::vector<uint8_t> TakePcm() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<uint8_t> taken;
    taken.swap(pcm_);
    return taken;
  }

 private:
  void Add(const std::string& report) {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back(report);
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<uint8_t> pcm_;
};

using Reports = std::vector<std::string>;

class AudioMusicPlayerTest : public ::testing::Test {
 protected:
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 2;
  static constexpr int kBlock = 1764;  // 10 ms

  void SetUp() override {
    loop_->SetManualTimeForTesting(true);
    // 0.5 s of a tone: 88200 bytes at 44100 Hz stereo, 50 blocks of 10 ms.
    pcm_ = morvo_testing::ToneSamples(kRate, kChannels, 0.5);
    wav_ = dir_.File("music.wav");
    ASSERT_TRUE(morvo_testing::WriteWav(wav_, pcm_, kRate, kChannels));
    player_ = AudioMusicPlayer::Create();
    player_->setDelegate(delegate_);
  }
  void TearDown() override { player_.reset(); }

  void StartWav() {
    player_->setUrl(wav_);
    player_->startPlay(kRate, kChannels);
  }
  // Asks for `blocks` blocks of 10 ms, as the playout does.
  void Play(int blocks) {
    for (int i = 0; i < blocks; ++i) player_->NeedMorePlayData(kChannels, kRate, kBlock);
  }
  // The progress reports since the last call; other reports are dropped.
  Reports Progress() {
    Reports progress;
    for (const std::string& report : delegate_->Take()) {
      if (report.rfind("progress ", 0) == 0) progress.push_back(report);
    }
    return progress;
  }
  const uint8_t* PcmBytes() const { return reinterpret_cast<const uint8_t*>(pcm_.data()); }
  size_t PcmSize() const { return pcm_.size() * 2; }

  morvo_testing::ScopedProcessStateForTest process_state_;
  platform::MainRunLoop* loop_ = platform::MainRunLoop::Shared();
  morvo_testing::TempDir dir_;
  std::vector<int16_t> pcm_;
  std::string wav_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<AudioMusicPlayer> player_;
};

// Progress is the position of the music handed out, checked every second and reported when it
// moved: the start once, no second ahead, none gained over a pause, never past the end.
TEST_F(AudioMusicPlayerTest, ProgressIsThePositionPlayedReportedOncePerPosition) {
  StartWav();
  EXPECT_EQ((Reports{"state 3", "progress 0/500"}), delegate_->Take());
  loop_->AdvanceForTesting(0);  // the timer's immediate firing: nothing played yet
  EXPECT_TRUE(delegate_->Take().empty());
  Play(20);  // 200 ms
  loop_->AdvanceForTesting(999);
  EXPECT_TRUE(Progress().empty());
  loop_->AdvanceForTesting(1);
  EXPECT_EQ((Reports{"progress 200/500"}), Progress());
  loop_->AdvanceForTesting(1000);  // nothing played since
  EXPECT_TRUE(Progress().empty());
  player_->pausePlay();
  loop_->AdvanceForTesting(5000);
  EXPECT_EQ((Reports{"state 4"}), delegate_->Take());
  player_->resumePlay();
  loop_->AdvanceForTesting(0);
  EXPECT_EQ((Reports{"state 3"}), delegate_->Take());
  Play(15);
  loop_->AdvanceForTesting(1000);
  EXPECT_EQ((Reports{"progress 350/500"}), Progress());
  Play(15);  // the rest of the track
  loop_->AdvanceForTesting(1000);
  EXPECT_EQ((Reports{"progress 500/500"}), Progress());
  Play(1);  // the end: the play ends on the main loop
  loop_->AdvanceForTesting(3000);
  EXPECT_TRUE(Progress().empty());
}

TEST_F(AudioMusicPlayerTest, StartWithoutSourceDoesNothing) {
  player_->startPlay(kRate, kChannels);
  loop_->AdvanceForTesting(2000);
  player_->NeedMorePlayData(kChannels, kRate, kBlock);
  EXPECT_TRUE(delegate_->Take().empty());
}

// The decoder's blocks of this file are 4096 bytes: pieces of 1000 bytes straddle block
// boundaries, and each piece of 10000 spans three blocks.
TEST_F(AudioMusicPlayerTest, HandsOutTheTrackInRequestedPiecesAcrossDecodedBlocks) {
  const struct {
    int32_t piece;
    int pieces;
  } kCases[] = {{1000, 20}, {10000, 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.piece);
    player_ = AudioMusicPlayer::Create();  // each case from the track's start
    player_->setDelegate(delegate_);
    StartWav();
    delegate_->Take();
    for (int i = 0; i < c.pieces; ++i) player_->NeedMorePlayData(kChannels, kRate, c.piece);
    const std::vector<uint8_t> pcm = delegate_->TakePcm();
    ASSERT_EQ(static_cast<size_t>(c.piece) * c.pieces, pcm.size());
    EXPECT_EQ(0, std::memcmp(pcm.data(), PcmBytes(), pcm.size()));
    EXPECT_EQ("pcm " + std::to_string(c.piece) + " 44100 2", delegate_->Take().front());
  }
}

TEST_F(AudioMusicPlayerTest, PausedPlayerHandsOutNothing) {
  StartWav();
  player_->pausePlay();
  delegate_->Take();
  player_->NeedMorePlayData(kChannels, kRate, kBlock);
  EXPECT_TRUE(delegate_->Take().empty());
}

TEST_F(AudioMusicPlayerTest, AnotherFormatRestartsTheTrackAndDeliversNothingOnce) {
  StartWav();
  player_->NeedMorePlayData(kChannels, kRate, kBlock);
  delegate_->Take();
  delegate_->TakePcm();
  player_->NeedMorePlayData(1, 48000, 960);
  // The track starts over, but the play is no new start: the owner has heard its 0 already.
  EXPECT_TRUE(delegate_->Take().empty());
  EXPECT_TRUE(delegate_->TakePcm().empty());
  player_->NeedMorePlayData(1, 48000, 960);
  // The track from its start, decoded at the new format.
  std::unique_ptr<platform::MusicReader> reader;
  ASSERT_EQ(0, platform::MusicReader::Open(wav_, 48000, 1, &reader));
  ASSERT_EQ(0, reader->Start(0));
  std::vector<uint8_t> expected;
  bool decode_error = false;
  ASSERT_TRUE(reader->Next(&expected, &decode_error));
  const std::vector<uint8_t> pcm = delegate_->TakePcm();
  ASSERT_EQ(960u, pcm.size());
  EXPECT_EQ(0, std::memcmp(pcm.data(), expected.data(), 960));
}

TEST_F(AudioMusicPlayerTest, LoopsFromTheStartAtTheEnd) {
  player_->setLoop(true);
  StartWav();
  // 50 blocks of 10 ms are the whole track, then a short one is owed nothing.
  const size_t blocks = PcmSize() / kBlock;
  for (size_t i = 0; i < blocks; ++i) player_->NeedMorePlayData(kChannels, kRate, kBlock);
  delegate_->Take();
  delegate_->TakePcm();
  player_->NeedMorePlayData(kChannels, kRate, kBlock);  // at the end: complete, loop
  EXPECT_EQ((Reports{"state 6", "state 3"}), delegate_->Take());
  player_->NeedMorePlayData(kChannels, kRate, kBlock);
  const std::vector<uint8_t> pcm = delegate_->TakePcm();
  ASSERT_EQ(static_cast<size_t>(kBlock), pcm.size());
  EXPECT_EQ(0, std::memcmp(pcm.data(), PcmBytes(), kBlock));
}

TEST_F(AudioMusicPlayerTest, ALoopedUrlThatCannotBeReadAgainEndsThePlay) {
  TestHttpServer server;
  server.SetReply(200, morvo_testing::ReadFile(wav_));
  player_->setLoop(true);
  player_->setUrl(server.Url());
  player_->startPlay(kRate, kChannels);
  loop_->AdvanceForTesting(0);
  for (size_t i = 0; i < PcmSize() / kBlock; ++i) {
    player_->NeedMorePlayData(kChannels, kRate, kBlock);
  }
  delegate_->Take();
  EXPECT_EQ(PcmSize(), delegate_->TakePcm().size());
  server.SetReply(404, "");
  player_->NeedMorePlayData(kChannels, kRate, kBlock);
  EXPECT_EQ((Reports{"state 6"}), delegate_->Take());
  loop_->AdvanceForTesting(0);  // the loop's restarted clock ticks once, then the play ends
  delegate_->Take();
  player_->NeedMorePlayData(kChannels, kRate, kBlock);
  loop_->AdvanceForTesting(3000);
  EXPECT_TRUE(delegate_->TakePcm().empty());
  EXPECT_TRUE(delegate_->Take().empty());
}

TEST_F(AudioMusicPlayerTest, WithoutLoopTheLastShortBlockIsZeroFilledAndThePlayerStops) {
  StartWav();
  loop_->AdvanceForTesting(0);
  const size_t blocks = PcmSize() / 1000;  // 88 whole pieces, then 200 bytes are left
  for (size_t i = 0; i < blocks; ++i) player_->NeedMorePlayData(kChannels, kRate, 1000);
  delegate_->Take();
  delegate_->TakePcm();
  player_->NeedMorePlayData(kChannels, kRate, 1000);
  const std::vector<uint8_t> last = delegate_->TakePcm();
  ASSERT_EQ(1000u, last.size());
  EXPECT_EQ(0, std::memcmp(last.data(), PcmBytes() + blocks * 1000, 200));
  EXPECT_EQ(std::vector<uint8_t>(800, 0), std::vector<uint8_t>(last.begin() + 200, last.end()));
  EXPECT_EQ((Reports{"pcm 1000 44100 2", "state 6"}), delegate_->Take());
  loop_->AdvanceForTesting(0);  // the end of play runs on the main loop
  player_->NeedMorePlayData(kChannels, kRate, 1000);
  loop_->AdvanceForTesting(3000);
  EXPECT_TRUE(delegate_->TakePcm().empty());
  EXPECT_TRUE(delegate_->Take().empty());
}

TEST_F(AudioMusicPlayerTest, ASourceThatDoesNotOpenReportsOnlyTheFailure) {
  const std::string text = dir_.File("notes.txt");
  std::ofstream(text) << "no music here";
  const std::string missing = dir_.File("missing.wav");
  const std::string empty = dir_.File("empty.wav");
  std::ofstream(empty).close();
  for (const std::string& source : {text, missing, empty, dir_.File("")}) {
    SCOPED_TRACE(source);
    player_->setUrl(source);
    player_->startPlay(kRate, kChannels);
    // An error, then neither a playing state nor a progress clock.
    const Reports reports = delegate_->Take();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].rfind("error ", 0)) << reports[0];
    loop_->AdvanceForTesting(3000);
    player_->NeedMorePlayData(kChannels, kRate, kBlock);
    EXPECT_TRUE(delegate_->Take().empty());
    EXPECT_TRUE(delegate_->TakePcm().empty());
  }
  player_->setUrl(text);
  player_->startPlay(kRate, kChannels);
  EXPECT_EQ((Reports{"error 285212675 music file open failed"}), delegate_->Take());
}

TEST_F(AudioMusicPlayerTest, InterruptionHoldsTheProgressClock) {
  StartWav();
  loop_->AdvanceForTesting(0);
  Play(10);
  delegate_->Take();
  platform::AudioSession::Shared()->BeginInterruption();
  loop_->AdvanceForTesting(0);
  Play(10);
  loop_->AdvanceForTesting(3000);
  EXPECT_TRUE(Progress().empty());
  platform::AudioSession::Shared()->EndInterruption(true);
  loop_->AdvanceForTesting(0);
  EXPECT_EQ((Reports{"progress 200/500"}), Progress());
}

TEST_F(AudioMusicPlayerTest, MasksQueriesOfLoggedUrls) {
  EXPECT_EQ("https://h/a.mp3?***", MaskMusicUrl("https://h/a.mp3?token=secret"));
  EXPECT_EQ("https://h/a.mp3#***", MaskMusicUrl("https://h/a.mp3#key"));
  EXPECT_EQ("/music/a.mp3", MaskMusicUrl("/music/a.mp3"));
}

}  // namespace
}  // namespace avcore
