// The control handler between BBR and the pacer: the encoding-rate ratio from the pacer's
// queues, the low-rate rule and the report throttle.
#include "qos_client/zamo/rtcore/modules/congestion_controller/control_handler_rtp.h"

#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"

namespace rtcore_qos {
namespace {

class RecordingNetworkObserver : public SendSideCongestionControllerObserver {
 public:
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                        int64_t) override {
    targets.push_back(target_bitrate_bps);
  }
  std::vector<uint32_t> targets;
};

class CountingPacketSender : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacedPacketInfo&) override {
    return true;
  }
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo&) override {
    padding_bytes += bytes;
    return bytes;
  }
  size_t padding_bytes = 0;  // asked for and sent
};

NetworkControlUpdate Update(int64_t target_bps, int64_t best_bps = 100000) {
  NetworkControlUpdate update;
  TargetTransferRate rate;
  rate.target_rate = DataRate::Bps(target_bps);
  rate.network_estimate.bandwidth = DataRate::Bps(target_bps);
  rate.network_estimate.bwe_period = TimeDelta::Millis(800);
  rate.network_estimate.rtt_ms = 40;
  update.target_rate = rate;
  update.best_bandwidth = DataRate::Bps(best_bps);
  PacerConfig pacer;
  pacer.time_window = TimeDelta::Millis(25);
  pacer.data_window = DataSize::Bytes(best_bps / 8 / 40);
  update.pacer_config = pacer;
  return update;
}

class ControlHandlerRtpTest : public ::testing::Test {
 protected:
  // Video bytes that take `ms` to send at 100 kbps, the best bandwidth of every update.
  void QueueVideoMs(int64_t ms) {
    pacer_.InsertPacket(3, 0x1111, ++sequence_number_, clock_.NowMillis(),
                        static_cast<size_t>(ms * 100 / 8), false);
  }

  rtcore::SimulatedClock clock_{10000000};
  EngineConfig shared_;
  CountingPacketSender packet_sender_;
  PacedSender pacer_{&clock_, &packet_sender_, nullptr, &shared_};
  RecordingNetworkObserver observer_;
  ControlHandlerRtp handler_{&observer_, &pacer_, &shared_};
  uint16_t sequence_number_ = 0;
};

TEST_F(ControlHandlerRtpTest, LongQueueCutsTheRatioAtOnceAndAShortOneRestoresIt) {
  handler_.OnProcess(true);  // nothing kept yet: nothing reported
  EXPECT_TRUE(observer_.targets.empty());

  QueueVideoMs(4000);  // the first average is 400 ms, above 350: straight to 0.3
  handler_.PostUpdates(Update(1000000));
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.3);
  ASSERT_FALSE(observer_.targets.empty());
  EXPECT_EQ(observer_.targets.back(), 300000u);
  EXPECT_EQ(shared_.pacer_queue_level_ms.load(), 400);

  // Within 100 ms the ratio is reused without a look at the queue.
  pacer_.CleanPacedAllVideoBuffer();
  pacer_.Process();  // carries out the flush
  clock_.AdvanceTimeMilliseconds(100);
  handler_.PostUpdates(Update(1000000));
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.3);
  clock_.AdvanceTimeMilliseconds(1);
  handler_.PostUpdates(Update(1000000));
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 1.0);
  EXPECT_EQ(observer_.targets.back(), 1000000u);
}

// The ratio follows the queue back up as it drains: a queue that shortens from the longest row
// to a shorter one gets that row's ratio, not the lowest one it went through.
TEST_F(ControlHandlerRtpTest, TheRatioRisesWithTheRowAsTheQueueDrains) {
  QueueVideoMs(4000);  // average 400 ms: 0.3
  handler_.PostUpdates(Update(1000000));
  ASSERT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.3);
  const struct {
    int64_t queue_ms;
    double ratio;
  } kDrains[] = {{300, 0.5}, {200, 0.7}, {120, 0.8}, {60, 0.9}, {20, 1.0},
                 {400, 0.9}};  // a rising queue is still smoothed: 20 ms to 58 ms
  for (const auto& c : kDrains) {
    SCOPED_TRACE(c.queue_ms);
    pacer_.CleanPacedAllVideoBuffer();
    pacer_.Process();  // carries out the flush
    QueueVideoMs(c.queue_ms);
    clock_.AdvanceTimeMilliseconds(ControlHandlerRtp::kQueueCheckIntervalMs);
    handler_.PostUpdates(Update(1000000));
    EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), c.ratio);
  }
}

// What the audio takes off the top of the target is not scaled: the ratio applies to the rest,
// the video's. An audio share above the target leaves it as it is.
TEST_F(ControlHandlerRtpTest, TheRatioScalesWhatTheAudioLeaves) {
  QueueVideoMs(4000);  // 0.3
  const struct {
    int32_t audio_bps;
    uint32_t target_bps;
  } kCases[] = {{0, 300000}, {100000, 370000}, {2000000, 1000000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.audio_bps);
    shared_.audio_alloc_bps.store(c.audio_bps);
    handler_.PostUpdates(Update(1000000));
    EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.3);
    ASSERT_FALSE(observer_.targets.empty());
    EXPECT_EQ(observer_.targets.back(), c.target_bps);
  }
}

// Padding probes for a rate the encoder could use: it fills what is sent up to the video's
// configured maximum and the audio's share at most (not to the controller's probing rate), and
// stops once the target covers them.
TEST_F(ControlHandlerRtpTest, PaddingFillsUpToTheVideosMaximumAndStopsThere) {
  shared_.audio_alloc_bps.store(100000);
  const struct {
    int64_t video_max_bps;  // 0: not known
    int64_t target_bps;
    int64_t padded_bps;  // padding sent over a second
  } kCases[] = {{0, 2000000, 1000000},
                {2000000, 500000, 1000000},
                {500000, 500000, 600000},
                {800000, 950000, 0},
                {800000, 2000000, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "max " << c.video_max_bps << " target " << c.target_bps);
    handler_.set_video_max_bps(c.video_max_bps);
    NetworkControlUpdate update = Update(c.target_bps, 2000000);
    update.pacer_config->pad_window = DataSize::Bytes(1000000 / 8 / 40);  // 1 Mbit/s
    handler_.PostUpdates(update);
    QueueVideoMs(1);  // padding follows a first packet
    for (int i = 0; i < 10; ++i) {  // the budget settles
      clock_.AdvanceTimeMilliseconds(5);
      pacer_.Process();
    }
    packet_sender_.padding_bytes = 0;
    for (int i = 0; i < 200; ++i) {  // a second
      clock_.AdvanceTimeMilliseconds(5);
      pacer_.Process();
    }
    EXPECT_NEAR(static_cast<double>(packet_sender_.padding_bytes) * 8,
                static_cast<double>(c.padded_bps), 0.05 * static_cast<double>(c.padded_bps) + 1);
  }
}

// A queue long enough to hold the encoder's share down stops padding: it would only wait ahead
// of the queued media. Once the queue is short, padding returns.
TEST_F(ControlHandlerRtpTest, NoPaddingWhileTheQueueHoldsTheRatioDown) {
  NetworkControlUpdate update = Update(500000);
  update.pacer_config->pad_window = DataSize::Bytes(1000000 / 8 / 40);  // 1 Mbit/s
  for (const bool long_queue : {true, false}) {
    SCOPED_TRACE(long_queue);
    QueueVideoMs(long_queue ? 600 : 1);
    clock_.AdvanceTimeMilliseconds(ControlHandlerRtp::kQueueCheckIntervalMs);
    handler_.PostUpdates(update);  // checks the queue
    handler_.PostUpdates(update);  // pads by what the check found
    EXPECT_EQ(handler_.encoding_rate_ratio() < 1.0, long_queue);
    // The queue empties before the next check: what pads is the check's verdict.
    pacer_.CleanPacedAllVideoBuffer();
    pacer_.Process();  // carries out the flush
    QueueVideoMs(1);
    packet_sender_.padding_bytes = 0;
    for (int i = 0; i < 20; ++i) {
      clock_.AdvanceTimeMilliseconds(5);
      pacer_.Process();
    }
    EXPECT_EQ(packet_sender_.padding_bytes > 0, !long_queue) << packet_sender_.padding_bytes;
  }
}

TEST_F(ControlHandlerRtpTest, QueueScaleFourPutsAThousandMillisecondsInTheSeventyPercentRow) {
  ScopedSwitch<int32_t> scale(&QivGlobalConfig::qos_config.pacer_queue_scale_param, 3);
  QueueVideoMs(10000);
  handler_.PostUpdates(Update(1000000));
  EXPECT_DOUBLE_EQ(handler_.encoding_rate_ratio(), 0.7);
  EXPECT_EQ(shared_.pacer_queue_level_ms.load(), 1000);
}

TEST_F(ControlHandlerRtpTest, LowRatesAreLoweredForMinimumPacing) {
  ScopedSwitch<bool> low(&QivGlobalConfig::qos_config.enable_low_bw_for_min_pacing, true);
  struct Case {
    int64_t target;
    uint32_t reported;
  };
  for (const Case& c : {Case{99999, 69999}, Case{60000, 30000}, Case{50000, 20000},
                        Case{100000, 100000}}) {
    handler_.PostUpdates(Update(c.target));
    ASSERT_FALSE(observer_.targets.empty());
    EXPECT_EQ(observer_.targets.back(), c.reported) << c.target;
  }
}

TEST_F(ControlHandlerRtpTest, UnchangedReportsRepeatAtMostEveryHundredMilliseconds) {
  handler_.PostUpdates(Update(500000));
  handler_.OnProcess(true);
  EXPECT_EQ(observer_.targets.size(), 1u);
  clock_.AdvanceTimeMilliseconds(99);
  handler_.OnProcess(true);
  EXPECT_EQ(observer_.targets.size(), 1u);
  clock_.AdvanceTimeMilliseconds(1);
  handler_.OnProcess(true);
  EXPECT_EQ(observer_.targets.size(), 2u);
  int32_t bitrate = 0;
  uint8_t loss = 0;
  int32_t rtt = 0;
  bool changed = false;
  handler_.GetLastReport(&bitrate, &loss, &rtt, &changed);
  EXPECT_EQ(bitrate, 500000);
  EXPECT_EQ(rtt, 40);
  EXPECT_TRUE(changed);
  handler_.GetLastReport(&bitrate, &loss, &rtt, &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(handler_.TimeUntilNextProcess(), 50);
}

}  // namespace
}  // namespace rtcore_qos
