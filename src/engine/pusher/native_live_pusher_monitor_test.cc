/*
 * Drives the engine's monitor tick by hand and checks what it leaves behind: host events, camera
 * rate requests, encoder targets and configuration values. A fixture opens a pusher, marks it
 * initialised, swaps in a scripted bitrate monitor and a settable clock, and writes render queue
 * figures straight into the statistics. Derived fixtures add a publishing RTMP transport or a
 * render plugin, because bitrate control and size changes need them. A typical test sets figures
 * or a decision, calls LivePush, then takes the recorded events, so each expectation covers only
 * what happened since the previous take.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/video_encoder_records.h"
#include "core/core_task.h"
#include "core/plugin_data.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/engine_test_util.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/native_live_pusher.h"
#include "platform/audio/audio_io.h"
#include "platform/audio/audio_unit.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/plugin_test_util.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "testing/scoped_process_state.h"

namespace engine {
namespace {

using testing_util::EventRecorder;

// Answers each tick with a set decision.
class ScriptedMonitor : public BitrateMonitor {
 public:
  // Only the decision is scripted. SetConfig and the level lookups are still the real monitor's,
  // which the resolution tests rely on. The call count shows whether a tick got as far as asking
  // for a decision.
  int64_t Check() override {
    ++checks;
    return decision;
  }
  // With this default a tick raises no event and applies no bitrate, so tests of other parts of
  // the tick see only their own effects.
  int64_t decision = kBitrateKeep;
  int checks = 0;
};

// Positions of the video columns in a row of queue statistics. They match kVrem and kVcon in the
// engine source's QueueStat enum, which sits in an unnamed namespace and can't be used here, so a
// reorder there must be repeated here.
constexpr int kVrem = 1;
constexpr int kVcon = 3;

// Holds a pusher that never went through InitWithConfig: the state a tick reads is set member by
// member, and LivePush is called directly instead of waiting for the timer.
class MonitorTest : public ::testing::Test {
 protected:
  // The flag lets LivePush past its first check. The clock makes MonitorNowMs return now_ms_, so
  // the 30-second spacing is tested without waiting.
  void SetUp() override {
    pusher_.InitEventNotify(&EventRecorder::Callback, &events_);
    pusher_.initialized_ = true;
    pusher_.bitrate_monitor_ = monitor_;
    pusher_.monitor_clock_ = [this] { return now_ms_; };
  }
  // The plugins held here are the test's: released before the engine's own teardown runs.
  void TearDown() override {
    pusher_.video_capture_.reset();
    if (pusher_.video_render_) pusher_.video_render_->UnInit();
    pusher_.video_render_.reset();
    if (pusher_.rtmp_pusher_) testing_util::Unpublish(pusher_.rtmp_pusher_.get());
    pusher_.rtmp_pusher_.reset();
    // SetUp raised this flag without a real initialisation, so it is taken back before the pusher
    // is destroyed.
    pusher_.initialized_ = false;
  }

  // The measured rate is fixed: GetCaptureFps keeps answering measured_fps even after SetFrameRate
  // asked for another rate. Expected climbs are therefore measured_fps + 1, not the last requested
  // rate + 1.
  void UseCapture(int32_t measured_fps) {
    capture_.Make(&pusher_.micro_core_, measured_fps);
    pusher_.video_capture_ = capture_.plugin;
  }
  // What the render queue reports: frames waiting and frames consumed in the last second.
  void RenderLoad(int64_t remain, int64_t consumed) {
    // LivePush samples the statistics before it protects the frame rate, so these cells become
    // render_remain and render_consume_fps in the same tick. They persist, so one call serves
    // several ticks.
    pusher_.statistics_.queue_stats()[avcore::kVideoRenderPluginId][kVrem] = remain;
    pusher_.statistics_.queue_stats()[avcore::kVideoRenderPluginId][kVcon] = consumed;
  }
  std::vector<uint32_t> Codes() { return events_.TakeCodes(pusher_.task_queue()); }

  // Declared before the pusher, whose callback holds its address: members are destroyed in reverse
  // order, so the recorder outlives the pusher.
  EventRecorder events_;
  testing_util::OpenPusher pusher_;
  std::shared_ptr<ScriptedMonitor> monitor_ = std::make_shared<ScriptedMonitor>();
  testing_util::MeasuredCapture capture_;
  // Must not start at 0. The engine reads a last report time of 0 as "never reported", so a report
  // made at time 0 would not start the 30-second spacing.
  int64_t now_ms_ = 1000;
};

// Pushing is on so that ticks would show if they ran: three of them would raise one
// media-information event, on the second.
TEST_F(MonitorTest, DoesNothingUntilInitialised) {
  pusher_.initialized_ = false;
  pusher_.pushing_ = true;
  RenderLoad(100, 10);
  for (int i = 0; i < 3; ++i) pusher_.LivePush();
  EXPECT_TRUE(Codes().empty());
}

TEST_F(MonitorTest, MediaInformationComesEverySecondTickWhilePushing) {
  // Ticks without a push don't advance the counter, because pushing_ is tested before the
  // increment. The four pushing ticks then read 0, 1, 0, 1, and each 1 posts the event and resets
  // the count.
  for (int i = 0; i < 3; ++i) pusher_.LivePush();
  EXPECT_TRUE(Codes().empty());
  pusher_.pushing_ = true;
  for (int i = 0; i < 4; ++i) pusher_.LivePush();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{0xf003090e, 0xf003090e}));
}

TEST_F(MonitorTest, RenderBacklogLowersTheCaptureToTheRenderRate) {
  avcore::testing_util::LogLines logs;
  UseCapture(24);
  pusher_.config_->fps = 25;
  pusher_.config_->minFps = 15;
  RenderLoad(50, 18);  // two seconds of frames: not yet a backlog
  pusher_.LivePush();
  EXPECT_TRUE(Codes().empty());
  // The limit is 2 * 25 = 50 and the comparison is strict, so 51 is the first value that counts as
  // a backlog.
  RenderLoad(51, 18);
  pusher_.LivePush();
  const std::vector<EventRecorder::Event> events = events_.Take(pusher_.task_queue());
  ASSERT_EQ(events.size(), 1u);  // 18 is above minFps: no low-performance event
  EXPECT_EQ(events[0].code, 0xf003020au);
  // The event carries the camera's measured rate first and the newly requested rate second.
  EXPECT_EQ(events[0].data.value1, 24);
  EXPECT_EQ(events[0].data.value2, 18);
  EXPECT_EQ(capture_.RateRequests(), std::vector<std::string>{"18"});
  // This flag is what later allows the rate to climb back; without it quiet ticks change nothing.
  EXPECT_TRUE(pusher_.fps_lowered_);
  EXPECT_EQ(logs.Count("video render remain count[51] over 50, capture produce fps["), 1);
  // A render that consumes nothing, or a rate already below it, leaves the camera alone.
  RenderLoad(60, 0);
  pusher_.LivePush();
  // Still a backlog, since 60 is over 50, but 30 is not below the configured 25, so no lower rate
  // is requested.
  RenderLoad(60, 30);
  pusher_.LivePush();
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(capture_.RateRequests().size(), 1u);
}

TEST_F(MonitorTest, LowPerformanceIsReportedAtMostEveryThirtySecondsAndNotWhilePaused) {
  UseCapture(24);
  pusher_.config_->fps = 25;
  pusher_.config_->minFps = 20;
  // 18 is below both the configured rate of 25 and minFps of 20, so each backlog tick lowers the
  // camera, and the low-performance event depends only on time and pause.
  RenderLoad(60, 18);
  const uint32_t kLowered = 0xf003020a, kLow = 0x30020303;
  pusher_.LivePush();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kLowered, kLow}));
  // The first report was at 1000 and this tick is at 11000: 10000 ms have passed, less than the
  // required 30000.
  now_ms_ += 10000;
  pusher_.LivePush();
  EXPECT_EQ(Codes(), std::vector<uint32_t>{kLowered});
  now_ms_ += 21000;  // 31 s after the first report
  // A paused tick skips the report without storing its time, so the first tick after the pause
  // still finds 31000 ms elapsed and reports at once.
  pusher_.paused_ = true;
  pusher_.LivePush();
  EXPECT_EQ(Codes(), std::vector<uint32_t>{kLowered});
  pusher_.paused_ = false;
  pusher_.LivePush();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kLowered, kLow}));
}

TEST_F(MonitorTest, CaptureClimbsBackAfterTenQuietTicksWhenTheRenderKeepsUp) {
  UseCapture(24);
  pusher_.config_->fps = 25;
  RenderLoad(60, 18);
  pusher_.LivePush();
  ASSERT_EQ(capture_.RateRequests(), std::vector<std::string>{"18"});
  RenderLoad(0, 18);
  pusher_.statistics_.figures().render_cost = 60;  // 16 frames a second: slower than 24 + 1
  // The counter is compared before it is incremented: ticks one to nine read 0 to 8 and return,
  // the tenth reads 9 and goes on. It finds 1000 / 60 = 16, not above 25, so the rate stays, yet
  // the count restarts at 0.
  for (int i = 0; i < 10; ++i) pusher_.LivePush();
  EXPECT_EQ(capture_.RateRequests().size(), 1u);
  // Now 1000 / 20 = 50 is above 24 + 1, so the tenth quiet tick may raise the rate. The value set
  // here stays because no render plugin is held to overwrite it with its own average.
  pusher_.statistics_.figures().render_cost = 20;
  for (int i = 0; i < 9; ++i) pusher_.LivePush();
  EXPECT_EQ(capture_.RateRequests().size(), 1u);
  pusher_.LivePush();
  EXPECT_EQ(capture_.RateRequests(), (std::vector<std::string>{"18", "25"}));
  // A tick with frames waiting starts the count again.
  RenderLoad(3, 18);
  pusher_.LivePush();
  RenderLoad(0, 18);
  // Nine quiet ticks after the reset are one short of a new attempt.
  for (int i = 0; i < 9; ++i) pusher_.LivePush();
  EXPECT_EQ(capture_.RateRequests().size(), 2u);
}

// Uses a real render plugin, so the backlog comes from its queue's own counts rather than from
// RenderLoad.
TEST_F(MonitorTest, RenderBacklogIsDroppedFromTheRenderQueue) {
  auto render = std::make_shared<avcore::VideoRenderPlugin>(&pusher_.micro_core_,
                                                            avcore::kVideoRenderPluginId);
  render->Init();
  pusher_.video_render_ = render;
  const std::shared_ptr<avcore::SerialTaskQueue>& queue = render->GetTaskQueue();
  // Hold the render queue so that the frames stay queued.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Posted as a command, the blocking task is not counted among the pending video frames and is
  // not a data task that the drop would clear.
  queue->PostTask(avcore::CoreTask::create(rtc::Location("Hold", "test"), "hold",
                                           avcore::kTaskCommand, [released] { released.wait(); }));
  for (int i = 0; i < 60; ++i) {
    avcore::DeliverPluginData(rtc::Location("Frame", "test"), render,
                              std::make_shared<avcore::PluginData>(avcore::kPluginDataRawVideo),
                              nullptr);
  }
  // Should this fail, the early return destroys the promise, which makes the shared future ready,
  // so the held task still ends.
  ASSERT_EQ(queue->monitor()->GetPending(avcore::kTaskRowVideo), 60);
  pusher_.LivePush();
  // The figure keeps the count sampled before the drop. The queue size and the monitor's pending
  // count are checked separately because QuiescePlugin clears them in two steps.
  EXPECT_EQ(pusher_.statistics_.figures().render_remain, 60);
  EXPECT_EQ(queue->GetDataTaskSize(), 0);
  EXPECT_EQ(queue->monitor()->GetPending(avcore::kTaskRowVideo), 0);
  // Lets the held task finish before TearDown uninitialises the plugin.
  release.set_value();
}

// Adds a publishing RTMP pusher, without which bitrate_control returns before it asks the monitor.
class BitrateControlTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    pusher_.rtmp_pusher_ = testing_util::MakeRtmpPusher(&pusher_.micro_core_);
    testing_util::Publish(pusher_.rtmp_pusher_.get());
    Codes();  // the push-started notice
    // Host-encoded video: its record shows the bitrate the control applies.
    screen_ = std::make_shared<avcore::ExternVideoPacketInfo>(25, 500, [] { return 0; });
    // With screenPush set, ApplyBitrate posts the screen-bitrate event and writes the target into
    // this record, which starts at 500 kbps.
    pusher_.extern_video_info_ = screen_;
    pusher_.config_->screenPush = true;
  }

  // An encoder plugin coding 192x320, held by the engine: a push of the engine's own video.
  std::shared_ptr<avcore::VideoEncoderPlugin> HoldEncoder() {
    // With screenPush off, the measured figures come from the encoder, and applied bitrates no
    // longer reach the screen record.
    pusher_.config_->screenPush = false;
    auto encoder = std::make_shared<avcore::VideoEncoderPlugin>(&pusher_.micro_core_,
                                                                avcore::kVideoEncoderPluginId);
    encoder->Init();
    avcore::VideoEncoderInitReq request;
    request.width = 192;
    request.height = 320;
    EXPECT_EQ(encoder->InitEnc(request), 0);
    pusher_.video_encoder_ = encoder;
    return encoder;
  }
  // TearDown does not touch the encoder, so a test that calls HoldEncoder must end with this call.
  void ReleaseEncoder() {
    pusher_.video_encoder_->UnInitEnc(0);
    pusher_.video_encoder_->UnInit();
    pusher_.video_encoder_.reset();
  }

  std::shared_ptr<avcore::ExternVideoPacketInfo> screen_;
};

TEST_F(BitrateControlTest, DecisionsBecomeEventsBitratesAndNothing) {
  const uint32_t kApplied = 0xf0030209, kScreen = 0xf003020e;
  struct Case {
    int64_t decision;
    bool control;
    std::vector<uint32_t> codes;
    int32_t target;  // kbps of the screen record afterwards
  };
  // With control off, a positive decision is posted with its own value as the event code, hence
  // the code 800. With control on, the lumo-only code does nothing here because the transport is
  // RTMP.
  const Case cases[] = {
      {kBitrateKeep, true, {}, 500},
      {800, true, {kApplied, kScreen}, 800},
      {800, false, {800}, 500},  // raised as it is, bitrate untouched
      {kNetworkPoor, true, {0x30020301}, 500},
      {kBitrateUncontrollable, true, {0x30020302}, 500},
      {kNetworkRecovered, true, {0xf0030904}, 500},
      {0x30020304, true, {}, 500},  // a lumo-only code
      {0x30020305, false, {0x30020305}, 500},
      {kResolutionDown, true, {}, 500},  // auto resolution is off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    // The cases share one pusher, so the target is put back to 500 each time; a later 500 then
    // means the decision left it alone.
    screen_->SetTargetBitrate(500);
    pusher_.config_->enableBitrateControl = c.control;
    monitor_->decision = c.decision;
    pusher_.LivePush();
    const std::vector<EventRecorder::Event> events = events_.Take(pusher_.task_queue());
    std::vector<uint32_t> codes;
    for (const auto& e : events) codes.push_back(e.code);
    EXPECT_EQ(codes, c.codes);
    // The update event reports bits per second, 800 * 1000, while the screen event reports kbps.
    if (c.decision == 800 && c.control) {
      EXPECT_EQ(events[0].data.value2, 800000);
      EXPECT_EQ(events[1].data.value1, 800);
    }
    EXPECT_EQ(screen_->GetEncoderRealtimeInfo().target_bitrate, c.target);
  }
}

TEST_F(BitrateControlTest, AppliedBitratesReachTheEncoder) {
  const std::shared_ptr<avcore::VideoEncoderPlugin> encoder = HoldEncoder();
  monitor_->decision = 640;
  pusher_.LivePush();
  EXPECT_EQ(encoder->GetEncoderRealtimeInfo().target_bitrate, 640);
  EXPECT_EQ(screen_->GetEncoderRealtimeInfo().target_bitrate, 500);  // not a screen push
  EXPECT_EQ(Codes(), std::vector<uint32_t>{0xf0030209});
  ReleaseEncoder();
}

TEST_F(BitrateControlTest, NothingIsDecidedWhileTheTransportIsNotPublishing) {
  monitor_->decision = 800;
  pusher_.rtmp_pusher_->Reset();
  Codes();  // the push-stopped notice
  pusher_.LivePush();
  // The transport is checked before the monitor, so no decision is drawn from the statistics of a
  // stopped push.
  EXPECT_EQ(monitor_->checks, 0);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(BitrateControlTest, ResolutionDecisionsStepTheEncodingSize) {
  pusher_.config_->enableAutoResolution = true;
  pusher_.config_->videoEncodingWidht = 720;
  pusher_.config_->videoEncodingHeight = 1280;
  // StepResolution starts from the monitor's current level, not from the configured size alone, so
  // the monitor must learn the size first.
  monitor_->SetConfig(pusher_.config_);
  monitor_->decision = kResolutionDown;
  pusher_.LivePush();
  EXPECT_EQ(pusher_.config_->videoEncodingWidht, 544);
  EXPECT_EQ(pusher_.config_->videoEncodingHeight, 960);
  EXPECT_TRUE(Codes().empty());  // without a render plugin no size change is announced
}

// The host sets the bitrate bounds on its own thread while the monitor's ticks run on the
// engine queue: both read and write the monitor's state and the configuration's bounds.
TEST_F(BitrateControlTest, BoundsFromTheHostMeetTheMonitorsTicks) {
  const std::shared_ptr<avcore::VideoEncoderPlugin> encoder = HoldEncoder();
  // The real monitor replaces the scripted one, because its own Check has to run against the
  // host's setters.
  pusher_.bitrate_monitor_ = std::make_shared<BitrateMonitor>();
  pusher_.bitrate_monitor_->SetConfig(pusher_.config_);
  pusher_.bitrate_monitor_->AttachRtmpPusher(encoder, pusher_.rtmp_pusher_);
  pusher_.state_ = kStatePreviewing;
  pusher_.pushing_ = true;
  constexpr int kRounds = 200;
  std::thread host([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The bounds alternate between 1000 and 1200 above and 300 and 400 below, so the minimum
      // stays under the maximum in whatever order the two threads interleave.
      pusher_.SetMaxVideoBitrate(1000 + i % 2 * 200);
      pusher_.SetMinVideoBitrate(300 + i % 2 * 100);
      pusher_.SetPushMirror(i % 2 == 0);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The tick runs on the engine queue, as in a real push; called directly it would run on the
    // test's thread.
    pusher_.task_queue()->InvokeInternal(rtc::Location("test", "test"), [&] {
      pusher_.LivePush();
    });
  }
  host.join();
  // Set after the join, so no other setter can follow it and the final value is certain. It is
  // then read on the queue, where the configuration is used.
  pusher_.SetMaxVideoBitrate(1500);
  int32_t max_kbps = 0;
  pusher_.task_queue()->InvokeInternal(rtc::Location("test", "test"),
                                       [&] { max_kbps = pusher_.config_->maxBitrate; });
  EXPECT_EQ(max_kbps, 1500);
  pusher_.pushing_ = false;
  pusher_.state_ = kStateInitialized;
  // Detaches the encoder and the pusher from the monitor before the encoder is released.
  pusher_.bitrate_monitor_->AttachRtmpPusher(nullptr, nullptr);
  ReleaseEncoder();
}

// The network's bitrate reaches the encoder as the lumo pusher announces it when it falls, not
// at the monitor's next tick up to a second later; a raise waits for the tick.
TEST_F(BitrateControlTest, AFallingLumoBitrateReachesTheEncoderBeforeTheNextTick) {
  const std::shared_ptr<avcore::VideoEncoderPlugin> encoder = HoldEncoder();
  auto lumo = std::make_shared<avcore::LumoPusherPlugin>(&pusher_.micro_core_,
                                                         avcore::kLumoPusherPluginId, "test");
  pusher_.lumo_pusher_ = lumo;
  // The scheme of the push URL selects the transport, so lumo is used here although the fixture's
  // RTMP pusher is also publishing.
  pusher_.push_url_ = "lumo://127.0.0.1:9/live/key@sfu_ip=127.0.0.1&sfu_port=9";
  const struct {
    const char* name;
    bool connected;
    bool control;
    int qos_bps;
    int32_t target_kbps;  // the encoder's afterwards, from 900
  } kCases[] = {
      {"a fall", true, true, 271841, 271},
      {"a raise", true, true, 1200000, 900},
      {"no figure yet", true, true, 0, 900},
      {"bitrate control off", true, false, 271841, 900},
      {"not publishing", false, true, 271841, 900},
  };
  // The announced rate is divided as an integer: 271841 / 1000 = 271, below 900, so it is applied.
  // 1200 is not below 900, and 0 is rejected before it could become a target.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Restores the start value for each case; 990 is the same 1.1 ratio that ApplyBitrate uses.
    ASSERT_EQ(encoder->UpdateConfigReq(900, 990), 0);
    lumo->context()->connected = c.connected;
    pusher_.config_->enableBitrateControl = c.control;
    lumo->OnQosBitrateUpdate(c.qos_bps);  // as the network's QoS calls it
    // An empty task that is waited for: once it has run, the tasks queued before it on the engine
    // queue have run too.
    pusher_.task_queue()->InvokeInternal(rtc::Location("test", "test"), [] {});
    EXPECT_EQ(encoder->GetEncoderRealtimeInfo().target_bitrate, c.target_kbps);
    // No tick took place, so the new target came from the announcement alone.
    EXPECT_EQ(monitor_->checks, 0);
  }
  EXPECT_TRUE(Codes().empty());  // nothing for the host: the tick raises the events
  lumo->context()->connected = false;
  pusher_.lumo_pusher_.reset();
  ReleaseEncoder();
}

// A render plugin is needed because StepResolution updates the output size, reconfigures the
// monitor and posts the event only when one is held.
class StepResolutionTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    auto render = std::make_shared<avcore::VideoRenderPlugin>(&pusher_.micro_core_,
                                                              avcore::kVideoRenderPluginId);
    render->Init();
    pusher_.video_render_ = render;
  }
};

TEST_F(StepResolutionTest, StepsFollowTheLevelTable) {
  struct Case {
    int32_t first_width, first_height;  // the size the monitor was first configured with
    int32_t width, height;
    int32_t direction;
    int32_t new_width, new_height;
  };
  // Direction 1 steps down and 2 steps up. Level 3, 480x640, is passed over on the way down from
  // 4, and on the way up from 2 if the monitor has seen level 4 or higher; otherwise 2 goes to 3.
  const Case cases[] = {
      {720, 1280, 720, 1280, 1, 544, 960},
      {544, 960, 368, 640, 2, 544, 960},  // from level 2 past 3 when level 4 was configured
      {368, 640, 368, 640, 2, 480, 640},
      {1280, 720, 1280, 720, 1, 960, 544},  // landscape keeps its orientation
      {544, 960, 544, 960, 1, 368, 640},    // from level 4 down to 2
      {240, 320, 240, 320, 1, 192, 320},
      {1088, 1920, 1088, 1920, 2, 1088, 1920},  // no level above the top
      {192, 320, 192, 320, 1, 192, 320},        // nor below the bottom
      {500, 700, 500, 700, 1, 500, 700},        // a size without level
      {720, 1280, 720, 1280, 3, 720, 1280},     // not a direction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                 std::to_string(c.direction));
    // A fresh monitor for each case, since the highest level it was configured with would carry
    // over and change the step up from level 2.
    auto monitor = std::make_shared<ScriptedMonitor>();
    pusher_.bitrate_monitor_ = monitor;
    pusher_.config_->qualityMode = 0;
    pusher_.config_->videoEncodingWidht = c.first_width;
    pusher_.config_->videoEncodingHeight = c.first_height;
    // Configured twice on purpose: the first size sets the highest level seen, the second the
    // current level.
    monitor->SetConfig(pusher_.config_);
    pusher_.config_->videoEncodingWidht = c.width;
    pusher_.config_->videoEncodingHeight = c.height;
    monitor->SetConfig(pusher_.config_);
    pusher_.StepResolution(c.direction);
    EXPECT_EQ(pusher_.config_->videoEncodingWidht, c.new_width);
    EXPECT_EQ(pusher_.config_->videoEncodingHeight, c.new_height);
    const std::vector<EventRecorder::Event> events = events_.Take(pusher_.task_queue());
    // Every step taken in these cases changes the width, so an equal width means the step was
    // refused, and a refused step must post nothing.
    if (c.new_width == c.width) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0xf003020bu);
    EXPECT_EQ(events[0].data.value1, c.width);
    EXPECT_EQ(events[0].data.value2, c.height);
    EXPECT_EQ(events[0].data.value3, c.new_width);
    EXPECT_EQ(events[0].data.value4, c.new_height);
    // The new size takes its quality-mode row, and the monitor its level.
    const ResolutionBitrate* row = BitrateMonitor::GetResolutionInfo(0, c.new_width, c.new_height);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(pusher_.config_->maxBitrate, row->max_bitrate);
    EXPECT_EQ(monitor->GetCurrentLevel(), row->level);
  }
}

TEST_F(MonitorTest, QualityModeTakesTheRowOfTheEncodingSize) {
  avcore::testing_util::LogLines logs;
  pusher_.config_->videoEncodingWidht = 368;
  pusher_.config_->videoEncodingHeight = 640;
  // The change runs on the engine queue, and the checks below rely on it being finished when the
  // call returns.
  pusher_.SetQualityMode(1);
  const avcore::LivePusherConfig& config = *pusher_.config_;
  EXPECT_EQ(config.qualityMode, 1);
  EXPECT_EQ(config.fps, 25);
  EXPECT_EQ(config.maxBitrate, 600);
  EXPECT_EQ(config.minBitrate, 200);
  EXPECT_EQ(config.initialBitrate, 400);
  EXPECT_EQ(pusher_.adjusted_fps_, 25);
  EXPECT_EQ(monitor_->GetCurrentLevel(), 2);
  EXPECT_EQ(logs.Count("et quality.mode=1, max.bit=600, min.bit=200, init.bit=400, fps=25, "
                       "pushing.flag=0"),
            1);
  // Without a row only the mode is stored.
  pusher_.SetQualityMode(5);
  // The mode is stored before the row is looked up, so it changes even when no row is found, while
  // the rate and bitrates stay those of mode 1.
  EXPECT_EQ(config.qualityMode, 5);
  EXPECT_EQ(config.maxBitrate, 600);
  // Here the size is at fault, not the mode: 500x640 has no row, so mode 0 leaves the rate at 25.
  pusher_.config_->videoEncodingWidht = 500;
  pusher_.SetQualityMode(0);
  EXPECT_EQ(config.qualityMode, 0);
  EXPECT_EQ(config.fps, 25);
}

TEST_F(MonitorTest, QualityModeWhilePushingSetsTheCaptureRate) {
  UseCapture(24);
  pusher_.pushing_ = true;
  pusher_.config_->videoEncodingWidht = 720;
  pusher_.config_->videoEncodingHeight = 1280;
  pusher_.SetQualityMode(0);
  EXPECT_EQ(pusher_.config_->maxBitrate, 2000);
  // During a push the row's rate of 20 goes to the camera at once, whatever rate the camera
  // currently measures.
  EXPECT_EQ(capture_.RateRequests(), std::vector<std::string>{"20"});
}

// Initialisation takes the quality-mode row of the configured size; other sizes keep the
// host's rate and bitrates.
TEST(QualityModeAtInitTest, RewritesRateAndBitratesForLevelSizes) {
  struct Case {
    int32_t width, height;
    int32_t fps, max_bitrate, min_bitrate, initial_bitrate;
  };
  // The host's values below differ from the row's in every field, so each result shows which
  // source it came from: the row for 368x640, the host for 500x700.
  const Case cases[] = {{368, 640, 25, 600, 200, 400}, {500, 700, 15, 1234, 321, 777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    morvo_testing::ScopedProcessStateForTest process_state;
    platform::VirtualAudioIo::SetManualTick(true);
    platform::VirtualAudioIo::SetSink(std::make_shared<platform::DiscardSink>());
    avcore::LivePusherConfig host;
    host.width = c.width;
    host.height = c.height;
    host.qualityMode = 1;
    host.fps = 15;
    host.maxBitrate = 1234;
    host.minBitrate = 321;
    host.initialBitrate = 777;
    // Declared before the pusher so that it is destroyed after it, since the pusher's callback
    // points to it.
    EventRecorder events;
    testing_util::OpenPusher pusher;
    ASSERT_EQ(pusher.InitWithConfig(host, &EventRecorder::Callback, &events), 0);
    const avcore::LivePusherConfig& config = *pusher.config();
    EXPECT_EQ(config.qualityMode, 1);
    EXPECT_EQ(config.fps, c.fps);
    EXPECT_EQ(config.maxBitrate, c.max_bitrate);
    EXPECT_EQ(config.minBitrate, c.min_bitrate);
    EXPECT_EQ(config.initialBitrate, c.initial_bitrate);
    EXPECT_EQ(host.maxBitrate, 1234);  // the host's record stays
    EXPECT_EQ(pusher.UnInit(), 0);
  }
}

}  // namespace
}  // namespace engine
