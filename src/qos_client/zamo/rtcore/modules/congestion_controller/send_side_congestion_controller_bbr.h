// The send-side congestion controller over BBR. Owns the pacer, the retransmission rate limiter,
// the send-time history with its feedback adapter and, once a network observer is registered,
// the BBR controller and the control handler. Packets handed to the transport, packets that
// left it, transport feedback, receiver reports, bitrate settings, route changes and process
// ticks become messages for BBR; its updates go to the handler, which configures the pacer and
// reports the target bitrate. After each report it keeps the network verdict
// (`g_is_network_ok`) and the TWCC loss and RTT of the shared record up to date.
//
// Any thread may call. `feedback_mutex_` serialises every operation that reaches the BBR
// controller, the handler or the adapter's feedback state; `observer_lock_` guards the
// observers and is taken inside it. The network observer is called with the mutex held.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_BBR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_BBR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bbr_network_controller.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/transport_feedback_adapter_rtp.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller.h"

namespace rtcore {
class Clock;
class RateLimiter;
}  // namespace rtcore

namespace rtcore_qos {

class ControlHandlerRtp;
class PacketRouter;
class RtcEventLog;
struct EngineConfig;

class SendSideCongestionControllerBbr : public SendSideCongestionController,
                                        public RtcpBandwidthObserver {
 public:
  static constexpr uint32_t kMaxPaddingBps = 1000000;
  static constexpr int64_t kRembTimeoutMs = 60000;
  static constexpr int64_t kServerReportMaxAgeMs = 4000;
  static constexpr int64_t kNoHandlerProcessIntervalMs = 50;

  // `clock`, `packet_router` and `shared_state` are not owned and must outlive the controller;
  // `event_log` and `shared_state` may be null. `protocol_version` has no effect here.
  SendSideCongestionControllerBbr(rtcore::Clock* clock, RtcEventLog* event_log,
                                  PacketRouter* packet_router, int32_t start_bitrate_bps,
                                  int32_t min_bitrate_bps, int32_t max_bitrate_bps,
                                  EngineConfig* shared_state, int protocol_version);
  ~SendSideCongestionControllerBbr() override;
  SendSideCongestionControllerBbr(const SendSideCongestionControllerBbr&) = delete;
  SendSideCongestionControllerBbr& operator=(const SendSideCongestionControllerBbr&) = delete;

  // CallStatsObserver.
  void OnRttUpdate(int64_t /*avg_rtt_ms*/, int64_t /*max_rtt_ms*/) override {}

  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) override;
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) override;
  void RegisterNetworkObserver(Observer* observer) override;
  void DeRegisterNetworkObserver() override;
  void RegisterPacketArrivedObserver(PacketArrivedObserver* observer) override;
  void DeRegisterPacketArrivedObserver() override;
  void SetBweBitrates(int32_t min_bitrate_bps, int32_t start_bitrate_bps,
                      int32_t max_bitrate_bps) override;
  void OnNetworkRouteChanged(const NetworkRoute& route, int32_t start_bitrate_bps,
                             int32_t min_bitrate_bps, int32_t max_bitrate_bps) override;
  bool AvailableBandwidth(uint32_t* bandwidth_bps) const override;
  int64_t GetPacerQueuingDelayMs() const override;
  int64_t GetFirstPacketTimeMs() const override;
  PacedSender* GetPacer() override { return pacer_.get(); }
  TransportFeedbackObserver* GetTransportFeedbackObserver() override { return this; }
  RtcpBandwidthObserver* GetBandwidthObserver() override { return this; }
  rtcore::RateLimiter* GetRetransmissionRateLimiter() override {
    return retransmission_rate_limiter_.get();
  }
  void SetAllocatedSendBitrateLimits(int32_t min_send_bitrate_bps,
                                     int32_t max_padding_bitrate_bps) override;
  void OnSentPacket(const SentPacketInfo& sent_packet) override;
  void ResetNetworkState() override;
  void GetTwccNetInfo(int8_t* loss_percent, int64_t* rtt_ms, int64_t* last_lost_packets,
                      int64_t* last_expected_packets) override;
  uint32_t GetRembBitrate() override;
  void SetEngineMode(int mode) override;

  // RtcpBandwidthObserver.
  void OnReceivedEstimatedBitrate(uint32_t bitrate_bps) override;
  void OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks, int64_t rtt_ms,
                                    int64_t now_ms) override;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // TransportFeedbackObserver.
  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                 const PacedPacketInfo& pacing_info) override;
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override;
  std::vector<PacketFeedback> GetTransportFeedbackVector() const override;
  void GetFeedbackStatistics(int32_t* origin_target_bps, uint8_t* reserved1, uint8_t* loss_255,
                             uint8_t* reserved2, uint64_t* rtt_ms, uint8_t* server_loss_rate,
                             uint64_t* server_rtt_ms) override;

  // Updates the TWCC figures of the shared record and, once padding limits were allocated, the
  // network verdict. `loss` is the reported fraction loss / 2.5.
  void CalculateNetworkIsOK(uint32_t bandwidth_bps, uint8_t loss, uint32_t rtt_ms);

  // The handler's kept target transfer rate, for tests and statistics.
  std::optional<TargetTransferRate> LastTransferRate() const;

 private:
  using HealthFilter = WindowedFilter<int32_t, std::greater<int32_t>, int64_t>;
  struct FeedbackStatistics {
    int32_t origin_target_bps = 0;
    uint8_t loss_255 = 0;
    uint64_t rtt_ms = 0;
    uint8_t server_loss_rate = 0;
    uint64_t server_rtt_ms = 0;
  };

  TargetRateConstraints ConvertConstraints(int64_t min_bps, int64_t max_bps,
                                           int64_t start_bps) const;
  void MaybeCreateControllersLocked();
  void UpdateControllerWithTimeIntervalLocked();
  void PostUpdatesLocked(const NetworkControlUpdate& update);
  // Constraints for the controller, or the stored initial ones while there is none.
  void ApplyConstraintsLocked(const TargetRateConstraints& constraints, bool post);
  void HandleReportBlocksLocked(const ReportBlockList& report_blocks, int64_t now_ms);
  int64_t NowMs() const;

  EngineConfig* const shared_state_;
  rtcore::Clock* const clock_;
  RtcEventLog* const event_log_;
  // Everything below that reaches BBR, the handler or the adapter's feedback state.
  mutable std::recursive_mutex feedback_mutex_;
  Timestamp last_report_block_time_;
  int64_t transport_overhead_bytes_per_packet_ = 0;
  TargetRateConstraints initial_constraints_;
  bool feedback_received_ = false;
  bool start_rate_capped_ = true;  // the pacer held at the start rate until delivery shows
  mutable rtc::CriticalSection observer_lock_;
  Observer* network_observer_ = nullptr;
  PacketArrivedObserver* packet_arrived_observer_ = nullptr;
  std::unique_ptr<PacedSender> pacer_;
  std::unique_ptr<rtcore::RateLimiter> retransmission_rate_limiter_;
  TransportFeedbackAdapterRtp transport_feedback_adapter_;
  BbrNetworkControllerFactory controller_factory_;
  std::unique_ptr<ControlHandlerRtp> control_handler_;
  std::unique_ptr<NetworkControllerInterface> controller_;
  std::map<uint32_t, RTCPReportBlock> last_report_blocks_;
  FeedbackStatistics feedback_statistics_;
  uint32_t remb_bitrate_bps_ = 0;
  int64_t remb_time_ms_ = 0;
  int32_t last_sent_packet_id_ = -1;
  int64_t last_sent_time_ms_ = -1;
  bool packets_sent_ = false;
  uint16_t last_feedback_base_sequence_ = 0;
  HealthFilter bandwidth_filter_;
  HealthFilter rtt_filter_;
  HealthFilter loss_filter_;
  int32_t total_requested_padding_bitrate_ = 0;
  int32_t video_max_bps_ = 0;  // the video's configured maximum, for the control handler
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_BBR_H_
