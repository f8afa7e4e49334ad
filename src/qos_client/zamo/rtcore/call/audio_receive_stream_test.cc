// The audio receive stream on its own: packets are written by hand and delivered through the
// demuxer, RTCP is built with the packet classes, time is a simulated clock.
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sender_report.h"

namespace rtcore_qos {
namespace {

// Three spellings of this value have to change together: 0x1234 here, the bytes 0x12 and 0x34 that
// Packet() writes by hand, and the decimal 4660 in the expected log line.
constexpr uint32_t kRemoteSsrc = 0x1234;
constexpr uint32_t kLocalSsrc = 0x4321;
constexpr int kOpusType = 111;
constexpr int kCnType = 13;
constexpr int kRedType = 100;

// The streams borrow clock_, engine_config_ and demuxer_ by pointer. That holds because each test
// keeps its stream in a local, which is destroyed before the fixture's members. A test can also
// change engine_config_ after creating the stream, and the stream sees the new value.
class AudioReceiveStreamTest : public ::testing::Test {
 protected:
  // A stream whose first format is Opus with `opus_channels`.
  std::unique_ptr<AudioReceiveStream> MakeStream(size_t opus_channels) {
    // decode_handle and playout_delay_reader stay null, so decoding fails and the playout delay
    // counts as 10 ms. No test here looks at decoded audio.
    AudioReceiveStreamConfig config;
    config.remote_ssrc = kRemoteSsrc;
    config.engine_config = &engine_config_;
    config.clock = &clock_;
    // Must not be 0, which would turn retransmission requests off.
    config.nack_history_ms = 1000;
    // Types 98 and 99 are left out on purpose: tests use them as unknown payload types, so adding
    // either here would break those tests.
    config.decoder_map = {
        {kOpusType, SdpAudioFormat("opus", 48000, opus_channels)},
        {kCnType, SdpAudioFormat("CN", 8000, 1)},
        {kRedType, SdpAudioFormat("red", 8000, 1)},
    };
    return std::make_unique<AudioReceiveStream>(&demuxer_, nullptr, config);
  }

  // One RTP packet of the remote SSRC, parsed as the call parses it.
  static RtpPacketReceived Packet(int payload_type, uint16_t sequence_number, uint32_t timestamp,
                                  const std::vector<uint8_t>& payload) {
    // A minimal 12-byte RTP header: 0x80 is version 2 without padding, extension or CSRCs. The
    // marker bit stays clear as long as payload_type is below 128. Multi-byte fields are
    // big-endian, so timestamp 47040 becomes 00 00 B7 C0.
    std::vector<uint8_t> bytes = {0x80,
                                  static_cast<uint8_t>(payload_type),
                                  static_cast<uint8_t>(sequence_number >> 8),
                                  static_cast<uint8_t>(sequence_number),
                                  static_cast<uint8_t>(timestamp >> 24),
                                  static_cast<uint8_t>(timestamp >> 16),
                                  static_cast<uint8_t>(timestamp >> 8),
                                  static_cast<uint8_t>(timestamp),
                                  0x00,
                                  0x00,
                                  0x12,
                                  0x34};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    RtpPacketReceived packet(4);
    // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(packet.Parse(bytes.data(), bytes.size()));
    return packet;
  }

  // A receiver report from the remote side about `about_ssrc`; the stream's module sends as
  // kLocalSsrc.
  std::vector<uint8_t> ReceiverReport(AudioReceiveStream* stream, uint32_t about_ssrc) {
    // Has to happen before the report is delivered, because the module acts on a report block only
    // when the block's media SSRC is its own.
    stream->rtp_rtcp()->SetSSRC(kLocalSsrc);
    rtcp::ReportBlock block;
    block.SetMediaSsrc(about_ssrc);
    rtcp::ReceiverReport report;
    report.SetSenderSsrc(kRemoteSsrc);
    report.AddReportBlock(block);
    return rtcp::Build(report);
  }

  rtcore::SimulatedClock clock_{5000000};
  EngineConfig engine_config_;
  RtpStreamReceiverController demuxer_;
};

TEST_F(AudioReceiveStreamTest, LogsEveryTwoHundredthUnknownPayloadType) {
  auto stream = MakeStream(1);
  rtc::LogCaptureForTest log;
  // One packet short of the threshold, so the log must still be silent. The next packet, number
  // 200, triggers the single line.
  for (uint16_t seq = 1; seq <= 199; ++seq) demuxer_.OnRtpPacket(Packet(99, seq, seq * 960, {1}));
  EXPECT_TRUE(log.Matching("Recv error payload type: ").empty());
  demuxer_.OnRtpPacket(Packet(99, 200, 200 * 960, {1}));
  const auto lines = log.Matching("Recv error payload type: 99 ssrc:4660 cnt:200");
  EXPECT_EQ(lines.size(), 1u);
  // Packets of an unknown type are counted but do not reach the jitter buffer.
  EXPECT_EQ(stream->BufferedPackets(), 0);
}

TEST_F(AudioReceiveStreamTest, ComfortNoiseAfterAStereoFormatIsDropped) {
  // The mono round is the control: the same noise packet is kept there, which shows that the
  // stereo format alone causes the drop. Each round's stream leaves the demuxer before the next
  // one registers the same SSRC.
  for (size_t channels : {1u, 2u}) {
    auto stream = MakeStream(channels);
    RTPHeader header;
    header.ssrc = kRemoteSsrc;
    header.payloadType = kOpusType;
    header.sequenceNumber = 1;
    const uint8_t opus[] = {0xFC, 0xFF, 0xFE};
    // This insertion makes Opus the last audio format, which the comfort noise below is judged
    // against.
    ASSERT_EQ(stream->InsertPacket(header, opus, sizeof(opus)), 0);
    ASSERT_EQ(stream->BufferedPackets(), 1);

    header.payloadType = kCnType;
    header.sequenceNumber = 2;
    header.timestamp = 960;
    const uint8_t noise[] = {40};
    // A dropped packet also returns 0, so only the buffer count on the next line tells dropping
    // from inserting.
    EXPECT_EQ(stream->InsertPacket(header, noise, sizeof(noise)), 0) << channels;
    EXPECT_EQ(stream->BufferedPackets(), channels == 2 ? 1 : 2) << channels;
  }
}

TEST_F(AudioReceiveStreamTest, RedPayloadTakesTheFormatOfItsFirstByte) {
  auto stream = MakeStream(2);
  RTPHeader header;
  header.ssrc = kRemoteSsrc;
  header.payloadType = kRedType;
  header.sequenceNumber = 7;
  // A RED payload with only its primary block: the first byte names the block's type.
  const uint8_t known[] = {kOpusType, 0xFC, 0xFF, 0xFE};
  // 111 has its top bit clear, which in RED marks the last block header, so the payload starts at
  // the second byte.
  EXPECT_EQ(stream->InsertPacket(header, known, sizeof(known)), 0);
  EXPECT_EQ(stream->BufferedPackets(), 1);

  rtc::LogCaptureForTest log;
  header.sequenceNumber = 8;
  const uint8_t unknown[] = {98, 0xFC, 0xFF, 0xFE};
  EXPECT_EQ(stream->InsertPacket(header, unknown, sizeof(unknown)), -1);
  // The log names 100, the type in the RTP header, and not the 98 that could not be resolved.
  EXPECT_EQ(log.Matching("AcmReceiver::InsertPacket 100 Failed to insert packet").size(), 1u);
  EXPECT_EQ(stream->BufferedPackets(), 1);
}

TEST_F(AudioReceiveStreamTest, NackRoundUsesTheSendSideRoundTrip) {
  auto stream = MakeStream(2);
  const struct {
    int32_t send_side_rtt_ms;
    int32_t expected;
  } cases[] = {{-1, 0}, {120, 120}};
  uint16_t seq = 1;
  for (const auto& c : cases) {
    // Set before the packet, because the stream picks the round trip up during delivery; Process
    // is not called here. A value of -1 must come out as 0, not be passed on as a negative time.
    engine_config_.send_side_rtt_ms = c.send_side_rtt_ms;
    demuxer_.OnRtpPacket(Packet(kOpusType, seq, seq * 960u, {0xFC, 0xFF, 0xFE}));
    ++seq;
    EXPECT_EQ(stream->nack_list_rtt_ms(), c.expected) << c.send_side_rtt_ms;
  }
}

TEST_F(AudioReceiveStreamTest, RtcpRoundTripSetsTheRetransmissionWindow) {
  const struct {
    // 20 is raised to 30, 300 passes unchanged and 5000 is cut to 1000.
    int32_t rtt_ms;
    int64_t window_ms;
  } cases[] = {{20, 30}, {300, 300}, {5000, 1000}};
  for (const auto& c : cases) {
    // A fresh stream starts with a window of 0, so a result cannot be left over from the previous
    // case.
    auto stream = MakeStream(2);
    // The round trip comes from the engine's configuration. The report block carries no timing and
    // merely triggers the update.
    engine_config_.send_side_rtt_ms = c.rtt_ms;
    const std::vector<uint8_t> report = ReceiverReport(stream.get(), kLocalSsrc);
    EXPECT_TRUE(stream->DeliverRtcp(report.data(), report.size()));
    EXPECT_EQ(stream->retransmission_window_ms(), c.window_ms) << c.rtt_ms;
  }
  // Without a report block the window stays untouched.
  auto stream = MakeStream(2);
  engine_config_.send_side_rtt_ms = 20;
  const std::vector<uint8_t> report = ReceiverReport(stream.get(), kLocalSsrc + 1);
  // DeliverRtcp returns true even for a report that changes nothing, so the window below is the
  // real check.
  EXPECT_TRUE(stream->DeliverRtcp(report.data(), report.size()));
  EXPECT_EQ(stream->retransmission_window_ms(), 0);
}

TEST_F(AudioReceiveStreamTest, AudioQualityLevelsAndExpandRateSamples) {
  // Each pair sits on both sides of a boundary: the upper limits 10, 20, 35 and 50 still belong to
  // the lower level.
  const struct {
    int32_t best;
    int level;
  } levels[] = {{10, 0}, {11, 1}, {20, 1}, {21, 2}, {35, 2}, {36, 3}, {50, 3}, {51, 4}};
  for (const auto& c : levels) {
    EXPECT_EQ(AudioReceiveStream::AudioQualityLevel(c.best), c.level) << c.best;
  }
  // Q14 to percent, truncated: 1802 * 100 / 16384 is 10.998 and gives 10, while 1803 gives 11.005
  // and so 11. These two samples also fall on either side of the boundary between levels 0 and 1.
  EXPECT_EQ(AudioReceiveStream::AudioQualitySample(1802), 10);
  EXPECT_EQ(AudioReceiveStream::AudioQualitySample(1803), 11);
  EXPECT_EQ(AudioReceiveStream::AudioQualitySample(16384), 100);
}

TEST_F(AudioReceiveStreamTest, ProcessKeepsItsTwentyMillisecondCadence) {
  auto stream = MakeStream(2);
  EXPECT_EQ(stream->TimeUntilNextProcess(), 0);
  stream->Process();
  EXPECT_EQ(stream->TimeUntilNextProcess(), 20);
  // The round due at 20 ms runs 45 ms late, at 65 ms. The next one stays on the 20 ms grid, at 80
  // ms, hence 15 ms to wait; scheduling from the current time would give 20.
  clock_.AdvanceTimeMilliseconds(20 + 45);
  stream->Process();
  EXPECT_EQ(stream->TimeUntilNextProcess(), 15);
}

TEST_F(AudioReceiveStreamTest, BitrateIsRepeatedWithinHalfASecond) {
  auto stream = MakeStream(2);
  clock_.AdvanceTimeMilliseconds(1000);
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    demuxer_.OnRtpPacket(Packet(kOpusType, seq, seq * 960u, std::vector<uint8_t>(88, 0xFC)));
  }
  clock_.AdvanceTimeMilliseconds(1000);
  const AudioReceiveStream::Stats first = stream->GetStats();
  EXPECT_EQ(first.packets_rcvd, 10u);
  EXPECT_EQ(first.packets_rcvd_delta, 10);
  // Fatal, because with a bitrate of 0 the comparison for equality below would prove nothing.
  ASSERT_GT(first.bitrate_bps, 0);

  demuxer_.OnRtpPacket(Packet(kOpusType, 11, 11 * 960u, std::vector<uint8_t>(88, 0xFC)));
  // Exactly 500 ms still repeats the old bitrate, and one millisecond more recomputes it. The
  // packet delta is not held back this way: it covers the time since the previous GetStats call,
  // here one packet.
  clock_.AdvanceTimeMilliseconds(500);
  const AudioReceiveStream::Stats second = stream->GetStats();
  EXPECT_EQ(second.bitrate_bps, first.bitrate_bps);
  EXPECT_EQ(second.packets_rcvd_delta, 1);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_NE(stream->GetStats().bitrate_bps, first.bitrate_bps);
}

// Synchronisation needs a received packet and either the sender's report or the switch
// `enable_avsync_opt`.
TEST_F(AudioReceiveStreamTest, SyncInfoNeedsAPacketAndASenderReportOrTheSwitch) {
  auto stream = MakeStream(2);
  {
    ScopedSwitch<bool> avsync(&QivGlobalConfig::qos_config.enable_avsync_opt, true);
    EXPECT_FALSE(stream->GetInfo().has_value());
    // The first packet has no statistician to call it in order yet.
    demuxer_.OnRtpPacket(Packet(kOpusType, 1, 47040, {0xFC, 0xFF, 0xFE}));
    EXPECT_FALSE(stream->GetInfo().has_value());
    // The second packet is the first one recognised as in order, so its timestamp and arrival time
    // are the ones reported.
    demuxer_.OnRtpPacket(Packet(kOpusType, 2, 48000, {0xFC, 0xFF, 0xFE}));
    const std::optional<Syncable::Info> info = stream->GetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->latest_received_capture_timestamp, 48000u);
    EXPECT_EQ(info->latest_receive_time_ms, clock_.NowMillis());
    // No playout delay from the engine: 10 ms on top of the jitter buffer's.
    EXPECT_GE(info->current_delay_ms, 10);
  }
  // The packets above still count, so the missing sender report is now the only reason for an
  // empty result.
  ScopedSwitch<bool> avsync(&QivGlobalConfig::qos_config.enable_avsync_opt, false);
  EXPECT_FALSE(stream->GetInfo().has_value());

  rtcp::SenderReport report;
  report.SetSenderSsrc(kRemoteSsrc);
  report.SetNtp(rtcore::NtpTime(1234, 5678));
  report.SetRtpTimestamp(47040);
  const std::vector<uint8_t> wire = rtcp::Build(report);
  // With the switch still off, this report alone makes the information available, and its NTP and
  // RTP times must come through unchanged.
  ASSERT_TRUE(stream->DeliverRtcp(wire.data(), wire.size()));
  const std::optional<Syncable::Info> info = stream->GetInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->capture_time_ntp_secs, 1234u);
  EXPECT_EQ(info->capture_time_ntp_frac, 5678u);
  EXPECT_EQ(info->capture_time_source_clock, 47040u);
}

// Delivery, the NACK round, pulling and statistics each on their own thread, as in a call.
TEST_F(AudioReceiveStreamTest, DeliveryPullAndStatisticsRunConcurrently) {
  auto stream = MakeStream(2);
  std::atomic<bool> delivered{false};
  std::thread delivery([&] {
    for (uint16_t seq = 1; seq <= 300; ++seq) {
      demuxer_.OnRtpPacket(Packet(kOpusType, seq, seq * 960u, {0xFC, 0xFF, 0xFE}));
    }
    delivered = true;
  });
  std::thread process([&] {
    // Runs at least once, even if delivery finishes before this thread starts.
    do {
      stream->Process();
    } while (!delivered);
  });
  AudioFrame frame;
  bool muted = false;
  // At least 50 pulls, whether or not delivery has finished by then.
  for (int pulls = 0; pulls < 50 || !delivered; ++pulls) {
    // The result is ignored: how much is buffered at each pull depends on thread timing.
    stream->GetAudioFrame(&frame, &muted);
    stream->GetStats();
  }
  delivery.join();
  process.join();
  // Exact only because the delivery thread has been joined. It counts received packets, so it does
  // not depend on what the jitter buffer kept or played.
  EXPECT_EQ(stream->GetStats().packets_rcvd, 300u);
}

TEST_F(AudioReceiveStreamTest, DestructionLeavesTheDemuxer) {
  auto stream = MakeStream(2);
  EXPECT_TRUE(demuxer_.OnRtpPacket(Packet(kOpusType, 1, 960, {0xFC})));
  stream.reset();
  // The demuxer returns false once no sink takes the packet. If the destructor did not deregister
  // the stream, the demuxer would call into freed memory here.
  EXPECT_FALSE(demuxer_.OnRtpPacket(Packet(kOpusType, 2, 1920, {0xFC})));
}

}  // namespace
}  // namespace rtcore_qos
