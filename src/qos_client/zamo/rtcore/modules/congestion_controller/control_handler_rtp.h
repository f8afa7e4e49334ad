// Applies the BBR controller's updates to the pacer (window, pacing and padding rates, best
// bandwidth, pacing gain) and turns the kept target transfer rate into the target bitrate
// reported to the network observer. On the way the longer the pacer's queues (in ms of
// sending), the smaller the share of the target the encoders are told to use; the queue levels
// go to the shared record, and unchanged reports repeat at most every 100 ms.
//
// No lock: its owner, the send-side congestion controller, serialises every call. Times are the
// real-time clock's milliseconds.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_CONTROL_HANDLER_RTP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_CONTROL_HANDLER_RTP_H_

#include <cstdint>
#include <optional>

#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"

namespace rtcore_qos {

class PacedSender;
class SendSideCongestionControllerObserver;
struct EngineConfig;

class ControlHandlerRtp {
 public:
  static constexpr int64_t kProcessIntervalMs = 50;
  static constexpr int64_t kReportIntervalMs = 100;
  static constexpr int64_t kQueueCheckIntervalMs = 101;

  // None is owned; `observer` and `shared_state` may be null.
  ControlHandlerRtp(SendSideCongestionControllerObserver* observer, PacedSender* pacer,
                    EngineConfig* shared_state);
  ControlHandlerRtp(const ControlHandlerRtp&) = delete;
  ControlHandlerRtp& operator=(const ControlHandlerRtp&) = delete;

  void PostUpdates(const NetworkControlUpdate& update);
  void OnNetworkInvalidation(bool repeat_last);
  void OnOutstandingData(DataSize outstanding);
  void OnBandwidthEstimate(DataRate rate);
  void OnProcess(bool packets_sent);
  int64_t TimeUntilNextProcess() const;
  void GetLastReport(int32_t* bitrate_bps, uint8_t* fraction_loss, int32_t* rtt_ms,
                     bool* changed);
  std::optional<TargetTransferRate> last_transfer_rate() const { return last_transfer_rate_; }
  // The observer reports go to; null: none.
  void set_observer(SendSideCongestionControllerObserver* observer) { observer_ = observer; }
  double encoding_rate_ratio() const { return encoding_rate_ratio_; }
  // The video's configured maximum (bps, the sum of its streams' profiles; 0: unknown). Padding
  // probes for a rate the encoder could use: it fills what is sent up to that maximum and the
  // audio's share at most, and stops once the target covers them.
  void set_video_max_bps(int64_t bps) { video_max_bps_ = bps; }

 private:
  // The padding rate for the pacer (bps): the controller's, within the video's maximum, and none
  // while the pacer's queue holds the encoder's share down.
  int64_t PaddingRate(const NetworkControlUpdate& update) const;
  // What the audio takes off the top of `target` (bps): the allocator's last share, within it.
  int64_t AudioShare(int64_t target) const;
  void ApplyPacerQueueRule(int64_t now_ms, int64_t target);
  bool HasNetworkParametersToReportChanged(int64_t target, uint8_t loss, int64_t rtt_ms,
                                           int64_t now_ms);

  SendSideCongestionControllerObserver* observer_;
  PacedSender* const pacer_;
  EngineConfig* const shared_state_;

  std::optional<TargetTransferRate> last_transfer_rate_;
  int64_t last_reported_bitrate_bps_ = 0;
  uint8_t last_reported_fraction_loss_ = 0;
  int64_t last_reported_rtt_ms_ = 0;
  int64_t last_report_check_ms_ = 0;
  double encoding_rate_ratio_ = 1.0;
  uint64_t pacer_len_ms_av_ = 0;
  uint64_t screen_pacer_len_ms_av_ = 0;
  int64_t last_queue_check_ms_ = 0;
  int64_t last_process_ms_;
  int32_t last_target_bitrate_bps_ = 0;
  int64_t last_rtt_ms_ = 0;
  int32_t last_loss_255_ = 0;
  int64_t last_bwe_period_ms_ = 0;
  bool has_last_values_ = false;
  int32_t max_band_ = 0;
  int64_t video_max_bps_ = 0;
  bool queue_holds_ratio_ = false;  // the last pacer-queue check found a queue over a threshold
  bool report_changed_ = true;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_CONTROL_HANDLER_RTP_H_
