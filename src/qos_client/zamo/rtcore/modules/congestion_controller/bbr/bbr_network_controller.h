// The bandwidth and congestion model of the real-time sending side: a BBR-style controller
// (STARTUP, DRAIN and PROBE_BW with an eight-phase gain cycle) with a delivery-rate maximum
// filter and a second maximum fed only when congestion is seen, loss compensation of pacing rate
// and window, a delay and jitter term in the window, a smoothed estimate, a 2.5 Mbps startup
// cap, a padding freeze at the configured limit, and audio-only and profile-change handling.
// Every transport feedback with packet results, constraint change, route change and process
// interval yields an update with window, pacer configuration, target rate and best bandwidth.
//
// No lock and no thread: its owner serialises every call. Times come as Timestamps of the
// owner's clock; rounds, status lines and the feedback-gap checks read the real-time clock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_BBR_NETWORK_CONTROLLER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_BBR_NETWORK_CONTROLLER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/percentile_filter.h"
#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bandwidth_sampler.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/loss_rate_filter.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_control.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/rtt_stats.h"

namespace rtcore_qos {

class BbrNetworkControllerFactory : public NetworkControllerFactoryInterface {
 public:
  std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) override;
  TimeDelta GetProcessInterval() const override { return TimeDelta::PlusInfinity(); }
};

namespace bbr {

struct BbrControllerConfig {
  double probe_bw_pacing_gain_offset = 0.25;
  double encoder_rate_gain = 1.0;
  DataSize initial_congestion_window = DataSize::Bytes(4300);
  DataSize min_congestion_window = DataSize::Bytes(200);
  DataSize max_congestion_window = DataSize::Bytes(1250000);
  int64_t num_startup_rtts = 3;
  bool exit_startup_on_loss = false;
  bool drain_hold = true;
};

class BbrNetworkController : public NetworkControllerInterface {
 public:
  enum Mode : int32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  enum RecoveryState : int32_t { NOT_IN_RECOVERY = 0, CONSERVATION = 1, MEDIUM_GROWTH = 2, GROWTH = 3 };

  static constexpr float kHighGain = 2.885f;
  static constexpr double kDrainGain = 0.3466204517523848;
  static constexpr double kProbeBwCongestionWindowGain = 2.0;
  static constexpr int64_t kStartupLimitBps = 2500000;
  static constexpr int64_t kMinPacingBps = 50000;
  static constexpr int64_t kMaxPacingBps = 6000000;
  static constexpr int64_t kNoMaxRateLimitBps = 300000;

  explicit BbrNetworkController(NetworkControllerConfig config);
  ~BbrNetworkController() override;
  BbrNetworkController(const BbrNetworkController&) = delete;
  BbrNetworkController& operator=(const BbrNetworkController&) = delete;

  NetworkControlUpdate OnNetworkReset(NetworkReset msg) override;
  NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) override;
  NetworkControlUpdate OnProcessInterval(ProcessInterval msg) override;
  NetworkControlUpdate OnNetworkAvailability(NetworkAvailability) override { return {}; }
  NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate) override { return {}; }
  NetworkControlUpdate OnSentPacket(SentPacket msg) override;
  NetworkControlUpdate OnStreamsConfig(StreamsConfig) override { return {}; }
  NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport) override { return {}; }
  NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) override;
  NetworkControlUpdate OnTransportLossReport(TransportLossReport) override { return {}; }
  NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg) override;
  NetworkControlUpdate OnPacerQueueUpdate(PacerQueueUpdate) override { return {}; }

  TimeDelta GetMinRtt() const override;
  TimeDelta GetFeedbackRtt() const override { return ori_rtt_; }
  int8_t GetLossRatePercent() const override;
  int8_t GetFeedbackLossPercent() const override;
  int64_t GetLastLostPackets() const override { return loss_rate_.last_lost(); }
  int64_t GetLastExpectedPackets() const override { return loss_rate_.last_expected(); }
  DataRate GetPredictedFeedbackBandwidth() const override;
  void SetStartBitrate(int32_t bps) override { sampler_.SetStartBitrate(bps); }
  void SetAudioMaxBitrate(int64_t bps) override { audio_max_bitrate_ = bps; }
  DataRate GetMaxRateLimit() const override { return max_rate_limit_; }

  // For tests and the status line.
  Mode mode() const { return mode_; }
  double pacing_gain() const { return pacing_gain_; }
  int32_t cycle_current_offset() const { return cycle_current_offset_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  bool is_audio_mode() const { return is_audio_mode_; }
  int64_t round_trip_count() const { return round_trip_count_; }
  DataSize GetCongestionWindow() const { return congestion_window_; }
  DataRate pacing_rate() const { return pacing_rate_; }
  // The rate the estimate may reach: the maximum rate with loss compensation plus the audio
  // budget; 300000 bps without a maximum. Tells the sampler the padding profile rate.
  DataRate GetConstraintRateLimit();

 private:
  template <class T>
  using MaxFilter = WindowedFilter<T, std::greater<T>, int64_t>;
  template <class T>
  using MinFilter = WindowedFilter<T, std::less<T>, int64_t>;

  struct ContinualLoss {
    bool joined_previous = false;
    bool joined_next = false;
    int32_t head = 0;
    int32_t tail = 0;
    int32_t longest = 0;
    int64_t time_ms = 0;
  };

  bool HasMaxRate() const { return constraints_.max_data_rate.has_value(); }
  bool InRecovery() const { return recovery_state_ != NOT_IN_RECOVERY; }
  void EnterStartupMode();
  void EnterProbeBandwidthMode(Timestamp now);
  bool UpdateRoundTripCounter(int64_t last_acked_packet);
  void UpdateRecoveryState(int64_t last_acked_packet, bool has_losses, bool is_round_start);
  void UpdateGainCyclePhase(Timestamp now, DataSize prior_in_flight, DataSize data_in_flight,
                            bool has_losses, bool is_round_start);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(const TransportPacketsFeedback& msg);
  void CalculatePacingRate(DataSize data_in_flight);
  void CalculateCongestionWindow();
  NetworkControlUpdate CreateRateUpdate(Timestamp at_time);
  // In STARTUP with a pace from delivered data (padding may probe).
  bool StartupHasDelivered() const;
  // Whether the latest feedbacks (at least kRecentLossPackets packets) lost little enough for
  // padding: while the link drops packets, probing it for more only takes from media and repair.
  // A link that queues may lose none of them.
  bool RecentLossAllowsPadding() const;
  void UpdateRecentFeedbacks(int32_t expected, int32_t lost,
                             const std::vector<PacketResult>& acked);
  // (expected, lost) of the latest feedbacks that cover at least `packets` packets, counting
  // only feedbacks after `after_serial`.
  std::pair<int32_t, int32_t> RecentLoss(int32_t packets, int64_t after_serial) const;
  // What the latest feedbacks after `after_serial` show the link delivered, over at least
  // `min_span` of the link's busy time (its stalls left out); zero before such a delivery was
  // measured. One end packet's bytes crossed outside the span: the first one's on a link that
  // delivers a packet at the end of its time, the last one's on a link that passes it at once
  // and owes its time after. `at_most` leaves out the larger of the two, so that on neither kind
  // of link the end packet lifts the reading; otherwise the first one's.
  DataRate GetDeliveredRate(int64_t after_serial, TimeDelta min_span, bool at_most = false) const;
  // Sustained heavy loss means the link carries less than is sent: the estimate falls at once to
  // what the recent feedbacks show delivered, instead of waiting for the maximum filter's rounds.
  void MaybeCutToDeliveredRate(Timestamp at_time);
  // Cuts the estimate to `measured` (at least the lowest pace) if that is under `max_share` of
  // it; false if not.
  bool CutToDeliveredRate(Timestamp at_time, DataRate measured, double max_share, int32_t lost,
                          int32_t expected);
  void BeginPaddingDanger(Timestamp at_time);
  void StartDrainLossWindow();

  DataRate RawBandwidthEstimate();
  DataRate BandwidthEstimate();
  DataSize GetTargetCongestionWindow(double gain);
  DataRate PacingRate();
  DataRate ApplyBigVideoLimit(DataRate max_rate);
  double AudioFactor() const;
  int64_t JitterMs() const;  // drain jitter, or the average jitter while too few samples
  TimeDelta FastRtt() const { return std::min(instant_rtt_, min_rtt_fast_ + rtt_fast_ext_); }

  // Feedback measurements.
  void UpdateBandwidthAndMinRtt(Timestamp now, const std::vector<PacketResult>& acked,
                                DataSize prior_in_flight);
  void UpdateDownstreamRtt(Timestamp local, Timestamp remote);
  void CheckFeedbackTooLong(DataSize excess);
  void TrackContinualLoss(const TransportPacketsFeedback& msg);
  void UpdateMaxContinualLoss(int32_t run, int64_t now_ms);
  void UpdateCongestionFilter(DataRate sample) {
    ++fb_cnt_;
    max_congestion_bandwidth_.Update(sample, fb_cnt_);
  }

  const BbrControllerConfig config_;
  EngineConfig* const shared_state_;
  BandwidthSampler sampler_;
  RttStats rtt_stats_;
  LossRateFilter loss_rate_;

  // Mode and gains.
  Mode mode_ = STARTUP;
  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  int32_t cycle_current_offset_ = 0;
  Timestamp last_cycle_start_ = Timestamp::PlusInfinity();
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  DataRate bandwidth_at_last_round_;

  // Rounds.
  int64_t round_trip_count_ = 0;
  int64_t last_sent_packet_ = 0;
  int64_t current_round_trip_end_ = 0;
  int64_t last_round_start_ms_;

  // Bandwidth.
  MaxFilter<DataRate> max_bandwidth_{10, DataRate::Zero(), 0};
  MaxFilter<DataRate> max_congestion_bandwidth_{5, DataRate::PlusInfinity(), 0};
  int64_t fb_cnt_ = 0;
  MaxFilter<DataRate> recent_max_estimate_{3, DataRate::Zero(), 0};
  MinFilter<DataRate> recent_min_estimate_{3, DataRate::PlusInfinity(), 0};
  int64_t recent_estimate_count_ = 0;
  int64_t recent_estimate_time_ms_ = 0;
  DataRate last_bandwidth_estimate_ = DataRate::PlusInfinity();
  DataRate bw_avg_;
  DataRate current_feadback_bps_avg_;
  DataRate predict_next_feedback_bandwidth_;
  BandwidthSample last_sample_;
  DataRate instant_bw_;                 // of the packet being acknowledged
  DataRate instant_bw_of_last_sample_;  // of the last kept sample
  DataRate congestion_sample_;
  bool congestion_sample_used_ = true;
  bool last_sample_is_app_limited_ = false;

  // RTT and delay.
  TimeDelta min_rtt_ = TimeDelta::Zero();
  TimeDelta instant_rtt_ = TimeDelta::Zero();
  TimeDelta ori_rtt_ = TimeDelta::Zero();
  TimeDelta min_rtt_fast_ = TimeDelta::Zero();
  TimeDelta rtt_fast_ext_ = TimeDelta::Zero();
  TimeDelta downstream_congestion_delay_ = TimeDelta::Zero();
  TimeDelta jitter_avg_ = TimeDelta::Zero();
  TimeDelta downstream_relative_delay_ = TimeDelta::PlusInfinity();
  MinFilter<TimeDelta> downstream_delay_filter_{10000, TimeDelta::PlusInfinity(), 0};
  TimeDelta downstream_previous_best_ = TimeDelta::PlusInfinity();
  MinFilter<TimeDelta> min_rtt_10s_{10000, TimeDelta::PlusInfinity(), 0};
  MinFilter<TimeDelta> min_rtt_20s_{20000, TimeDelta::PlusInfinity(), 0};
  bool mrtt_20s_f_ = false;
  int64_t last_long_feedback_gap_ms_ = 0;
  TimeDelta feedback_max_pkt_rtt_ = TimeDelta::Zero();
  TimeDelta feedback_min_pkt_rtt_ = TimeDelta::Zero();

  // Jitter of drain cycles.
  std::deque<std::pair<int64_t, int64_t>> jitter_high_queue_;  // (rtt ms, wall ms)
  std::deque<std::pair<int64_t, int64_t>> jitter_low_queue_;
  PercentileFilter<int64_t> jitter_p90_{0.9f};
  PercentileFilter<int64_t> jitter_p05_{0.05f};
  int64_t drain_jitter_ = 0;

  // Loss.
  float feedback_loss_percent_ = -1;
  float smoothed_feedback_loss_ = -1;
  MinFilter<uint32_t> smoothed_loss_filter_;
  int64_t drain_first_packet_ = 0;
  int64_t drain_last_packet_ = 0;
  int64_t loss_pkt_in_drain_cyc_ = 0;
  bool in_drain_cycle_ = false;
  bool measure_jitter_ = false;
  int64_t feedback_last_acked_ = 0;
  int64_t previous_acked_ = 0;
  float drain_sucess_loss_rate_ = 0;
  MinFilter<uint32_t> drain_loss_filter_{4, 0, 0};
  int64_t drain_loss_count_ = 0;
  double bw_compensate_coeff_ = 0;
  double drain_loss_gain_ = 0;

  // Recovery.
  RecoveryState recovery_state_ = NOT_IN_RECOVERY;
  std::optional<int64_t> end_recovery_at_;

  // Windows and rates.
  DataSize congestion_window_;
  DataSize initial_congestion_window_;
  DataRate pacing_rate_;
  DataRate drain_pacing_rate_;

  // Constraints and budgets.
  TargetRateConstraints constraints_;
  DataRate default_bandwidth_ = DataRate::Bps(800000);
  DataRate max_rate_limit_;
  int64_t audio_max_bitrate_ = 165400;
  bool is_audio_mode_ = false;

  // Feedback bookkeeping.
  int64_t recv_feedback_count_ = 0;
  int32_t fb_seq_ = 0;
  struct RecentFeedback {
    int64_t serial = 0;  // recv_feedback_count_ when it came
    int32_t expected = 0;
    int32_t lost = 0;
    int32_t received = 0;
    DataSize acked;        // bytes acknowledged
    DataSize first_acked;  // of the packet received first
    DataSize last_acked;   // of the packet received last
    // Earliest and latest receive times; infinite while none was received.
    Timestamp first_receive = Timestamp::PlusInfinity();
    Timestamp last_receive = Timestamp::MinusInfinity();
    // The link's stalls: between its first and last receive, and before its first one since the
    // previous delivery.
    TimeDelta stalled = TimeDelta::Zero();
    TimeDelta stalled_before = TimeDelta::Zero();
    // How long the last packet received waited in the link's queue.
    TimeDelta last_queued = TimeDelta::Zero();
  };
  // The latest feedbacks, as many as cover 50 packets and a second of receives: their loss and
  // delivered rate.
  std::deque<RecentFeedback> recent_feedbacks_;
  int32_t recent_expected_ = 0;
  // The lowest receive time less send time seen (a one-way delay with the clocks' offset), and
  // the latest receive time: they tell a link left idle from one that queued.
  TimeDelta min_one_way_ = TimeDelta::PlusInfinity();
  Timestamp last_delivery_ = Timestamp::MinusInfinity();
  int64_t last_cut_serial_ = 0;  // the feedback of the last cut to the delivered rate
  // The check of the last cut against what came after it still to come.
  enum class SettleCheck { kNone, kFirst, kLong };
  SettleCheck settle_check_ = SettleCheck::kNone;
  // The estimate's bound since the last cut; infinite without one.
  DataRate delivered_cap_ = DataRate::PlusInfinity();
  // The last cut's time, and whether the cap still holds (within kCapHold of it) as of the latest
  // feedback: the estimate is read where no time is at hand.
  Timestamp last_cut_time_ = Timestamp::MinusInfinity();
  bool cap_held_ = false;
  Timestamp last_feedback_receive_time_ = Timestamp::PlusInfinity();
  Timestamp last_pkt_send_time_ = Timestamp::PlusInfinity();
  Timestamp local_arrival_ = Timestamp::PlusInfinity();
  Timestamp remote_arrival_ = Timestamp::PlusInfinity();
  Timestamp previous_local_arrival_ = Timestamp::PlusInfinity();
  Timestamp previous_remote_arrival_ = Timestamp::PlusInfinity();
  DataSize last_prior_in_flight_;
  int32_t feedback_intervals_[16] = {};
  int32_t feedback_interval_count_ = 0;
  bool has_sent_packet_ = false;

  // Padding, freeze and status.
  bool bandwidth_frozen_ = false;
  bool is_padding_danger_ = false;
  bool congestion_hold_ = false;
  bool status_due_ = false;
  bool periodic_status_ = false;
  int64_t last_status_ms_;
  int64_t last_periodic_status_ms_;
  int64_t window_reached_ms_ = 0;
  int64_t below_limit_ms_ = 0;

  // Fast drain.
  int64_t fast_drain_mark_ms_ = 0;
  int64_t lc_fb_count_ = 0;
  int32_t fast_drain_triggers_ = 0;

  // Continual loss.
  std::map<uint8_t, ContinualLoss> continual_loss_;
  int32_t mx_con_ = 0;
  int64_t mx_con_rise_ms_ = 0;
  int64_t continual_loss_purge_ms_ = 0;
};

}  // namespace bbr
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_BBR_NETWORK_CONTROLLER_H_
