/*
 * Feeds single packets to a RemoteEstimatorProxy on a simulated clock and checks the feedback it
 * hands to a recording sender. Arrive() stamps each packet with the clock's current time, so a
 * test shapes the arrival pattern by advancing the clock between calls. Feedback leaves from
 * IncomingPacket() or from Process() once the send interval has passed, and window_start_seq()
 * then stands one past the last number reported. Some tests also read the log lines, because a
 * dropped packet leaves no feedback behind.
 */
#include "qos_client/zamo/rtcore/modules/remote_bitrate_estimator/remote_estimator_proxy.h"

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kMediaSsrc = 0x4242;
constexpr int kExtendedFecMode = 4;

// Keeps a copy of each feedback, including those it refuses, so sent.size() counts attempts and
// not successful sends.
class RecordingFeedbackSender : public TransportFeedbackSender {
 public:
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override {
    sent.push_back(*packet);
    return accept;
  }
  bool accept = true;
  std::vector<rtcp::TransportFeedback> sent;
};

class RemoteEstimatorProxyTest : public ::testing::Test {
 protected:
  // Packet `seq` arriving now.
  void Arrive(uint16_t seq, bool with_extension = true) {
    RTPHeader header;
    header.ssrc = kMediaSsrc;
    header.extension.hasTransportSequenceNumber = with_extension;
    header.extension.transportSequenceNumber = seq;
    proxy_.IncomingPacket(clock_.NowMillis(), 100, header);
  }
  // Lists the numbers the feedback marks as received, in its own order; a number absent here but
  // inside the status count is a reported gap.
  static std::vector<uint16_t> Received(const rtcp::TransportFeedback& feedback) {
    std::vector<uint16_t> seqs;
    for (const auto& packet : feedback.GetReceivedPackets()) {
      seqs.push_back(packet.sequence_number());
    }
    return seqs;
  }

  // The clock and the sender must be declared before proxy_, which is built from their addresses
  // and is destroyed before them.
  rtcore::SimulatedClock clock_{10000000};
  RecordingFeedbackSender sender_;
  RemoteEstimatorProxy proxy_{&clock_, &sender_};
};

TEST_F(RemoteEstimatorProxyTest, OneFeedbackCoversTheWindowWithTheGapsMarked) {
  Arrive(1);  // starts the feedback clock only
  EXPECT_EQ(proxy_.TimeUntilNextProcess(), 50);
  clock_.AdvanceTimeMilliseconds(10);
  Arrive(2);
  clock_.AdvanceTimeMilliseconds(10);
  Arrive(4);
  EXPECT_TRUE(sender_.sent.empty());
  // 10 + 10 + 30 = 50 ms since packet 1, a full interval, so the next arrival triggers the
  // feedback and is itself part of it.
  clock_.AdvanceTimeMilliseconds(30);
  Arrive(5);  // 50 ms after the first
  ASSERT_EQ(sender_.sent.size(), 1u);
  // This reference into the vector holds until the next feedback is recorded, because push_back
  // may move the elements; the second round below indexes sent afresh.
  const rtcp::TransportFeedback& feedback = sender_.sent[0];
  EXPECT_EQ(feedback.media_ssrc(), kMediaSsrc);
  EXPECT_EQ(feedback.GetBaseSequence(), 1);
  EXPECT_EQ(feedback.status_count(), 5);  // 1 to 5
  EXPECT_EQ(Received(feedback), (std::vector<uint16_t>{1, 2, 4, 5}));
  EXPECT_EQ(proxy_.window_start_seq(), 6);

  // The next round reports only what is new, with the next feedback number.
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(6);
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_EQ(Received(sender_.sent[1]), (std::vector<uint16_t>{6}));
  EXPECT_EQ(proxy_.window_start_seq(), 7);
}

TEST_F(RemoteEstimatorProxyTest, ProcessReportsWhatArrivedWhenPacketsPause) {
  Arrive(1);
  clock_.AdvanceTimeMilliseconds(10);
  Arrive(2);
  clock_.AdvanceTimeMilliseconds(30);
  // 10 + 30 = 40 ms have passed, which leaves 10 of the 50.
  proxy_.Process();  // not due yet
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(proxy_.TimeUntilNextProcess(), 10);
  clock_.AdvanceTimeMilliseconds(10);
  proxy_.Process();
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(proxy_.window_start_seq(), 3);
  clock_.AdvanceTimeMilliseconds(50);
  // The interval has passed again, but without a new arrival no empty feedback is sent.
  proxy_.Process();  // nothing new to report
  EXPECT_EQ(sender_.sent.size(), 1u);
}

TEST_F(RemoteEstimatorProxyTest, DuplicatesAreStoredOnceAndCountedForTheLog) {
  rtc::LogCaptureForTest log;
  Arrive(1);
  Arrive(1);
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(2);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(Received(sender_.sent[0]), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(log.Matching("skip repeat rep_twcc_seq_cnts: 1").size(), 1u);
  // The next report waits 10 s.
  Arrive(2);
  Arrive(3);
  EXPECT_EQ(log.Matching("skip repeat rep_twcc_seq_cnts").size(), 1u);
  // Just past the 10 s log spacing. The count is 1 again although two repeats have occurred in
  // all, so it restarts with each log line.
  clock_.AdvanceTimeMilliseconds(10001);
  Arrive(4);
  EXPECT_EQ(log.Matching("skip repeat rep_twcc_seq_cnts: 1").size(), 2u);
}

TEST_F(RemoteEstimatorProxyTest, IgnoresPacketsWithoutTheExtensionOrWithBadTimes) {
  rtc::LogCaptureForTest log;
  Arrive(1, false);
  EXPECT_EQ(log.Matching("Incoming packet is missing the transport sequence number extension!")
                .size(),
            1u);
  RTPHeader header;
  header.extension.hasTransportSequenceNumber = true;
  // This header has the extension, so the negative arrival time is the reason for the rejection.
  proxy_.IncomingPacket(-1, 0, header);
  EXPECT_EQ(log.Matching("Arrival time out of bounds: -1").size(), 1u);
  EXPECT_EQ(proxy_.window_start_seq(), -1);
  // No round started: the next one is a full interval away.
  EXPECT_EQ(proxy_.TimeUntilNextProcess(), RemoteEstimatorProxy::kDefaultSendIntervalMs);
}

TEST_F(RemoteEstimatorProxyTest, ABigJumpResetsTheProxyAndDropsThePacket) {
  Arrive(10);
  rtc::LogCaptureForTest log;
  // 32768 is half of the 16-bit range, where a step forward and a step back are equally long.
  Arrive(10 + 32768);
  EXPECT_EQ(log.Matching("Skipping seq: 32778 for big seq gap, window_start_seq_: 10, unwrap "
                         "seq=32778 unwrap last=10")
                .size(),
            1u);
  // -1 means that no window is open: the packet that caused the reset does not start a new one at
  // 32778.
  EXPECT_EQ(proxy_.window_start_seq(), -1);
  RemoteEstimatorProxy::FeedbackStats stats;
  proxy_.GetFeedbackStats(&stats);
  EXPECT_EQ(stats.expected_packets, 0);
}

TEST_F(RemoteEstimatorProxyTest, FeedbackAcrossTheWrapKeepsCounting) {
  Arrive(65534);
  Arrive(65535);
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(0);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(Received(sender_.sent[0]), (std::vector<uint16_t>{65534, 65535, 0}));
  // The window start is an unwrapped number: 0 after 65535 counts as 65536, so the next is 65537,
  // while the feedback lists 16-bit values.
  EXPECT_EQ(proxy_.window_start_seq(), 65537);
}

TEST_F(RemoteEstimatorProxyTest, FeedbackStatsCoverTheTimeSinceTheLastCall) {
  // 0, then 1 to 100 without 5, 15, ..., 95: 100 expected past 0, 91 received.
  Arrive(0);
  for (uint16_t seq = 1; seq <= 100; ++seq) {
    if (seq % 10 != 5) Arrive(seq);
  }
  RemoteEstimatorProxy::FeedbackStats stats;
  ASSERT_TRUE(proxy_.GetFeedbackStats(&stats));
  EXPECT_EQ(stats.expected_packets, 100);
  // The 91 received are 90 of the numbers 1 to 100 plus packet 0, hence 100 - 91 = 9.
  EXPECT_EQ(stats.lost_packets, 9);
  EXPECT_EQ(stats.loss_percent, 9);
  // The first call moved the starting point up to 100, so nothing is expected now and the
  // percentage must come out as 0 without a division by zero.
  ASSERT_TRUE(proxy_.GetFeedbackStats(&stats));
  EXPECT_EQ(stats.expected_packets, 0);
  EXPECT_EQ(stats.loss_percent, 0);
  EXPECT_EQ(stats.lost_packets, 0);

  // Feedback the sender refused still advances the window but counts as unreported.
  sender_.accept = false;
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(101);
  EXPECT_EQ(proxy_.window_start_seq(), 102);
  ASSERT_TRUE(proxy_.GetFeedbackStats(&stats));
  EXPECT_EQ(stats.reported_packets, 0);
}

TEST_F(RemoteEstimatorProxyTest, IntervalFollowsTheBitrateInTheExtendedFecMode) {
  const struct {
    int bitrate;
    int mode;
    int64_t interval;
  } cases[] = {
      {1000000, kExtendedFecMode, 50}, {40000, kExtendedFecMode, 250},
      {100000, kExtendedFecMode, 109}, {217600, kExtendedFecMode, 50},
      {43520, kExtendedFecMode, 250},  {100000, 1, 250},  // another mode: unchanged
  };
  // The extended-mode rows fit 10880000 / bitrate, rounded and held within 50 to 250: 100000 gives
  // 108.8, so 109, and 40000 gives 272, so 250. All rows share one proxy, and the last one expects
  // the 250 left by the row before it, so their order matters.
  for (const auto& c : cases) {
    proxy_.OnBitrateChanged(c.bitrate, c.mode);
    EXPECT_EQ(proxy_.send_interval_ms(), c.interval) << c.bitrate << " " << c.mode;
  }
  proxy_.Reset();
  EXPECT_EQ(proxy_.send_interval_ms(), 50);
}

}  // namespace
}  // namespace rtcore_qos
