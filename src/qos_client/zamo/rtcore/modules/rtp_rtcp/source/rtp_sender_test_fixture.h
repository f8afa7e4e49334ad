// The RTP sender's test bench: a recording transport and pacer, a transport-number allocator
// and observers around one sender on a simulated clock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_TEST_FIXTURE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_TEST_FIXTURE_H_

#include <memory>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtcore_qos {
namespace test {

constexpr uint32_t kSsrc = 0x1234;
constexpr uint32_t kRtxSsrc = 0x5678;
constexpr uint8_t kPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
// The tests register extensions on the sender with these ids and Parse maps the same ids back to
// types, so both sides must use these constants.
constexpr int kTransportSequenceId = 3;
constexpr int kAbsSendTimeId = 4;
constexpr int kOffsetId = 5;

// Keeps a byte copy and the options of each RTP packet, at matching indexes in `packets` and
// `options`.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions& options) override {
    // Recording happens before `accept` is looked at, so refused packets appear in the list as
    // well.
    packets.emplace_back(data, data + length);
    // The parameter hides the member of the same name, hence the explicit `this`.
    this->options.push_back(options);
    return accept;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

  bool accept = true;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PacketOptions> options;
};

// Records what is queued but never calls back into the sender. A packet inserted here leaves only
// when the test itself calls TimeToSendPacket with its SSRC and sequence number.
class RecordingPacer : public RtpPacketSender {
 public:
  struct Inserted {
    int priority;
    uint32_t ssrc;
    uint16_t sequence_number;
    size_t bytes;
    int frame_type;
    bool retransmission;
  };
  void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number, int64_t, size_t bytes,
                    bool retransmission) override {
    // This overload has no frame type, so -1 marks entries that came through it.
    inserted.push_back({priority, ssrc, sequence_number, bytes, -1, retransmission});
  }
  void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number, int64_t, size_t bytes,
                    bool retransmission, int64_t, int frame_type, const FrameLayerInfo&, bool,
                    bool) override {
    inserted.push_back({priority, ssrc, sequence_number, bytes, frame_type, retransmission});
  }
  void CleanPacedAllVideoBuffer() override { ++cleans; }
  void DropTemporalLayer(bool is_screen, int tid) override { drops.emplace_back(is_screen, tid); }
  int64_t AudioRetransmissionQueueTimeMs() override { return 0; }
  int64_t VideoRetransmissionQueueTimeMs() override { return 0; }
  int64_t ScreenRetransmissionQueueTimeMs() override { return 0; }
  int64_t AudioQueueTimeMs() override { return 0; }
  int64_t AudioQueueOldestAgeMs() override { return 0; }
  int64_t VideoQueueTimeMs() override { return 0; }
  int64_t VideoQueueOldestAgeMs() override { return video_oldest_age_ms; }
  int64_t ScreenQueueTimeMs() override { return 0; }
  int64_t ScreenQueueOldestAgeMs() override { return 0; }
  void GetLastCleanTimeMs(int64_t* time_ms) override { *time_ms = last_clean_time_ms; }

  std::vector<Inserted> inserted;
  int cleans = 0;
  std::vector<std::pair<bool, int>> drops;  // (is_screen, tid)
  // This and the clean time below are returned as they stand by the queue queries, so a test can
  // set them to imitate a backlog or a recent clean.
  int64_t video_oldest_age_ms = 0;
  int64_t last_clean_time_ms = 0;
};

class CountingAllocator : public TransportSequenceNumberAllocator {
 public:
  uint16_t AllocateSequenceNumber() override { return next++; }
  // Starts at 100 so that transport numbers cannot be mistaken for RTP sequence numbers, which
  // start at 0 in these tests.
  uint16_t next = 100;
};

class RecordingFeedbackObserver : public TransportFeedbackObserver {
 public:
  void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t, const PacedPacketInfo&) override {
    added.emplace_back(ssrc, sequence_number);
  }
  std::vector<std::pair<uint32_t, uint16_t>> added;
};

class RecordingFrameCounts : public FrameCountObserver {
 public:
  void OnFrameCounts(const FrameCounts& counts, uint32_t) override { last = counts; }
  // Holds the latest report alone; each callback overwrites it.
  FrameCounts last;
};

class RtpSenderTest : public ::testing::Test {
 protected:
  // Replaces any earlier sender, which loses its numbering, extensions and history, while the
  // clock and the recorders carry on. Members marked "for the next Create" are read here, so
  // changing them later has no effect on the sender that already exists.
  void Create(bool audio, bool with_pacer = true) {
    RtpSenderConfig config;
    config.audio = audio;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.transport_feedback_observer = &feedback_;
    // A null pacer makes SendToNetwork transmit directly instead of queueing.
    config.paced_sender = with_pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.send_frame_count_observer = &frame_counts_;
    config.shared_state = &shared_;
    config.screen = screen_;
    config.retransmission_rate_limiter = limiter_;
    config.stream_settings = &stream_settings_;
    config.fec_mode = fec_mode_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    // The history skips resends of packets sent no later than its last queue clean, which
    // starts at its construction.
    clock_.AdvanceTimeMilliseconds(1);
  }

  // Returns a numbered packet with 100 payload bytes. Each call uses up one sequence number, so
  // the order of calls, not the order of sending, fixes the numbering. The tests use frame type 3
  // for key frames and 4 for delta frames.
  std::unique_ptr<RtpPacketToSend> Packet(bool marker = false, uint32_t frame_type = 4) {
    auto packet = sender_->AllocatePacket();
    packet->SetPayloadType(kPayloadType);
    packet->SetMarker(marker);
    packet->SetTimestamp(9000);
    // Ten milliseconds in the past gives a visible transmission offset: 10 * 90 = 900 ticks when
    // the packet is sent without the clock moving.
    packet->set_capture_time_ms(clock_.NowMillis() - 10);
    packet->set_frame_type(frame_type);
    uint8_t* payload = packet->AllocatePayload(100);
    // Bytes count up from 0, so a test can tell where the media starts inside a longer payload.
    for (int i = 0; i < 100; ++i) payload[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(sender_->AssignSequenceNumber(packet.get()));
    return packet;
  }

  // Reads back a recorded packet. The index is not checked, so a test should first assert how many
  // packets the transport holds. The result is parsed against `map_`, which belongs to the
  // fixture.
  RtpPacketReceived Parse(size_t index) {
    map_.RegisterByType(kTransportSequenceId, kRtpExtensionTransportSequenceNumber);
    map_.RegisterByType(kAbsSendTimeId, kRtpExtensionAbsoluteSendTime);
    map_.RegisterByType(kOffsetId, kRtpExtensionTransmissionTimeOffset);
    RtpPacketReceived received(4, &map_);
    EXPECT_TRUE(received.Parse(transport_.packets[index].data(), transport_.packets[index].size()));
    return received;
  }

  rtcore::SimulatedClock clock_{123456789};
  RtpHeaderExtensionMap map_;  // of the parsed packets
  EngineConfig shared_;
  RecordingTransport transport_;
  RecordingPacer pacer_;
  CountingAllocator allocator_;
  RecordingFeedbackObserver feedback_;
  RecordingFrameCounts frame_counts_;
  // Declared after the clock, the shared state and the recorders, so it is destroyed before those
  // objects it points to.
  std::unique_ptr<RTPSender> sender_;
  SendStreamSettings stream_settings_{1000, 0};
  bool screen_ = false;                     // for the next Create
  int32_t fec_mode_ = 4;                    // for the next Create
  rtcore::RateLimiter* limiter_ = nullptr;  // for the next Create
};

}  // namespace test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_TEST_FIXTURE_H_
