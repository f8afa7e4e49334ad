/*
 * Drives ReceiveStatisticsProxy on a simulated clock and checks two outputs: the ReceiveStats
 * copies returned by GetStats and GetStatsWithDeltas, and the summary lines written to the log
 * when the proxy is destroyed. Tests of the summary therefore set up the log capture first, feed
 * samples, reset the proxy pointer and then search the captured text. Time moves just where a test
 * advances the clock, so gaps, delays and ages are exact and can be compared for equality.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/receive_statistics_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"

namespace rtcore_qos {
namespace {

// Three distinct streams: the received media stream, its retransmission stream and one the proxy
// is not told about.
constexpr uint32_t kSsrc = 1111;
constexpr uint32_t kRtxSsrc = 2222;
constexpr uint32_t kOtherSsrc = 3333;

class ReceiveStatisticsProxyTest : public ::testing::Test {
 protected:
  rtcore::SimulatedClock clock_{1234000000};
  // Declared after clock_ because the proxy keeps a raw pointer to it: members are destroyed in
  // reverse order, so the clock still exists while the proxy's destructor writes the summary.
  std::unique_ptr<ReceiveStatisticsProxy> proxy_ =
      std::make_unique<ReceiveStatisticsProxy>(kSsrc, kRtxSsrc, &clock_);
};

TEST_F(ReceiveStatisticsProxyTest, StartsWithTheRecordDefaults) {
  const ReceiveStats stats = proxy_->GetStats();
  // Comes from the constructor argument; the struct's own default is 0.
  EXPECT_EQ(stats.ssrc, kSsrc);
  EXPECT_EQ(stats.decoder_name, "unknown");
  EXPECT_EQ(stats.render_delay_ms, 50);
  EXPECT_EQ(stats.payload_type, -1);
  EXPECT_EQ(stats.av_offset_ms, INT32_MAX);
  EXPECT_FALSE(stats.qp_sum.has_value());
  EXPECT_EQ(stats.rtcp_type_counts.first_packet_time_ms, -1);
}

TEST_F(ReceiveStatisticsProxyTest, NetworkFpsCountsDistinctCompletionTimesOfTheLastSecond) {
  proxy_->OnFrameCompleted(true, 1000, clock_.NowMillis());
  proxy_->OnFrameCompleted(false, 500, clock_.NowMillis());  // same millisecond: counted once
  clock_.AdvanceTimeMilliseconds(500);
  // Reported at 500 ms but received at 480 ms, which separates the completion delay (20 ms) from
  // the gap between reports (500 ms).
  proxy_->OnFrameCompleted(false, 500, clock_.NowMillis() - 20);
  ReceiveStats stats = proxy_->GetStats();
  EXPECT_EQ(stats.network_fps, 2);
  EXPECT_EQ(stats.key_frame_count, 1);
  EXPECT_EQ(stats.delta_frame_count, 2);
  // Now 1001 ms after the first two frames, just outside the one-second window, while the third is
  // still inside.
  clock_.AdvanceTimeMilliseconds(501);
  EXPECT_EQ(proxy_->GetStats().network_fps, 1);

  stats = proxy_->GetStatsWithDeltas();
  // Gaps run between the times of the calls: 0 ms between the first two, then 500 ms. Received
  // times would have given 480.
  EXPECT_EQ(stats.complete_gap_min_ms, 0);
  EXPECT_EQ(stats.complete_gap_max_ms, 500);
  // Delays of 0, 0 and 20 ms over three frames, truncated to 6.
  EXPECT_EQ(stats.completion_delay_avg_ms, 20 / 3);
}

TEST_F(ReceiveStatisticsProxyTest, ReportsForOtherSsrcsChangeNothing) {
  RtcpStatistics rtcp;
  rtcp.cumulative_lost = 7;
  RtcpPacketTypeCounter types;
  types.pli_packets = 3;
  StreamDataCounters counters;
  counters.transmitted.packets = 9;
  proxy_->StatisticsUpdated(rtcp, kOtherSsrc);
  proxy_->CNameChanged("other", kOtherSsrc);
  proxy_->RtcpPacketTypesCounterUpdated(kOtherSsrc, types);
  proxy_->DataCountersUpdated(counters, kOtherSsrc);
  proxy_->DataCountersUpdated(counters, kRtxSsrc);  // kept apart from the media counters
  ReceiveStats stats = proxy_->GetStats();
  EXPECT_EQ(stats.rtcp_report.cumulative_lost, 0u);
  EXPECT_EQ(stats.cname, "");
  EXPECT_EQ(stats.rtcp_type_counts.pli_packets, 0u);
  EXPECT_EQ(stats.rtp_counters.transmitted.packets, 0u);

  // The same values under the media SSRC now get through, which shows that the SSRC alone decided
  // the outcome above.
  proxy_->StatisticsUpdated(rtcp, kSsrc);
  proxy_->CNameChanged("peer", kSsrc);
  proxy_->RtcpPacketTypesCounterUpdated(kSsrc, types);
  proxy_->DataCountersUpdated(counters, kSsrc);
  stats = proxy_->GetStats();
  EXPECT_EQ(stats.rtcp_report.cumulative_lost, 7u);
  EXPECT_EQ(stats.cname, "peer");
  EXPECT_EQ(stats.rtcp_type_counts.pli_packets, 3u);
  EXPECT_EQ(stats.rtp_counters.transmitted.packets, 9u);
}

TEST_F(ReceiveStatisticsProxyTest, ByteRateGrowsOnlyWithCountersThatGoForward) {
  StreamDataCounters counters;
  counters.transmitted.payload_bytes = 1000;
  proxy_->DataCountersUpdated(counters, kSsrc);
  clock_.AdvanceTimeMilliseconds(1000);
  const int rate = proxy_->GetStats().recv_bitrate_bps;
  EXPECT_GT(rate, 0);

  counters.transmitted.payload_bytes = 400;  // backwards: stored, nothing added
  proxy_->DataCountersUpdated(counters, kSsrc);
  const ReceiveStats stats = proxy_->GetStats();
  EXPECT_EQ(stats.rtp_counters.transmitted.payload_bytes, 400u);
  // The clock has not moved since the first reading, so the two rates are directly comparable.
  EXPECT_EQ(stats.recv_bitrate_bps, rate);
}

TEST_F(ReceiveStatisticsProxyTest, FirstQpAfterFramesWithoutOneRestartsTheDecodedCount) {
  rtc::LogCaptureForTest log;
  // Three frames without QP bring the count to 3; the first QP then restarts it at 1, so that sum
  // and count cover the same frames.
  for (int i = 0; i < 3; ++i) proxy_->OnDecoded(std::nullopt, 0);
  proxy_->OnDecoded(uint8_t{30}, 0);
  EXPECT_TRUE(log.Contains("Frames decoded was not 1 when first qp value was received."));
  ReceiveStats stats = proxy_->GetStats();
  EXPECT_EQ(stats.decoded_frames, 1);
  EXPECT_EQ(stats.qp_sum, 30u);

  proxy_->OnDecoded(uint8_t{12}, 0);
  EXPECT_EQ(proxy_->GetStats().qp_sum, 42u);
  // A frame without QP discards the sum, which would no longer cover the counted frames, but it is
  // still counted itself: 1, 2, then 3.
  proxy_->OnDecoded(std::nullopt, 0);
  EXPECT_TRUE(log.Contains("QP sum was already set and no QP was given for a frame."));
  stats = proxy_->GetStats();
  EXPECT_FALSE(stats.qp_sum.has_value());
  EXPECT_EQ(stats.decoded_frames, 3);
}

TEST_F(ReceiveStatisticsProxyTest, DeltasAndIntervalsRestartAtEachCall) {
  StreamDataCounters counters;
  counters.transmitted.packets = 10;
  counters.retransmitted.packets = 2;
  proxy_->DataCountersUpdated(counters, kSsrc);
  RtcpPacketTypeCounter types;
  types.nack_requests = 5;
  proxy_->RtcpPacketTypesCounterUpdated(kSsrc, types);
  proxy_->OnFrameBufferCounts(4, 6);
  proxy_->OnDecodeError();
  proxy_->OnFramePulled();  // the first pull only records its time
  clock_.AdvanceTimeMilliseconds(33);
  proxy_->OnFramePulled();
  // The two rejected lags still count as samples, so the average is 40 over 3, truncated to 13,
  // and not 40.
  proxy_->OnDecodeLag(-5);
  proxy_->OnDecodeLag(3600001);
  proxy_->OnDecodeLag(40);

  ReceiveStats stats = proxy_->GetStatsWithDeltas();
  // Retransmitted packets are not subtracted here: the delta is the full 10 beside a retransmitted
  // delta of 2.
  EXPECT_EQ(stats.media_packets_delta, 10);
  EXPECT_EQ(stats.retransmitted_packets_delta, 2);
  EXPECT_EQ(stats.nack_requests_delta, 5);
  EXPECT_EQ(stats.frames_output_delta, 4);
  EXPECT_EQ(stats.frames_inserted_delta, 6);
  EXPECT_EQ(stats.pull_gap_max_ms, 33);
  EXPECT_EQ(stats.decode_lag_avg_ms, 40 / 3);  // out-of-range lags count as 0
  EXPECT_EQ(stats.decode_errors_recent, 1);
  EXPECT_EQ(stats.decode_errors_total, 1);

  stats = proxy_->GetStatsWithDeltas();
  EXPECT_EQ(stats.media_packets_delta, 0);
  EXPECT_EQ(stats.nack_requests_delta, 0);
  EXPECT_EQ(stats.frames_inserted_delta, 0);
  // The recent count restarts with the previous call, while the total runs on.
  EXPECT_EQ(stats.decode_errors_recent, 0);
  EXPECT_EQ(stats.decode_errors_total, 1);
  // An empty interval gives -1 for a minimum or maximum, which tells "no sample" apart from a gap
  // of 0 ms; an average falls back to 0.
  EXPECT_EQ(stats.pull_gap_max_ms, -1);
  EXPECT_EQ(stats.complete_gap_min_ms, -1);
  EXPECT_EQ(stats.decode_lag_avg_ms, 0);
}

TEST_F(ReceiveStatisticsProxyTest, FrequencyOffsetSamples) {
  // Offsets are distances from the 90 kHz video clock, rounded to the nearest integer: 90.4 gives
  // 0 and 92.6 gives 3. The other frequencies yield 10000 instead of their distance, which for 0.0
  // would be 90.
  const struct {
    double freq_khz;
    int offset_khz;
  } kCases[] = {{90.4, 0}, {92.6, 3}, {0.0, 10000}, {10000.0, 10000}, {-1.0, 10000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.freq_khz);
    rtc::LogCaptureForTest log;
    auto proxy = std::make_unique<ReceiveStatisticsProxy>(kSsrc, 0, &clock_);
    proxy->OnSyncOffset(-7, 1, 2, 3, 4, c.freq_khz);
    const ReceiveStats stats = proxy->GetStats();
    EXPECT_EQ(stats.av_offset_ms, -7);
    EXPECT_EQ(stats.sync_delays[3], 4);
    // The sample's interval is aggregated once the next interval starts.
    clock_.AdvanceTimeMilliseconds(40000);
    // Serves to close the first interval. Its own offset of 0 stays out of the result, so the
    // sample count is 1 and the minimum for 92.6 remains 3.
    proxy->OnSyncOffset(0, 0, 0, 0, 0, 90.0);
    proxy.reset();
    const std::string value = std::to_string(c.offset_khz);
    EXPECT_TRUE(log.Contains("RtCore.Video.RtpToNtpFreqOffsetInKhz, periodic_samples:1, {min:" +
                             value + ", avg:" + value + ", max:" + value + "}"))
        << log.Text();
  }
}

TEST_F(ReceiveStatisticsProxyTest, LifetimeSummaryNeedsTwoHundredSamples) {
  // Brackets the threshold: 199 samples must leave the lines out and 200 must produce them.
  for (int samples : {199, 200}) {
    SCOPED_TRACE(samples);
    rtc::LogCaptureForTest log;
    auto proxy = std::make_unique<ReceiveStatisticsProxy>(kSsrc, 0, &clock_);
    for (int i = 0; i < samples; ++i) {
      proxy->OnRenderedFrame(640, 360, 0);
      proxy->OnTimings(8, 10, 50, 60, 30, 0, 10);
      // One frame in twenty is a key frame: 10 of 200, which is 50 per thousand.
      proxy->OnFrameCompleted(i % 20 == 0, 100, clock_.NowMillis());
    }
    proxy.reset();
    const bool logged = samples == 200;
    EXPECT_EQ(log.Contains("<ZAMO> RtCore.Video.ReceivedWidthInPixels 640"), logged);
    EXPECT_EQ(log.Contains("RtCore.Video.ReceivedHeightInPixels 360"), logged);
    EXPECT_EQ(log.Contains("RtCore.Video.KeyFramesReceivedInPermille 50"), logged);
    EXPECT_EQ(log.Contains("RtCore.Video.DecodeTimeInMs 8"), logged);
    EXPECT_EQ(log.Contains("RtCore.Video.JitterBufferDelayInMs 30"), logged);
    EXPECT_EQ(log.Contains("RtCore.Video.TargetDelayInMs 60"), logged);
    EXPECT_EQ(log.Contains("RtCore.Video.CurrentDelayInMs 50"), logged);
    EXPECT_FALSE(log.Contains("RtCore.Video.EndToEndDelayInMs"));  // no NTP times
    EXPECT_FALSE(log.Contains("RtCore.Video.ReceivedPacketsLostInPercent"));
  }
}

TEST_F(ReceiveStatisticsProxyTest, LossPercentFromReportBlocksOlderThanTenSeconds) {
  rtc::LogCaptureForTest log;
  RtcpStatistics rtcp;
  rtcp.extended_highest_sequence_number = 1000;
  // The first block is just the baseline. The sums start with the difference to the second one:
  // 200 sequence numbers, 10 of them lost.
  proxy_->StatisticsUpdated(rtcp, kSsrc);
  rtcp.extended_highest_sequence_number = 1200;
  rtcp.cumulative_lost = 10;
  proxy_->StatisticsUpdated(rtcp, kSsrc);
  rtcp.extended_highest_sequence_number = 1100;  // backwards: adds nothing
  rtcp.cumulative_lost = 50;
  proxy_->StatisticsUpdated(rtcp, kSsrc);
  clock_.AdvanceTimeMilliseconds(9999);
  auto young = std::make_unique<ReceiveStatisticsProxy>(kSsrc, 0, &clock_);
  young->StatisticsUpdated(rtcp, kSsrc);
  young->StatisticsUpdated(rtcp, kSsrc);
  // Brings the first block of proxy_ to an age of exactly 10000 ms, which already qualifies for
  // the loss line.
  clock_.AdvanceTimeMilliseconds(1);
  proxy_.reset();
  // (10 * 255 + 100) / 200 = 13, * 100 / 255 = 5.
  EXPECT_TRUE(log.Contains("RtCore.Video.ReceivedPacketsLostInPercent 5")) << log.Text();
  young.reset();  // its first block is 1 ms old, and it has no sequence numbers
  EXPECT_EQ(log.Count("RtCore.Video.ReceivedPacketsLostInPercent"), 1);
}

TEST_F(ReceiveStatisticsProxyTest, Vp8QpAndEndToEndDelay) {
  rtc::LogCaptureForTest log;
  EncodedImage image;
  image.qp_ = 33;
  CodecSpecificInfo vp8;
  vp8.codecType = kVideoCodecVP8;
  CodecSpecificInfo h264;
  h264.codecType = kVideoCodecH264;
  // 200 rounds reach the number of samples the summary needs. The H264 and null calls show that
  // both kinds of argument are accepted between VP8 frames.
  for (int i = 0; i < 200; ++i) {
    proxy_->OnBeforeDecode(image, &vp8);
    proxy_->OnBeforeDecode(image, &h264);
    proxy_->OnBeforeDecode(image, nullptr);
    // The NTP time lies 70 ms in the past and the clock stands still, so the delay samples are
    // exactly 70.
    proxy_->OnRenderedFrame(320, 180, clock_.NowNtpMillis() - 70);
  }
  proxy_.reset();
  EXPECT_TRUE(log.Contains("RtCore.Video.Decoded.Vp8.Qp 33"));
  EXPECT_TRUE(log.Contains("RtCore.Video.EndToEndDelayInMs 70"));
}

TEST(QualityThresholdTest, HighShareIsAbsentWithoutCertainStates) {
  // Arguments that pass the constructor's fatal checks: 12 < 14, 0.8 > 0.5 and 10 > 1.
  QualityThreshold threshold(12, 14, 0.8f, 10);
  EXPECT_FALSE(threshold.HighShare(1).has_value());
  EXPECT_FALSE(threshold.HighShare(0).has_value());  // no 0 / 0
}

}  // namespace
}  // namespace rtcore_qos
