/*
 * Drives FrameBuffer through its public calls with frames that carry no payload, and checks the
 * picture ids returned, the order of the frames pulled and the log lines written. Insert and Pull
 * in the fixture wrap InsertFrame and NextFrame, so a test reads as a list of picture ids and
 * their references. The buffer's time comes from a simulated clock that moves when a test advances
 * it, and the fixture's render times come from a fake timing object.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/frame_buffer2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <memory>
#include <utility>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/video_coding/jitter_estimator.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

// Appears as the literal ssrc=1234 in the log texts expected below, so the two must change
// together.
constexpr uint32_t kSsrc = 1234;
constexpr int64_t kMaxWaitMs = 200;

class TestFrame : public FrameObject {
 public:
  // An empty reference list makes a key frame, any other list a delta frame. The list must fit the
  // kMaxFrameReferences slots, which is five entries.
  TestFrame(uint16_t pid, uint32_t ts, std::initializer_list<uint16_t> refs, int64_t received_ms) {
    picture_id = pid;
    timestamp = ts;
    for (uint16_t ref : refs) references[num_references++] = ref;
    _frameType = num_references == 0 ? kVideoFrameKey : kVideoFrameDelta;
    _length = 1000;
    received_ms_ = received_ms;
  }
  bool CopyBitstream(uint8_t*, size_t) const override { return true; }
  uint32_t RtpTimestamp() const override { return timestamp; }
  int64_t ReceivedTimeMs() const override { return received_ms_; }
  int64_t RenderTimeMs() const override { return _renderTimeMs; }
  bool IsRetransmitted() const override { return false; }

 private:
  int64_t received_ms_;
};

// Renders every frame at once unless a test sets the next render time.
class FakeTiming : public VCMTiming {
 public:
  explicit FakeTiming(rtcore::Clock* clock) : VCMTiming(clock) {}
  // A time set in next_render_ms_ serves one call and then gives way to the current time, so a
  // second query for the same frame gets a normal render time.
  int64_t RenderTimeMs(uint32_t, int64_t now_ms, int) override {
    const int64_t render = next_render_ms_ >= 0 ? next_render_ms_ : now_ms;
    next_render_ms_ = -1;
    return render;
  }
  uint32_t MaxWaitingTime(int64_t render_time_ms, int64_t now_ms) override {
    return render_time_ms > now_ms + 10000 ? 0 : static_cast<uint32_t>(wait_ms_);
  }
  int64_t next_render_ms_ = -1;
  int64_t wait_ms_ = 0;
};

class FrameBufferTest : public ::testing::Test {
 protected:
  FrameBufferTest()
      : jitter_(&clock_), timing_(&clock_), buffer_(kSsrc, &clock_, &jitter_, &timing_, nullptr) {}

  int64_t Insert(uint16_t pid, std::initializer_list<uint16_t> refs) {
    // Timestamps grow by 3000 per picture id, so picture 5 carries 15000 and a higher id is newer.
    return buffer_.InsertFrame(
        std::make_unique<TestFrame>(pid, pid * 3000u, refs, clock_.NowMillis()));
  }
  // The picture id pulled, or -1 with the reason in `reason`.
  int Pull(FrameBuffer::ReturnReason* reason = nullptr) {
    std::unique_ptr<FrameObject> frame;
    const FrameBuffer::ReturnReason r = buffer_.NextFrame(kMaxWaitMs, &frame);
    if (reason) *reason = r;
    return r == FrameBuffer::kFrameFound ? frame->picture_id : -1;
  }

  // Declared first because the members below take its address in their constructors, and so
  // destroyed last.
  rtcore::SimulatedClock clock_;
  VCMJitterEstimator jitter_;
  FakeTiming timing_;
  FrameBuffer buffer_;
};

TEST_F(FrameBufferTest, DeltaIsContinuousAtOnceAndDecodableAfterItsReferenceWasPulled) {
  EXPECT_EQ(Insert(1, {}), 1);
  EXPECT_EQ(Insert(2, {1}), 2);
  EXPECT_EQ(Pull(), 1);
  EXPECT_EQ(Pull(), 2);
}

TEST_F(FrameBufferTest, MissingReferenceHoldsTheDeltaUntilItArrives) {
  EXPECT_EQ(Insert(1, {}), 1);
  EXPECT_EQ(Insert(3, {2}), 1);
  EXPECT_EQ(Pull(), 1);
  FrameBuffer::ReturnReason reason;
  EXPECT_EQ(Pull(&reason), -1);
  // Returns 3, not 2, because the arrival of frame 2 also completes the waiting frame 3.
  EXPECT_EQ(Insert(2, {1}), 3);
  EXPECT_EQ(Pull(), 2);
  EXPECT_EQ(Pull(), 3);
}

TEST_F(FrameBufferTest, PollAnswersNotYetUntilTheMaximumWaitThenTimesOutOnce) {
  rtc::LogCaptureForTest log;
  timing_.wait_ms_ = 1000;
  FrameBuffer::ReturnReason reason;
  Pull(&reason);
  EXPECT_EQ(reason, FrameBuffer::kNoFrameYet);
  // Stops at 199 ms of the 200 ms limit, so the next single millisecond decides between
  // kNoFrameYet and kTimeout.
  clock_.AdvanceTimeMilliseconds(kMaxWaitMs - 1);
  Pull(&reason);
  EXPECT_EQ(reason, FrameBuffer::kNoFrameYet);
  EXPECT_TRUE(log.Matching("frame next timeout ssrc=1234").empty());
  clock_.AdvanceTimeMilliseconds(1);
  Pull(&reason);
  EXPECT_EQ(reason, FrameBuffer::kTimeout);
  EXPECT_EQ(log.Matching("<ZAMO> frame next timeout ssrc=1234, buffsize=0, buffed=0").size(), 1u);
  // The timeout ended the previous wait, so this poll starts a new one.
  Pull(&reason);
  EXPECT_EQ(reason, FrameBuffer::kNoFrameYet);
}

TEST_F(FrameBufferTest, StoppedBufferAnswersStoppedUntilStarted) {
  Insert(1, {});
  buffer_.Stop();
  FrameBuffer::ReturnReason reason;
  Pull(&reason);
  EXPECT_EQ(reason, FrameBuffer::kStopped);
  buffer_.Start();
  EXPECT_EQ(Pull(), 1);
}

TEST_F(FrameBufferTest, FarRenderTimeResetsTheTimingAndStillDeliversTheFrame) {
  rtc::LogCaptureForTest log;
  Insert(1, {});
  // One millisecond past kMaxVideoDelayMs. The first query uses this value up, so after the reset
  // the frame gets the current time.
  timing_.next_render_ms_ = clock_.NowMillis() + 10001;
  std::unique_ptr<FrameObject> frame;
  ASSERT_EQ(buffer_.NextFrame(kMaxWaitMs, &frame), FrameBuffer::kFrameFound);
  EXPECT_EQ(frame->RenderTimeMs(), clock_.NowMillis());
  EXPECT_EQ(log.Matching("A frame ssrc=1234 about to be decoded is out of the configured delay "
                         "bounds (10001 > 10000). Resetting the video jitter buffer.")
                .size(),
            1u);
}

TEST_F(FrameBufferTest, DropsInvalidDuplicateAndOldFrames) {
  rtc::LogCaptureForTest log;
  Insert(5, {});
  EXPECT_EQ(Insert(6, {7}), 5);     // reference ahead of the frame
  EXPECT_EQ(Insert(7, {5, 5}), 5);  // the same reference twice
  EXPECT_EQ(log.Matching("has invalid frame references, dropping frame.").size(), 2u);
  EXPECT_EQ(Insert(5, {}), 5);
  EXPECT_EQ(log.Matching("(5:0) already inserted, dropping frame.").size(), 1u);
  EXPECT_EQ(Pull(), 5);
  // Frame 4 is older than frame 5, which was already pulled, so it can no longer be delivered in
  // order.
  EXPECT_EQ(Insert(4, {3}), 5);
  EXPECT_EQ(log.Matching("(4:0) inserted after frame (5:0) was handed off for decoding").size(),
            1u);
}

TEST_F(FrameBufferTest, KeyFrameWithTheLastDecodedPictureIdAndNewerTimestampRestarts) {
  rtc::LogCaptureForTest log;
  Insert(5, {});
  EXPECT_EQ(Pull(), 5);
  // The id repeats but the timestamp goes from 15000 to 99000, so the buffer clears itself and
  // takes the frame instead of dropping it as a duplicate.
  EXPECT_EQ(buffer_.InsertFrame(std::make_unique<TestFrame>(
                5, 99000, std::initializer_list<uint16_t>{}, clock_.NowMillis())),
            5);
  EXPECT_EQ(log.Matching("ssrc=1234 A jump in picture id was detected, clearing buffer.").size(),
            1u);
  EXPECT_EQ(Pull(), 5);
}

TEST_F(FrameBufferTest, FullBufferClearsAndKeepsTheNewFrame) {
  for (uint16_t pid = 0; pid < FrameBuffer::kMaxFramesBuffered; ++pid) {
    Insert(static_cast<uint16_t>(pid + 1), {pid});
  }
  // Frame 1 references picture 0, which never arrives but still takes a map entry: 600 frames plus
  // that one make 601.
  EXPECT_EQ(buffer_.NumFramesInMapForTest(), FrameBuffer::kMaxFramesBuffered + 1);
  // A delta inserted into the cleared buffer cannot become continuous.
  EXPECT_EQ(Insert(602, {601}), -1);
  EXPECT_EQ(buffer_.NumFramesInMapForTest(), 2u);
  EXPECT_EQ(Insert(700, {}), 700);
}

TEST_F(FrameBufferTest, SimulcastTemporalGroupSwitchClearsTheBuffer) {
  rtc::LogCaptureForTest log;
  Insert(1, {});
  auto big = std::make_unique<TestFrame>(2, 6000, std::initializer_list<uint16_t>{1}, 0);
  // Insert leaves the temporal layer at 0, so this frame is built by hand. The jump from 0 to 3
  // clears frame 1 away, which leaves the delta without its reference and the result at -1.
  big->temporal_layer = 3;
  EXPECT_EQ(buffer_.InsertFrame(std::move(big)), -1);
  EXPECT_EQ(log.Matching("big and small switching was detected, clearing buffer. "
                         "frame->spatial_layer=0, last_inserted_frame_stream_id_=0,  "
                         "last_inserted_frame_temporal_layer_=0, frame->temporal_layer=3")
                .size(),
            1u);
}

TEST_F(FrameBufferTest, HistoryKeepsAtMost50DecodedFrames) {
  Insert(0, {});
  EXPECT_EQ(Pull(), 0);
  for (uint16_t pid = 1; pid <= 60; ++pid) {
    Insert(pid, {static_cast<uint16_t>(pid - 1)});
    ASSERT_EQ(Pull(), pid);
  }
  // 61 frames were pulled, 0 to 60, and none is waiting, so the 50 entries are all decoded history
  // and the oldest 11 are gone.
  EXPECT_EQ(buffer_.NumFramesInMapForTest(), 50u);
}

// Received references decide how many frames depend on one; a ninth would overflow its list.
TEST_F(FrameBufferTest, FrameThatWouldOverflowADependentListIsDropped) {
  rtc::LogCaptureForTest log;
  // Frame 1 missing: frames 2..9 each record themselves on it.
  for (uint16_t pid = 2; pid <= 9; ++pid) EXPECT_EQ(Insert(pid, {1}), -1);
  EXPECT_EQ(Insert(10, {1}), -1);
  EXPECT_EQ(log.Matching("(10:0) references frame (1:0) that has too many dependent frames, "
                         "dropping frame.")
                .size(),
            1u);
  // Frame 1 completes all eight dependents at once, so the result jumps from -1 to 9; the dropped
  // frame 10 does not count.
  EXPECT_EQ(Insert(1, {}), 9);
  for (int pid = 1; pid <= 9; ++pid) ASSERT_EQ(Pull(), pid);
}

// Frames arrive on the network thread while the puller polls: every frame comes out once, in
// order.
TEST_F(FrameBufferTest, InsertsFromAnotherThreadWhileThePullerPolls) {
  // Stays below kMaxFramesBuffered, so the buffer cannot fill up and clear itself however far the
  // puller lags.
  constexpr int kFrames = 200;
  std::thread network([this] {
    Insert(0, {});
    for (uint16_t pid = 1; pid < kFrames; ++pid) Insert(pid, {static_cast<uint16_t>(pid - 1)});
  });
  int next = 0;
  // Real time, since the simulated clock stands still here. It ends the loop if a frame never
  // comes, and the count checked after the join shows the shortfall.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (next < kFrames && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<FrameObject> frame;
    if (buffer_.NextFrame(kMaxWaitMs, &frame) == FrameBuffer::kFrameFound) {
      ASSERT_EQ(frame->picture_id, next);
      ++next;
    }
  }
  network.join();
  EXPECT_EQ(next, kFrames);
}

TEST(FrameBufferOptionTest, StreamJitterFollowsTheOptionTable) {
  rtcore::SimulatedClock clock;
  VCMJitterEstimator jitter(&clock);
  VCMTiming timing(&clock);
  OptionTable::Set("enable_stream_jitter_opt", "true ");
  EXPECT_FALSE(FrameBuffer(1, &clock, &jitter, &timing, nullptr).StreamJitterEnabledForTest());
  OptionTable::Set("enable_stream_jitter_opt", "true");
  FrameBuffer buffer(1, &clock, &jitter, &timing, nullptr);
  // The buffer keeps the value it read when built, so clearing the table here leaves it enabled
  // and keeps the setting from reaching later tests.
  OptionTable::Clear();
  EXPECT_TRUE(buffer.StreamJitterEnabledForTest());
  for (uint16_t pid = 0; pid < 3; ++pid) {
    buffer.InsertFrame(
        std::make_unique<TestFrame>(pid, pid * 3000u, std::initializer_list<uint16_t>{}, 0));
  }
  EXPECT_EQ(buffer.StreamJitterForTest().target_ms(), 80);
  EXPECT_EQ(jitter.ExtraDelay(), 80);
}

}  // namespace
}  // namespace video_coding
}  // namespace rtcore_qos
