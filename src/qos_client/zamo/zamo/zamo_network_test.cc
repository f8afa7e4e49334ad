// The distribution pass, the max-profile rule, the network-mode change and the audio strategy
// of the QoS engine, on a real handle whose own "now" is a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/components/congestion_control/qos_bandwidth_allocator.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_stream_steps.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

using rtcore_qos::ScopedSwitch;
using zamo_test::PubStream;
using zamo_test::SubStream;

constexpr char kLarge[] = "varesh_video_camera_large";
constexpr char kSmall[] = "varesh_video_camera_small";
constexpr char kScreen[] = "varesh_video_screen_share";
// Start of a line that FillVideoRecord() logs for an unsuspended video stream, so its presence or
// count tells whether and how often a pass described that stream.
constexpr char kPassLine[] = "ZAMO:on_network_changed_process(), track: ";

// The engine's own "now", moved by the test only. The call keeps the real clock: on a simulated
// one its congestion controller wakes with every advance and reports estimates of its own in the
// middle of a test.
class ManualClock : public rtcore::Clock {
 public:
  // Whole milliseconds derived from the microsecond counter, so both readings move together.
  int64_t NowMillis() const override { return now_us_ / 1000; }
  int64_t NowMicros() const override { return now_us_; }
  // The NTP and calendar readings still come from the system clock and do not follow Advance().
  rtcore::NtpTime NowNtp() const override { return SystemClock()->NowNtp(); }
  int64_t NowNtpMillis() const override { return SystemClock()->NowNtpMillis(); }
  timeval NowTimeval() const override { return SystemClock()->NowTimeval(); }
  void Advance(int64_t ms) { now_us_ += ms * 1000; }

 private:
  // Starts at 100000 ms, so a stored time of 0 lies further back than the engine's 10 s intervals.
  // It is atomic because engine threads may read it while the test advances it.
  std::atomic<int64_t> now_us_{100000000};
};

// Polls `done` until it holds, for at most 5 s.
template <class Condition>
bool WaitFor(Condition done) {
  // The deadline uses the real steady clock, since the manual one stands still while the test
  // waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives each test a real handle with the manual clock in place of its own. clock_ is a member, so
// it outlives the handle, which TearDown() destroys before the fixture itself goes away.
class ZamoNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = zamo_create();
    // The congestion controller reports its start estimate once; wait for it so that it does
    // not land in the middle of a test.
    ASSERT_TRUE(WaitFor([&] { return zamo_get_net_estimate(handle_).target_bitrate_bps != 0; }));
    // Under the lock the network pass reads the clock with: a later estimate may run it now.
    std::lock_guard<std::recursive_mutex> lock(handle_->pub_mutex);
    handle_->clock = &clock_;
  }
  void TearDown() override { zamo_destroy(handle_); }

  void Pub(std::vector<zamo_pub_stream_t> list, int32_t op = kZamoStreamOpAdd) {
    zamo_update_pub_streams(handle_, list.data(), static_cast<int16_t>(list.size()), op);
  }

  ManualClock clock_;
  zamo_handle_s* handle_ = nullptr;
};

TEST_F(ZamoNetworkTest, TwoIdenticalEstimatesRunThePassOnce) {
  Pub({PubStream(5, false, kLarge)});
  // The capture starts after Pub() because publishing runs a pass of its own, whose line would be
  // counted too.
  rtc::LogCaptureForTest log;
  zamo_on_network_estimate(handle_, 654321, 0.05f, 40);
  zamo_on_network_estimate(handle_, 654321, 0.05f, 40);
  // One large stream logs one such line per pass: large streams have no downlink figure, whose log
  // line would start with the same text.
  EXPECT_EQ(log.Count(kPassLine), 1);
  const zamo_net_estimate_t estimate = zamo_get_net_estimate(handle_);
  EXPECT_EQ(estimate.target_bitrate_bps, 654321u);
  EXPECT_EQ(estimate.rtt_ms, 40);
  // A single millisecond more of RTT makes the estimate a new one.
  zamo_on_network_estimate(handle_, 654321, 0.05f, 41);
  EXPECT_EQ(log.Count(kPassLine), 2);
}

class NetChangeRecorder {
 public:
  // The user pointer is the recorder that was registered together with this function.
  static void OnChange(void* user, int32_t mode) {
    static_cast<NetChangeRecorder*>(user)->modes.push_back(mode);
  }
  std::vector<int32_t> modes;  // the callback runs on the estimating thread
};

TEST_F(ZamoNetworkTest, HighLossAsksForANetworkModeChangeAtMostEveryTenSeconds) {
  // Parameter 2 is reported as mode 1, and threshold index 1 stands for a loss of 0.7.
  ScopedSwitch<int32_t> mode(&QivGlobalConfig::qos_config.net_change_mode_param, 2);
  ScopedSwitch<int32_t> threshold(&QivGlobalConfig::qos_config.net_change_loss_threshold, 1);
  {
    rtc::LogCaptureForTest log;
    // Loss and RTT both pass the check, so do_net_change() is reached and stops at the missing
    // callback without stamping the time of the change.
    zamo_on_network_estimate(handle_, 500000, 0.71f, 999);
    EXPECT_TRUE(log.Contains("do_net_change callback is null"));
  }
  NetChangeRecorder recorder;
  zamo_set_net_change_callback(handle_, &NetChangeRecorder::OnChange, &recorder);
  struct Step {
    int64_t advance_ms;
    float loss;
    int64_t rtt_ms;
    size_t calls;
  };
  // The advances add up. The fifth step comes 10301 ms after the first change, so it reports
  // again. The sixth finds low loss but stamps the loss check, so the seventh, 100 ms later, is
  // not checked even though 10101 ms have passed since the change. The eighth is 301 ms after that
  // check and 10302 ms after the change, and reports the third time.
  const Step steps[] = {
      {301, 0.71f, 1000, 0},   // RTT too long
      {301, 0.69f, 999, 0},    // below the 0.7 threshold
      {301, 0.71f, 999, 1},    // reported as mode 1
      {301, 0.71f, 999, 1},    // within 10 s of the last change
      {10000, 0.71f, 999, 2},  //
      {10001, 0.10f, 999, 2},  // a check with low loss
      {100, 0.71f, 999, 2},    // loss checked at most every 300 ms
      {201, 0.71f, 999, 3},
  };
  for (const Step& step : steps) {
    clock_.Advance(step.advance_ms);
    // Steps three to five send identical figures. The mode change still works for them because the
    // loss check comes before the filter for repeated estimates.
    zamo_on_network_estimate(handle_, 500000, step.loss, step.rtt_ms);
    EXPECT_EQ(recorder.modes.size(), step.calls) << step.loss << " " << step.rtt_ms;
  }
  EXPECT_EQ(recorder.modes, (std::vector<int32_t>{1, 1, 1}));
}

TEST_F(ZamoNetworkTest, NoNetworkModeChangeWhileTheSwitchIsOff) {
  ScopedSwitch<int32_t> mode(&QivGlobalConfig::qos_config.net_change_mode_param, 0);
  NetChangeRecorder recorder;
  zamo_set_net_change_callback(handle_, &NetChangeRecorder::OnChange, &recorder);
  // Loss and RTT would both qualify, so the parameter of 0 is what keeps the callback silent.
  zamo_on_network_estimate(handle_, 500000, 0.99f, 10);
  EXPECT_TRUE(recorder.modes.empty());
}

// Sets both profile fields alike, as the pass does when it fills a record; fields not named here
// keep their defaults.
bw_alloc_stream Record(int32_t type, uint32_t profile_bps, int32_t push) {
  bw_alloc_stream record;
  record.stream_type = type;
  record.type = type;
  record.profile_bps = profile_bps;
  record.prfile_bps = profile_bps;
  record.in_push_reason = push;
  return record;
}

TEST_F(ZamoNetworkTest, MaxProfileRulePushesTheLargestCameraStreamWhenNoneIsPushed) {
  struct Case {
    const char* name;
    std::vector<bw_alloc_stream> records;
    std::vector<int32_t> reasons;
  };
  // The reasons list what each record must hold afterwards. In the screen case 2000000 bps is the
  // highest profile, yet the camera with 900000 is raised, and the screen's own reason 1 does not
  // count as a pushed camera.
  const Case cases[] = {
      {"larger profile wins",
       {Record(0, 64000, 1), Record(1, 300000, 0), Record(2, 800000, 0)},
       {1, 0, 3}},
      {"equal profiles: the later one", {Record(1, 500000, 0), Record(2, 500000, 0)}, {0, 3}},
      {"one already pushed", {Record(1, 300000, 2), Record(2, 800000, 0)}, {2, 0}},
      {"a screen takes no part",
       {Record(4, 2000000, 1), Record(1, 300000, 0), Record(3, 900000, 0)},
       {1, 0, 3}},
      {"a lone stream of 0 bps", {Record(2, 0, 0)}, {3}},
      {"audio only", {Record(0, 64000, 1)}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A working copy, because the rule writes its choice into the records and the cases are const.
    std::vector<bw_alloc_stream> records = c.records;
    EXPECT_EQ(update_pub_by_max_profile(handle_, records.data(), static_cast<int>(records.size())),
              0);
    std::vector<int32_t> reasons;
    for (const bw_alloc_stream& record : records) reasons.push_back(record.in_push_reason);
    EXPECT_EQ(reasons, c.reasons);
  }
  // The null check comes first, so even an empty list needs a valid pointer.
  EXPECT_EQ(update_pub_by_max_profile(handle_, nullptr, 0), -1);
}

TEST_F(ZamoNetworkTest, MaxProfileRuleEndsTenSecondsAfterParticipantsArrive) {
  // The event carries the number itself in the pointer argument, here 2 participants.
  zamo_on_api_event(handle_, kApiEventParticipantNumber, reinterpret_cast<void*>(uintptr_t{2}));
  std::vector<bw_alloc_stream> records{Record(1, 300000, 0), Record(2, 800000, 0)};
  // Exactly 10000 ms is the last moment at which the rule still applies.
  clock_.Advance(10000);
  EXPECT_EQ(update_pub_by_max_profile(handle_, records.data(), 2), 0);
  EXPECT_EQ(records[1].in_push_reason, 3);
  // Cleared so that the next call would have to raise the stream again; after 11000 ms it must
  // leave the 0 alone.
  records[1].in_push_reason = 0;
  clock_.Advance(1000);
  EXPECT_EQ(update_pub_by_max_profile(handle_, records.data(), 2), -1);
  EXPECT_EQ(records[1].in_push_reason, 0);
  // Without participants the rule holds again.
  zamo_on_api_event(handle_, kApiEventParticipantNumber, nullptr);
  EXPECT_EQ(update_pub_by_max_profile(handle_, records.data(), 2), 0);
  EXPECT_EQ(records[1].in_push_reason, 3);
}

TEST_F(ZamoNetworkTest, ThePassPushesTheScreenAndTheLargestUnsubscribedCamera) {
  rtc::LogCaptureForTest log;
  Pub({PubStream(1, false, kSmall), PubStream(2, false, kLarge)});
  // Publishing alone runs the pass, so no estimate has to be reported. With no subscription, the
  // small stream is logged with reason 0.
  EXPECT_TRUE(log.Contains(std::string(kPassLine) + kSmall + ", stream_push_reason:0"));
  // The reason-0 lines are written before the rule runs, so the raised stream shows up in the
  // rule's own log line instead.
  EXPECT_TRUE(
      log.Contains("update_pub_by_max_profile: max_stream_index 1 master_max_bps 500000 "
                   "stream_type 2"));
  Pub({PubStream(3, false, kScreen)});
  EXPECT_TRUE(log.Contains(std::string(kPassLine) + kScreen + ", stream_push_reason:1"));
  EXPECT_TRUE(handle_->call_config.is_pub_stream_have_screen);
  // The camera streams' minimum and profile bitrates now bound the send rate.
  EXPECT_EQ(handle_->last_sum_bps, 500000u + 500000u);
}

// Records the status strategies of one stream's video dynamic control.
class StatusObserver : public rtcore_qos::VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t ssrc, const rtcore_qos::UpdateStatusResult&) override {
    // The status may arrive on another thread while the test polls count(), so both sides lock the
    // list.
    std::lock_guard<std::mutex> lock(mutex_);
    ssrcs_.push_back(ssrc);
  }
  void OnVideoEventStrategy(uint32_t, const rtcore_qos::UpdateEventResult&) override {}
  void OnTriggerBWStragtegy(uint32_t) override {}
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssrcs_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ssrcs_;
};

// Suspension keeps a stream out of the allocator's records but not out of the loop at the end of
// the pass that informs the video controls.
TEST_F(ZamoNetworkTest, ASuspendedVideoStreamStillGetsItsDynamicInformation) {
  Pub({PubStream(9, false, kLarge)});
  Pub({PubStream(9, false, kLarge)}, kZamoStreamOpSuspend);
  // The suspended stream is still in send_video_map; at() would throw if suspending had removed
  // it.
  rtcore_qos::VideoSendStream* stream = handle_->send_video_map.at(9);
  StatusObserver observer;
  stream->dynamic_control()->RegistVideoDynamicObserver(&observer);
  // A new profile makes the control answer its next information with a status.
  stream->UpdateVideoProfile(320, 180, 15, 300000, 100000);
  rtc::LogCaptureForTest log;
  zamo_on_network_estimate(handle_, 400000, 0.0f, 30);
  EXPECT_FALSE(log.Contains(std::string(kPassLine) + kLarge));  // no allocator input
  EXPECT_TRUE(WaitFor([&] { return observer.count() > 0; }));
  // Has to run before the test ends: observer is a local that is gone before TearDown(), and the
  // control was given a bare pointer to it.
  zamo_update_pub_streams(handle_, nullptr, 0, kZamoStreamOpAll);
}

// Collects strategies on the worker queue while the test thread polls, hence the mutex. It copies
// the bitrate out, since the result pointer is valid only during the call.
struct StrategyRecorder {
  static void OnStrategy(void* user, uint32_t ssrc, const zamo_audio_strategy_t* result) {
    auto* self = static_cast<StrategyRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->ssrcs.push_back(ssrc);
    self->bitrates.push_back(result->target_bitrate_bps);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ssrcs.size();
  }
  std::mutex mutex;
  std::vector<uint32_t> ssrcs;
  std::vector<uint32_t> bitrates;
};

TEST_F(ZamoNetworkTest, AnEstimateRefreshesTheAudioStrategyOnTheWorkerQueue) {
  StrategyRecorder recorder;
  // Set before the estimate, because without a callback the audio control is not consulted and no
  // strategy is produced.
  zamo_set_audio_strategy_callback(handle_, &StrategyRecorder::OnStrategy, &recorder);
  Pub({PubStream(4, true, "varesh_audio")});
  zamo_on_network_estimate(handle_, 30000, 0.3f, 400);
  ASSERT_TRUE(WaitFor([&] { return recorder.count() > 0; }));
  // Held while the vectors are read, as a further strategy may still arrive on the worker queue.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // The reported SSRC is the stream's key in send_audio_map, which is the one it was published
  // with.
  EXPECT_EQ(recorder.ssrcs[0], 4u);
  EXPECT_GT(recorder.bitrates[0], 0u);
}

// The pass publishes what the allocator gave the audio, which the congestion controller's queue
// rule leaves unscaled.
TEST_F(ZamoNetworkTest, ThePassPublishesTheAudiosShare) {
  Pub({PubStream(5, false, kLarge)});
  zamo_on_network_estimate(handle_, 300000, 0.0f, 40);
  // With no audio among the results the sum is 0, whatever the video received.
  EXPECT_EQ(handle_->call_config.audio_alloc_bps.load(), 0);
  Pub({PubStream(4, true, "varesh_audio")});
  // A figure different from the earlier 300000, so the estimate is not dropped as a repeat.
  zamo_on_network_estimate(handle_, 310000, 0.0f, 40);
  bw_alloc_result audio;
  qos_bandwidth_allocator_get_result(handle_->bw_allocator, &audio, kZamoStreamAudio);
  EXPECT_GT(audio.out_alloc_media, 0u);
  // With a single audio stream the sum over the audio results equals the share the allocator
  // returns for the type.
  EXPECT_EQ(handle_->call_config.audio_alloc_bps.load(),
            static_cast<int32_t>(audio.out_alloc_media));
}

TEST_F(ZamoNetworkTest, AChangedVideoSubscriptionRerunsThePassAndMarksTheTracks) {
  Pub({PubStream(1, false, kSmall), PubStream(2, false, kLarge)});
  // Names the large stream only, which leaves the small one unsubscribed.
  const char* subscribed[] = {kLarge};
  zamo_notify_video_sub record{subscribed, 1};
  rtc::LogCaptureForTest log;
  zamo_on_notify(handle_, kNotifyEventVideoSub, &record);
  EXPECT_TRUE(
      log.Contains("kNotifyEventVideoSub, sub changed and trigger_bw_and_strategy_update()"));
  // Reason 2 comes from the subscription list, so the max-profile rule has nothing to raise.
  EXPECT_TRUE(log.Contains(std::string(kPassLine) + kLarge + ", stream_push_reason:2"));
  {
    std::lock_guard<std::mutex> lock(handle_->call_config.track_mutex);
    // The table is keyed by SSRC: 2 is the subscribed large track and gets 0, while 1 is the small
    // track and gets 1, which also sets its excluded mark.
    EXPECT_EQ(handle_->call_config.track_table[2].allowed, 0);
    EXPECT_EQ(handle_->call_config.track_table[1].allowed, 1);
    EXPECT_EQ(handle_->call_config.track_table[1].excluded, 1);
  }
  // The subscribed large stream keeps the padding; the allowed small one is excluded.
  EXPECT_EQ(handle_->call_config.padding_prefer_ssrc_v, 2u);
  // The same list again changes nothing.
  log.Stop();
  rtc::LogCaptureForTest again;
  // The record is the same, so ProcessVideoSubInfo() reports no change and the case ends before
  // its log line and the pass.
  zamo_on_notify(handle_, kNotifyEventVideoSub, &record);
  EXPECT_FALSE(again.Contains("sub changed"));
}

TEST_F(ZamoNetworkTest, AnUpstreamNotificationJudgesEachStreamTypesNetwork) {
  zamo_notify_upstream record{};
  // RTT and loss are shared by the four checks, so the bandwidth figures alone make the verdicts
  // differ.
  record.rtt_ms = 50;
  record.loss_rate = 5;
  record.video_bw_small_kbps = 200;   // threshold 100
  record.video_bw_large_kbps = 100;   // threshold 500: too little
  record.video_bw_super_kbps = 0;     // no figure: not judged
  record.video_bw_screen_kbps = 600;  // threshold 500
  zamo_on_notify(handle_, kNotifyEventUpstream, &record);
  EXPECT_TRUE(handle_->call_config.small_ok);
  EXPECT_FALSE(handle_->call_config.large_ok);
  EXPECT_TRUE(handle_->call_config.super_ok);
  EXPECT_TRUE(handle_->call_config.screen_ok);
  zamo_notify_downstream down{};
  // The other downlink fields are zero, so the RTT of 700 ms is what makes the checker refuse.
  down.sub_rtt = 700;  // the downlink checker allows 600 ms
  zamo_on_notify(handle_, kNotifyEventDownstream, &down);
  EXPECT_FALSE(handle_->call_config.downlink_ok);
}

}  // namespace
