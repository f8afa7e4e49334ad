/*
 * Drives VideoDynamicControl through its public calls and checks the statuses and events it sends
 * back to a recording observer. The control handles its input as posted work, so the fixture sends
 * a numbered VBCM marker after the input and waits for the status that carries that number before
 * it reads results. Time comes from a simulated clock that moves only when a test advances it,
 * which makes the key frame intervals exact. The tests cover bitrate granting and suspension, QP
 * and picture size choice, the bypass setting, and when key frames are asked for.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"

namespace rtcore_qos {
namespace {

// Keeps each status and event in arrival order. The callbacks may run on another thread than the
// test, so both lists are guarded by one mutex, and the accessors return copies that a test can
// index while more results come in.
class RecordingObserver : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t, const UpdateStatusResult& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  void OnVideoEventStrategy(uint32_t, const UpdateEventResult& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void OnTriggerBWStragtegy(uint32_t) override {}

  // Waits (5 s at most) until `done` holds over the statuses.
  bool WaitStatus(const std::function<bool(const std::vector<UpdateStatusResult>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `done` is checked before the first wait, so a status that is already there returns at once.
    // It runs with `mutex_` held and must work on the vector it is given: calling statuses() or
    // events() from it would lock the same mutex twice.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return done(statuses_); });
  }
  std::vector<UpdateStatusResult> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<UpdateEventResult> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UpdateStatusResult> statuses_;
  std::vector<UpdateEventResult> events_;
};

// The ssrc must stay equal to the one in Bandwidth(), Frame() and the direct calls of the tests.
// `screen` switches label, stream kind and content type together; the limits are the same for
// both, so differing results come from the content.
VideoDynamicEncoderConfig Config(bool screen = false) {
  VideoDynamicEncoderConfig config;
  config.ssrc = 1234;
  config.stream_label = screen ? "varesh_video_screen_share" : "varesh_video_camera_large";
  config.stream_kind = screen ? 4 : 2;
  config.content_type = screen ? 1 : 0;
  config.codec = 2;
  config.max_bitrate_bps = 1500000;
  config.min_bitrate_bps = 20000;
  config.max_framerate = 30;
  config.max_width = 1280;
  config.max_height = 720;
  config.max_pixel_count = 1280 * 720;
  return config;
}

VideoDynamicInfo Bandwidth(uint32_t bps) {
  VideoDynamicInfo info;
  info.ssrc = 1234;
  info.has_bandwidth = true;
  info.bandwidth.video_available_bandwidth_bps = bps;
  return info;
}

VideoDynamicInfo Frame(uint16_t width, uint16_t height, uint16_t qp, uint32_t timestamp) {
  VideoDynamicInfo info;
  info.ssrc = 1234;
  info.has_frame = true;
  // Filled by position, so these numbers depend on the member order of the frame struct.
  info.frame = {width, height, qp, 3000, timestamp, 5, 0};
  return info;
}

// The control gets pointers to the clock, settings and observer, so these are declared before
// `control_` and outlive it.
class VideoDynamicControlTest : public ::testing::Test {
 protected:
  void Start(const VideoDynamicEncoderConfig& config) {
    // The new control is built before the assignment destroys the old one. Tests that start more
    // than once therefore reset `control_` first, or two controls would share the observer and
    // clock for a moment.
    control_ = std::make_unique<VideoDynamicControl>(config, &settings_, &clock_);
    control_->RegistVideoDynamicObserver(&observer_);
  }
  void TearDown() override { control_.reset(); }

  // Everything posted before has run once the VBCM marker comes back as a status.
  UpdateStatusResult Sync() {
    // The counter is not reset by Start(), so the last status left in the observer by an earlier
    // control carries a different number and can't end the wait too early.
    const uint8_t marker = ++marker_;
    control_->OnReceivedVBCM(1234, marker);
    EXPECT_TRUE(observer_.WaitStatus([&](const std::vector<UpdateStatusResult>& s) {
      return !s.empty() && s.back().remove_ns == marker;
    }));
    return observer_.statuses().back();
  }
  int32_t GrantedAfter(uint32_t bps) {
    control_->UpdateVidoDynamicInfo(Bandwidth(bps));
    // Taken from the marker's status, so an update that the control ignores still gives an answer:
    // the bitrate granted before it.
    return Sync().br;
  }

  rtcore::SimulatedClock clock_{100000000};
  EngineConfig settings_;
  RecordingObserver observer_;
  std::unique_ptr<VideoDynamicControl> control_;
  uint8_t marker_ = 0;
};

// The step that counts as small shrinks, as a share, when the bitrate grows: at 100000 a rise of
// 9% is ignored and 12% is taken, while at 1000000 2% is ignored and 3% is taken.
TEST_F(VideoDynamicControlTest, SmallBandwidthChangesAreIgnored) {
  const struct {
    uint32_t from;
    uint32_t to;
    int32_t expected;
  } cases[] = {{100000, 109000, 100000},
               {100000, 112000, 112000},
               {1000000, 1020000, 1000000},
               {1000000, 1030000, 1030000}};
  for (const auto& c : cases) {
    // A fresh control makes `from` its first grant, so the result depends on this one step and not
    // on the cases before.
    Start(Config());
    ASSERT_EQ(static_cast<int32_t>(c.from), GrantedAfter(c.from));
    EXPECT_EQ(c.expected, GrantedAfter(c.to)) << c.from << " -> " << c.to;
    control_.reset();
  }
}

// 20000 equals the configured minimum, yet as the first bandwidth it grants nothing to a camera
// stream, while a screen stream starts at 50000.
TEST_F(VideoDynamicControlTest, FirstSmallBandwidthDependsOnTheContent) {
  Start(Config());
  EXPECT_EQ(0, GrantedAfter(20000));
  control_.reset();
  Start(Config(true));
  EXPECT_EQ(50000, GrantedAfter(20000));
}

TEST_F(VideoDynamicControlTest, GrantedBitrateStaysWithinMinAndMax) {
  VideoDynamicEncoderConfig config = Config();
  config.min_bitrate_bps = 200000;
  Start(config);
  EXPECT_EQ(200000, GrantedAfter(100000));
  EXPECT_EQ(1500000, GrantedAfter(5000000));
  control_.reset();
  // With a minimum of 2000000 above the maximum of 1500000, the two limits can't both hold.
  config.min_bitrate_bps = 2000000;  // the max wins
  Start(config);
  EXPECT_EQ(1500000, GrantedAfter(300000));
}

TEST_F(VideoDynamicControlTest, ZeroBandwidthSuspendsAndResumesAtTheSavedBitrate) {
  Start(Config());
  rtc::LogCaptureForTest logs;
  ASSERT_EQ(800000, GrantedAfter(800000));
  control_->UpdateVidoDynamicInfo(Bandwidth(0));
  // The repeated zero checks that only the change of state is logged, not each zero update.
  control_->UpdateVidoDynamicInfo(Bandwidth(0));
  EXPECT_EQ(0, Sync().br);
  // The text before the state belongs in the pattern, since "suspended" is also part of "not
  // suspended".
  EXPECT_EQ(1u, logs.Matching(",Video suspend state changed to: suspended").size());
  EXPECT_EQ(1u, logs.Matching(" Bitrate_bps_before_video_close_  800000").size());
  // Resumes at no less than before, and adapts down for the new bandwidth.
  EXPECT_EQ(800000, GrantedAfter(300000));
  // Both counts cover everything logged since the capture began, not just the resume.
  EXPECT_EQ(2u, logs.Matching(",Video suspend state changed to: not suspended").size());
  EXPECT_EQ(2u, logs.Matching("AdaptDown::2").size());
}

TEST_F(VideoDynamicControlTest, SmallCameraPictureCapsTheLowQpAt15) {
  Start(Config());
  GrantedAfter(1000000);
  // No frame size has been reported yet, so this is the value without the cap.
  EXPECT_EQ(22, Sync().min_qp);
  control_->UpdateVidoDynamicInfo(Frame(320, 240, 30, 1));
  EXPECT_EQ(15, Sync().min_qp);
  // A larger picture lifts the cap again; it follows the latest frame.
  control_->UpdateVidoDynamicInfo(Frame(640, 480, 30, 2));
  EXPECT_EQ(22, Sync().min_qp);
}

// The full picture has 921600 pixels. The closest scale may lie above the target: 500000 gives
// 960x540, which is 518400. `max` still limits it: a target of 921599 with a max of 600000 also
// ends at 960x540, not at full size.
TEST_F(VideoDynamicControlTest, ConvertPixelPicksTheClosestScale) {
  const struct {
    int target;
    int max;
    int width;
    int height;
  } cases[] = {{230400, 921600, 640, 360},
               {921600, 921600, 1280, 720},
               {500000, 921600, 960, 540},
               {100000, 921600, 480, 270},
               {921599, 600000, 960, 540}};
  for (const auto& c : cases) {
    int width = 0;
    int height = 0;
    VideoDynamicControl::convert_pixel(c.target, c.max, 1280, 720, &width, &height);
    EXPECT_EQ(c.width, width) << c.target;
    EXPECT_EQ(c.height, height) << c.target;
  }
}

TEST_F(VideoDynamicControlTest, GopAsksForKeyFramesAtMostEveryInterval) {
  Start(Config());
  GrantedAfter(1000000);
  // The first key frame and four more intervals of at least 2000 ms fit into the 10000 ms, which
  // makes 5. The frames of the last 3 s must bring no further one.
  control_->SetGopInfo(10000, 2000);
  uint32_t timestamp = 1;
  for (int i = 0; i < 130; ++i) {  // 13 s of frames, 100 ms apart
    control_->UpdateVidoDynamicInfo(Frame(1280, 720, 30, timestamp++));
    // Each frame has to be handled before the clock moves on, otherwise the control would see it
    // at a later time.
    Sync();
    clock_.AdvanceTimeMilliseconds(100);
  }
  std::vector<int> keys;
  int index = 0;
  for (const UpdateEventResult& event : observer_.events()) {
    if (event.key) keys.push_back(index);
    ++index;
  }
  // One at SetGopInfo, then one every 2000+ ms until 10 s have passed.
  EXPECT_EQ(5u, keys.size());
}

TEST_F(VideoDynamicControlTest, BypassSendsTheConfiguredMaximum) {
  // Set before the control exists, so that the very first status has to show the configured values
  // too.
  settings_.bypass_bitrate_control.store(1);
  Start(Config());
  control_->UpdateVidoDynamicInfo(Bandwidth(300000));
  // A stream far over its budget: the dropper would drop, the bypass stops it.
  for (uint32_t t = 1; t < 60; ++t) {
    VideoDynamicInfo info = Frame(320, 240, 50, t);
    info.frame.data_length = 60000;
    control_->UpdateVidoDynamicInfo(info);
    // Swings ninefold between updates, far beyond the changes that are ignored as small, so
    // without the bypass the bitrate would move.
    control_->UpdateVidoDynamicInfo(Bandwidth(t % 2 ? 100000 : 900000));
  }
  control_.reset();  // runs what was posted
  // Without a status the loop below would pass without checking anything.
  ASSERT_FALSE(observer_.statuses().empty());
  for (const UpdateStatusResult& status : observer_.statuses()) {
    EXPECT_EQ(1500000, status.br);
    EXPECT_EQ(30, status.fps);
    EXPECT_EQ(1280, status.w);
    EXPECT_EQ(720, status.h);
    EXPECT_EQ(1, status.svc_layers);
    EXPECT_EQ(0, status.fast_qp);
  }
  for (const UpdateEventResult& event : observer_.events()) EXPECT_EQ(0, event.drop);
}

TEST_F(VideoDynamicControlTest, ReasonOneChangesNothing) {
  Start(Config());
  GrantedAfter(300000);
  const size_t before = observer_.statuses().size();
  control_->AdaptDown(1);
  control_->AdaptUp(1);
  Sync();
  // The one extra status is the marker of Sync(); neither call may add its own.
  EXPECT_EQ(before + 1, observer_.statuses().size());
}

TEST_F(VideoDynamicControlTest, RpsiBelowTheLtrFlagReachesTheObserverQuietly) {
  Start(Config());
  GrantedAfter(300000);
  rtc::LogCaptureForTest logs;
  control_->OnReceivedRPSI(1234, 77, false);
  control_->OnReceivedIntraFrameRequest(1234, false);
  Sync();
  const std::vector<UpdateEventResult> events = observer_.events();
  // Guards the index below, which would wrap around with fewer than two events.
  ASSERT_GE(events.size(), 2u);
  // Events keep the order of the calls: the reference answer comes first, the key frame request
  // last.
  EXPECT_EQ(77u, events[events.size() - 2].ltr);
  EXPECT_EQ(1, events.back().key);
  EXPECT_EQ(1u, logs.Matching("up_event ssrc:1234, key:1").size());
  EXPECT_TRUE(logs.Matching(", ltr:77").empty());
}

TEST_F(VideoDynamicControlTest, KeyFrameRequestsAreHeldForASecondAfterOneIsPassedOn) {
  Start(Config());
  GrantedAfter(300000);
  // Milliseconds since the first request, and whether that request reaches the encoder.
  const struct {
    int64_t at_ms;
    // The hold counts from the last request passed on, and a held one doesn't extend it: after 0,
    // the request at 999 is held but 1000 passes. That starts a new hold, so 1500 is held, and
    // 2100 brings a single key frame although the one from 1500 was still open.
    bool key;
  } kRequests[] = {{0, true},     {40, false},   {300, false}, {999, false}, {1000, true},
                   {1500, false}, {2100, true},  {5000, true}, {5001, false}};
  int64_t now_ms = 0;
  int expected_keys = 0;
  for (const auto& request : kRequests) {
    clock_.AdvanceTimeMilliseconds(request.at_ms - now_ms);
    now_ms = request.at_ms;
    const size_t before = observer_.events().size();
    // The flag is true at even times and false at 999 and 5001, so requests are held with either
    // value.
    control_->OnReceivedIntraFrameRequest(1234, request.at_ms % 2 == 0);
    Sync();
    const std::vector<UpdateEventResult> events = observer_.events();
    int keys = 0;
    // Counts only events that came after this request was made; `key` is added up as 0 or 1.
    for (size_t i = before; i < events.size(); ++i) keys += events[i].key;
    EXPECT_EQ(request.key ? 1 : 0, keys) << "request at " << request.at_ms << " ms";
    expected_keys += request.key ? 1 : 0;
  }
  // Counting again from the start also finds key frames that arrived outside the windows checked
  // above.
  int keys = 0;
  for (const UpdateEventResult& event : observer_.events()) keys += event.key;
  EXPECT_EQ(expected_keys, keys);
  // A long-term-reference answer is not a key frame and is never held.
  control_->OnReceivedRPSI(1234, 77, false);
  Sync();
  EXPECT_EQ(77u, observer_.events().back().ltr);
}

// The pacer dropped its queued video, the key frame the last request made with it: the next
// request is passed on at once, and the hold counts from it again.
TEST_F(VideoDynamicControlTest, AKeyFrameRequestAfterTheQueueWasCleanedIsNotHeld) {
  Start(Config());
  GrantedAfter(300000);
  // Milliseconds since the first request; when the pacer's queue was last cleaned (-1 never).
  const struct {
    int64_t at_ms;
    int64_t clean_ms;
    bool key;
  } kRequests[] = {
      {0, -1, true},    {100, -1, false},  // held as before
      {200, 150, true},                    // the queue was cleaned after the last request
      {300, 150, false},                   // no clean since the one at 200
      {400, 199, false},                   // a clean before the last request changes nothing
      {500, 500, true},                    // cleaned in the same millisecond
  };
  const int64_t start_ms = clock_.NowMillis();
  for (const auto& request : kRequests) {
    clock_.AdvanceTimeMilliseconds(start_ms + request.at_ms - clock_.NowMillis());
    // The setting holds clock time, so the offset is shifted by the start. It has to be stored
    // before the request is posted, as the control may handle that at once.
    settings_.video_queue_clean_ms.store(request.clean_ms < 0 ? -1 : start_ms + request.clean_ms);
    const size_t before = observer_.events().size();
    control_->OnReceivedIntraFrameRequest(1234, false);
    Sync();
    const std::vector<UpdateEventResult> events = observer_.events();
    int keys = 0;
    for (size_t i = before; i < events.size(); ++i) keys += events[i].key;
    EXPECT_EQ(request.key ? 1 : 0, keys) << "request at " << request.at_ms << " ms";
  }
}

// A request the hold keeps back is remembered: one key frame when the hold ends answers all
// requests held meanwhile, unless a key frame made in between already did.
TEST_F(VideoDynamicControlTest, AHeldKeyFrameRequestIsPassedOnWhenTheHoldEnds) {
  // With a key frame passed at 0, the hold ends at 1000, which lies on the 40 ms grid. In the GOP
  // case the key frame at 0 comes from the GOP and holds the request at 120; the next one is due
  // after 500 ms, so at the 520 frame, and answers it, leaving nothing to pass on at 1000.
  const struct {
    const char* name;
    std::vector<int64_t> requests_ms;   // intra requests, ms after the start
    int64_t key_encoded_ms;             // the encoder reports a key frame then, -1 never
    bool gop;                           // GOP key frames at 0 and after 500 ms, for 800 ms
    std::vector<int64_t> expected_ms;   // when key frames are asked of the encoder
    // (all times on the 40 ms frame grid)
  } kCases[] = {
      {"held request passed at the hold's end", {0, 120}, -1, false, {0, 1000}},
      {"several held requests make one key frame", {0, 120, 400, 960}, -1, false, {0, 1000}},
      {"a request after the hold passes at once", {0, 1200}, -1, false, {0, 1200}},
      {"a key frame made meanwhile meets it", {0, 120}, 320, false, {0}},
      {"a key frame made before it does not", {0, 120}, 80, false, {0, 1000}},
      {"a GOP key frame meanwhile meets it", {120}, -1, true, {0, 520}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(Config());
    GrantedAfter(300000);
    // Taken before SetGopInfo(), so that the key frame it asks for is counted at time 0.
    size_t seen = observer_.events().size();
    const int64_t start_ms = clock_.NowMillis();
    if (c.gop) control_->SetGopInfo(800, 500);
    std::vector<int64_t> keys_ms;
    uint32_t timestamp = 1;
    // Runs well past a second hold, so a held request that was wrongly answered twice would show
    // up.
    for (int64_t t = 0; t <= 2400; t += 40) {  // frames 40 ms apart
      clock_.AdvanceTimeMilliseconds(start_ms + t - clock_.NowMillis());
      // Within one step the encoder's report comes first, then the requests, then the frame.
      if (t == c.key_encoded_ms) control_->OnKeyFrameEncoded();
      for (int64_t at : c.requests_ms) {
        if (at == t) control_->OnReceivedIntraFrameRequest(1234, false);
      }
      control_->UpdateVidoDynamicInfo(Frame(1280, 720, 30, timestamp++));
      Sync();
      const std::vector<UpdateEventResult> events = observer_.events();
      for (; seen < events.size(); ++seen) {
        // An event gets the time of the step in which it was first seen, which is exact because
        // Sync() drains each step.
        if (events[seen].key) keys_ms.push_back(t);
      }
    }
    EXPECT_EQ(c.expected_ms, keys_ms);
    control_.reset();
  }
}

TEST_F(VideoDynamicControlTest, FallingAllocationsBringFollowingStatuses) {
  Start(Config());
  // Grants 1500000, 1200000, 900000, 600000 and 300000. The last subtraction gives 0, which ends
  // the loop without the unsigned value wrapping.
  for (uint32_t bps = 1500000; bps >= 300000; bps -= 300000) {
    EXPECT_EQ(static_cast<int32_t>(bps), GrantedAfter(bps));
  }
  const VideoDynamicStats stats = control_->GetStats();
  EXPECT_EQ(300000, stats.bitrate_bps);
}

}  // namespace
}  // namespace rtcore_qos
