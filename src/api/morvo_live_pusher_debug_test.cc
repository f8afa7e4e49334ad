/*
 * Checks the path from push statistics to the floating debug window, with the window's update
 * timer ticked by hand. The fixture puts its own timer factory and data sink into the process-wide
 * window, so a tick asks the registered source for a sample and the sink stores a copy of what
 * arrives. Several tests build a pusher before or after the debug view goes on, since that order
 * decides whether it becomes the source. One ticks from a second thread while the pusher is
 * destroyed. The last test needs no window and checks the field-by-field copy from statistics to
 * record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_live_pusher_test_util.h"
#include "api/morvo_push_debug_info.h"
#include "api/morvo_push_floating_window.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/pusher_records/live_pusher_callback_data.h"

namespace {

using pusher_test::PusherFixture;

// The window's update timer, ticked by the test.
class ManualUpdateTimer : public MorvoPushFloatingWindow::UpdateTimer {
 public:
  // Publishes itself through the fixture's pointer, because the window owns the timer and the test
  // has no other way to reach it.
  ManualUpdateTimer(std::function<void()> tick, ManualUpdateTimer** current)
      : tick_(std::move(tick)), current_(current) {
    *current_ = this;
  }
  // Clears the pointer only if it still names this timer. Should the window build a new timer
  // before it drops the old one, the new one's address survives.
  ~ManualUpdateTimer() override {
    if (*current_ == this) *current_ = nullptr;
  }
  // Runs the callback on the calling thread, so the sink has its sample by the time this returns
  // and a test can count at once.
  void Tick() { tick_(); }

 private:
  std::function<void()> tick_;
  // Points at the fixture's timer_, so the fixture has to outlive the timer.
  ManualUpdateTimer** current_;
};

// Gives the shared window a manual timer and a monitor that keeps what each tick hands it;
// leaves the window removed and the debug view off.
class DebugWindowTest : public PusherFixture {
 protected:
  // The window is shared by the whole process, so lines left by an earlier test are cleared before
  // anything is asserted about the log.
  void SetUp() override {
    PusherFixture::SetUp();
    window().clearDebugLog();
    // Has to be in place before the window is shown, which is when the timer gets built.
    window().SetTimerFactoryForTesting([this](int64_t interval_ms, std::function<void()> tick) {
      EXPECT_EQ(interval_ms, 3000);
      return std::make_unique<ManualUpdateTimer>(std::move(tick), &timer_);
    });
    // A tick without data is stored as a null entry. The number of samples therefore counts ticks,
    // not just successful collections. The copy lets a test read a record after its tick has
    // ended.
    window().setMonitorDataSink([this](const MorvoPushDebugInfo* info) {
      std::lock_guard<std::mutex> lock(mu_);
      samples_.push_back(info ? std::make_unique<MorvoPushDebugInfo>(*info) : nullptr);
    });
  }
  // Hiding comes first: it makes the window drop its timer, whose destructor still writes to
  // timer_. The sink and the factory capture this fixture, so both are taken out of the shared
  // window before the fixture goes away.
  void TearDown() override {
    MorvoLivePusherCore::hideDebugView();
    window().setMonitorDataSink(nullptr);
    window().SetTimerFactoryForTesting(nullptr);
    PusherFixture::TearDown();
  }

  static MorvoPushFloatingWindow& window() { return MorvoPushFloatingWindow::sharedInstance(); }
  // Ticks the window's timer, which must run.
  void Tick() {
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_NE(timer_, nullptr);
    timer_->Tick();
  }
  size_t Samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_.size();
  }
  // The record lives on the heap behind its own pointer, so the result stays valid when later
  // ticks make the vector grow. An index past the end throws.
  const MorvoPushDebugInfo* Sample(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_.at(i).get();
  }

  // Set and cleared by the timer itself; null means that the window has no timer running.
  ManualUpdateTimer* timer_ = nullptr;
  // Guards samples_, which the sink may fill from a ticker thread while the test counts.
  std::mutex mu_;
  std::vector<std::unique_ptr<MorvoPushDebugInfo>> samples_;
};

TEST_F(DebugWindowTest, TheWindowTicksWhileShownAndKeepsLinesAfterItsFirstShow) {
  // Starts from a hidden window whatever ran before, so the null timer below is a known state.
  window().remove();
  EXPECT_EQ(timer_, nullptr);
  int asked = 0;
  window().startUpdateDebugData([&] {
    ++asked;
    auto info = std::make_unique<MorvoPushDebugInfo>();
    // The call count travels as the width. Width 2 in the second sample shows that the source was
    // asked once per tick, and not by registering it or showing the window.
    info->videoWidth = asked;
    return info;
  });
  window().show();
  EXPECT_TRUE(window().isShown());
  Tick();
  Tick();
  ASSERT_EQ(Samples(), 2u);
  EXPECT_EQ(Sample(1)->videoWidth, 2);
  // Without a source each tick hands on none.
  window().stopUpdateDebugData();
  Tick();
  ASSERT_EQ(Samples(), 3u);
  EXPECT_EQ(Sample(2), nullptr);
  // Removing stops the timer and drops the source.
  window().startUpdateDebugData([] { return std::make_unique<MorvoPushDebugInfo>(); });
  window().remove();
  EXPECT_FALSE(window().isShown());
  EXPECT_FALSE(window().hasDebugDataBlock());
  EXPECT_EQ(timer_, nullptr);
  // Shown once, the window keeps lines while hidden, the oldest going first past its bound.
  window().addDebugLog("hidden");
  EXPECT_EQ(window().debugLogs(), std::vector<std::string>{"hidden"});
  for (size_t i = 0; i < MorvoPushFloatingWindow::kMaxDebugLogLines; ++i) {
    window().addDebugLog("line " + std::to_string(i));
  }
  const std::vector<std::string> lines = window().debugLogs();
  ASSERT_EQ(lines.size(), MorvoPushFloatingWindow::kMaxDebugLogLines);
  EXPECT_EQ(lines.front(), "line 0");
}

// The debug view goes on before the pusher is built, because startUpdateDebugInfo returns without
// registering a source while the flag is off.
TEST_F(DebugWindowTest, APusherBuiltWhileTheDebugViewIsOnFeedsEveryTickUntilDestory) {
  MorvoLivePusherCore::showDebugView();
  Create();
  ASSERT_TRUE(window().hasDebugDataBlock());
  Tick();
  Tick();
  ASSERT_EQ(Samples(), 2u);
  // Fresh statistics of an engine that does not preview: its seeded figures.
  const MorvoPushDebugInfo* info = Sample(1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->audioChannel, 1);
  EXPECT_EQ(info->audioEncoderMode, 1);
  EXPECT_EQ(info->resolution, pusher_->getResolutionSting(config_->resolution()));
  EXPECT_GT(info->memory, 0);
  // The debug lines of its life reach the window.
  const std::vector<std::string> lines = window().debugLogs();
  ASSERT_GE(lines.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the version itself open.
  EXPECT_EQ(lines[lines.size() - 2].rfind("Pusher Init, Version:", 0), 0u);
  EXPECT_EQ(lines.back(), "Set Info Delegate");
  pusher_->OnEngineEvent(static_cast<int32_t>(0xf0030901), avcore::LivePusherCallbackData{});
  EXPECT_EQ(window().debugLogs().back(), "CallBack - Push Started");

  // The window stays shown and its timer keeps running; what ends is the source, so the next tick
  // delivers null.
  pusher_->destory();
  EXPECT_FALSE(window().hasDebugDataBlock());
  Tick();
  ASSERT_EQ(Samples(), 3u);
  EXPECT_EQ(Sample(2), nullptr);
}

// The flag is consulted when the feed is started, so switching the view on later does not attach a
// pusher that already exists.
TEST_F(DebugWindowTest, APusherBuiltBeforeTheDebugViewFeedsNothing) {
  Create();
  MorvoLivePusherCore::showDebugView();
  EXPECT_FALSE(window().hasDebugDataBlock());
  Tick();
  ASSERT_EQ(Samples(), 1u);
  EXPECT_EQ(Sample(0), nullptr);
  pusher_->destory();
}

TEST_F(DebugWindowTest, ATickDuringDestoryNeverReachesAFreedPusher) {
  MorvoLivePusherCore::showDebugView();
  Create();
  // The ticker thread uses this copy rather than timer_. The timer stays alive past the join,
  // since the window is not hidden until TearDown.
  ManualUpdateTimer* timer = timer_;
  ASSERT_NE(timer, nullptr);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) timer->Tick();
  });
  // Waits until the ticker has delivered something, so that destory really runs against live
  // ticks.
  ASSERT_TRUE(pusher_test::WaitFor([&] { return Samples() > 0; }));
  pusher_->destory();
  pusher_.reset();
  const size_t after = Samples();
  // Demands at least three more ticks after the pusher was freed. Each goes through the feed or
  // finds no source, and must not touch the pusher.
  ASSERT_TRUE(pusher_test::WaitFor([&] { return Samples() > after + 2; }));
  stop = true;
  ticker.join();
  // A tick under way at destory may still deliver a real record, so only the last sample has to be
  // null.
  EXPECT_EQ(Sample(Samples() - 1), nullptr);
}

TEST_F(DebugWindowTest, DebugLinesAreFormattedOnlyWhileTheDebugViewIsOn) {
  window().show();  // the window takes lines; the pusher's flag is still off
  Create();
  pusher_->addDebugLog("Bitrate %d/%s", 800, "kbps");
  pusher_->setSnapshotDelegate(nullptr);  // a debug line of its own
  EXPECT_TRUE(window().debugLogs().empty());
  MorvoLivePusherCore::showDebugView();
  pusher_->addDebugLog("Bitrate %d/%s", 800, "kbps");
  // A null format is dropped before formatting, so it leaves no line in the list below.
  pusher_->addDebugLog(nullptr);
  pusher_->setSnapshotDelegate(nullptr);
  // Comparing the whole list also proves that nothing from before showDebugView was held back and
  // added later.
  EXPECT_EQ(window().debugLogs(),
            (std::vector<std::string>{"Bitrate 800/kbps", "Set Snapshot Delegate"}));
  pusher_->destory();
}

// The inputs differ from one another, so two swapped fields would show. The fractions 12.5 and
// 80.25 are exact in binary, which allows plain equality after widening to double.
TEST(DebugInfoFromStatsTest, EveryFieldComesFromItsStatistic) {
  MorvoLivePushStatsInfo stats;
  stats.CPUHold = 12.5f;
  stats.memoryHold = 80.25f;
  stats.videoWidth = 368;
  stats.videoHeight = 640;
  stats.audioEncodedBitrate = 3;
  stats.videoEncodedBitrate = 4;
  stats.audioSampleRate = 5;
  stats.videoFramesInRenderBuffer = 6;
  stats.videoFramesInEncodeBuffer = 7;
  stats.videoPacketsInUploadBuffer = 8;
  stats.audioPacketsInUploadBuffer = 9;
  // The two upload rates also feed the total: 700 + 64 gives the 764 expected below.
  stats.videoUploadBitrate = 700;
  stats.audioUploadBitrate = 64;
  stats.videoCaptureFps = 10;
  stats.videoRenderFps = 11;
  stats.videoEncodedFps = 12;
  stats.videoUploadFps = 13;
  stats.audioUploadFps = 14;
  stats.totalDurationOfDropingAudioFrames = 15;
  stats.totalDurationOfDropingVideoFrames = 16;
  stats.currentlyUploadedVideoFramePts = 17;
  stats.currentlyUploadedAudioFramePts = 18;
  stats.lastUploadedSendSize = 19;
  stats.lastUploadedSendTime = 20;
  stats.latestUploadedVideoBitrate = 21;
  stats.latestUploadedAudioBitrate = 22;
  stats.videoEncoderMode = 23;
  stats.audioEncoderMode = 24;
  stats.channel = 2;
  // The record's audioEncodeBuffer must stay 0 although this statistic is set.
  stats.audioFramesInEncodeBuffer = 99;  // not shown
  const MorvoPushDebugInfo info = MorvoLivePusherCore::DebugInfoFromStats(
      stats, "rtmp://push.example:1936/live/streamkey?sign=abc&t=1", "360P");
  // A double holds these small integers exactly, so one loop can check fields of different types
  // and name the one that fails.
  struct Field {
    const char* name;
    double shown, expected;
  };
  const Field kFields[] = {
      {"cpu", info.cpu, 12.5},
      {"memory", info.memory, 80.25},
      {"videoWidth", static_cast<double>(info.videoWidth), 368},
      {"videoHeight", static_cast<double>(info.videoHeight), 640},
      {"audioEncodedBitrate", static_cast<double>(info.audioEncodedBitrate), 3},
      {"videoEncodedBitrate", static_cast<double>(info.videoEncodedBitrate), 4},
      {"samplerate", static_cast<double>(info.samplerate), 5},
      {"videoRenderBuffer", static_cast<double>(info.videoRenderBuffer), 6},
      {"videoEncodeBuffer", static_cast<double>(info.videoEncodeBuffer), 7},
      {"videoUploadBuffer", static_cast<double>(info.videoUploadBuffer), 8},
      {"audioUploadBuffer", static_cast<double>(info.audioUploadBuffer), 9},
      {"audioEncodeBuffer", static_cast<double>(info.audioEncodeBuffer), 0},
      {"allUploadBitrate", static_cast<double>(info.allUploadBitrate), 764},
      {"videoUploadBitrate", static_cast<double>(info.videoUploadBitrate), 700},
      {"audioUploadBitrate", static_cast<double>(info.audioUploadBitrate), 64},
      {"videoCaptureFPS", static_cast<double>(info.videoCaptureFPS), 10},
      {"videoRenderFPS", static_cast<double>(info.videoRenderFPS), 11},
      {"videoEncodeFPS", static_cast<double>(info.videoEncodeFPS), 12},
      {"videoUploadFPS", static_cast<double>(info.videoUploadFPS), 13},
      {"audioUploadFPS", static_cast<double>(info.audioUploadFPS), 14},
      {"audioUploadDropCount", static_cast<double>(info.audioUploadDropCount), 15},
      {"videoUploadDropCount", static_cast<double>(info.videoUploadDropCount), 16},
      {"currentUploadVideoPts", static_cast<double>(info.currentUploadVideoPts), 17},
      {"currentUploadAudioPts", static_cast<double>(info.currentUploadAudioPts), 18},
      {"latestUploadSendSize", static_cast<double>(info.latestUploadSendSize), 19},
      {"latestUploadSendTime", static_cast<double>(info.latestUploadSendTime), 20},
      {"latestUploadVideoBitrate", static_cast<double>(info.latestUploadVideoBitrate), 21},
      {"latestUploadAudioBitrate", static_cast<double>(info.latestUploadAudioBitrate), 22},
      {"videoEncoderMode", static_cast<double>(info.videoEncoderMode), 23},
      {"audioEncoderMode", static_cast<double>(info.audioEncoderMode), 24},
      {"audioChannel", static_cast<double>(info.audioChannel), 2},
  };
  for (const Field& field : kFields) EXPECT_EQ(field.shown, field.expected) << field.name;
  EXPECT_EQ(info.resolution, "360P");
  // The window is on screen: scheme, host, port and application only.
  EXPECT_EQ(info.url, "rtmp://push.example:1936/live/***");
  // An empty URL skips the masking and stays empty.
  EXPECT_EQ(MorvoLivePusherCore::DebugInfoFromStats(stats, "", "").url, "");
}

}  // namespace
