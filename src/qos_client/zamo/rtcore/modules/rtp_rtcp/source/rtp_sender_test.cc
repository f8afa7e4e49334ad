/*
 * Drives an RTP sender through its public calls and checks what comes out at the recording
 * transport, the recording pacer and the observers. A test builds the sender with Create, takes
 * numbered packets from Packet, passes them to SendToNetwork, and plays the pacer itself by
 * calling TimeToSendPacket. Create has to come before Packet, because packets are allocated and
 * numbered by the current sender. The recorders belong to the fixture rather than the sender, so
 * they keep their contents when one test creates several senders.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

#include <memory>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_test_fixture.h"

namespace rtcore_qos {
namespace test {
namespace {

// The rows show two rules: audio is paced when `adapt` is set, video is paced regardless of it,
// and a non-zero bypass sends either kind straight to the transport. Row three against row four
// isolates the bypass for video, row two against row five for audio.
TEST_F(RtpSenderTest, AudioGoesDirectWithoutBandwidthAdaptationAndPacedWithIt) {
  struct Case {
    bool audio;
    int priority;
    int32_t adapt;
    uint8_t bypass;
    bool paced;
  } cases[] = {
      {true, 0, 0, 0, false},  {true, 0, 1, 0, true},  {false, 3, 0, 0, true},
      {false, 3, 1, 1, false}, {true, 0, 1, 1, false},
  };
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> adapt(&QivGlobalConfig::qos_config.enable_audio_bw_adpt, c.adapt);
    shared_.bypass_bitrate_control = c.bypass;
    Create(c.audio);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
    // The recorders outlive each sender, so without clearing them the second row would also count
    // the first row's packet.
    pacer_.inserted.clear();
    transport_.packets.clear();
    EXPECT_TRUE(
        sender_->SendToNetwork(Packet(), kAllowRetransmission, c.priority, c.audio ? 1 : 4, false));
    EXPECT_EQ(pacer_.inserted.size(), c.paced ? 1u : 0u) << c.audio << c.adapt << int{c.bypass};
    EXPECT_EQ(transport_.packets.size(), c.paced ? 0u : 1u);
  }
}

// With no pacer SendToNetwork transmits at once, so the extension values can be read from the
// recorded bytes right after the call.
TEST_F(RtpSenderTest, DirectSendStampsExtensionsAndStoresOnlyRetransmittable) {
  Create(false, false);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, kOffsetId);
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kDontRetransmit, 3, 4, false));
  ASSERT_EQ(transport_.packets.size(), 2u);

  RtpPacketReceived first = Parse(0);
  uint16_t transport_number = 0;
  EXPECT_TRUE(first.GetExtension<TransportSequenceNumber>(&transport_number));
  // 100 is the first value handed out by CountingAllocator. The same number must reach the
  // transport options, where feedback is matched to packets.
  EXPECT_EQ(transport_number, 100);
  EXPECT_EQ(transport_.options[0].packet_id, 100);
  EXPECT_EQ(transport_.options[0].ssrc, kSsrc);
  int32_t offset = 0;
  EXPECT_TRUE(first.GetExtension<TransmissionOffset>(&offset));
  EXPECT_EQ(offset, 900);  // 10 ms at 90 kHz
  uint32_t abs_time = 0;
  EXPECT_TRUE(first.GetExtension<AbsoluteSendTime>(&abs_time));
  // Absolute send time is a 24-bit count of seconds with 18 fractional bits, rounded and wrapped.
  // For example, 1000 ms gives (262144000 + 500) / 1000 = 262144, which is 1 << 18.
  EXPECT_EQ(abs_time, static_cast<uint32_t>(((clock_.NowMillis() << 18) + 500) / 1000) & 0xffffff);
  // Both packets are reported to the feedback observer, whatever their storage type.
  EXPECT_EQ(feedback_.added.size(), 2u);
  EXPECT_TRUE(sender_->GetRtpState().media_has_been_sent);

  // Only the first is in the history: the pacer's turn finds it, not the second.
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  // The call returns true although it finds nothing to send, so the packet count of three below
  // (two direct, one resent) is the real check.
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 1, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 3u);
  StreamDataCounters rtp;
  sender_->GetDataCounters(&rtp, nullptr);
  // The transmitted total includes resends: two first sends and one retransmission make three.
  EXPECT_EQ(rtp.transmitted.packets, 3u);
  EXPECT_EQ(rtp.retransmitted.packets, 1u);
}

TEST_F(RtpSenderTest, NewSsrcRestartsNumberingUnlessForced) {
  Create(false);
  Packet();
  Packet();
  // The getter returns the next number to be used: the two packets took 0 and 1.
  EXPECT_EQ(sender_->SequenceNumber(), 2);
  // Setting the SSRC already in use leaves the numbering alone.
  sender_->SetSSRC(kSsrc);
  EXPECT_EQ(sender_->SequenceNumber(), 2);
  sender_->SetSSRC(kSsrc + 1);
  EXPECT_EQ(sender_->SequenceNumber(), 0);
  sender_->SetSequenceNumber(500);
  // A number set explicitly survives the change of SSRC, where the change before it went back to
  // 0.
  sender_->SetSSRC(kSsrc + 2);
  EXPECT_EQ(sender_->SequenceNumber(), 500);

  Create(false);
  RtpState state;
  state.sequence_number = 77;
  state.start_timestamp = 1234;
  // Restored state counts as forced too, so the new SSRC below keeps 77 as well as the start
  // timestamp.
  sender_->SetRtpState(state);
  sender_->SetSSRC(kSsrc + 3);
  EXPECT_EQ(sender_->SequenceNumber(), 77);
  EXPECT_EQ(sender_->GetRtpState().start_timestamp, 1234u);
}

// TimeToSendPacket returns true in each of these cases, so the return value does not tell whether
// a packet left; the transport's record does.
TEST_F(RtpSenderTest, PacerTurnSendsNothingForUnknownPacketsOrWhileNotSending) {
  Create(false);
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc + 1, 0, 0, false, PacedPacketInfo()));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 5, 0, false, PacedPacketInfo()));
  sender_->SetSendingMediaStatus(false);
  // The turn is skipped while media sending is off, but the packet stays in the history: the same
  // call succeeds once sending is on again.
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  EXPECT_TRUE(transport_.packets.empty());
  sender_->SetSendingMediaStatus(true);
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 1u);
}

TEST_F(RtpSenderTest, RetransmissionOverRtxCarriesTheOriginalNumber) {
  Create(false);
  sender_->SetRtxStatus(RTPSender::kRtxModeRetransmitted);
  sender_->SetRtxSsrc(kRtxSsrc);
  sender_->SetRtxPayloadType(kRtxPayloadType, kPayloadType);
  // The pacer only records this packet, so its first copy never reaches the transport and the
  // resend below is the only one there.
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  ASSERT_EQ(transport_.packets.size(), 1u);
  RtpPacketReceived rtx = Parse(0);
  EXPECT_EQ(rtx.Ssrc(), kRtxSsrc);
  EXPECT_EQ(rtx.PayloadType(), kRtxPayloadType);
  EXPECT_EQ(rtx.SequenceNumber(), 0);
  // An RTX payload is the original sequence number in two big-endian bytes followed by the media
  // payload: 2 + 100 = 102. The original number was 0, hence the two zero bytes.
  ASSERT_EQ(rtx.payload_size(), 102u);
  EXPECT_EQ(rtx.payload().data[0], 0);
  EXPECT_EQ(rtx.payload().data[1], 0);
  EXPECT_EQ(rtx.payload().data[2], 0);  // first media byte
  StreamDataCounters rtp, rtx_counters;
  sender_->GetDataCounters(&rtp, &rtx_counters);
  // Nothing was sent on the media SSRC, so the resend shows up under the RTX counters alone.
  EXPECT_EQ(rtp.transmitted.packets, 0u);
  EXPECT_EQ(rtx_counters.retransmitted.packets, 1u);
}

TEST_F(RtpSenderTest, AudioResendIsAnsweredFromTheResendListOnce) {
  Create(true);
  auto packet = Packet(false, 1);
  // The packet never goes through SendToNetwork, so the resend list is the one place it can be
  // found. The first turn uses the entry up; the second returns true but sends nothing.
  sender_->AddToAudioResendList(std::make_unique<RtpPacketToSend>(*packet));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 1u);
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 1u);
}

// No transport sequence number extension is registered here. Values 1 to 3 are then reset to 0 by
// the first packet, while 4 and 0 stay as they are, and the log line is expected just for the rows
// that change.
TEST_F(RtpSenderTest, FirstPacketWithoutTransportNumbersStopsAudioAdaptation) {
  struct Case {
    int32_t before;
    int32_t after;
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 4}, {0, 0}};
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> adapt(&QivGlobalConfig::qos_config.enable_audio_bw_adpt, c.before);
    rtc::LogCaptureForTest log;
    Create(false, false);
    sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false);
    EXPECT_EQ(QivGlobalConfig::qos_config.enable_audio_bw_adpt.load(), c.after) << c.before;
    EXPECT_EQ(log.Contains("#audio_twcc because sfu not support audio_twcc "
                           "QivGlobalConfig::qos_config.enable_audio_bw_adpt is change to 0"),
              c.before != c.after);
  }
}

TEST_F(RtpSenderTest, CountsFramesOnNewerMarkedPacketsOnly) {
  Create(false, false);
  auto key = Packet(true, 3);
  auto delta = Packet(true, 4);
  // The copy has to be made before the key packet is moved away. It keeps that packet's sequence
  // number, so when it is sent after the delta packet it is older and must not be counted as a
  // second key frame.
  auto copy = std::make_unique<RtpPacketToSend>(*key);
  sender_->SendToNetwork(std::move(key), kAllowRetransmission, 3, 3, false);
  sender_->SendToNetwork(std::move(delta), kAllowRetransmission, 3, 4, false);
  sender_->SendToNetwork(std::move(copy), kAllowRetransmission, 3, 3, false);  // older
  EXPECT_EQ(frame_counts_.last.key_frames, 1u);
  EXPECT_EQ(frame_counts_.last.delta_frames, 1u);
}

TEST_F(RtpSenderTest, RefusedByTheTransportIsStillKeptForRetransmission) {
  Create(false, false);
  transport_.accept = false;
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  EXPECT_TRUE(log.Contains("Transport failed to send packet."));
  EXPECT_FALSE(sender_->GetRtpState().media_has_been_sent);
  transport_.accept = true;
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  // The transport records a packet before refusing it, so the two entries are the refused first
  // send and the accepted resend.
  EXPECT_EQ(transport_.packets.size(), 2u);
}

TEST_F(RtpSenderTest, HeaderLengthCountsReservedExtensionsAndCsrcs) {
  Create(false);
  EXPECT_EQ(sender_->RtpHeaderLength(), 12u);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
  // Each CSRC takes four bytes, which makes the middle 8 in the sum below.
  sender_->SetCsrcs({1, 2});
  // 4 + (3 + 1) + (2 + 1) = 11, rounded up to 12.
  EXPECT_EQ(sender_->RtpHeaderLength(), 12u + 8u + 12u);
  // The computed length must match the headers of a packet that is really allocated, since payload
  // sizes are planned from it.
  EXPECT_EQ(sender_->AllocatePacket()->headers_size(), sender_->RtpHeaderLength());
}

}  // namespace
}  // namespace test
}  // namespace rtcore_qos
