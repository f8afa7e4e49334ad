// The audio send stream without a transport controller: its module sends straight to a
// recording transport on a simulated clock.
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/audio_stream_test_support.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/audio_dynamic_control/audio_dynamic_control.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0xA0D10;
constexpr int kOpusType = 111;

// Keeps a copy of each RTP packet and accepts RTCP without storing it, so the size of rtp counts
// RTP packets alone.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    rtp.emplace_back(data, data + length);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::vector<std::vector<uint8_t>> rtp;
};

class AudioSendStreamTest : public ::testing::Test {
 protected:
  AudioSendStreamTest() { stream_ = std::make_unique<AudioSendStream>(Config()); }

  AudioSendStreamConfig Config() {
    engine_config_.vyx_mode = 2;  // plain packets, no RED
    AudioSendStreamConfig config;
    config.ssrc = kSsrc;
    config.c_name = "audio";
    config.engine_config = &engine_config_;
    config.transport = &transport_;
    config.event_callback = &events_;
    config.clock = &clock_;
    config.payload_type = kOpusType;
    config.payload_name = "opus";
    config.sample_rate_hz = 48000;
    config.channels = 2;
    return config;
  }

  bool Send(uint8_t ranking_level, int64_t encode_ms, const uint8_t* payload, uint32_t size,
            int frame_type = 1) {
    EncodedAudioFrame frame;
    frame.frame_type = frame_type;
    // The timestamp advances before use, so the first frame carries 960, which is 20 ms at 48 kHz.
    // Each frame thus has its own timestamp, the key under which its capture time is stored.
    frame.rtp_timestamp = timestamp_ += 960;
    frame.capture_time_us = clock_.NowMicros();
    frame.encode_time_ms = encode_ms;
    frame.payload_type = kOpusType;
    frame.payload = payload;
    frame.payload_size = size;
    frame.ranking_level = ranking_level;
    return stream_->SendAudioData(frame);
  }

  // The clock starts away from zero because the stream takes a first-event time of 0 as not seen
  // yet. The clock, engine configuration, transport and events are declared before stream_, which
  // points to them, so they outlive it.
  rtcore::SimulatedClock clock_{7000000};
  EngineConfig engine_config_;
  RecordingTransport transport_;
  test::RecordingStatEvents events_;
  std::unique_ptr<AudioSendStream> stream_;
  uint32_t timestamp_ = 0;
  const uint8_t payload_[20] = {0xFC};
};

TEST_F(AudioSendStreamTest, FirstFrameAndFirstPacketEventsFireOnceRelativeToConstruction) {
  stream_->Start();
  clock_.AdvanceTimeMilliseconds(70);
  // The stream was built 70 ms earlier, so this call reports 70. The one 20 ms later, at 90, must
  // add nothing.
  stream_->OnFirstFrameSent(clock_.NowMillis());
  ASSERT_TRUE(Send(10, 2, payload_, sizeof(payload_)));
  clock_.AdvanceTimeMilliseconds(20);
  stream_->OnFirstFrameSent(clock_.NowMillis());
  ASSERT_TRUE(Send(10, 2, payload_, sizeof(payload_)));
  // Both packets left, so a single packet event below cannot be explained by a second send that
  // failed.
  ASSERT_EQ(transport_.rtp.size(), 2u);

  EXPECT_EQ(events_.pub_first_frame, (std::vector<std::pair<int64_t, uint32_t>>{{70, kSsrc}}));
  EXPECT_EQ(events_.pub_first_packet, (std::vector<std::pair<int64_t, uint32_t>>{{70, kSsrc}}));
}

TEST_F(AudioSendStreamTest, ResetStatisticsGiveZeroDeltasTheSecondTime) {
  stream_->Start();
  ASSERT_TRUE(Send(30, 4, payload_, sizeof(payload_)));
  ASSERT_TRUE(Send(12, 9, payload_, sizeof(payload_)));
  ASSERT_TRUE(Send(20, 3, payload_, sizeof(payload_)));

  // The minimum comes from the second frame (30, 12, 20) and so does the maximum (4, 9, 3), which
  // shows that neither is simply the first or the last value.
  const AudioSendStream::Stats first = stream_->GetStats(true);
  EXPECT_EQ(first.packets_sent_delta, 3u);
  EXPECT_EQ(first.min_ranking_level, 12);
  EXPECT_EQ(first.max_encode_ms, 9u);

  // Nothing was sent in between, so the deltas are zero and the extremes are back at their
  // starting values, -1 and 0.
  const AudioSendStream::Stats second = stream_->GetStats(true);
  EXPECT_EQ(second.packets_sent_delta, 0u);
  EXPECT_EQ(second.nack_packets_delta, 0u);
  EXPECT_EQ(second.retransmit_delta, 0u);
  EXPECT_EQ(second.min_ranking_level, -1);
  EXPECT_EQ(second.max_encode_ms, 0u);
  // Without the engine's record delay the device is taken as 30 ms.
  EXPECT_EQ(second.total_delay_ms, 30 + second.uplink_delay_3);
}

TEST_F(AudioSendStreamTest, FramesWithoutPayloadAreCountedNotSampled) {
  stream_->Start();
  AudioDelayStatistics& delays = AudioDelayStatistics::Instance();
  // The delay statistics are one object for the whole process, so earlier tests may have left a
  // count; the test compares with it instead of with zero.
  const uint32_t before = delays.frames_without_payload();
  ASSERT_TRUE(Send(10, 1, nullptr, 0, /*frame_type=*/0));
  EXPECT_EQ(delays.frames_without_payload(), before + 1);
  ASSERT_TRUE(Send(10, 1, payload_, sizeof(payload_)));
  EXPECT_EQ(delays.frames_without_payload(), before + 1);
}

TEST_F(AudioSendStreamTest, NothingLeavesBeforeStart) {
  // The result is ignored here; what matters is that no packet, event or counter follows from it.
  Send(10, 1, payload_, sizeof(payload_));
  EXPECT_TRUE(transport_.rtp.empty());
  EXPECT_TRUE(events_.pub_first_packet.empty());
  EXPECT_EQ(stream_->GetStats(false).packets_sent_delta, 0u);
  stream_->Start();
  ASSERT_TRUE(Send(10, 1, payload_, sizeof(payload_)));
  // Exactly one packet: the frame offered before Start was not held back and sent later.
  EXPECT_EQ(transport_.rtp.size(), 1u);
}

// The congestion controller gets the audio dynamic control's engine type: a configured mode
// outside 0..19 counts as 1.
TEST_F(AudioSendStreamTest, CongestionControllerFollowsTheControlsEngineType) {
  // Declared outside the lambda, so it outlives each stream built there; a stream's destructor
  // still calls the controller's packet router.
  RtpTransportControllerSend controller(&clock_, nullptr, 1000000, 50000, 5000000, &engine_config_,
                                        4);
  auto line_for = [&](int engine_mode, int* engine_type) {
    AudioSendStreamConfig config = Config();
    config.transport_controller = &controller;
    config.engine_mode = engine_mode;
    // The capture has to exist before the stream, because the constructor is what hands the mode
    // to the congestion controller and causes the line.
    rtc::LogCaptureForTest log;
    AudioSendStream stream(config);
    *engine_type = stream.audio_control()->GetEngineMode();
    const auto lines = log.Matching("SetEngineMode audio_max_bps ");
    // EXPECT and not ASSERT, which returns without a value and does not compile in a lambda that
    // returns a string. The next line therefore copes with an empty result.
    EXPECT_EQ(lines.size(), 1u) << engine_mode;
    // Cut at the function name, so that the log prefix plays no part in the comparisons.
    return lines.empty() ? std::string() : lines[0].substr(lines[0].find("SetEngineMode"));
  };
  int type = 0;
  const std::string one = line_for(1, &type);
  EXPECT_EQ(type, 1);
  // 25 is out of range and falls back to 1, so type and limits must equal those of mode 1. Mode 16
  // is in range and must give a different line.
  EXPECT_EQ(line_for(25, &type), one);
  EXPECT_EQ(type, 1);
  EXPECT_NE(line_for(16, &type), one);
  EXPECT_EQ(type, 16);
}

}  // namespace
}  // namespace rtcore_qos
