/*
 * Checks the delay calculation on its own with hand-computed steps, then the synchronizer that
 * drives it, using fake streams that record the delays they are given. The behaviour depends on
 * process-wide switches, so each test sets them through a scoped object before computing anything.
 * The calculation keeps state between calls, so most cases start with a new object, and reusing
 * one is how the tests show a step being taken back or adding up.
 */
#include "qos_client/zamo/rtcore/video/stream_synchronization.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "qos_client/zamo/rtcore/video/rtp_streams_synchronizer.h"

namespace rtcore_qos {
namespace {

// Sets the three synchronisation switches for one test and restores them after.
class SyncSwitches {
 public:
  SyncSwitches(bool avsync_opt, bool latency_opt, bool video_to_audio) {
    auto& config = QivGlobalConfig::qos_config;
    // The old values are read before the new ones are stored. Objects may be nested, since the
    // inner one is destroyed first and puts back what the outer one had set.
    saved_ = {config.enable_avsync_opt.load(), config.enable_audio_video_latency_opti.load(),
              config.enable_sync_video_delay_to_audio.load()};
    config.enable_avsync_opt = avsync_opt;
    config.enable_audio_video_latency_opti = latency_opt;
    config.enable_sync_video_delay_to_audio = video_to_audio;
  }
  ~SyncSwitches() {
    auto& config = QivGlobalConfig::qos_config;
    config.enable_avsync_opt = saved_[0];
    config.enable_audio_video_latency_opti = saved_[1];
    config.enable_sync_video_delay_to_audio = saved_[2];
  }

 private:
  std::vector<bool> saved_;
};

struct Targets {
  bool changed;
  int audio_ms;
  int video_ms;
};

Targets Compute(StreamSynchronization* sync, int relative_delay_ms, int video_delay_ms = 0,
                int audio_delay_ms = 0) {
  // The audio target starts at -1, so a call that writes nothing can be told from one that writes
  // 0. The video field goes in as the current delay and comes out as the target.
  Targets t{false, -1, video_delay_ms};
  t.changed = sync->ComputeDelays(relative_delay_ms, audio_delay_ms, &t.audio_ms, &t.video_ms);
  return t;
}

TEST(StreamSynchronizationTest, AverageDifferenceUnder30MsChangesNothing) {
  SyncSwitches switches(false, false, false);
  StreamSynchronization sync(1, 2);
  // 119 / 4 is 29, just under the limit, and the average is kept for the next call.
  EXPECT_FALSE(Compute(&sync, 119).changed);  // average 29
  EXPECT_EQ(sync.avg_diff_ms(), 29);
  StreamSynchronization sync30(1, 2);
  const Targets t = Compute(&sync30, 120);  // average 30, step 120 / 8
  ASSERT_TRUE(t.changed);
  EXPECT_EQ(t.audio_ms, 15);
  EXPECT_EQ(t.video_ms, 0);
  EXPECT_EQ(sync30.avg_diff_ms(), 0);
}

TEST(StreamSynchronizationTest, StepsAreBoundedAndTakeBackTheOtherSideFirst) {
  struct Case {
    const char* name;
    bool latency_opt;
    int relative_delay_ms;
    int audio_ms;
    int video_ms;
  };
  // Starting from an average of 0, the steps are 4000 / 8 = 500, cut to 80, the same with the sign
  // turned, 400 / 8 = 50, and 200 / 4 = 50 with the switch on.
  const Case cases[] = {
      {"video lags: audio waits, at most 80 ms", false, 4000, 80, 0},
      {"audio lags: video waits", false, -4000, 0, 80},
      {"half the average without the latency switch", false, 400, 50, 0},
      {"the whole average with it", true, 200, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSwitches switches(false, c.latency_opt, false);
    StreamSynchronization sync(1, 2);
    const Targets t = Compute(&sync, c.relative_delay_ms);
    ASSERT_TRUE(t.changed);
    EXPECT_EQ(t.audio_ms, c.audio_ms);
    EXPECT_EQ(t.video_ms, c.video_ms);
  }

  // Extra video delay is taken back before audio is delayed.
  SyncSwitches switches(false, false, false);
  StreamSynchronization sync(1, 2);
  ASSERT_TRUE(Compute(&sync, -4000).changed);
  EXPECT_EQ(sync.extra_video_delay_ms(), 80);
  // The average was cleared by the previous step, so this one is 400 / 8 = 50 and lowers the extra
  // video delay from 80 to 30. Audio gets none while video still has some to give back.
  const Targets t = Compute(&sync, 400);
  ASSERT_TRUE(t.changed);
  EXPECT_EQ(sync.extra_video_delay_ms(), 30);
  EXPECT_EQ(sync.extra_audio_delay_ms(), 0);
}

TEST(StreamSynchronizationTest, AudioTargetStaysWithin500MsUnderTheSyncOption) {
  for (bool avsync_opt : {false, true}) {
    SCOPED_TRACE(avsync_opt);
    SyncSwitches switches(avsync_opt, false, false);
    StreamSynchronization sync(1, 2);
    int highest_audio_ms = 0;
    for (int i = 0; i < 20; ++i) {
      // Each call clears the average, so each step is again cut to 80. Twenty steps reach 1600;
      // with the option the seventh would reach 560 and is held at 500.
      const Targets t = Compute(&sync, 4000);
      ASSERT_TRUE(t.changed);
      highest_audio_ms = std::max(highest_audio_ms, t.audio_ms);
    }
    EXPECT_EQ(highest_audio_ms, avsync_opt ? 500 : 1600);
  }
}

// A stream whose state is set by the test through `info`, empty until then, and which keeps every
// minimum delay it is handed, in order.
class FakeSyncable : public Syncable {
 public:
  explicit FakeSyncable(int id) : id_(id) {}
  int id() const override { return id_; }
  std::optional<Info> GetInfo() const override { return info; }
  uint32_t GetPlayoutTimestamp() const override { return 0; }
  void SetMinimumPlayoutDelay(int delay_ms) override { delays.push_back(delay_ms); }

  std::optional<Info> info;
  std::vector<int> delays;

 private:
  int id_;
};

TEST(RtpStreamsSynchronizerTest, RunsWithoutSenderReportsUnderTheSyncOptionOnlyOnNewVideo) {
  SyncSwitches switches(true, false, true);
  FakeSyncable video(1);
  FakeSyncable audio(2);
  RtpStreamsSynchronizer synchronizer(&video);
  synchronizer.Process();  // no audio stream: nothing
  synchronizer.ConfigureSync(&audio);
  audio.info = Syncable::Info{};
  video.info = Syncable::Info{};
  video.info->latest_receive_time_ms = 1000;
  video.info->current_delay_ms = 200;
  synchronizer.Process();
  // A difference of 200 averages to 50 and gives a step of 25, all of it on the audio side. The
  // single entry also shows that the earlier run without audio set nothing.
  EXPECT_EQ(video.delays, (std::vector<int>{0}));
  EXPECT_EQ(audio.delays, (std::vector<int>{25}));

  // The receive time is still 1000, so this run must not add another delay.
  synchronizer.Process();  // no new video
  EXPECT_EQ(video.delays.size(), 1u);

  RtpStreamsSynchronizer::SyncOffset offset;
  // The preset -1 shows that the offset is filled in even though the call returns false.
  offset.target_audio_delay_ms = -1;
  EXPECT_FALSE(synchronizer.GetStreamSyncOffsetInMs(0, 0, &offset));  // no sender reports
  EXPECT_EQ(offset.target_audio_delay_ms, 25);
  EXPECT_EQ(offset.video_audio_diff_ms, 200);

  // Without the option the missing sender reports end every run.
  SyncSwitches strict(false, false, true);
  // A newer receive time rules out the lack of new video as the reason this run sets nothing.
  video.info->latest_receive_time_ms = 2000;
  synchronizer.Process();
  EXPECT_EQ(video.delays.size(), 1u);
}

}  // namespace
}  // namespace rtcore_qos
