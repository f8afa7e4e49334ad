/*
 * Checks the gathering of the live statistics and the trace id on an engine whose state is set by
 * hand, without running its initialisation. The fixture marks the engine as initialised and
 * previewing and presets some fields of the record; a test then puts plugins and counters in
 * place, calls the engine and compares the record. Presets tell untouched fields from written
 * ones. TearDown has to unpublish an RTMP pusher before letting go of it, and it clears the
 * initialised flag last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/live_pusher_stats_info.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/engine_test_util.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "netsdk/common/net_event.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/plugin_test_util.h"

namespace engine {
namespace {

using avcore::testing_util::LogLines;

// Columns of a queue statistics row, in the order of the keys in the status string: apro is the
// fifth key, hence 4.
constexpr int kApro = 4, kVpro = 5, kCmd = 6, kIf = 7;

class LiveInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both fields are needed: GetTraceId looks at the first, GetLiveInfo asks whether the engine
    // is previewing.
    pusher_.initialized_ = true;
    pusher_.state_ = kStatePreviewing;
    // What the host-facing pusher presets.
    info_.channel = 1;
    info_.audioEncoderProfile = 2;
    info_.videoGop = 2;
    info_.audioEncoderMode = 1;
    // Values that only a pusher's figures overwrite: 7 is replaced by a lumo push alone, 99 by
    // either kind of push. Finding them again shows that no such figures were filled.
    info_.rtt = 7;
    info_.totalSizeOfUploadedPackets = 99;
  }
  void TearDown() override {
    pusher_.video_capture_.reset();
    // Unpublishing needs the plugin, so it comes before the holder is emptied.
    if (pusher_.rtmp_pusher_) testing_util::Unpublish(pusher_.rtmp_pusher_.get());
    pusher_.rtmp_pusher_.reset();
    pusher_.initialized_ = false;
  }

  testing_util::OpenPusher pusher_;
  testing_util::MeasuredCapture capture_;
  avcore::LivePusherStatsInfo info_;
};

// The presets survive and the status string stays empty, which shows that the refusal comes before
// the first write to the record.
TEST_F(LiveInfoTest, RefusedUnlessPreviewingAndTheRecordStays) {
  pusher_.state_ = kStateInitialized;
  LogLines logs;
  EXPECT_EQ(pusher_.GetLiveInfo(info_), kErrInvalidState);
  EXPECT_EQ(logs.Count("GetLiveInfo return invalid param"), 1);
  EXPECT_EQ(info_.audioEncoderMode, 1);
  EXPECT_EQ(info_.rtt, 7);
  EXPECT_TRUE(info_.statusString.empty());
}

TEST_F(LiveInfoTest, PreviewWithoutPushFillsEngineFiguresAndLeavesThePusherOnes) {
  capture_.Make(&pusher_.micro_core_, 24);
  pusher_.video_capture_ = capture_.plugin;
  pusher_.paused_ = true;
  avcore::LivePusherConfig& config = *pusher_.config_;
  // Covers the fallbacks: channel 0 is reported as 1, profile -1 as 2 and option -3 as 0, while
  // the GOP of 4 is valid and passes unchanged.
  config.audioChannel = 0;
  config.audioEncoderProfile = -1;
  config.audioEncoderOption = -3;
  config.videoGOPSize = 4;
  // Reported as hardwareHevc 1 because encoderMode, left alone here, is 0.
  config.videoHardEncoderCodec = 1;
  config.bFrames = 2;
  // Four different numbers, so that a figure copied into the wrong field is noticed.
  pusher_.statistics_.figures().render_remain = 5;
  pusher_.statistics_.figures().video_encoder_remain = 6;
  pusher_.statistics_.figures().audio_encoder_remain = 7;
  pusher_.statistics_.figures().render_consume_fps = 23;
  // Host-encoded screen video replaces the encoder plugin's statistics.
  pusher_.extern_video_info_ =
      std::make_shared<avcore::ExternVideoPacketInfo>(20, 900, [] { return int64_t{0}; });
  // The host's encoder information is used only together with this flag. Its 20 and 900 then come
  // back as targetFps and videoEncodeParam.
  config.screenPush = true;

  ASSERT_EQ(pusher_.GetLiveInfo(info_), 0);
  EXPECT_EQ(info_.isPushing, 0);
  EXPECT_EQ(info_.isPaused, 1);
  EXPECT_EQ(info_.videoCaptureFps, 24);
  EXPECT_EQ(info_.channel, 1);
  EXPECT_EQ(info_.audioEncoderProfile, 2);
  EXPECT_EQ(info_.audioEncoderMode, 0);
  EXPECT_EQ(info_.videoGop, 4);
  EXPECT_EQ(info_.hardwareHevc, 1);
  EXPECT_EQ(info_.bFrames, 2);
  EXPECT_EQ(info_.videoEncodeParam, 900);
  EXPECT_EQ(info_.targetFps, 20);
  EXPECT_EQ(info_.videoFramesInRenderBuffer, 5);
  EXPECT_EQ(info_.videoFramesInEncodeBuffer, 6);
  EXPECT_EQ(info_.audioFramesInEncodeBuffer, 7);
  EXPECT_EQ(info_.videoRenderConsumingTimePerFrame, 23);
  EXPECT_EQ(info_.currentlyVideoCapturePts, 11000);
  // No pusher is held, so both presets are still there.
  EXPECT_EQ(info_.rtt, 7);
  EXPECT_EQ(info_.totalSizeOfUploadedPackets, 99);
}

TEST_F(LiveInfoTest, StatusStringListsTheSelectedStatisticsOfHeldPlugins) {
  ASSERT_EQ(pusher_.GetLiveInfo(info_), 0);
  EXPECT_EQ(info_.statusString, "");  // no plugin held
  capture_.Make(&pusher_.micro_core_, 24);
  pusher_.video_capture_ = capture_.plugin;
  const int capture = avcore::kCaptureVideoPluginId;
  pusher_.statistics_.queue_stats()[capture][kApro] = 9;  // not selected for the capture plugin
  pusher_.statistics_.queue_stats()[capture][kVpro] = 3;
  pusher_.statistics_.queue_stats()[capture][kCmd] = 0;  // shown only when positive
  pusher_.statistics_.queue_stats()[capture][kIf] = 120;
  // Shows that the entries are added behind existing text.
  info_.statusString = "pre";
  ASSERT_EQ(pusher_.GetLiveInfo(info_), 0);
  // Of the four counters set, 9 falls to the selection table and 0 to the positive-only rule,
  // which leaves the 3 and the 120.
  EXPECT_EQ(info_.statusString, "pre,mvcvpro:3,mvcif:120");
}

TEST_F(LiveInfoTest, RtmpPushFillsTheSendFigures) {
  pusher_.rtmp_pusher_ = testing_util::MakeRtmpPusher(&pusher_.micro_core_);
  testing_util::Publish(pusher_.rtmp_pusher_.get());
  pusher_.pushing_ = true;
  // The scheme matters as well as the plugin: the count of drop operations and the delays are
  // filled only for an RTMP URL.
  pusher_.push_url_ = "rtmp://127.0.0.1/live/key";
  // A preset other than 0, so that the 0 expected below proves the field was written.
  info_.audioPacketsInUploadBuffer = 5;
  ASSERT_EQ(pusher_.GetLiveInfo(info_), 0);
  EXPECT_EQ(info_.isPushing, 1);
  EXPECT_EQ(info_.audioPacketsInUploadBuffer, 0);
  // A pusher that has sent nothing reports 0, which replaces the preset 99.
  EXPECT_EQ(info_.totalSizeOfUploadedPackets, 0);
  EXPECT_EQ(info_.totalTimesOfDropingVideoFrames, 0);
  EXPECT_EQ(info_.rtt, 7);  // a lumo figure
}

// The RTMP pusher's queue is held for seconds by a send into a stalled link or a reconnect
// sequence: the statistics, which the host asks for and the engine queue reports, never wait
// for it.
TEST_F(LiveInfoTest, RtmpFiguresDoNotWaitForThePushersQueue) {
  pusher_.rtmp_pusher_ = testing_util::MakeRtmpPusher(&pusher_.micro_core_);
  testing_util::Publish(pusher_.rtmp_pusher_.get());
  pusher_.pushing_ = true;
  pusher_.push_url_ = "rtmp://127.0.0.1/live/key";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task occupies the pusher's queue until the promise is fulfilled, standing in for a send
  // that does not return.
  pusher_.rtmp_pusher_->GetTaskQueue()->PostTask(
      avcore::CoreTask::create(rtc::Location("Hold", "test"), "hold", avcore::kTaskCommand,
                               [released] { released.wait(); }));
  std::promise<int32_t> filled;
  std::future<int32_t> result = filled.get_future();
  std::thread reader([&] { filled.set_value(pusher_.GetLiveInfo(info_)); });
  // The wait is limited to ten seconds, so a reader that is held up fails the expectation instead
  // of hanging the run.
  const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the join and before any check, so that the reader and the queue can finish
  // whatever the outcome.
  release.set_value();
  reader.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(info_.isPushing, 1);
}

// A lumo push reports the kit's statistics: bitrates in kbit/s, loss in percent, the delays
// and the plugin's own counts; the RTMP figures' upload buffers stay empty.
TEST_F(LiveInfoTest, LumoPushFillsTheKitFigures) {
  auto lumo = std::make_shared<avcore::LumoPusherPlugin>(&pusher_.micro_core_,
                                                         avcore::kLumoPusherPluginId, "test");
  qivnet::NetStats stats;
  stats.rtt_ms = 42;
  stats.sender_delay_ms = 30;
  qivnet::NetStatsVideoEntry video;
  // Given in bit/s and reported in kbit/s: 812000 becomes 812, and the resend rate of 16000
  // becomes 16.
  video.send_bitrate = 812000;
  video.rbs = 16000;
  // 10 lost out of 200 gives 5 percent; the audio entry below, with 1 out of 50, gives 2 percent.
  video.loss_base = 200;
  video.loss_count = 10;
  // The rate sits above the two lowest bits of the field: 25 << 2 is 100, and 25 is what must come
  // out.
  video.frame_rate_field = 25 << 2;
  video.encoder_delay_ms = 20;
  stats.vs.push_back(video);
  qivnet::NetStatsAudioEntry audio;
  audio.send_bitrate = 64000;
  audio.rbs = 2000;
  audio.loss_base = 50;
  audio.loss_count = 1;
  stats.as.push_back(audio);
  // The 10 is reported as the capture delay. With 20 for the encoder and 30 for the sender, the
  // total is 60.
  lumo->OnGetNetworkStats(stats, 10);
  avcore::LumoPusherPluginContext& c = *lumo->context();
  // These counts are written straight into the context, so nothing has to be sent.
  c.video_sent = 500;
  c.audio_sent = 1000;
  c.bytes_sent = 123456;
  c.video_send_failures = 3;
  c.push_duration_us = 20000000;
  pusher_.lumo_pusher_ = lumo;
  pusher_.pushing_ = true;
  // The lumo scheme is what makes GetLiveInfo ask for the four delays.
  pusher_.push_url_ = "lumo://127.0.0.1:9/live/key@sfu_ip=127.0.0.1&sfu_port=9";
  info_.audioPacketsInUploadBuffer = 5;

  ASSERT_EQ(pusher_.GetLiveInfo(info_), 0);
  // The record holds its own copies, so the plugin can go before the checks. TearDown does not
  // release this holder.
  pusher_.lumo_pusher_.reset();
  EXPECT_EQ(info_.isPushing, 1);
  EXPECT_EQ(info_.rtt, 42);
  EXPECT_EQ(info_.videoUploadBitrate, 812);
  EXPECT_EQ(info_.latestUploadedVideoBitrate, 812);
  EXPECT_EQ(info_.audioUploadBitrate, 64);
  EXPECT_EQ(info_.videoReSendBitRate, 16);
  EXPECT_EQ(info_.audioReSendBitRate, 2);
  EXPECT_EQ(info_.videoLostRate, 5);
  EXPECT_EQ(info_.audioLostRate, 2);
  EXPECT_EQ(info_.videoUploadFps, 25);
  EXPECT_EQ(info_.captureDelay, 10);
  EXPECT_EQ(info_.encodeDelay, 20);
  EXPECT_EQ(info_.sendDelay, 30);
  EXPECT_EQ(info_.totalDelay, 60);
  EXPECT_EQ(info_.totalFramesOfUploadedVideo, 500);
  EXPECT_EQ(info_.totalFramesOfUploadedAudio, 1000);
  EXPECT_EQ(info_.totalSizeOfUploadedPackets, 123456);
  EXPECT_EQ(info_.totalVideoFramesLost, 3);
  EXPECT_EQ(info_.totalTimeOfUploading, 20000);
  EXPECT_EQ(info_.audioPacketsInUploadBuffer, 0);
}

// Both calls return an empty string, so the log count is what tells a missing lumo pusher from an
// engine that is not initialised.
TEST_F(LiveInfoTest, TraceIdIsEmptyWithoutALumoPush) {
  LogLines logs;
  pusher_.push_url_ = "rtmp://127.0.0.1/live/key";
  EXPECT_EQ(pusher_.GetTraceId(), "");
  EXPECT_EQ(logs.Count("GetTraceId invalid state"), 0);
  pusher_.initialized_ = false;
  EXPECT_EQ(pusher_.GetTraceId(), "");
  EXPECT_EQ(logs.Count("GetTraceId invalid state"), 1);
}

}  // namespace
}  // namespace engine
