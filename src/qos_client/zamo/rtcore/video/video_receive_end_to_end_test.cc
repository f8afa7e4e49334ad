// A libx264 stream from the real video send stream to the video receive stream across a path
// that loses 5 % of the packets at random and holds a few back behind their successor, on the
// simulated clock. NACK (and, when configured, RED with Reed-Solomon FEC) must bring every
// frame through, and every pulled frame must decode.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/random.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/thread.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/video/receive_test_support.h"
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"

namespace rtcore_qos {
namespace {

using namespace receive_test;  // NOLINT

constexpr int kFrames = 30;
constexpr int kLossPercent = 5;
constexpr int kHoldPercent = 3;

struct Outcome {
  // Encoded bytes of each pulled frame in pull order, so the list can be decoded as one stream
  // afterwards.
  std::vector<Bytes> pulled;
  int dropped = 0;
  int held_back = 0;
  std::set<uint16_t> resent;  // sequence numbers the sender sent more than once
  std::optional<RecvPacketStatisResult> packet_loss;
};

class VideoReceiveEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fec_thread_.Start()); }

  // Runs one whole call and returns what happened on the path. Sender and receiver are locals, so
  // they are gone before the clock, transports and threads of the fixture that they point to.
  Outcome Run(bool fec) {
    const std::vector<h264_test::EncodedPicture> pictures = Pictures(kFrames);
    EXPECT_EQ(static_cast<size_t>(kFrames), pictures.size());

    // The sender believes in 5 % loss, so its FEC generator protects.
    FixedNetworkController controller(&send_settings_, 13, 100);
    VideoSendStream sender(
        SendConfig(&send_settings_, &to_receiver_, &controller, &fec_thread_, fec));
    sender.Start();

    VideoReceiveStreamConfig config;
    config.remote_ssrc = kSsrc;
    config.track_label = "varesh_video_camera_large";
    config.settings = &receive_settings_;
    config.decoders = {{kH264Pt,
                        "H264",
                        {{"level-asymmetry-allowed", "1"},
                         {"packetization-mode", "1"},
                         {"profile-level-id", "42e01f"}}}};
    config.outgoing_transport = &to_sender_;
    // The NACK history must be switched on in both variants, since the run without FEC has no
    // other way to get a lost packet back.
    config.nack_history_ms = 1000;
    if (fec) {
      config.red_payload_type = kRedPt;
      config.rsfec_payload_type = kFecPt;
    }
    config.extensions = Extensions();
    // The demuxer is null, so no packet is routed by SSRC; the deliver lambda below hands each one
    // straight to the RTP receiver.
    VideoReceiveStream receiver(nullptr, 1, nullptr, config, &process_thread_, &call_stats_);
    receiver.Start();

    Outcome outcome;
    std::set<uint16_t> sent;
    // Fixed seeds repeat the same loss pattern on each run. Changing a seed, or the number of
    // draws per packet, changes which packets are lost and may upset the checks that some were
    // dropped and held.
    rtcore::Random random(fec ? 11 : 23);
    std::vector<Bytes> held;
    // ASSERT_TRUE leaves only this lambda: a packet that does not parse marks the test failed, but
    // the run goes on.
    const auto deliver = [&](const Bytes& bytes) {
      auto packet = Parse(bytes, clock_.NowMillis());
      ASSERT_TRUE(packet);
      receiver.rtp_video_stream_receiver()->OnRtpPacket(*packet);
    };
    // One millisecond of the call: move the clock, carry media to the receiver, carry RTCP both
    // ways, run the due modules, then pull all the frames that are ready.
    const auto step = [&]() {
      clock_.AdvanceTimeMilliseconds(1);
      for (const Bytes& bytes : to_receiver_.TakeRtp()) {
        // An RTP header holds the sequence number in bytes 2 and 3, high byte first.
        const uint16_t seq = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
        // Noted before the loss draw, so a resent packet counts even when it is lost again on the
        // way.
        if (!sent.insert(seq).second) outcome.resent.insert(seq);
        if (static_cast<int>(random.Rand(0, 99)) < kLossPercent) {
          ++outcome.dropped;
          continue;
        }
        if (static_cast<int>(random.Rand(0, 99)) < kHoldPercent) {
          // A held packet waits for the next one that gets through, perhaps in a later step, and
          // arrives right after it. That swaps their order without losing either.
          held.push_back(bytes);
          ++outcome.held_back;
          continue;
        }
        deliver(bytes);
        for (const Bytes& late : held) deliver(late);
        held.clear();
      }
      // RTCP crosses without loss in both directions, so NACKs and reports get through and only
      // media packets suffer.
      for (const Bytes& rtcp : to_receiver_.TakeRtcp()) receiver.DeliverRtcp(rtcp.data(), rtcp.size());
      for (const Bytes& rtcp : to_sender_.TakeRtcp()) sender.DeliverRtcp(rtcp.data(), rtcp.size());
      process_thread_.RunDueModules();
      PulledVideoFrame frame;
      while (receiver.PullFrame(&frame)) {
        const EncodedImage& image = frame.encoded_image;
        outcome.pulled.emplace_back(image._buffer.get(), image._buffer.get() + image._length);
        // No decoder runs here. Each frame is reported as decoded in 2 ms without error, which
        // moves the receiver past its first-frame state; the real decoding happens in the tests.
        DecodedVideoResult result;
        result.picture_id = frame.picture_id;
        result.render_time_ms = frame.render_time_ms;
        result.decode_time_ms = 2;
        result.complete = 1;
        receiver.OnDecodedResult(result);
      }
    };

    // The sender's history refuses to resend what it sent in the millisecond it was made.
    step();
    // Frames are 3000 ticks of the 90 kHz RTP clock apart, 33.3 ms, and are sent 33
    // one-millisecond steps apart.
    for (int i = 0; i < kFrames; ++i) {
      const CodecSpecificInfo codec_info = CodecInfo(static_cast<uint16_t>(i));
      EXPECT_TRUE(sender.OnEncodedFrame(Image(pictures[i], 90000 + 3000 * i), &codec_info,
                                        nullptr, VideoFrameInfo()));
      for (int ms = 0; ms < 33; ++ms) step();
    }
    // A packet held at the very end has no successor to release it, so it is delivered here.
    for (const Bytes& late : held) deliver(late);
    held.clear();
    // Long enough for the last retransmissions and for the loss record to settle.
    for (int ms = 0; ms < 5000; ++ms) step();
    outcome.packet_loss = receiver.GetStats().packet_loss;
    return outcome;
  }

  ScopedRsTables rs_tables_;
  rtcore::SimulatedClock clock_{100000000};
  EngineConfig send_settings_;
  EngineConfig receive_settings_;
  RecordingTransport to_receiver_;
  RecordingTransport to_sender_;
  ManualProcessThread process_thread_;
  CallStats call_stats_{&clock_};
  rtc::Thread fec_thread_;
};

TEST_F(VideoReceiveEndToEndTest, NackAndReedSolomonFecBringEveryFrameThrough) {
  const Outcome outcome = Run(true);
  EXPECT_GT(outcome.dropped, 0);
  EXPECT_GT(outcome.held_back, 0);
  // Must be an ASSERT: with frames missing, the decode count below would say nothing useful.
  ASSERT_EQ(static_cast<size_t>(kFrames), outcome.pulled.size());
  EXPECT_EQ(kFrames, h264_test::DecodeH264(outcome.pulled).frames);
  ASSERT_TRUE(outcome.packet_loss.has_value());
  EXPECT_GT(outcome.packet_loss->kind4_share, 0.0f);  // rebuilt by FEC
}

TEST_F(VideoReceiveEndToEndTest, NackAloneBringsEveryFrameThrough) {
  const Outcome outcome = Run(false);
  EXPECT_GT(outcome.dropped, 0);
  EXPECT_GT(outcome.held_back, 0);
  // Without FEC a dropped packet can return only by being sent again, so an empty set would mean
  // that the losses never touched this path.
  EXPECT_FALSE(outcome.resent.empty());
  ASSERT_EQ(static_cast<size_t>(kFrames), outcome.pulled.size());
  EXPECT_EQ(kFrames, h264_test::DecodeH264(outcome.pulled).frames);
}

}  // namespace
}  // namespace rtcore_qos
