// The receive side of transport-wide congestion control: records the arrival time of every
// received RTP packet that carries a transport-wide sequence number and, once the send interval
// (chosen from the bitrate, 50 to 250 ms) has passed, packs the unreported arrivals into
// transport-wide feedback packets for the feedback sender (the packet router). It estimates
// nothing itself. Arrivals drive the feedback rounds; as a module of a process thread it also
// reports the arrivals still unreported when packets pause.
//
// Any thread may call; one re-entrant lock guards every field and is held while feedback is
// built and handed to the sender, so the sender's locks are taken inside it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_REMOTE_BITRATE_ESTIMATOR_REMOTE_ESTIMATOR_PROXY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_REMOTE_BITRATE_ESTIMATOR_REMOTE_ESTIMATOR_PROXY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/sequence_number_unwrapper.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remote_bitrate_estimator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RemoteEstimatorProxy : public RemoteBitrateEstimator, public Module {
 public:
  struct FeedbackStats {
    int64_t loss_percent = 0;
    int64_t lost_packets = 0;
    int64_t expected_packets = 0;
    int64_t reported_packets = 0;
  };

  static constexpr int64_t kDefaultSendIntervalMs = 50;
  static constexpr int64_t kMaxSendIntervalMs = 250;
  static constexpr int64_t kMaxArrivalTimeMs = 9223372036854775;  // x 1000 still fits 64 bits
  static constexpr int64_t kMaxSeqGap = 32767;
  static constexpr int64_t kOldArrivalMs = 500;
  static constexpr int64_t kRepeatLogIntervalMs = 10000;

  // Neither is owned; both must outlive the proxy.
  RemoteEstimatorProxy(const rtcore::Clock* clock, TransportFeedbackSender* feedback_sender);
  ~RemoteEstimatorProxy() override;
  RemoteEstimatorProxy(const RemoteEstimatorProxy&) = delete;
  RemoteEstimatorProxy& operator=(const RemoteEstimatorProxy&) = delete;

  // RemoteBitrateEstimator: only the arrivals count; there is no estimate.
  void OnRttUpdate(int64_t /*avg_rtt_ms*/, int64_t /*max_rtt_ms*/) override {}
  // `payload_size` is not used.
  void IncomingPacket(int64_t arrival_time_ms, size_t payload_size,
                      const RTPHeader& header) override;
  void RemoveStream(uint32_t /*ssrc*/) override {}
  bool LatestEstimate(std::vector<uint32_t>* /*ssrcs*/, uint32_t* /*bitrate_bps*/) const override {
    return false;
  }
  void SetMinBitrate(int /*min_bitrate_bps*/) override {}

  // Sets the send interval from the bitrate; only in the extended FEC mode (4).
  void OnBitrateChanged(int bitrate_bps, int mode);
  // Back to the state of construction.
  void Reset();
  // Always true; the figures cover the time since the previous call.
  bool GetFeedbackStats(FeedbackStats* out);

  // Module: a round falls due one send interval after the previous one.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  int64_t window_start_seq() const;
  int64_t send_interval_ms() const;

 private:
  void OnPacketArrival(uint16_t sequence_number, int64_t arrival_time_ms);
  bool BuildFeedbackPacket(rtcp::TransportFeedback* packet);
  void SendFeedbackLocked(int64_t now_ms);
  void ResetLocked();

  const rtcore::Clock* const clock_;
  TransportFeedbackSender* const feedback_sender_;

  mutable rtc::CriticalSection lock_;
  int64_t last_process_time_ms_ = -1;
  uint32_t media_ssrc_ = 0;
  uint8_t feedback_sequence_ = 0;
  SequenceNumberUnwrapper unwrapper_;
  int64_t window_start_seq_ = -1;
  std::map<int64_t, int64_t> packet_arrival_times_;  // unwrapped number -> arrival ms
  int64_t send_interval_ms_ = kDefaultSendIntervalMs;
  int64_t packets_received_ = 0;
  int64_t highest_seq_ = 0;
  int64_t packets_reported_ = 0;
  int64_t last_stats_received_ = 0;
  int64_t last_stats_highest_seq_ = 0;
  int64_t last_stats_reported_ = 0;
  int64_t last_repeat_report_time_ms_ = 0;
  int32_t rep_twcc_seq_cnts_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_REMOTE_BITRATE_ESTIMATOR_REMOTE_ESTIMATOR_PROXY_H_
