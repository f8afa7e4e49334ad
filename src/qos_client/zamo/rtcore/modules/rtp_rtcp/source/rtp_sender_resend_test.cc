#include <algorithm>
#include <memory>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/rate_limiter.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_test_fixture.h"

namespace rtcore_qos {
namespace test {
namespace {

QosConfig& Switches() { return QivGlobalConfig::qos_config; }

class RtpSenderResendTest : public RtpSenderTest {
 protected:
  // A video packet of `frame_type` handed to the pacer (the extended form).
  void SendVideo(uint32_t frame_type = 4, bool is_screen = false) {
    ASSERT_TRUE(sender_->SendToNetwork(Packet(true, frame_type), kAllowRetransmission, 3,
                                       static_cast<int>(frame_type), is_screen));
  }

  size_t ResendsInPacer() const {
    size_t count = 0;
    for (const auto& inserted : pacer_.inserted) {
      if (inserted.priority == RTPSender::kRetransmissionPriority && inserted.retransmission) {
        ++count;
      }
    }
    return count;
  }

  // The padding sizes of what the transport got, in order.
  std::vector<size_t> PaddingSizes() {
    std::vector<size_t> sizes;
    for (size_t i = 0; i < transport_.packets.size(); ++i) sizes.push_back(Parse(i).padding_size());
    return sizes;
  }

  void EnableRtxPadding() {
    sender_->SetRtxStatus(RTPSender::kRtxModeRetransmitted | RTPSender::kRtxModeRedundantPayloads);
    sender_->SetRtxSsrc(kRtxSsrc);
    sender_->SetRtxPayloadType(kRtxPayloadType, kPayloadType);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
  }
};

// ---- Pacer queue control ----

TEST_F(RtpSenderResendTest, VideoQueueIsCleanedPastTheLevelOfTheCleanSetting) {
  const int64_t thresholds[] = {1000, 1500, 2000, 2500};
  for (int level = 0; level < 4; ++level) {
    ScopedSwitch<int32_t> clean_level(&Switches().video_clean_level, level);
    Create(false);
    shared_.pacer_queue_level_ms = static_cast<int32_t>(thresholds[level]);
    SendVideo();
    EXPECT_EQ(pacer_.cleans, 0) << level;
    shared_.pacer_queue_level_ms = static_cast<int32_t>(thresholds[level] + 1);
    SendVideo();
    EXPECT_EQ(pacer_.cleans, 1) << level;
    pacer_.cleans = 0;
  }
  shared_.pacer_queue_level_ms = 0;
  shared_.screen_pacer_queue_level_ms = 5001;
  SendVideo();
  EXPECT_EQ(pacer_.cleans, 1);
}

// For six seconds after the estimate was cut to what the link delivered, the backlog measured at
// the new rate drains instead: the video queue is not cleaned, with or without the low-bandwidth
// pacing (a screen queue past its own limit still is). On a link of 150-200 kbit/s, with the audio
// taking a third or more of it, the onset's repairs and backlog take four to five seconds.
TEST_F(RtpSenderResendTest, TheVideoQueueIsNotCleanedWithinSixSecondsOfACut) {
  for (bool low_bw : {false, true}) {
    SCOPED_TRACE(low_bw);
    ScopedSwitch<bool> low_bw_switch(&Switches().enable_low_bw_for_min_pacing, low_bw);
    Create(false);
    pacer_.cleans = 0;
    pacer_.video_oldest_age_ms = 1500;
    shared_.pacer_queue_level_ms = 1500;
    shared_.delivery_cut_ms = clock_.NowMillis();
    int64_t since_cut_ms = 0;
    for (int64_t after_ms : {2000, 4500, 5999}) {
      clock_.AdvanceTimeMilliseconds(after_ms - since_cut_ms);
      since_cut_ms = after_ms;
      SendVideo();
      EXPECT_EQ(pacer_.cleans, 0) << after_ms;
    }
    shared_.screen_pacer_queue_level_ms = 5001;
    SendVideo();
    EXPECT_EQ(pacer_.cleans, 1);
    shared_.screen_pacer_queue_level_ms = 0;
    clock_.AdvanceTimeMilliseconds(1);
    SendVideo();
    EXPECT_EQ(pacer_.cleans, 2);
    shared_.delivery_cut_ms = 0;
  }
}

// A backlog still draining when those six seconds end is left to drain if, at the pace its level
// fell over the last two seconds, it is empty sixteen seconds after the cut; one too slow for that,
// or one that stopped draining, is cleaned. A level that falls in steps (a key frame or a burst of
// repairs between them) drains as much as one that falls evenly.
TEST_F(RtpSenderResendTest, ABacklogAfterACutIsLeftToDrainWhileItsPaceEmptiesItSixteenSecondsOn) {
  struct Case {
    const char* name;
    double level_ms;  // at the cut
    double fall_ms;   // in each second until `falls_until_s` (every other second when `steps`)
    bool steps;
    int64_t falls_until_s;
    int64_t cleaned_at_ms;  // -1: not cleaned
  };
  for (const Case& c : {Case{"empties by sixteen seconds in steps", 4000, 520, true, 30, -1},
                        Case{"empties by sixteen seconds evenly", 4000, 260, false, 30, -1},
                        Case{"too slow to empty by sixteen seconds", 4000, 150, false, 30, 6000},
                        Case{"stands", 8000, 0, false, 30, 6000},
                        Case{"stops draining", 8000, 600, false, 10, 12000}}) {
    SCOPED_TRACE(c.name);
    Create(false);
    pacer_.cleans = 0;
    shared_.delivery_cut_ms = clock_.NowMillis();
    double level_ms = c.level_ms;
    int64_t cleaned_at_ms = -1;
    for (int64_t since_cut_ms = 0; since_cut_ms <= 18000 && cleaned_at_ms < 0;
         since_cut_ms += 500) {
      if (since_cut_ms > 0) clock_.AdvanceTimeMilliseconds(500);
      const int64_t second = since_cut_ms / 1000;
      if (since_cut_ms % 1000 == 0 && second > 0 && second <= c.falls_until_s &&
          (!c.steps || second % 2 == 0)) {
        level_ms -= c.fall_ms;
      }
      shared_.pacer_queue_level_ms = static_cast<int32_t>(std::max(level_ms, 0.0));
      SendVideo();
      if (pacer_.cleans > 0) cleaned_at_ms = since_cut_ms;
    }
    EXPECT_EQ(cleaned_at_ms, c.cleaned_at_ms);
    shared_.delivery_cut_ms = 0;
    shared_.pacer_queue_level_ms = 0;
  }
}

TEST_F(RtpSenderResendTest, LowBandwidthPacingCleansOnlyWhenTheOldestPacketIsOldToo) {
  ScopedSwitch<bool> low_bw(&Switches().enable_low_bw_for_min_pacing, true);
  Create(false);
  rtc::LogCaptureForTest log;
  shared_.pacer_queue_level_ms = 1200;
  pacer_.video_oldest_age_ms = 900;
  SendVideo();
  EXPECT_EQ(pacer_.cleans, 0);
  pacer_.video_oldest_age_ms = 1001;
  SendVideo();
  EXPECT_EQ(pacer_.cleans, 1);
  EXPECT_TRUE(log.Contains(
      " #audio_first CleanPacedAllVideoBuffer Becase  VideoBufferTime big than 1000ms "));
}

TEST_F(RtpSenderResendTest, KeyFrameCleansQueuedLayersPastTheLimitOfItsSetting) {
  struct Case {
    int32_t param;
    bool screen;
    int64_t limit_ms;  // 0: never
  } cases[] = {{5, false, 600}, {6, false, 800}, {7, false, 1000}, {3, false, 300},
               {5, true, 1800}, {3, true, 900},  {0, false, 0}};
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> param(&Switches().key_and_ltr_clean_param, c.param);
    screen_ = c.screen;
    Create(false);
    std::atomic<int32_t>& level =
        c.screen ? shared_.screen_pacer_queue_level_ms : shared_.pacer_queue_level_ms;
    level = static_cast<int32_t>(c.limit_ms);
    SendVideo(RtpPacketToSend::kKeyFrame, c.screen);
    EXPECT_TRUE(pacer_.drops.empty()) << c.param << c.screen;
    level = c.limit_ms == 0 ? 900 : static_cast<int32_t>(c.limit_ms + 1);
    SendVideo(RtpPacketToSend::kDeltaFrame, c.screen);
    EXPECT_TRUE(pacer_.drops.empty()) << "a delta frame cleans nothing";
    SendVideo(RtpPacketToSend::kKeyFrame, c.screen);
    using Drops = std::vector<std::pair<bool, int>>;
    const Drops all = {{c.screen, 2}, {c.screen, 1}, {c.screen, 0}};
    EXPECT_EQ(pacer_.drops, c.limit_ms == 0 ? Drops() : all) << c.param << c.screen;
    pacer_.drops.clear();
    shared_.pacer_queue_level_ms = 0;
    shared_.screen_pacer_queue_level_ms = 0;
  }
  screen_ = false;
}

TEST_F(RtpSenderResendTest, LayersOfCameraVideoDropOnlyOnAPoorNetwork) {
  ScopedSwitch<bool> drop_t(&Switches().enable_pace_sender_drop_t, true);
  Create(false);
  shared_.pacer_queue_ms = 300;        // above 250
  shared_.pacer_queue_level_ms = 400;  // above 350
  SendVideo();
  EXPECT_TRUE(pacer_.drops.empty());
  shared_.network_ok = false;
  SendVideo();
  const std::vector<std::pair<bool, int>> expected = {{false, 2}, {false, 2}, {false, 1}};
  EXPECT_EQ(pacer_.drops, expected);

  // The screen drop looks only at the screen level.
  pacer_.drops.clear();
  shared_.network_ok = true;
  shared_.screen_pacer_queue_level_ms = 501;
  SendVideo(4, true);
  EXPECT_EQ(pacer_.drops, (std::vector<std::pair<bool, int>>{{true, 1}}));
}

TEST_F(RtpSenderResendTest, APacerCleanRaisesTheLtrRecoveryRequestOnceAndASoonerOneClearsIt) {
  Create(false);
  SendVideo();  // the first report only records the pacer's clean time
  EXPECT_FALSE(sender_->TakeLtrRecoveryRequest());
  clock_.AdvanceTimeMilliseconds(600);
  pacer_.last_clean_time_ms = clock_.NowMillis();
  SendVideo();
  EXPECT_TRUE(sender_->TakeLtrRecoveryRequest());
  EXPECT_FALSE(sender_->TakeLtrRecoveryRequest());

  clock_.AdvanceTimeMilliseconds(600);
  pacer_.last_clean_time_ms = clock_.NowMillis();
  SendVideo();
  clock_.AdvanceTimeMilliseconds(300);
  pacer_.last_clean_time_ms = clock_.NowMillis();
  SendVideo();
  EXPECT_FALSE(sender_->TakeLtrRecoveryRequest());
}

// ---- Retransmission ----

TEST_F(RtpSenderResendTest, NackWithinTheRttOfTheLastResendResendsNothing) {
  Create(false);
  SendVideo();
  ASSERT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  sender_->OnReceivedNACK({0}, 100);
  ASSERT_EQ(ResendsInPacer(), 1u);
  EXPECT_EQ(pacer_.inserted.back().sequence_number, 0);
  ASSERT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));

  clock_.AdvanceTimeMilliseconds(104);  // less than 100 + 5 ms after the resend
  sender_->OnReceivedNACK({0}, 100);
  EXPECT_EQ(ResendsInPacer(), 1u);
  clock_.AdvanceTimeMilliseconds(2);
  sender_->OnReceivedNACK({0}, 100);
  EXPECT_EQ(ResendsInPacer(), 2u);
  ASSERT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));

  // The congestion controller's RTT counts when it is the larger.
  shared_.g_twcc_rtt() = 500;
  clock_.AdvanceTimeMilliseconds(200);
  sender_->OnReceivedNACK({0}, 100);
  EXPECT_EQ(ResendsInPacer(), 2u);
}

TEST_F(RtpSenderResendTest, AudioNackIsResentOnceMoreThanItsRedundancyCopies) {
  ScopedSwitch<int32_t> adapt(&Switches().enable_audio_bw_adpt, 1);  // audio through the pacer
  ScopedSwitch<bool> no_60ms(&Switches().enable_red_60ms_packet, false);
  constexpr int8_t kOpus = 111;
  struct Case {
    int32_t ncopy_param;
    int32_t vyx_mode;
    size_t sends;
  } cases[] = {{0, 0, 4}, {1, 0, 2}, {2, 0, 2}, {0, 2, 1}};
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> ncopy(&Switches().enable_audio_nack_ncopy_param, c.ncopy_param);
    shared_.vyx_mode = c.vyx_mode;
    shared_.red_count_limit = 3;
    Create(true);
    // Without it the first send would switch the audio pacing off for the process.
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
    ASSERT_EQ(sender_->RegisterPayload("opus", kOpus, 48000, 2, 0), 0);
    // Five 20 ms frames: the last carries the frames 1, 2 and 4 back as redundancy.
    for (uint8_t i = 0; i < 5; ++i) {
      const uint8_t frame[] = {i, 0, 0};
      ASSERT_TRUE(sender_->SendOutgoingData(1, kOpus, 960u * i, clock_.NowMillis(), frame,
                                            sizeof(frame), nullptr, nullptr, nullptr));
      clock_.AdvanceTimeMilliseconds(20);
    }
    pacer_.inserted.clear();
    sender_->OnReceivedNACK({4}, 0);
    EXPECT_EQ(ResendsInPacer(), c.sends) << c.ncopy_param << " " << c.vyx_mode;
    // Each copy waits in the resend list for its turn in the pacer.
    for (size_t i = 0; i < c.sends; ++i) {
      EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 4, 0, true, PacedPacketInfo()));
    }
    ASSERT_EQ(transport_.packets.size(), c.sends);
    // Resent as RED unless the stream sends plain packets.
    EXPECT_EQ(transport_.packets[0][1] & 0x7f, c.vyx_mode == 2 ? kOpus : 127);
    transport_.packets.clear();
  }
  shared_.vyx_mode = 0;
}

TEST_F(RtpSenderResendTest, BypassedBitrateControlResendsAtOnceAndSendsNoPadding) {
  Create(false);
  EnableRtxPadding();
  SendVideo();
  shared_.bypass_bitrate_control = 1;
  sender_->OnReceivedNACK({0}, 0);
  EXPECT_EQ(ResendsInPacer(), 0u);
  ASSERT_EQ(transport_.packets.size(), 1u);
  EXPECT_EQ(Parse(0).Ssrc(), kRtxSsrc);
  EXPECT_EQ(sender_->SendPadData(500, PacedPacketInfo()), 0u);
  EXPECT_EQ(transport_.packets.size(), 1u);
}

TEST_F(RtpSenderResendTest, ResendsOverTheRateLimitFailWithAWarningAMinuteApart) {
  rtcore::RateLimiter limiter(&clock_, 1000);
  limiter.SetMaxRate(1000);
  limiter_ = &limiter;
  stream_settings_.nack_age_limit_ms = 200000;
  Create(false, false);
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  transport_.packets.clear();
  // Two samples 10 ms apart give the limiter a rate far above its maximum.
  const auto use_up_the_rate = [&] {
    limiter.TryUseRate(6000);
    clock_.AdvanceTimeMilliseconds(10);
    limiter.TryUseRate(6000);
  };
  rtc::LogCaptureForTest log;
  clock_.AdvanceTimeMilliseconds(60000);
  use_up_the_rate();
  sender_->OnReceivedNACK({0}, 0);
  EXPECT_TRUE(log.Contains("Failed resending RTP packet sn 0 av_rtt 0Failed resending RTP count1"));
  clock_.AdvanceTimeMilliseconds(100);
  sender_->OnReceivedNACK({0}, 0);  // counted, not logged
  clock_.AdvanceTimeMilliseconds(60000);
  use_up_the_rate();
  sender_->OnReceivedNACK({0}, 0);
  EXPECT_TRUE(log.Contains("Failed resending RTP packet sn 0 av_rtt 0Failed resending RTP count2"));
  EXPECT_TRUE(transport_.packets.empty());
  limiter_ = nullptr;
  stream_settings_.nack_age_limit_ms = 1000;
}

TEST_F(RtpSenderResendTest, ANackWhileTheResendWaitsInThePacerQueuesNoSecondCopy) {
  stream_settings_.nack_age_limit_ms = 200000;
  Create(false);
  SendVideo();
  ASSERT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  sender_->OnReceivedNACK({0}, 100);
  ASSERT_EQ(ResendsInPacer(), 1u);
  clock_.AdvanceTimeMilliseconds(300);  // past the RTT, the resend still queued
  sender_->OnReceivedNACK({0}, 100);
  EXPECT_EQ(ResendsInPacer(), 1u);
  // Sent: the next NACK past the RTT is answered again.
  ASSERT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  clock_.AdvanceTimeMilliseconds(106);
  sender_->OnReceivedNACK({0}, 100);
  EXPECT_EQ(ResendsInPacer(), 2u);
  // Behind a narrow link's onset backlog a resend waits in the pacer for seconds: it holds off
  // NACKs until the pacer sends it.
  int64_t waited_ms = 0;
  for (int64_t wait_ms : {999, 1500, 3000, 5000}) {
    clock_.AdvanceTimeMilliseconds(wait_ms - waited_ms);
    waited_ms = wait_ms;
    sender_->OnReceivedNACK({0}, 100);
    EXPECT_EQ(ResendsInPacer(), 2u) << "after " << wait_ms << " ms";
  }
  stream_settings_.nack_age_limit_ms = 1000;
}

TEST_F(RtpSenderResendTest, AResendTheRateLimitRefusedIsNotCountedAsSent) {
  rtcore::RateLimiter limiter(&clock_, 1000);
  limiter.SetMaxRate(1000);
  limiter_ = &limiter;
  stream_settings_.nack_age_limit_ms = 200000;
  stream_settings_.flags |= SendStreamSettings::kResendLimitFlag;
  Create(false);
  SendVideo();
  ASSERT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  // Refused three times: as sent, the packet would have used up its three answers.
  for (int i = 0; i < 3; ++i) {
    limiter.TryUseRate(6000);
    clock_.AdvanceTimeMilliseconds(10);
    limiter.TryUseRate(6000);
    sender_->OnReceivedNACK({0}, 2000);
    EXPECT_EQ(ResendsInPacer(), 0u) << i;
    clock_.AdvanceTimeMilliseconds(1100);  // the limiter's window has passed
  }
  // Within the RTT of the refusals: as sent, it would be turned down as too soon.
  sender_->OnReceivedNACK({0}, 2000);
  EXPECT_EQ(ResendsInPacer(), 1u);
  limiter_ = nullptr;
  stream_settings_.nack_age_limit_ms = 1000;
  stream_settings_.flags &= ~SendStreamSettings::kResendLimitFlag;
}

// ---- Padding ----

TEST_F(RtpSenderResendTest, PaddingPacketsCarryAtMost224BytesAndTheRemainderLast) {
  Create(false);
  EnableRtxPadding();
  EXPECT_EQ(sender_->SendPadData(500, PacedPacketInfo()), 500u);
  EXPECT_EQ(PaddingSizes(), (std::vector<size_t>{224, 224, 52}));
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    RtpPacketReceived padding = Parse(i);
    EXPECT_EQ(padding.Ssrc(), kRtxSsrc);
    EXPECT_EQ(padding.PayloadType(), kRtxPayloadType);
    EXPECT_EQ(padding.SequenceNumber(), i);
    EXPECT_EQ(padding.payload_size(), 0u);
  }
  transport_.packets.clear();
  EXPECT_EQ(sender_->SendPadData(30, PacedPacketInfo()), 30u);
  EXPECT_EQ(PaddingSizes(), (std::vector<size_t>{30}));
  StreamDataCounters rtx;
  sender_->GetDataCounters(nullptr, &rtx);
  EXPECT_EQ(rtx.padding_resend.packets, 4u);
}

TEST_F(RtpSenderResendTest, PaddingWithoutSsrcOrTransmissionStateSendsNothing) {
  Create(false);
  sender_->SetRtxStatus(RTPSender::kRtxModeRedundantPayloads);
  sender_->SetRtxPayloadType(kRtxPayloadType, kPayloadType);
  // Neither media sent nor a send-time extension: the receiver could not place the padding.
  EXPECT_EQ(sender_->SendPadData(500, PacedPacketInfo()), 0u);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(sender_->SendPadData(500, PacedPacketInfo()), 0u);
  EXPECT_TRUE(log.Contains("RTX SSRC unset."));
  // On the media SSRC only after a frame's last packet.
  sender_->SetRtxStatus(0);
  EXPECT_EQ(sender_->SendPadData(500, PacedPacketInfo()), 0u);
  EXPECT_TRUE(transport_.packets.empty());
}

TEST_F(RtpSenderResendTest, MediaSsrcPaddingFollowsAFramesLastPacket) {
  struct Case {
    int32_t fec_mode;
    bool gcc_padding;
    uint8_t payload_type;
    bool takes_a_number;
  } cases[] = {{0, false, kPayloadType, true},
               {4, false, kPayloadType, false},
               {0, true, 63, false},
               {4, true, kPayloadType, false}};
  for (const Case& c : cases) {
    ScopedSwitch<bool> gcc(&Switches().enable_gcc_padding, c.gcc_padding);
    fec_mode_ = c.fec_mode;
    Create(false, false);
    ASSERT_EQ(sender_->RegisterPayload("Generic", kPayloadType, 90000, 0, 0), 0);
    EXPECT_EQ(sender_->SendPadData(100, PacedPacketInfo()), 0u) << "no frame sent yet";
    const uint8_t frame[10] = {};
    const RtpVideoHeaderRecord header;
    ASSERT_TRUE(sender_->SendOutgoingData(4, kPayloadType, 9000, clock_.NowMillis(), frame,
                                          sizeof(frame), nullptr, &header, nullptr));
    const uint16_t next = sender_->SequenceNumber();
    transport_.packets.clear();
    EXPECT_EQ(sender_->SendPadData(100, PacedPacketInfo()), 100u);
    ASSERT_EQ(transport_.packets.size(), 1u);
    RtpPacketReceived padding = Parse(0);
    EXPECT_EQ(padding.Ssrc(), kSsrc);
    EXPECT_EQ(padding.PayloadType(), c.payload_type) << c.fec_mode << c.gcc_padding;
    EXPECT_EQ(padding.SequenceNumber(), next);
    EXPECT_EQ(sender_->SequenceNumber(), c.takes_a_number ? next + 1 : next)
        << c.fec_mode << c.gcc_padding;
  }
  fec_mode_ = 4;
}

TEST_F(RtpSenderResendTest, PaddingSendsStoredPacketsOverRtxBeforePaddingOnlyPackets) {
  Create(false, false);
  EnableRtxPadding();
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  transport_.packets.clear();
  // Three copies of the 100-byte payload; the 40 bytes left go as one padding-only packet.
  EXPECT_EQ(sender_->TimeToSendPadding(340, PacedPacketInfo()), 340u);
  ASSERT_EQ(transport_.packets.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    RtpPacketReceived redundant = Parse(i);
    EXPECT_EQ(redundant.Ssrc(), kRtxSsrc);
    EXPECT_EQ(redundant.payload_size(), 102u);
  }
  EXPECT_EQ(PaddingSizes(), (std::vector<size_t>{0, 0, 0, 40}));
  EXPECT_EQ(sender_->TimeToSendPadding(0, PacedPacketInfo()), 0u);
}

TEST_F(RtpSenderResendTest, PaddingOptModeSendsNoPaddingOnlyPacketWithin200Bytes) {
  ScopedSwitch<int32_t> opt_mode(&Switches().enable_padding_opt_mode, 1);
  Create(false, false);
  EnableRtxPadding();
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  transport_.packets.clear();
  // The stored packet, repeated with padding, covers the request to within 200 bytes.
  const size_t sent = sender_->TimeToSendPadding(400, PacedPacketInfo());
  EXPECT_GE(sent + 200, 400u);
  ASSERT_FALSE(transport_.packets.empty());
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    EXPECT_EQ(Parse(i).Ssrc(), kSsrc);
    EXPECT_GT(Parse(i).payload_size(), 0u) << "no padding-only packet";
  }
}

}  // namespace
}  // namespace test
}  // namespace rtcore_qos
