/*
 * These tests drive the receiver with a simulated clock and fake callbacks, so that timer
 * behaviour is exact to the millisecond. The fixture's receiver serves the tests that follow one
 * schedule over time, while the table-driven tests build a new receiver for each row so that no
 * scheduled request carries over. Key-frame decisions are observed from outside, by counting the
 * requests that reach the fake after Process has run.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/video_receiver.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"

namespace rtcore_qos {
namespace vcm {
namespace {

// Counts each request before returning the configured result, so failed attempts are counted as
// well.
class FakeFrameTypeCallback : public VCMFrameTypeCallback {
 public:
  int32_t RequestKeyFrame() override {
    ++key_frame_requests;
    return result;
  }
  int32_t SendRpsi(uint64_t /*rpsi*/) override { return 0; }
  int32_t SendVbcm(uint64_t /*vbcm*/) override { return 0; }

  int key_frame_requests = 0;
  int32_t result = 0;
};

class CountingStatsCallback : public VCMReceiveStatisticsCallback {
 public:
  void OnStatsTick(uint32_t /*bitrate_bps*/, uint32_t /*frame_rate*/) override { ++ticks; }
  void OnFrameCompleted(bool, uint64_t, int64_t) override {}
  void OnDiscardedPackets(int) override {}
  void OnFrameCounts(int, int) override {}
  void OnFrameBufferCounts(int, int) override {}
  void OnTimings(int, int, int, int, int, int, int) override {}

  int ticks = 0;
};

// Keeps the codec info as a bare pointer for an identity check. had_fragmentation starts out true,
// so finding it false proves that the callback ran and received null.
class RecordingImageCallback : public EncodedImageCallback {
 public:
  Result OnEncodedImage(const EncodedImage& /*image*/, const CodecSpecificInfo* info,
                        const RTPFragmentationHeader* fragmentation) override {
    ++images;
    codec_info = info;
    had_fragmentation = fragmentation != nullptr;
    return Result(Result::OK);
  }

  int images = 0;
  const CodecSpecificInfo* codec_info = nullptr;
  bool had_fragmentation = true;
};

class VideoReceiverTest : public ::testing::Test {
 protected:
  VideoReceiverTest() { receiver_.RegisterFrameTypeCallback(&frame_type_); }

  // Runs Process whenever it is due over `ms` milliseconds.
  void RunFor(int64_t ms) {
    // Steps of 1 ms let each timer be processed at the moment it falls due. One large jump would
    // give a single tick per timer however many periods it spanned.
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMilliseconds(1);
      if (receiver_.TimeUntilNextProcess() == 0) receiver_.Process();
    }
  }

  // The receiver holds pointers to the members above it, so it is declared last: it is built after
  // them and destroyed before them.
  rtcore::SimulatedClock clock_{1000000};
  VCMTiming timing_{&clock_};
  RecordingImageCallback images_;
  FakeFrameTypeCallback frame_type_;
  VideoReceiver receiver_{&clock_, &timing_, &images_, "video"};
};

TEST_F(VideoReceiverTest, DecodeErrorSchedulesOneKeyFrameRequestOnTheNextTick) {
  rtc::LogCaptureForTest log;
  // No decode report has been stored, so the log line below shows the defaults of
  // DecodeResultInfo: idr -1, need 0, rpsi 0.
  EXPECT_EQ(receiver_.HandleDecodeResult(-3, true, false), -3);
  EXPECT_TRUE(
      log.Contains("[v][vrec]:: decode error code -3 idr -1 need 0 complete 1 rpsi 0 "
                   "set scheduleKeyRequest = true"))
      << log.Text();
  // Handling the result just sets the flag; the request waits for the key-request timer, which is
  // due 500 ms after construction.
  EXPECT_EQ(frame_type_.key_frame_requests, 0);
  RunFor(500);
  EXPECT_EQ(frame_type_.key_frame_requests, 1);
  EXPECT_TRUE(log.Contains("[v][vrec]:: request keyframe ret:0"));
  RunFor(1500);  // the successful request cleared the schedule
  EXPECT_EQ(frame_type_.key_frame_requests, 1);
}

TEST_F(VideoReceiverTest, FailedRequestStaysScheduled) {
  frame_type_.result = -1;
  receiver_.HandleDecodeResult(0, false, false);
  // Ticks at 500 and 1000 ms both fail, which gives two requests.
  RunFor(1000);
  EXPECT_EQ(frame_type_.key_frame_requests, 2);
  frame_type_.result = 0;
  // The tick at 1500 ms succeeds and clears the flag, so the one at 2000 ms sends nothing and the
  // total stops at three.
  RunFor(1000);
  EXPECT_EQ(frame_type_.key_frame_requests, 3);
}

TEST_F(VideoReceiverTest, DecodeResults) {
  // The kept row returns 0 and still schedules a request, which shows that the returned code alone
  // does not tell whether a key frame will be asked for.
  const struct {
    int32_t code;
    bool complete;
    bool keep;
    int32_t result;
    bool scheduled;
  } kCases[] = {
      {0, true, false, 0, false},   // decoded
      {5, true, false, 5, false},   // decoded, positive code passed on
      {-1, true, false, -1, true},  // decode error
      {-1, true, true, 0, true},    // kept
      {0, false, false, 0, true},   // incomplete frame
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    FakeFrameTypeCallback frame_type;
    VideoReceiver receiver(&clock_, &timing_, nullptr, "video");
    receiver.RegisterFrameTypeCallback(&frame_type);
    EXPECT_EQ(receiver.HandleDecodeResult(c.code, c.complete, c.keep), c.result);
    // Exactly one key-request period after this receiver was built, so its request timer is due
    // while its statistics timer still has 500 ms to go.
    clock_.AdvanceTimeMilliseconds(500);
    receiver.Process();
    EXPECT_EQ(frame_type.key_frame_requests, c.scheduled ? 1 : 0);
  }
}

TEST_F(VideoReceiverTest, NoKeyFrameRequestDuringLtrRecovery) {
  // The rows test the edges of the mask: bits 47 and 63 are its lowest and highest, the third row
  // sets all bits below it, and the last has a masked bit but no need_rpsi.
  const struct {
    bool need_rpsi;
    uint64_t rpsi;
    bool requested;
  } kCases[] = {
      {true, uint64_t{1} << 47, false},
      {true, uint64_t{1} << 63, false},
      {true, (uint64_t{1} << 47) - 1, true},  // no bit at 47 or above
      {false, uint64_t{1} << 47, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rpsi);
    FakeFrameTypeCallback frame_type;
    VideoReceiver receiver(&clock_, &timing_, nullptr, "video");
    receiver.RegisterFrameTypeCallback(&frame_type);
    DecodeResultInfo info;
    info.need_rpsi = c.need_rpsi;
    info.rpsi = c.rpsi;
    // Must come before HandleDecodeResult, which reads the stored report when it decides.
    receiver.SetDecodeResultInfo(info);
    receiver.HandleDecodeResult(-1, true, false);
    clock_.AdvanceTimeMilliseconds(500);
    receiver.Process();
    EXPECT_EQ(frame_type.key_frame_requests, c.requested ? 1 : 0);
  }
}

TEST_F(VideoReceiverTest, RequestKeyFrameWithoutCallbackReturnsOne) {
  receiver_.RegisterFrameTypeCallback(nullptr);
  // The positive 1 sets a missing callback apart from a failed request, whose negative code is
  // passed through unchanged below.
  EXPECT_EQ(receiver_.RequestKeyFrame(), 1);
  receiver_.RegisterFrameTypeCallback(&frame_type_);
  frame_type_.result = -7;
  EXPECT_EQ(receiver_.RequestKeyFrame(), -7);
}

TEST_F(VideoReceiverTest, StatisticsTickEverySecond) {
  CountingStatsCallback stats;
  receiver_.RegisterReceiveStatisticsCallback(&stats);
  // The earlier of the two timers decides: the key-request period of 500 ms against 1000 ms for
  // the statistics.
  EXPECT_EQ(receiver_.TimeUntilNextProcess(), 500);
  RunFor(3000);
  EXPECT_EQ(stats.ticks, 3);
  receiver_.RegisterReceiveStatisticsCallback(nullptr);
  // The statistics timer keeps running without a callback; its tick simply has nobody to call.
  RunFor(1000);
  EXPECT_EQ(stats.ticks, 3);
}

TEST_F(VideoReceiverTest, DecodeUnlockedHandsTheFrameToThePreDecodeCallback) {
  VCMEncodedFrame frame;
  receiver_.DecodeUnlocked(frame);
  EXPECT_EQ(images_.images, 1);
  EXPECT_EQ(images_.codec_info, frame.CodecSpecific());
  EXPECT_FALSE(images_.had_fragmentation);

  VideoReceiver without_callback(&clock_, &timing_, nullptr, "video");
  without_callback.DecodeUnlocked(frame);  // nothing to call
}

TEST_F(VideoReceiverTest, PlayoutSettingsGoToTheTiming) {
  // With the render delay at 0, the target delay equals the jitter delay of 40 until the minimum
  // of 100 raises it.
  EXPECT_EQ(receiver_.SetRenderDelay(0), 0);
  timing_.SetJitterDelay(40);
  EXPECT_EQ(receiver_.Delay(), 40);
  receiver_.SetMinimumPlayoutDelay(100);
  EXPECT_EQ(receiver_.Delay(), 100);
}

}  // namespace
}  // namespace vcm
}  // namespace rtcore_qos
