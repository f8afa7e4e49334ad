/*
 * Runs a video stream receiver on packets from a test sender or built by hand, and checks what
 * comes out of it: completed frames, key frame requests, NACKed numbers, statistics and log lines.
 * The fixture is itself the receiver's callback object, so these results land in its counters. A
 * test fills in `config_`, creates the receiver, starts it and then delivers packets, and the
 * order matters because the receiver is built from the configuration. Tests that loop over several
 * configurations clear the counters they compare between rounds.
 */
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_sender.h"
#include "qos_client/zamo/rtcore/modules/video_coding/receive_statistics_proxy.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"
#include "qos_client/zamo/rtcore/video/receive_test_support.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream_config.h"

namespace rtcore_qos {
namespace {

using namespace receive_test;  // NOLINT

constexpr uint32_t kRtxSsrc = 0x5678;
constexpr int kRedRtxPt = 97;
constexpr int kUlpfecPt = 98;

// One RTP packet: fixed header without extensions, then `payload`.
Bytes RtpBytes(uint32_t ssrc, int payload_type, uint16_t seq, bool marker, const Bytes& payload) {
  // The first byte is RTP version 2 with no padding, extension or CSRCs, and the marker is the top
  // bit of the second byte. Number and SSRC are big-endian. The timestamp is fixed at 0x00015F90,
  // which is 90000, so packets built here all share one timestamp.
  Bytes packet = {0x80, static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0)),
                  static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 1, 0x5F, 0x90,
                  static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                  static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The receiver gets pointers to the fixture and its members, so these must stay alive while it can
// still call back.
class RtpVideoStreamReceiverTest : public ::testing::Test,
                                   public NackSender,
                                   public KeyFrameRequestSender,
                                   public video_coding::OnCompleteFrameCallback {
 protected:
  RtpVideoStreamReceiverTest() {
    config_.remote_ssrc = kSsrc;
    config_.settings = &settings_;
    config_.outgoing_transport = &rtcp_;
    config_.extensions = Extensions();
  }

  // Requests are appended in order and repeats are kept, so a test can compare the exact list or
  // reduce it to a set.
  void SendNack(const std::vector<uint16_t>& sequence_numbers) override {
    nacked_.insert(nacked_.end(), sequence_numbers.begin(), sequence_numbers.end());
  }
  void RequestKeyFrame() override { ++keyframe_requests_; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo*) override {}
  bool IsLtrEnabled() override { return false; }
  void SendLtrRecoveryRequest(uint64_t) override {}
  void OnCompleteFrame(std::unique_ptr<video_coding::RtpFrameObject>) override { ++frames_; }

  // Set `config_` before calling this. The receiver is left stopped, so that a test can also look
  // at its behaviour before StartReceive(). A failed assertion here only leaves this function, not
  // the calling test.
  void Create() {
    receiver_ = std::make_unique<RtpVideoStreamReceiver>(&rtcp_, nullptr, nullptr, &config_,
                                                         &proxy_, nullptr, this, this, this,
                                                         &timing_);
    VideoCodec h264;
    h264.codecType = kVideoCodecH264;
    h264.plType = kH264Pt;
    std::snprintf(h264.plName, sizeof(h264.plName), "H264");
    ASSERT_TRUE(receiver_->AddReceiveCodec(h264));
  }

  void Deliver(const std::vector<Bytes>& packets) {
    for (const Bytes& bytes : packets) {
      // Time moves on by 1 ms before each packet, so no two delivered packets share an arrival
      // time.
      clock_.AdvanceTimeMilliseconds(1);
      auto packet = Parse(bytes, clock_.NowMillis());
      ASSERT_TRUE(packet);
      receiver_->OnRtpPacket(*packet);
    }
  }

  // Declared first, so it is constructed before the receiver and destroyed after it.
  ScopedRsTables rs_tables_;
  rtcore::SimulatedClock clock_{100000000};
  EngineConfig settings_;
  RecordingTransport rtcp_;
  VideoReceiveStreamConfig config_;
  ReceiveStatisticsProxy proxy_{kSsrc, 0, &clock_};
  VCMTiming timing_{&clock_};
  // Declared after the configuration, transport, proxy and timing it is given pointers to, so it
  // is destroyed before them.
  std::unique_ptr<RtpVideoStreamReceiver> receiver_;
  int keyframe_requests_ = 0;
  int frames_ = 0;
  std::vector<uint16_t> nacked_;
};

// With `first` at 0 the stream opens with the key picture and no request is expected. With 1 the
// key picture is lost, the first frame to be assembled is not a key frame, and exactly one request
// must follow.
TEST_F(RtpVideoStreamReceiverTest, FirstAssembledFrameAsksForAKeyFrameOnlyWhenItIsNotOne) {
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(4);
  ASSERT_EQ(4u, pictures.size());
  ASSERT_TRUE(pictures[0].key);
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    keyframe_requests_ = 0;
    Create();
    receiver_->StartReceive();
    TestSender sender(false);
    for (int i = 0; i < 4; ++i) {
      // The sender also packetises the skipped picture, so in the second round the stream starts
      // at picture 1 just as it would after a real loss.
      const std::vector<Bytes> packets = sender.Send(pictures[i], i);
      if (i >= first) Deliver(packets);
    }
    EXPECT_EQ(first == 0 ? 0 : 1, keyframe_requests_);
  }
}

TEST_F(RtpVideoStreamReceiverTest, NothingIsCountedOrParsedWhileNotReceiving) {
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(2);
  Create();
  TestSender sender(false);
  // The key picture goes to a stopped receiver and must leave no trace: no frame, no packet count,
  // no receive time.
  Deliver(sender.Send(pictures[0], 0));
  EXPECT_EQ(0, frames_);
  EXPECT_EQ(0u, proxy_.GetStats().rtp_counters.transmitted.packets);
  EXPECT_FALSE(receiver_->LastReceivedPacketMs());

  receiver_->StartReceive();
  // The same sender carries on, so the only thing that has changed for the receiver is that it was
  // started.
  Deliver(sender.Send(pictures[1], 1));
  EXPECT_GT(proxy_.GetStats().rtp_counters.transmitted.packets, 0u);
  EXPECT_TRUE(receiver_->LastReceivedPacketMs());
}

TEST_F(RtpVideoStreamReceiverTest, RtxPacketsOfImpossibleLengthAreDroppedWithoutAWarning) {
  config_.rtx_ssrc = kRtxSsrc;
  config_.red_payload_type = kRedPt;
  config_.red_rtx_payload_type = kRedRtxPt;
  Create();
  receiver_->StartReceive();
  // The lengths are those of the whole RTX packet. 12 is a bare header without room for the
  // original sequence number, 1500 is the longest that is restored, and 1501 is one byte too long.
  const struct {
    size_t length;
    bool restored;
  } cases[] = {{12, false}, {1501, false}, {1500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    rtc::LogCaptureForTest logs;
    // The header takes 12 bytes, so a length of 1500 means 1488 payload bytes. The 7 looked for in
    // the log is the RTX packet's own number, not the 0x1111 its payload starts with.
    Deliver({RtpBytes(kRtxSsrc, kRedRtxPt, 7, true, Bytes(c.length - 12, 0x11))});
    EXPECT_EQ(c.restored, logs.Contains(" restore seq_num 7"));
    EXPECT_EQ(0, logs.Count("[W] "));
  }
}

// The RTX stream shares the media SSRC, so the media packet unwrapped from RED inside an RTX
// packet looks like RTX again while the restore buffer is still in use.
TEST_F(RtpVideoStreamReceiverTest, RtxInsideRestoredRtxIsDropped) {
  config_.rtx_ssrc = kSsrc;
  config_.red_payload_type = kRedPt;
  config_.red_rtx_payload_type = kRedRtxPt;
  config_.ulpfec_payload_type = kUlpfecPt;
  Create();
  receiver_->StartReceive();
  Bytes payload = {0x00, 0x0A, static_cast<uint8_t>(kRedRtxPt)};  // OSN 10, RED block type
  // The block type byte 97 has its top bit clear, which in RED marks the last block, so these 40
  // bytes are the whole payload of the inner packet. That packet has payload type 97 on the media
  // SSRC, the same pair that marked the outer one as RTX.
  payload.insert(payload.end(), 40, 0x22);
  rtc::LogCaptureForTest logs;
  Deliver({RtpBytes(kSsrc, kRedRtxPt, 500, true, payload)});
  EXPECT_EQ(1, logs.Count("Multiple RTX headers detected, dropping packet."));
}

TEST_F(RtpVideoStreamReceiverTest, ClientProfileThreeCountsFecBlocksButNeverRecovers) {
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(3);
  for (int profile : {0, 3}) {
    SCOPED_TRACE(profile);
    settings_.profile = profile;
    config_.red_payload_type = kRedPt;
    config_.rsfec_payload_type = kFecPt;
    // A fresh proxy for each profile starts its FEC counter at zero; with the fixture's own,
    // packets counted under profile 0 would satisfy the check for profile 3. This is also why the
    // receiver is built here and not through Create().
    ReceiveStatisticsProxy proxy(kSsrc, 0, &clock_);
    receiver_ = std::make_unique<RtpVideoStreamReceiver>(&rtcp_, nullptr, nullptr, &config_,
                                                         &proxy, nullptr, this, this, this,
                                                         &timing_);
    VideoCodec h264;
    h264.codecType = kVideoCodecH264;
    h264.plType = kH264Pt;
    std::snprintf(h264.plName, sizeof(h264.plName), "H264");
    ASSERT_TRUE(receiver_->AddReceiveCodec(h264));
    receiver_->StartReceive();
    frames_ = 0;
    TestSender sender(true);
    for (int i = 0; i < 3; ++i) Deliver(sender.Send(pictures[i], i));
    EXPECT_GT(proxy.GetStats().rtp_counters.fec.packets, 0u);
    // Media travels in RED: only the FEC path unwraps it.
    EXPECT_EQ(profile == 3 ? 0 : 3, frames_);
    // The receiver points at this round's local proxy, so it has to go before the proxy leaves
    // scope.
    receiver_.reset();
  }
}

// In the extended FEC mode the sender's padding on the media SSRC carries the number of the next
// media packet; in the other modes it uses up a number of its own. The padding comes as sent
// (padding bit and bytes) or as the handle's entry point passes it on (both stripped).
TEST_F(RtpVideoStreamReceiverTest, PaddingCountsAsReceivedOnlyWithANumberOfItsOwn) {
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(2);
  // A history turns on NACK, which the test needs to see whether the padding's number was taken as
  // received.
  config_.nack_history_ms = 1000;
  const struct {
    int fec_mode;
    bool stripped;
  } cases[] = {{kExtendedFecMode, false}, {kExtendedFecMode, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fec_mode << (c.stripped ? " stripped" : ""));
    const bool shared = c.fec_mode == kExtendedFecMode;
    config_.fec_mode = c.fec_mode;
    Create();
    receiver_->StartReceive();
    frames_ = 0;
    nacked_.clear();
    TestSender sender(false);
    Deliver(sender.Send(pictures[0], 0));
    std::vector<Bytes> next = sender.Send(pictures[1], 1);
    ASSERT_GE(next.size(), 2u);
    // Bytes 2 and 3 of the RTP header hold the sequence number, so the padding takes the number of
    // the next picture's first packet.
    const uint16_t padding_seq = static_cast<uint16_t>((next[0][2] << 8) | next[0][3]);
    Bytes padding = RtpBytes(kSsrc, kH264Pt, padding_seq, false, Bytes(32, 0));
    padding[0] |= 0x20;  // P bit: the payload is all padding
    // The last padding byte gives the padding length including itself, so 32 covers the entire
    // payload.
    padding.back() = 32;
    if (c.stripped) padding = RtpBytes(kSsrc, kH264Pt, padding_seq, false, Bytes());
    Deliver({padding});
    if (shared) {
      // The media packet with the padding's number is lost; the next one shows the gap.
      const Bytes lost = next.front();
      next.erase(next.begin());
      Deliver(next);
      // If the padding had counted as received, its number would not be missing and nothing would
      // be requested. Only one frame is complete so far, as the second picture still lacks its
      // first packet.
      EXPECT_EQ(std::vector<uint16_t>{padding_seq}, nacked_);
      EXPECT_EQ(1, frames_);
      Deliver({lost});
    } else {
      // The padding used up this number, so the picture's packets all move up by one: with padding
      // at 20, media 20, 21, 22 becomes 21, 22, 23. The sum is cut to 16 bits, so 65535 becomes 0.
      // An empty NACK list then shows that the padding filled its place.
      for (Bytes& packet : next) {
        const uint16_t seq = static_cast<uint16_t>(((packet[2] << 8) | packet[3]) + 1);
        packet[2] = static_cast<uint8_t>(seq >> 8);
        packet[3] = static_cast<uint8_t>(seq);
      }
      Deliver(next);
      EXPECT_TRUE(nacked_.empty());
    }
    EXPECT_EQ(2, frames_);
    // The receiver was given a pointer to `config_`, so it is destroyed before the next round
    // changes the FEC mode.
    receiver_.reset();
  }
}

// FEC packets use up numbers of the media SSRC: in either FEC mode, a number that arrived as FEC
// is never asked for again; only the numbers that never came are.
TEST_F(RtpVideoStreamReceiverTest, OnlyNumbersThatNeverArrivedAreNacked) {
  constexpr int kPictures = 4;
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(kPictures);
  config_.nack_history_ms = 1000;
  config_.red_payload_type = kRedPt;
  config_.rsfec_payload_type = kFecPt;
  for (int fec_mode : {kExtendedFecMode, 0}) {
    SCOPED_TRACE(fec_mode);
    config_.fec_mode = fec_mode;
    Create();
    receiver_->StartReceive();
    nacked_.clear();
    TestSender sender(true);
    // Numbers of the packets held back, to be matched against the requests at the end.
    std::set<uint16_t> lost;
    int fec_delivered = 0;
    for (int i = 0; i < kPictures; ++i) {
      std::vector<Bytes> packets = sender.Send(pictures[i], i);
      // The second packet of each picture is dropped. With at least three, another packet of the
      // same picture follows it and exposes the gap, even for the last picture.
      ASSERT_GE(packets.size(), 3u);
      lost.insert(Parse(packets[1], 0)->SequenceNumber());
      packets.erase(packets.begin() + 1);
      for (const Bytes& bytes : packets) {
        const auto packet = Parse(bytes, 0);
        // The low seven bits of the first RED byte are the block's payload type; the top bit only
        // says whether another block header follows.
        if (packet->PayloadType() == kRedPt && (packet->payload().data[0] & 0x7F) == kFecPt) {
          ++fec_delivered;
        }
      }
      Deliver(packets);
    }
    // Without any FEC delivered, the comparison below would say nothing about numbers that arrived
    // as FEC.
    EXPECT_GT(fec_delivered, 0);
    // The set drops repeats, since a number may be requested more than once. Equality works both
    // ways: every lost number was asked for, and no other number was.
    EXPECT_EQ(lost, std::set<uint16_t>(nacked_.begin(), nacked_.end()));
    receiver_.reset();
  }
}

TEST_F(RtpVideoStreamReceiverTest, SignaledValuesThatCannotBeUsedAreLeftOut) {
  // The unknown URI and the id 0 come ahead of the usable extensions, so giving up at the first
  // bad entry would lose the good ones too.
  config_.extensions = {{"urn:unknown", 1}, {kUriTransmissionOffset, 0}};
  for (const RtpExtension& extension : Extensions()) config_.extensions.push_back(extension);
  config_.ulpfec_payload_type = 72;  // a reserved RTCP range value
  // An RTP payload type has seven bits, so 200 cannot occur in a packet.
  config_.red_payload_type = 200;
  rtc::LogCaptureForTest logs;
  Create();
  EXPECT_EQ(2, logs.Count("RtpVideoStreamReceiver: header extension"));
  EXPECT_EQ(1, logs.Count("cannot register ulpfec payload type 72"));
  EXPECT_EQ(1, logs.Count("cannot register red payload type 200"));
  EXPECT_FALSE(receiver_->IsUlpfecEnabled());

  // The rejected values must not harm the rest: plain H.264 still gives both frames.
  receiver_->StartReceive();
  const std::vector<h264_test::EncodedPicture> pictures = Pictures(2);
  TestSender sender(false);
  for (int i = 0; i < 2; ++i) Deliver(sender.Send(pictures[i], i));
  EXPECT_EQ(2, frames_);
}

}  // namespace
}  // namespace rtcore_qos
