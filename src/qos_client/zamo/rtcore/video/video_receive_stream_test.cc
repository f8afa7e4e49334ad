/*
 * Drives a received video stream with hand-built RTP packets and a simulated clock, and judges it
 * by the RTCP it sends, its log lines and its statistics. The fixture builds the stream without a
 * demuxer or packet router, so packets go straight to its RTP receiver, and a pull loop plays the
 * engine's part. A test adjusts the configuration, creates the stream, delivers pictures, pulls
 * for some time, and collects the sent RTCP before counting feedback by format. Tests that loop
 * over settings destroy the stream before building the next one.
 */
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/video/receive_test_support.h"
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"

namespace rtcore_qos {
namespace {

using namespace receive_test;  // NOLINT

constexpr uint8_t kPliFmt = 1;
constexpr uint8_t kRpsiFmt = 3;
constexpr uint8_t kVbcmFmt = 7;

class VideoReceiveStreamTest : public ::testing::Test {
 protected:
  VideoReceiveStreamTest() {
    config_.remote_ssrc = kSsrc;
    config_.track_label = "varesh_video_camera_large";
    config_.settings = &settings_;
    config_.decoders = {{kH264Pt, "H264", {{"profile-level-id", "42e01f"}}}};
    config_.outgoing_transport = &transport_;
    config_.nack_history_ms = 1000;
    config_.extensions = Extensions();
  }

  // The stream takes its own copy of config_, so changes have to be made before this call;
  // settings_ is shared by pointer.
  void Create() {
    stream_ = std::make_unique<VideoReceiveStream>(nullptr, 1, nullptr, config_, &process_thread_,
                                                   &call_stats_);
    stream_->Start();
  }

  // Pulls every 10 ms for `ms`, reporting each pulled frame as decoded.
  int PullFor(int64_t ms) {
    int pulled = 0;
    for (int64_t t = 0; t < ms; t += 10) {
      clock_.AdvanceTimeMilliseconds(10);
      PulledVideoFrame frame;
      // Drains whatever is due at this step, so several frames becoming decodable at once are
      // still counted one by one.
      while (stream_->PullFrame(&frame)) {
        ++pulled;
        DecodedVideoResult result;
        result.picture_id = frame.picture_id;
        result.frame_num = pulled;
        stream_->OnDecodedResult(result);
      }
    }
    return pulled;
  }

  // Pictures are 33 ms apart, so three of them move the clock by 99 ms. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void DeliverPictures(int count) {
    const std::vector<h264_test::EncodedPicture> pictures = Pictures(count);
    TestSender sender(false);
    for (int i = 0; i < count; ++i) {
      for (const Bytes& bytes : sender.Send(pictures[i], i)) {
        auto packet = Parse(bytes, clock_.NowMillis());
        ASSERT_TRUE(packet);
        stream_->rtp_video_stream_receiver()->OnRtpPacket(*packet);
      }
      clock_.AdvanceTimeMilliseconds(33);
    }
  }

  int Feedback(uint8_t fmt) { return CountPsfb(rtcp_, fmt); }
  // Appends what was sent since the last call. Feedback counts over the whole of rtcp_, so it sees
  // nothing new until this has run, and its counts add up until rtcp_ is cleared.
  void CollectRtcp() {
    for (Bytes& packet : transport_.TakeRtcp()) rtcp_.push_back(std::move(packet));
  }

  ScopedRsTables rs_tables_;
  rtcore::SimulatedClock clock_{100000000};
  EngineConfig settings_;
  RecordingTransport transport_;
  std::vector<Bytes> rtcp_;
  ManualProcessThread process_thread_;
  CallStats call_stats_{&clock_};
  VideoReceiveStreamConfig config_;
  // Declared last so that it is destroyed first, while the settings, transport, process thread and
  // call statistics it points to still exist.
  std::unique_ptr<VideoReceiveStream> stream_;
};

TEST_F(VideoReceiveStreamTest, WithoutPacketsEveryTimedOutPullAsksForAKeyFrameForThreeSeconds) {
  Create();
  rtc::LogCaptureForTest logs;
  // Five waits of 500 ms fit into 2990 ms; a sixth could not end before 3000 ms.
  PullFor(2990);
  // The first pull times out after 500 ms, and so does every later one in the window.
  EXPECT_EQ(5, logs.Count("no pkt, requesting keyframe, ssrc:4660, wait:"));
  CollectRtcp();
  EXPECT_EQ(5, Feedback(kPliFmt));
  PullFor(2000);
  EXPECT_EQ(5, logs.Count("no pkt, requesting keyframe, ssrc:"));
  CollectRtcp();
  EXPECT_EQ(5, Feedback(kPliFmt));
  EXPECT_TRUE(stream_->GetStats().no_packets);
}

TEST_F(VideoReceiveStreamTest, AStreamSilentForFiveSecondsRequestsNothingAndIsInactive) {
  Create();
  clock_.AdvanceTimeMilliseconds(3100);  // past the start window
  DeliverPictures(3);
  EXPECT_EQ(3, PullFor(200));
  EXPECT_FALSE(stream_->GetStats().no_packets);
  // The last picture went in 33 ms before the first pull run, so at the end of this one its
  // packets are 33 + 200 + 4800 = 5033 ms old and the next run lies wholly beyond the five
  // seconds.
  PullFor(4800);
  CollectRtcp();
  const int requests = Feedback(kPliFmt);
  EXPECT_GT(requests, 0);  // silent but not yet inactive: asks for a key frame
  rtc::LogCaptureForTest logs;
  PullFor(3100);
  CollectRtcp();
  EXPECT_EQ(requests, Feedback(kPliFmt));
  EXPECT_EQ(0, logs.Count("No decodable frame in"));
  EXPECT_TRUE(stream_->GetStats().no_packets);
}

TEST_F(VideoReceiveStreamTest, WithLtrRecoveryATimedOutPullSendsRpsiInsteadOfPli) {
  for (bool ltr : {false, true}) {
    SCOPED_TRACE(ltr);
    config_.ltr_recovery_enabled = ltr;
    rtcp_.clear();
    Create();
    clock_.AdvanceTimeMilliseconds(3100);
    DeliverPictures(2);
    ASSERT_EQ(2, PullFor(200));
    CollectRtcp();
    // Key-frame requests sent up to here are the baseline; just the timed-out pull below may add
    // to them, and not when it sends an RPSI.
    const int plis = Feedback(kPliFmt);
    rtc::LogCaptureForTest logs;
    PullFor(1600);  // one timed-out pull after the first decoded frame
    CollectRtcp();
    EXPECT_EQ(ltr ? 1 : 0, Feedback(kRpsiFmt));
    EXPECT_EQ(ltr ? plis : plis + 1, Feedback(kPliFmt));
    EXPECT_EQ(ltr ? 1 : 0, logs.Count(", send ltr_recovery_request: idr_nr="));
    // Assigning the next stream would construct it while this one still exists, so this one goes
    // first.
    stream_.reset();
  }
}

// A plain function cannot reach the fixture, so forwarded requests are counted in a global that
// the test zeroes for each mode.
int g_forwarded = 0;
void CountForward(const char*, uint8_t, uint32_t, NotifyCallback*) { ++g_forwarded; }

TEST_F(VideoReceiveStreamTest, DropRequestsWithin300MsGiveOneVbcmOrNotification) {
  settings_.scc_forwarder = &CountForward;
  for (int fec_mode : {0, kExtendedFecMode}) {
    SCOPED_TRACE(fec_mode);
    config_.fec_mode = fec_mode;
    g_forwarded = 0;
    rtcp_.clear();
    Create();
    DecodedVideoResult result;
    result.hw_decoder = 1;
    result.non_stand_scc = 1;
    result.error_code = -1;
    int64_t last_ms = 0;
    // The requests at 0 and 301 ms go out and those at 100 and 200 ms are held back, which gives
    // the two expected below.
    for (int64_t at_ms : {0, 100, 200, 301}) {  // the last one is the first allowed again
      clock_.AdvanceTimeMilliseconds(at_ms - last_ms);
      last_ms = at_ms;
      stream_->OnDecodedResult(result);
    }
    CollectRtcp();
    // In the extended FEC mode the request goes to the forwarder and no VBCM is sent; in mode 0 it
    // is the reverse.
    const int expected_vbcm = fec_mode == kExtendedFecMode ? 0 : 2;
    EXPECT_EQ(expected_vbcm, Feedback(kVbcmFmt));
    EXPECT_EQ(fec_mode == kExtendedFecMode ? 2 : 0, g_forwarded);
    stream_.reset();
  }
}

class CountingAudio : public Syncable {
 public:
  int id() const override { return 7; }
  std::optional<Info> GetInfo() const override { return std::nullopt; }
  uint32_t GetPlayoutTimestamp() const override {
    ++playout_queries;
    return 0;
  }
  void SetMinimumPlayoutDelay(int) override {}
  // Mutable because the getter that counts is const.
  mutable int playout_queries = 0;
};

TEST_F(VideoReceiveStreamTest, ScreenShareNeverAsksTheSynchroniserForItsOffset) {
  for (const char* label : {"varesh_video_screen_share", "varesh_video_camera_large"}) {
    SCOPED_TRACE(label);
    config_.track_label = label;
    Create();
    CountingAudio audio;
    stream_->SetSync(&audio);
    RenderedVideoFrame frame;
    frame.width = 640;
    frame.height = 360;
    stream_->OnFrame(frame);
    EXPECT_EQ(std::string(label) == VideoReceiveStreamConfig::kScreenShareLabel ? 0 : 1,
              audio.playout_queries);
    // Unpairs while both objects are alive; the audio object is local to this pass and must not
    // stay referenced beyond it.
    stream_->SetSync(nullptr);
    stream_.reset();
  }
}

TEST_F(VideoReceiveStreamTest, DuplicateDecoderPayloadTypesKeepTheFirstDecoder) {
  // Reuses the H.264 payload type under another codec name; the two H.264 pictures pulled below
  // show that the first entry still serves it.
  config_.decoders.push_back({kH264Pt, "VP8", {}});
  rtc::LogCaptureForTest logs;
  Create();
  EXPECT_EQ(1, logs.Count("Duplicate payload type (100) for different decoders"));
  clock_.AdvanceTimeMilliseconds(3100);
  DeliverPictures(2);
  EXPECT_EQ(2, PullFor(200));
}

// Records the media extension data handed to the call's receive observer.
class RecordingExtensionObserver : public MediaExtensionObserver {
 public:
  void OnMediaExtension(const uint8_t* data, int extension_type, int length,
                        uint32_t ssrc) override {
    calls.push_back({std::vector<uint8_t>(data, data + length), extension_type, ssrc});
  }
  struct Call {
    std::vector<uint8_t> data;
    int type;
    uint32_t ssrc;
  };
  std::vector<Call> calls;
};

constexpr int kMediaExtensionId = 9;

// `rtp` with an eight-byte media extension element put first in its one-byte-header extension
// block.
Bytes WithMediaExtension(const Bytes& rtp, const uint8_t value[8]) {
  // The block starts after the 12-byte fixed header and four bytes for each CSRC. With no CSRC and
  // an old length of 2 words, block is 12, words becomes 5 and end is 12 + 4 + 8 = 24, the start
  // of the payload.
  const size_t block = 12 + 4 * (rtp[0] & 0x0F);
  EXPECT_TRUE(rtp[0] & 0x10);
  EXPECT_EQ(0xBE, rtp[block]);
  EXPECT_EQ(0xDE, rtp[block + 1]);
  const size_t words = (rtp[block + 2] << 8 | rtp[block + 3]) + 3;
  const size_t end = block + 4 + 4 * (words - 3);
  Bytes out(rtp.begin(), rtp.begin() + block + 4);
  out[block + 2] = static_cast<uint8_t>(words >> 8);
  out[block + 3] = static_cast<uint8_t>(words);
  // The high nibble is the id and the low nibble the data length minus one, so this is 0x97.
  // Header byte, eight data bytes and three padding bytes make 12, the three words added to the
  // length.
  out.push_back(static_cast<uint8_t>(kMediaExtensionId << 4 | 7));
  out.insert(out.end(), value, value + 8);
  out.insert(out.end(), rtp.begin() + block + 4, rtp.begin() + end);
  out.insert(out.end(), 3, 0);  // padding back to whole words
  out.insert(out.end(), rtp.begin() + end, rtp.end());
  return out;
}

TEST_F(VideoReceiveStreamTest, ReceiverParamGetsTheMediaExtensionOfEachPacket) {
  std::vector<RtpExtension> extensions = Extensions();
  extensions.push_back({kUriMediaExtensionData, kMediaExtensionId});
  // The packets are parsed with this map, so it has to list the media extension; config_ is left
  // as it is.
  const RtpHeaderExtensionMap map(extensions);
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(3);
  TestSender sender(false);
  std::vector<Bytes> rtp;
  for (int i = 0; i < 3; ++i) {
    for (const Bytes& bytes : sender.Send(pictures[i], i)) rtp.push_back(bytes);
  }
  ASSERT_GE(rtp.size(), 3u);
  auto deliver = [&](const Bytes& bytes) {
    const Bytes extended = WithMediaExtension(bytes, value);
    RtpPacketReceived packet(kExtendedFecMode, &map);
    ASSERT_TRUE(packet.Parse(extended.data(), extended.size()));
    packet.set_arrival_time_ms(clock_.NowMillis());
    stream_->rtp_video_stream_receiver()->OnRtpPacket(packet);
  };

  Create();
  RecordingExtensionObserver observer;
  // One packet goes in before the observer is set, one while it is set and one after it is
  // cleared; the middle one alone may be reported.
  deliver(rtp[0]);
  EXPECT_TRUE(observer.calls.empty());
  stream_->SetRtpReceiverParam(&observer);
  deliver(rtp[1]);
  ASSERT_EQ(1u, observer.calls.size());
  EXPECT_EQ(std::vector<uint8_t>(value, value + 8), observer.calls[0].data);
  EXPECT_EQ(13, observer.calls[0].type);  // the media extension's type number
  EXPECT_EQ(kSsrc, observer.calls[0].ssrc);
  stream_->SetRtpReceiverParam(nullptr);
  deliver(rtp[2]);
  EXPECT_EQ(1u, observer.calls.size());
}

TEST_F(VideoReceiveStreamTest, FirstPullLogsItsWaitAndTheGap) {
  Create();
  clock_.AdvanceTimeMilliseconds(250);
  // Capturing starts after Create, so the counts cover the pull alone.
  rtc::LogCaptureForTest logs;
  PulledVideoFrame frame;
  EXPECT_FALSE(stream_->PullFrame(&frame));
  EXPECT_EQ(1, logs.Count("first v pulled wait:250"));
  EXPECT_EQ(1, logs.Count("video pulled gap too long: "));
}

}  // namespace
}  // namespace rtcore_qos
