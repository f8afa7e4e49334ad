// Collects the statistics of one received video stream: completed, decoded and rendered frames,
// the frame buffer's timings and counters, RTCP statistics, RTP data counters, RTCP packet-type
// counts and the RTT. Hands a ReceiveStats copy out on request and logs a lifetime summary when
// destroyed. Reports come from several threads; one re-entrant lock serialises everything.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_RECEIVE_STATISTICS_PROXY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_RECEIVE_STATISTICS_PROXY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/windowed_rate.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stats_counter.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/recv_packet_statis.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/video_coding/video_coding_defines.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class EncodedImage;
struct CodecSpecificInfo;

// Share of high states among the certain states of a measured value. Nothing in the receive
// path feeds measurements yet, so the share stays absent.
class QualityThreshold {
 public:
  // Fatal checks: fraction > 0.5, max_measurements > 1, low_threshold < high_threshold.
  QualityThreshold(int low_threshold, int high_threshold, float fraction, int max_measurements);

  // Absent while fewer than `min_required_samples` certain states were seen.
  std::optional<double> HighShare(int min_required_samples) const;

 private:
  // Kept for the measurements nothing feeds yet.
  [[maybe_unused]] const int low_threshold_;
  [[maybe_unused]] const int high_threshold_;
  [[maybe_unused]] const float fraction_;
  [[maybe_unused]] const int max_measurements_;
  int num_high_states_ = 0;
  int num_certain_states_ = 0;
};

struct ReceiveStats {
  int network_fps = 0;
  int decode_fps = 0;
  int render_fps = 0;
  int rendered_frames = 0;
  std::string decoder_name = "unknown";
  int key_frame_count = 0;
  int delta_frame_count = 0;
  int decode_ms = 0;
  int max_decode_ms = 0;
  int current_delay_ms = 0;
  int target_delay_ms = 0;
  int jitter_buffer_ms = 0;
  int min_playout_ms = 0;
  int render_delay_ms = 50;
  int decoded_frames = 0;
  std::optional<uint64_t> qp_sum;
  int payload_type = -1;
  int recv_bitrate_bps = 0;
  int dropped_packets = 0;
  int width = 0;
  int height = 0;
  int av_offset_ms = INT32_MAX;
  int sync_delays[4] = {0, 0, 0, 0};
  bool no_packets = false;
  uint32_t ssrc = 0;
  std::string cname;
  StreamDataCounters rtp_counters;
  RtcpPacketTypeCounter rtcp_type_counts;
  RtcpStatistics rtcp_report;
  int decode_lag_avg_ms = 0;
  int complete_gap_min_ms = 0;
  int complete_gap_max_ms = 0;
  int decode_gap_min_ms = 0;
  int decode_gap_max_ms = 0;
  int render_gap_min_ms = 0;
  int render_gap_max_ms = 0;
  int completion_delay_avg_ms = 0;
  int pull_gap_max_ms = 0;
  int64_t decode_errors_recent = 0;
  int64_t decode_errors_total = 0;
  int media_packets_delta = 0;
  int media_payload_bytes_delta = 0;
  int fec_packets_delta = 0;
  int fec_payload_bytes_delta = 0;
  int retransmitted_packets_delta = 0;
  int retransmitted_payload_bytes_delta = 0;
  int nack_requests_delta = 0;
  int nack_packets_delta = 0;
  int frames_output_delta = 0;
  int frames_inserted_delta = 0;
  // Loss before and after each repair; filled by the receive stream when it can be evaluated.
  std::optional<RecvPacketStatisResult> packet_loss;
};

class ReceiveStatisticsProxy : public VCMReceiveStatisticsCallback,
                               public RtcpStatisticsCallback,
                               public RtcpPacketTypeCounterObserver,
                               public StreamDataCountersCallback,
                               public CallStatsObserver {
 public:
  // `rtx_ssrc` 0: no retransmission stream.
  ReceiveStatisticsProxy(uint32_t ssrc, uint32_t rtx_ssrc, rtcore::Clock* clock);
  // Logs the lifetime summary.
  ~ReceiveStatisticsProxy() override;

  ReceiveStatisticsProxy(const ReceiveStatisticsProxy&) = delete;
  ReceiveStatisticsProxy& operator=(const ReceiveStatisticsProxy&) = delete;

  ReceiveStats GetStats();
  // As GetStats, with the deltas since the previous call and the interval summaries (reset).
  ReceiveStats GetStatsWithDeltas();

  void SetPayloadType(int payload_type);
  void SetDecoderName(const char* decoder_name);
  void OnDecoded(std::optional<uint8_t> qp, uint8_t content_type);
  // `ntp_time_ms` <= 0: no end-to-end delay sample.
  void OnRenderedFrame(int width, int height, int64_t ntp_time_ms);
  void OnSyncOffset(int64_t sync_offset_ms, int delay0, int delay1, int delay2, int delay3,
                    double estimated_freq_khz);
  void OnBeforeDecode(const EncodedImage& image, const CodecSpecificInfo* codec_specific_info);
  void SetNoPackets(bool no_packets);
  void OnDecodeLag(int64_t lag_ms);
  void OnDecodeError();
  void OnFramePulled();

  // VCMReceiveStatisticsCallback.
  void OnStatsTick(uint32_t /*bitrate_bps*/, uint32_t /*frame_rate*/) override {}
  void OnFrameCompleted(bool is_key_frame, uint64_t size_bytes, int64_t received_time_ms) override;
  void OnDiscardedPackets(int discarded_packets) override;
  void OnFrameCounts(int key_frames, int delta_frames) override;
  void OnFrameBufferCounts(int frames_output, int frames_inserted) override;
  void OnTimings(int decode_ms, int max_decode_ms, int current_delay_ms, int target_delay_ms,
                 int jitter_buffer_ms, int min_playout_delay_ms, int render_delay_ms) override;

  // RtcpStatisticsCallback, RtcpPacketTypeCounterObserver, StreamDataCountersCallback.
  void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) override;
  void CNameChanged(const char* cname, uint32_t ssrc) override;
  void RtcpPacketTypesCounterUpdated(uint32_t ssrc,
                                     const RtcpPacketTypeCounter& packet_counter) override;
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;

  // CallStatsObserver.
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;

 private:
  class ClockRateTracker;
  struct SampleCounter {
    void Add(int64_t sample) {
      sum += sample;
      ++num_samples;
    }
    // Truncated average; -1 below `min_required_samples` (or without samples).
    int Avg(int64_t min_required_samples) const;
    int64_t sum = 0;
    int64_t num_samples = 0;
  };

  void UpdateNetworkFpsLocked(int64_t now_ms);
  ReceiveStats GetStatsLocked();
  // Loss in percent over all stored report blocks; -1 without sequence numbers.
  int LossPercentLocked() const;
  void LogSummary();

  rtcore::Clock* const clock_;
  const int64_t start_ms_;
  mutable rtc::CriticalSection crit_;
  ReceiveStats stats_;
  std::map<int64_t, uint64_t> frame_window_;  // completion time -> size
  rtcore::WindowedRate decode_fps_estimator_;
  rtcore::WindowedRate renders_fps_estimator_;
  std::unique_ptr<ClockRateTracker> total_byte_tracker_;
  SampleCounter render_width_counter_;
  SampleCounter render_height_counter_;
  SampleCounter sync_offset_counter_;
  SampleCounter decode_time_counter_;
  SampleCounter jitter_buffer_delay_counter_;
  SampleCounter target_delay_counter_;
  SampleCounter current_delay_counter_;
  SampleCounter e2e_delay_counter_;
  SampleCounter qp_vp8_counter_;
  MaxCounter freq_offset_counter_;
  QualityThreshold fps_threshold_;
  QualityThreshold qp_threshold_;
  QualityThreshold variance_threshold_;
  int64_t first_report_block_time_ms_ = -1;
  RtcpStatistics last_report_block_;
  bool has_report_block_ = false;
  uint32_t report_sequence_numbers_ = 0;
  uint32_t report_lost_ = 0;
  std::map<uint32_t, StreamDataCounters> rtx_stats_;
  int64_t avg_rtt_ms_ = 0;
  uint8_t last_content_type_ = 0;
  std::optional<int64_t> last_decoded_ms_;
  std::optional<int64_t> last_completed_ms_;
  std::optional<int64_t> last_rendered_ms_;
  std::optional<int64_t> last_pulled_ms_;
  int64_t decode_errors_recent_ = 0;
  int64_t decode_errors_total_ = 0;
  SampleInterval decode_lag_interval_;
  SampleInterval complete_gap_interval_;
  SampleInterval decode_gap_interval_;
  SampleInterval render_gap_interval_;
  SampleInterval completion_delay_interval_;
  SampleInterval pull_gap_interval_;
  int frames_output_ = 0;
  int frames_inserted_ = 0;
  // Values at the previous GetStatsWithDeltas, in the order of the delta fields.
  uint32_t previous_[10] = {};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_RECEIVE_STATISTICS_PROXY_H_
