#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bbr_network_controller.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

std::unique_ptr<NetworkControllerInterface> BbrNetworkControllerFactory::Create(
    NetworkControllerConfig config) {
  return std::make_unique<bbr::BbrNetworkController>(config);
}

namespace bbr {
namespace {
constexpr int64_t kRoundTimeoutMs = 2001;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kEstimateSmoothingFloorBps = 200000;
constexpr int64_t kStatusIntervalMs = 5000;
constexpr int64_t kFreezeHoldMs = 5001;
constexpr int64_t kMaxVideoLimitBps = 2000000;
constexpr float kLossOffset = 0.01f;
constexpr float kMaxLossCompensation = 1.7f;
constexpr int kMaxFeedbackIntervals = 15;
// Padding stops while the latest feedbacks covering at least this many packets lost this share.
constexpr int32_t kRecentLossPackets = 20;
constexpr double kPaddingMaxLoss = 0.1;
// It stops at any loss in the recent feedbacks (the last second) while one of their packets
// waited at least this long in the link's queue: the link is full, and padding queued there
// holds back the repairs of what it lost. A probe's own queue shows only after the probe: a
// second covers the earlier probes of the gain cycle.
constexpr TimeDelta kPaddingMaxQueuedWithLoss = TimeDelta::Micros(20000);
// The estimate falls to the delivered rate once the latest feedbacks covering at least this many
// packets lost this share: random loss of 10 % reaches it about once in 250,000 windows (a
// quarter did once in a thousand, often enough for a cut a minute), a link narrower than the
// pace at once.
constexpr int32_t kDeliveredRatePackets = 50;
// In STARTUP before the first cut, fewer packets with more of them lost: the start rate is a
// guess, and whatever it sends past a narrower link is lost until the cut, the first key frame
// and its repairs with it. Random loss of 10 % loses half of 20 packets about once in 140,000
// windows; a false cut would hold the fast drain off (see the pacer) on a link that has room.
constexpr int32_t kStartupDeliveredRatePackets = 20;
constexpr double kStartupCutToDeliveredLoss = 0.5;
constexpr double kCutToDeliveredLoss = 1.0 / 3.0;
// After a cut, the cap rises with what the link delivers while the feedbacks lose under this.
constexpr double kCapRiseMaxLoss = 0.25;
// For this long after a cut the cap holds: the estimate, its average included, stays at or under
// it, and it rises only with what the link delivered over at least kLongSpan of its busy time
// since the cut. The link is then draining the onset's backlog (the key frame's repairs, the
// frames encoded before the encoder followed), and its bursts give delivery samples far above its
// rate over shorter spans. The settle's second check measures over kLongSpan too.
constexpr TimeDelta kCapHold = TimeDelta::Micros(2000000);
constexpr TimeDelta kLongSpan = TimeDelta::Micros(500000);
// A cut and its settle measure the delivered rate over at least kCutSpan of the link's busy time
// (a link passes packets in bursts: ten of them over a few tens of milliseconds read far from its
// rate).
constexpr TimeDelta kCutSpan = TimeDelta::Micros(100000);
// A cut settles on what the feedbacks after it delivered, when they lost at least
// kSettleMinLoss or their last packet waited at least kSettleMinQueued in the link's queue (the
// link still drops or queues what the cut rate sends; an application-limited stream does
// neither), and delivered under kSettleMaxShare of the estimate (a smaller gap is the pace's own
// cycling).
constexpr double kSettleMinLoss = 0.1;
constexpr TimeDelta kSettleMinQueued = TimeDelta::Micros(20000);
constexpr double kSettleMaxShare = 0.9;
// The delivered rate: over the newest feedbacks that received at least this many packets over
// at least this span.
constexpr int32_t kDeliveredRateReceived = 10;
constexpr TimeDelta kMinDeliveredSpan = TimeDelta::Micros(25000);
// A link left idle this long between two deliveries waited for the sender (its window full after
// a burst the link dropped): the delivered rate leaves that time out. Shorter idle times are the
// pace's own spacing.
constexpr TimeDelta kStallGap = TimeDelta::Micros(60000);
// The latest feedbacks are kept while they cover less than this of receive time (a held cap's
// rise measures over them), up to kMaxRecentFeedbacks.
constexpr TimeDelta kRecentReceiveSpan = TimeDelta::Micros(1000000);
constexpr size_t kMaxRecentFeedbacks = 100;

QosConfig& Switches() { return QivGlobalConfig::qos_config; }
int64_t WallMs() { return rtcore::Clock::SystemClock()->NowMillis(); }

DataRate Clamp(DataRate rate, int64_t lo_bps, int64_t hi_bps) {
  return std::min(std::max(rate, DataRate::Bps(lo_bps)), DataRate::Bps(hi_bps));
}
// ms(a) - ms(b), 0 when either is infinite.
int64_t MsBetween(Timestamp a, Timestamp b) {
  if (a.IsInfinite() || b.IsInfinite()) return 0;
  return a.ms() - b.ms();
}
// The window cap k x 200 ms + 400 ms for a switch value k of 2 to 7.
std::optional<TimeDelta> SwitchRttCap(int32_t k) {
  if (k < 2 || k > 7) return std::nullopt;
  return TimeDelta::Micros(k * 200000 + 400000);
}
}  // namespace

BbrNetworkController::BbrNetworkController(NetworkControllerConfig config)
    : shared_state_(config.shared_state),
      last_round_start_ms_(WallMs()),
      smoothed_loss_filter_(10000, 10, WallMs()),
      congestion_window_(config_.initial_congestion_window),
      initial_congestion_window_(config_.initial_congestion_window),
      last_status_ms_(WallMs()),
      last_periodic_status_ms_(WallMs()) {
  if (config.constraints.starting_rate) default_bandwidth_ = *config.constraints.starting_rate;
  constraints_ = config.constraints;
  max_rate_limit_ = constraints_.max_data_rate.value_or(DataRate::Zero());
  ZAMO_LOG(kLogInfo) << "Create BBRBW controller, this: " << static_cast<const void*>(this);
  EnterStartupMode();
}

BbrNetworkController::~BbrNetworkController() = default;

void BbrNetworkController::EnterStartupMode() {
  round_trip_count_ = 0;
  bandwidth_frozen_ = is_padding_danger_ = false;
  rounds_without_bandwidth_gain_ = 0;
  is_at_full_bandwidth_ = false;
  delivered_cap_ = DataRate::PlusInfinity();
  mode_ = STARTUP;
  pacing_gain_ = congestion_window_gain_ = kHighGain;
}

void BbrNetworkController::EnterProbeBandwidthMode(Timestamp now) {
  mode_ = PROBE_BW;
  congestion_window_gain_ = kProbeBwCongestionWindowGain;
  cycle_current_offset_ = 0;
  last_cycle_start_ = now;
  pacing_gain_ = 1 + config_.probe_bw_pacing_gain_offset;
  ZAMO_LOG(kLogVerbose) << " BBRBW pacing gain " << pacing_gain_;
}

NetworkControlUpdate BbrNetworkController::OnNetworkReset(NetworkReset msg) {
  EnterStartupMode();
  rtt_stats_.Reset();
  return CreateRateUpdate(msg.at_time);
}

NetworkControlUpdate BbrNetworkController::OnNetworkRouteChange(NetworkRouteChange msg) {
  ZAMO_LOG(kLogVerbose) << "BBRBW on network route change";
  constraints_ = msg.constraints;
  max_rate_limit_ = constraints_.max_data_rate.value_or(DataRate::Zero());
  EnterStartupMode();
  if (msg.constraints.starting_rate) default_bandwidth_ = *msg.constraints.starting_rate;
  rtt_stats_.Reset();
  return CreateRateUpdate(msg.at_time);
}

NetworkControlUpdate BbrNetworkController::OnProcessInterval(ProcessInterval msg) {
  ZAMO_LOG(kLogVerbose) << "BBRBW on process interval";
  return CreateRateUpdate(msg.at_time);
}

TimeDelta BbrNetworkController::GetMinRtt() const {
  return min_rtt_.IsZero() ? rtt_stats_.initial_rtt() : min_rtt_;
}

int8_t BbrNetworkController::GetLossRatePercent() const {
  return static_cast<int8_t>(static_cast<int32_t>(loss_rate_.GetLossRate() * 100));
}

int8_t BbrNetworkController::GetFeedbackLossPercent() const {
  return static_cast<int8_t>(static_cast<int32_t>(feedback_loss_percent_));
}

DataRate BbrNetworkController::GetPredictedFeedbackBandwidth() const {
  return std::max(DataRate::Bps(kMinPacingBps), predict_next_feedback_bandwidth_);
}

NetworkControlUpdate BbrNetworkController::OnSentPacket(SentPacket msg) {
  last_sent_packet_ = msg.sequence_number;
  has_sent_packet_ = true;
  sampler_.OnPacketSent(msg.send_time, msg.sequence_number, msg.size, msg.data_in_flight);
  if (!last_feedback_receive_time_.IsInfinite() && !last_pkt_send_time_.IsInfinite()) {
    const TimeDelta since_feedback = msg.send_time - last_feedback_receive_time_;
    const DataSize predicted = predict_next_feedback_bandwidth_ * since_feedback;
    const DataSize excess =
        msg.data_in_flight > predicted ? msg.data_in_flight - predicted : DataSize::Zero();
    ZAMO_LOG(kLogVerbose) << " send_pkt_data_in_flight  " << excess.bytes() << " cwnd "
                          << congestion_window_.bytes() << " predict_byte_in_flight "
                          << predicted.bytes() << " msg.data_in_flight "
                          << msg.data_in_flight.bytes() << " time_diff " << since_feedback.ms()
                          << " predict_next_feedback_bandwidth_ "
                          << predict_next_feedback_bandwidth_.bps() << " msg.send_time "
                          << msg.send_time.ms() << " last_pkt_send_time_ "
                          << last_pkt_send_time_.ms() << " last_feedback_receive_time_ "
                          << last_feedback_receive_time_.ms();
    if (excess > GetCongestionWindow() && !congestion_sample_used_) {
      UpdateCongestionFilter(congestion_sample_);
      congestion_sample_used_ = true;
    }
    if (Switches().feedback_lost_fast_drain.load(std::memory_order_relaxed)) {
      CheckFeedbackTooLong(excess);
    }
  }
  last_pkt_send_time_ = msg.send_time;
  return NetworkControlUpdate();
}

NetworkControlUpdate BbrNetworkController::OnTransportPacketsFeedback(
    TransportPacketsFeedback msg) {
  if (msg.packet_feedbacks.empty()) return NetworkControlUpdate();
  const Timestamp feedback_time = msg.feedback_time;
  fb_seq_ = msg.feedback_sequence_number;
  ++recv_feedback_count_;
  fast_drain_triggers_ = 0;

  const int64_t interval_ms =
      std::max<int64_t>(MsBetween(feedback_time, last_feedback_receive_time_), 0);
  feedback_intervals_[feedback_interval_count_] = static_cast<int32_t>(interval_ms);
  feedback_interval_count_ = std::min(feedback_interval_count_ + 1, kMaxFeedbackIntervals);

  if (Switches().enable_red_use_max_continual_loss.load(std::memory_order_relaxed)) {
    TrackContinualLoss(msg);
  }
  rtt_stats_.UpdateRtt(feedback_time - msg.packet_feedbacks.back().sent_packet.send_time,
                       TimeDelta::Zero(), feedback_time);

  std::vector<PacketResult> lost;
  std::vector<PacketResult> acked;
  for (const PacketResult& result : msg.packet_feedbacks) {
    if (result.receive_time.IsPlusInfinity()) {
      lost.push_back(result);
      sampler_.OnPacketLost(result.sent_packet.sequence_number);
    } else if (result.receive_time.us() != -1) {
      acked.push_back(result);
    }
  }
  ZAMO_LOG(kLogVerbose) << " prior_in_flight " << msg.prior_in_flight.bytes() * 8;
  last_prior_in_flight_ = msg.prior_in_flight;

  const size_t expected = lost.size() + acked.size();
  if (expected > 0) {
    feedback_loss_percent_ =
        static_cast<float>(lost.size()) / static_cast<float>(expected) * 100.0f;
    loss_rate_.Update(feedback_time.ms(), static_cast<int32_t>(expected),
                      static_cast<int32_t>(lost.size()));
    UpdateRecentFeedbacks(static_cast<int32_t>(expected), static_cast<int32_t>(lost.size()),
                          acked);
    sampler_.SetCurrentFeedbackLossRate(feedback_loss_percent_ / 100.0f);
  }

  bool is_round_start = false;
  if (!acked.empty()) {
    const PacketResult& last = acked.back();
    local_arrival_ = feedback_time;
    remote_arrival_ = last.receive_time;
    UpdateDownstreamRtt(feedback_time, last.receive_time);
    is_round_start = UpdateRoundTripCounter(last.sent_packet.sequence_number);
    UpdateBandwidthAndMinRtt(feedback_time, acked, msg.prior_in_flight);
    UpdateRecoveryState(last.sent_packet.sequence_number, !lost.empty(), is_round_start);
    if (!has_sent_packet_) {
      ZAMO_LOG(kLogError) << "Received feedback before information about sent packets.";
    }
  }
  sampler_.RemoveObsoletePackets();
  MaybeCutToDeliveredRate(feedback_time);

  if (mode_ == PROBE_BW) {
    UpdateGainCyclePhase(feedback_time, msg.prior_in_flight, msg.data_in_flight, !lost.empty(),
                         is_round_start);
    ZAMO_LOG(kLogVerbose) << " BBRBW pacing_gain_ " << pacing_gain_;
  }
  if (mode_ == STARTUP || mode_ == DRAIN || ori_rtt_ > TimeDelta::Micros(2000000)) {
    sampler_.ResetFastRttExt();
  }
  rtt_fast_ext_ = mode_ == PROBE_BW ? sampler_.fast_rtt_ext() : TimeDelta::Zero();

  if (!is_at_full_bandwidth_ &&
      (is_round_start || instant_rtt_.ms() > 1000 || instant_rtt_.ms() - GetMinRtt().ms() >= 501)) {
    CheckIfFullBandwidthReached();
  }
  MaybeExitStartupOrDrain(msg);
  CalculatePacingRate(msg.data_in_flight);
  CalculateCongestionWindow();

  previous_local_arrival_ = local_arrival_;
  previous_remote_arrival_ = remote_arrival_;
  last_feedback_receive_time_ = feedback_time;
  return CreateRateUpdate(feedback_time);
}

bool BbrNetworkController::UpdateRoundTripCounter(int64_t last_acked_packet) {
  const int64_t now_ms = WallMs();
  if (last_acked_packet > current_round_trip_end_ ||
      now_ms - last_round_start_ms_ >= kRoundTimeoutMs) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    last_round_start_ms_ = now_ms;
    ZAMO_LOG(kLogVerbose) << "BBRBW round_trip_count_ " << round_trip_count_;
    return true;
  }
  return false;
}

void BbrNetworkController::UpdateRecoveryState(int64_t last_acked_packet, bool has_losses,
                                               bool is_round_start) {
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  if (recovery_state_ == CONSERVATION || recovery_state_ == MEDIUM_GROWTH) {
    if (is_round_start) recovery_state_ = GROWTH;
  }
  if (recovery_state_ != NOT_IN_RECOVERY && !has_losses &&
      (!end_recovery_at_ || *end_recovery_at_ < last_acked_packet)) {
    recovery_state_ = NOT_IN_RECOVERY;
  }
  if (recovery_state_ == NOT_IN_RECOVERY && has_losses) {
    recovery_state_ = CONSERVATION;
    current_round_trip_end_ = last_sent_packet_;
  }
}

void BbrNetworkController::StartDrainLossWindow() {
  drain_first_packet_ = last_sent_packet_;
  drain_last_packet_ = feedback_last_acked_;
  loss_pkt_in_drain_cyc_ = 0;
}

int64_t BbrNetworkController::JitterMs() const {
  if (jitter_p90_.size() >= 5 && jitter_p05_.size() >= 5) return drain_jitter_;
  return jitter_avg_.ms();
}

void BbrNetworkController::UpdateGainCyclePhase(Timestamp now, DataSize prior_in_flight,
                                                DataSize data_in_flight, bool has_losses,
                                                bool is_round_start) {
  const double gain = pacing_gain_;
  min_rtt_fast_ = std::max(min_rtt_fast_, GetMinRtt());

  TimeDelta phase = GetMinRtt();
  if (gain > 1) {
    phase = std::min(instant_rtt_, min_rtt_fast_ + rtt_fast_ext_) +
            TimeDelta::Micros(JitterMs() * 2000);
    phase = std::min(phase, TimeDelta::Micros(2000000));
    if (rtt_fast_ext_ > TimeDelta::Zero() && loss_rate_.GetLossRate() > 0.3) {
      phase = phase + TimeDelta::Micros(100000);
    }
  }
  const TimeDelta in_phase = now - last_cycle_start_;
  bool advance = gain > 1 ? in_phase > phase
                          : (gain == 1 ? is_round_start || in_phase > phase : is_round_start);

  const bool loss_opt = Switches().bwmax_loss_compensate_opt.load(std::memory_order_relaxed);
  const int64_t min_rtt_ms = min_rtt_.ms();
  double drain_factor = 0.9;
  if (min_rtt_ms >= 800) {
    drain_factor = 0.5;
  } else if (min_rtt_ms >= 400) {
    drain_factor = loss_opt ? 0.8 : 0.7;
  } else if (min_rtt_ms >= 200) {
    drain_factor = loss_opt ? 0.85 : 0.8;
  }

  const int32_t fast_rtt_param = Switches().fast_rtt_param.load(std::memory_order_relaxed);
  // The drain is over when what is still in flight after this feedback fits the drain target.
  // The data in flight before it also holds everything sent during the feedback interval, which
  // at low rates never fits, so the 0.75 gain would hold for good and the estimate could not
  // climb back after a bottleneck widens.
  const bool drained = GetTargetCongestionWindow(drain_factor) >= data_in_flight;
  if (gain < 1 && drained) {
    min_rtt_fast_ = instant_rtt_;
    if (auto cap = SwitchRttCap(fast_rtt_param)) min_rtt_fast_ = std::min(min_rtt_fast_, *cap);
    StartDrainLossWindow();
    in_drain_cycle_ = measure_jitter_ = true;
    sampler_.ResetFastRttExt();
    advance = true;
  } else {
    min_rtt_fast_ = std::min(min_rtt_fast_, instant_rtt_);
  }
  if (gain == 1 && GetTargetCongestionWindow(drain_factor) >= prior_in_flight) {
    StartDrainLossWindow();
    measure_jitter_ = true;
  }
  if (gain > 1 && !has_losses && GetTargetCongestionWindow(gain) > prior_in_flight) {
    advance = advance && PacingRate() > DataRate::Bps(kStartupLimitBps - 1) &&
              Switches().enable_limit_for_bbr_startup.load(std::memory_order_relaxed);
  }

  const float percent = feedback_loss_percent_;
  smoothed_feedback_loss_ = smoothed_feedback_loss_ < 0
                                ? percent
                                : static_cast<float>(0.8 * smoothed_feedback_loss_ + 0.2 * percent);
  const double smoothed = smoothed_feedback_loss_;
  smoothed_loss_filter_.Update(
      static_cast<uint32_t>(loss_opt ? smoothed : smoothed * 1.15), now.ms());

  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % 8;
  last_cycle_start_ = now;
  // Hold the drain phase while more is in flight than its target.
  if (config_.drain_hold && gain < 1 && cycle_current_offset_ >= 2 && !drained) {
    return;
  }
  if (gain < 1 && cycle_current_offset_ == 0) {
    StartDrainLossWindow();
    in_drain_cycle_ = true;
  }
  pacing_gain_ = cycle_current_offset_ == 0 ? 1 + config_.probe_bw_pacing_gain_offset
                 : cycle_current_offset_ == 1 ? 1 - config_.probe_bw_pacing_gain_offset
                                              : 1.0;
}

void BbrNetworkController::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  const DataRate target = bandwidth_at_last_round_ * kStartupGrowthTarget;
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    const DataRate estimate = BandwidthEstimate();
    ZAMO_LOG(kLogInfo) << "  bbrbw best bw CheckIfFullBandwidthReached is_at_full_bandwidth "
                       << is_at_full_bandwidth_ << "  bandwidth_at_last_round_ "
                       << bandwidth_at_last_round_.bps() << " target bw " << target.bps()
                       << " estimateBW " << estimate.bps();
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= config_.num_startup_rtts ||
      (config_.exit_startup_on_loss && InRecovery()) ||
      instant_rtt_.ms() - GetMinRtt().ms() > 500) {
    is_at_full_bandwidth_ = true;
    ZAMO_LOG(kLogInfo) << "  bbrbw best bw CheckIfFullBandwidthReached is_at_full_bandwidth "
                       << is_at_full_bandwidth_ << " bestbw " << bandwidth_at_last_round_.bps()
                       << " target bw " << target.bps() << " exit_startup_on_loss "
                       << config_.exit_startup_on_loss << " InRecovery " << InRecovery()
                       << " constant_sample_rtt_ " << instant_rtt_.ms() << " rtt_min_ "
                       << GetMinRtt().ms();
  }
  ZAMO_LOG(kLogInfo) << " bbrbw best bw CheckIfFullBandwidthReachedis_at_full_bandwidth "
                     << is_at_full_bandwidth_ << " bestbw " << bandwidth_at_last_round_.bps()
                     << " target bw " << target.bps() << " rounds_without_bandwidth_gain_ "
                     << rounds_without_bandwidth_gain_;
}

void BbrNetworkController::MaybeExitStartupOrDrain(const TransportPacketsFeedback& msg) {
  if (mode_ == STARTUP && is_at_full_bandwidth_) {
    mode_ = DRAIN;
    pacing_gain_ = kDrainGain;
    congestion_window_gain_ = kHighGain;
  }
  if (mode_ == DRAIN && GetTargetCongestionWindow(1.0) >= msg.data_in_flight) {
    EnterProbeBandwidthMode(msg.feedback_time);
  }
}

DataRate BbrNetworkController::RawBandwidthEstimate() {
  DataRate raw = std::min(max_bandwidth_.GetBest(), max_congestion_bandwidth_.GetBest());
  if (!is_at_full_bandwidth_ &&
      Switches().enable_limit_for_bbr_startup.load(std::memory_order_relaxed)) {
    raw = std::min(raw, DataRate::Bps(kStartupLimitBps));
  }
  if (HasMaxRate()) raw = std::min(raw, GetConstraintRateLimit());
  return std::min(raw, delivered_cap_);
}

DataRate BbrNetworkController::BandwidthEstimate() {
  const DataRate raw = RawBandwidthEstimate();
  if (HasMaxRate()) bw_avg_ = std::min(bw_avg_, GetConstraintRateLimit());
  DataRate result = raw;
  if (raw > DataRate::Bps(kEstimateSmoothingFloorBps)) {
    const DataRate prev = last_bandwidth_estimate_;
    const bool delivery_above_congestion =
        max_bandwidth_.GetBest() > max_congestion_bandwidth_.GetBest();
    if (raw > prev && mode_ == PROBE_BW) {
      result = std::max(prev, recent_min_estimate_.GetBest());
    } else if (delivery_above_congestion) {
      result = raw;
    } else if (mode_ == PROBE_BW) {
      result = std::min(prev, recent_max_estimate_.GetBest());
    }
    if (mode_ == PROBE_BW && (result > prev || !delivery_above_congestion)) {
      result = std::max(result, bw_avg_);
    }
    result = std::max(result, DataRate::Bps(kEstimateSmoothingFloorBps));
    if (cap_held_) result = std::min(result, delivered_cap_);
  }
  last_bandwidth_estimate_ = result;
  return result;
}

DataSize BbrNetworkController::GetTargetCongestionWindow(double gain) {
  const TimeDelta rtt = std::max(GetMinRtt(), TimeDelta::Micros(50000));
  const DataRate estimate = BandwidthEstimate();
  const DataSize bdp = estimate * rtt;
  DataSize window = bdp * (std::min(4.0, drain_loss_gain_) * gain);
  if (window.IsZero()) window = initial_congestion_window_ * gain;
  ZAMO_LOG(kLogVerbose) << " BBRBW pacing_gain_ BBRBW TargetCongestionWindow gain " << gain
                        << " BandwidthEstimate() " << estimate.bps() << " rtt " << rtt.ms()
                        << " downstream_congestion_delay_ " << downstream_congestion_delay_.ms()
                        << " bdp " << bdp.bytes() * 8 << " congestion_window "
                        << window.bytes() * 8;
  if (gain < 1) return std::max(window, DataSize::Zero());
  return std::max(window, config_.min_congestion_window);
}

DataRate BbrNetworkController::PacingRate() {
  if (!pacing_rate_.IsZero()) {
    if (pacing_gain_ < 1 && is_at_full_bandwidth_) drain_pacing_rate_ = pacing_rate_;
    ZAMO_LOG(kLogVerbose) << " BBRBW PacingRate " << pacing_rate_.bps();
    return pacing_rate_;
  }
  // Before the first delivery sample nothing is known of the link: STARTUP's gain would burst
  // the first key frame at a multiple of a guess, so the pace stays within the start rate.
  DataRate initial = (initial_congestion_window_ * static_cast<double>(kHighGain)) / GetMinRtt();
  if (!default_bandwidth_.IsZero()) initial = std::min(initial, default_bandwidth_);
  ZAMO_LOG(kLogVerbose) << " BBRBW PacingRate initial " << initial.bps();
  return initial;
}

double BbrNetworkController::AudioFactor() const {
  if (!is_audio_mode_) return 1.0;
  return 1.0 + Switches().audio_only_factor_param.load(std::memory_order_relaxed) * 0.5;
}

DataRate BbrNetworkController::GetConstraintRateLimit() {
  if (!HasMaxRate()) return DataRate::Bps(kNoMaxRateLimitBps);
  const double loss = loss_rate_.GetLossRate();
  double compensation = 1.0 / (1.0 - loss + static_cast<double>(kLossOffset));
  compensation = std::min(std::max(compensation, 1.0), static_cast<double>(kMaxLossCompensation));
  const DataRate max_rate = ApplyBigVideoLimit(*constraints_.max_data_rate);
  // Capped before the conversion: an unbounded maximum would not fit 64 bits.
  int64_t video = static_cast<int64_t>(std::min(
      static_cast<double>(kMaxVideoLimitBps), static_cast<double>(max_rate.bps()) * compensation));
  video = std::max(video, max_rate.bps());
  const float limit = static_cast<float>(video) +
                      static_cast<float>(audio_max_bitrate_) * static_cast<float>(AudioFactor());
  const DataRate result = DataRate::Bps(static_cast<int64_t>(limit));
  sampler_.SetPaddingProfileRate(result);
  return result;
}

DataRate BbrNetworkController::ApplyBigVideoLimit(DataRate max_rate) {
  const int32_t param = Switches().big_video_opt_param.load(std::memory_order_relaxed);
  const bool screen = shared_state_ && shared_state_->g_zamo_is_pub_stream_have_screen().load();
  const bool network_ok = shared_state_ && shared_state_->g_is_network_ok().load();
  if (param > 0 && mode_ == PROBE_BW && !screen && !network_ok) {
    const float factor = param == 1 ? 0.3f : 0.6f;
    const int64_t floor_bps = param == 1 ? 480000 : 840000;
    const int64_t scaled = static_cast<int64_t>(static_cast<float>(max_rate.bps()) * factor);
    max_rate = std::min(max_rate, DataRate::Bps(std::max(floor_bps, scaled)));
  }
  max_rate_limit_ = max_rate;
  return max_rate;
}

void BbrNetworkController::CalculatePacingRate(DataSize data_in_flight) {
  if (BandwidthEstimate().IsZero()) return;
  const double offset = static_cast<double>(kLossOffset);
  // A loss share over 100 % (the smoothed one is scaled up, and a drain cycle can count more
  // lost than it sent) would bring the compensation's divisor to 0 or below it: the gains
  // would turn negative or without bound. At most 100 % is lost.
  const auto percent = [](uint32_t sample) {
    return std::min(static_cast<double>(sample), 100.0);
  };
  const double smoothed_loss = percent(smoothed_loss_filter_.GetSecondBest());
  bw_compensate_coeff_ = 1.0 / (1.0 - smoothed_loss / 100.0 + offset);
  const double drain_loss = percent(drain_loss_filter_.GetSecondBest());
  drain_loss_gain_ = Switches().bwmax_loss_compensate_opt.load(std::memory_order_relaxed)
                         ? bw_compensate_coeff_
                         : std::min(bw_compensate_coeff_, 1.0 / (1.0 - drain_loss / 100.0 + offset));

  DataRate rate;
  double gain = pacing_gain_;
  if (pacing_gain_ > 1 && mode_ == PROBE_BW) {
    if (HasMaxRate() && GetConstraintRateLimit() <= BandwidthEstimate()) gain = 1.0;
    gain = std::min(std::max(gain * bw_compensate_coeff_, 1.0), 4.0);
    rate = BandwidthEstimate() * gain;
    if (constraints_.min_data_rate) rate = std::max(rate, *constraints_.min_data_rate * gain);
    ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate " << rate.bps() << " pacing_gain_ "
                          << pacing_gain_ << " gain " << gain;
    rate = std::min(rate, BandwidthEstimate() * (2 * bw_compensate_coeff_));
  } else if (pacing_gain_ == 1) {
    gain = std::min(4.0, bw_compensate_coeff_);
    if (GetTargetCongestionWindow(gain) < data_in_flight) gain *= 0.9;
    ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate " << 0 << " pacing_gain_ " << pacing_gain_
                          << " gain " << gain;
    rate = BandwidthEstimate() * gain;
  } else if (pacing_gain_ < 1) {
    gain = std::min(4.0, pacing_gain_ * drain_loss_gain_);
    if (Switches().bwmax_loss_compensate_opt.load(std::memory_order_relaxed)) {
      if (instant_rtt_.ms() - GetMinRtt().ms() > 600) gain *= 0.9;
    } else {
      if (GetTargetCongestionWindow(gain) < data_in_flight) gain *= 0.9;
      if (instant_rtt_.ms() > 600) gain *= 0.7;
    }
    ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate " << 0 << " drain_sucess_loss_rate "
                          << drain_loss << " pacing_gain_ " << pacing_gain_ << " gain " << gain;
    rate = BandwidthEstimate() * gain;
  } else {
    rate = BandwidthEstimate() * pacing_gain_;
  }

  rate = Clamp(rate, kMinPacingBps, kMaxPacingBps);
  if (HasMaxRate()) {
    rate = mode_ == PROBE_BW ? std::min(rate, GetConstraintRateLimit() * int64_t{2})
                             : std::min(rate, GetConstraintRateLimit());
  }
  ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate " << rate.bps();
  if (InRecovery()) {
    pacing_rate_ = Clamp(max_bandwidth_.GetThirdBest() * pacing_gain_, kMinPacingBps,
                         kMaxPacingBps);
  }
  if (is_at_full_bandwidth_) {
    pacing_rate_ = rate;
    ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate is at full bw " << " target rate "
                          << rate.bps() << " pacing_rate_ " << pacing_rate_.bps()
                          << " pacing_gain_ " << pacing_gain_ << " best bw "
                          << last_bandwidth_estimate_.bps() << " mode " << mode_;
    return;
  }
  if (pacing_rate_.IsZero() && !rtt_stats_.min_rtt().IsZero()) {
    pacing_rate_ = Clamp(initial_congestion_window_ / rtt_stats_.min_rtt(), kMinPacingBps,
                         kMaxPacingBps);
    ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate pacing rate is zero " << pacing_rate_.bps()
                          << " " << rtt_stats_.min_rtt().ms();
    return;
  }
  ZAMO_LOG(kLogVerbose) << " BBRBW pacing rate is not at full bw " << rate.bps() << " "
                        << pacing_rate_.bps();
  pacing_rate_ = std::max(pacing_rate_, rate);
  if (Switches().enable_limit_for_bbr_startup.load(std::memory_order_relaxed)) {
    pacing_rate_ = std::min(pacing_rate_, DataRate::Bps(kStartupLimitBps));
  }
}

void BbrNetworkController::CalculateCongestionWindow() {
  TimeDelta floor_rtt = TimeDelta::Micros(200000);
  if (mode_ != STARTUP) {
    floor_rtt = BandwidthEstimate() <= DataRate::Bps(100000) ? TimeDelta::Micros(300000)
                                                              : TimeDelta::Micros(50000);
  }
  TimeDelta r = Switches().fast_rtt_param.load(std::memory_order_relaxed) == 1 ? TimeDelta::Zero()
                                                                                : FastRtt();
  const TimeDelta f = std::max(floor_rtt, GetMinRtt());
  if (pacing_gain_ > 1) r = r * pacing_gain_;
  const TimeDelta rtt = std::max(r, f);
  DataSize window =
      (BandwidthEstimate() * rtt) * (congestion_window_gain_ + bw_compensate_coeff_ - 1);
  window = window + BandwidthEstimate() * TimeDelta::Micros(JitterMs() * 1000);
  window = window + BandwidthEstimate() * downstream_congestion_delay_;
  if (window.IsZero()) window = initial_congestion_window_ * congestion_window_gain_;
  congestion_window_ =
      std::min(std::max(window, config_.min_congestion_window), config_.max_congestion_window);
  ZAMO_LOG(kLogVerbose) << "CalculateCongestionWindow_new congestion_window_ "
                        << congestion_window_.bytes() << " min_Rtt_Fast_ " << min_rtt_fast_.ms()
                        << " downlinkDelay " << downstream_congestion_delay_.ms() << " meanRtt "
                        << rtt_stats_.mean_deviation().ms() << " jitter_avg_ " << jitter_avg_.ms()
                        << " bw_compensate_coeff_ " << bw_compensate_coeff_;
}

bool BbrNetworkController::StartupHasDelivered() const {
  // Before the first delivery sample the startup pace is a guess: padding waits for it.
  return mode_ == STARTUP && !pacing_rate_.IsZero();
}

void BbrNetworkController::UpdateRecentFeedbacks(int32_t expected, int32_t lost,
                                                 const std::vector<PacketResult>& acked) {
  RecentFeedback entry;
  entry.serial = recv_feedback_count_;
  entry.expected = expected;
  entry.lost = lost;
  entry.received = static_cast<int32_t>(acked.size());
  std::vector<const PacketResult*> by_arrival;
  by_arrival.reserve(acked.size());
  for (const PacketResult& packet : acked) {
    entry.acked = entry.acked + packet.sent_packet.size;
    if (!packet.sent_packet.send_time.IsInfinite()) {
      min_one_way_ = std::min(min_one_way_, packet.receive_time - packet.sent_packet.send_time);
    }
    by_arrival.push_back(&packet);
  }
  std::stable_sort(by_arrival.begin(), by_arrival.end(),
                   [](const PacketResult* a, const PacketResult* b) {
                     return a->receive_time < b->receive_time;
                   });
  if (!by_arrival.empty()) {
    entry.first_receive = by_arrival.front()->receive_time;
    entry.first_acked = by_arrival.front()->sent_packet.size;
    entry.last_acked = by_arrival.back()->sent_packet.size;
    entry.last_receive = by_arrival.back()->receive_time;
  }
  for (const PacketResult* packet : by_arrival) {
    if (!last_delivery_.IsInfinite() && !packet->sent_packet.send_time.IsInfinite()) {
      // The link sat idle from the previous delivery until the packet reached its queue.
      const TimeDelta queued =
          packet->receive_time - packet->sent_packet.send_time - min_one_way_;
      const TimeDelta idle =
          packet->receive_time - last_delivery_ - std::max(queued, TimeDelta::Zero());
      if (idle >= kStallGap) {
        TimeDelta& stalled = packet == by_arrival.front() ? entry.stalled_before : entry.stalled;
        stalled = stalled + idle;
      }
      entry.last_queued = queued;
    }
    last_delivery_ = std::max(last_delivery_, packet->receive_time);
  }
  recent_feedbacks_.push_back(entry);
  recent_expected_ += expected;
  while (recent_expected_ - recent_feedbacks_.front().expected >= kDeliveredRatePackets &&
         (recent_feedbacks_.size() > kMaxRecentFeedbacks ||
          last_delivery_ - recent_feedbacks_[1].first_receive >= kRecentReceiveSpan)) {
    recent_expected_ -= recent_feedbacks_.front().expected;
    recent_feedbacks_.pop_front();
  }
}

std::pair<int32_t, int32_t> BbrNetworkController::RecentLoss(int32_t packets,
                                                             int64_t after_serial) const {
  int32_t expected = 0;
  int32_t lost = 0;
  for (auto it = recent_feedbacks_.rbegin();
       it != recent_feedbacks_.rend() && expected < packets && it->serial > after_serial; ++it) {
    expected += it->expected;
    lost += it->lost;
  }
  return {expected, lost};
}

DataRate BbrNetworkController::GetDeliveredRate(int64_t after_serial, TimeDelta min_span,
                                                bool at_most) const {
  // The newest feedbacks only: at a link's narrowing the older ones still show what crossed it
  // before.
  DataSize bytes = DataSize::Zero();
  Timestamp first = Timestamp::PlusInfinity();
  Timestamp last = Timestamp::MinusInfinity();
  DataSize first_acked = DataSize::Zero();
  DataSize last_acked = DataSize::Zero();
  TimeDelta stalled = TimeDelta::Zero();
  TimeDelta newer_stalled_before = TimeDelta::Zero();  // lies inside the span once this counts
  int32_t received = 0;
  for (auto it = recent_feedbacks_.rbegin();
       it != recent_feedbacks_.rend() && it->serial > after_serial; ++it) {
    if (it->received == 0) continue;
    received += it->received;
    bytes = bytes + it->acked;
    stalled = stalled + it->stalled + newer_stalled_before;
    newer_stalled_before = it->stalled_before;
    if (it->first_receive < first) {
      first = it->first_receive;
      first_acked = it->first_acked;
    }
    if (it->last_receive > last) {
      last = it->last_receive;
      last_acked = it->last_acked;
    }
    if (received >= kDeliveredRateReceived && last - first - stalled >= min_span) break;
  }
  // Without a packet received the times are still infinite.
  if (received == 0) return DataRate::Zero();
  const TimeDelta busy = last - first - stalled;
  if (busy < min_span) return DataRate::Zero();
  return (bytes - (at_most ? std::max(first_acked, last_acked) : first_acked)) / busy;
}

bool BbrNetworkController::RecentLossAllowsPadding() const {
  const auto [expected, lost] = RecentLoss(kRecentLossPackets, 0);
  if (expected == 0) return true;
  bool lossy = false;
  bool queued = false;
  for (const RecentFeedback& feedback : recent_feedbacks_) {
    lossy = lossy || feedback.lost > 0;
    queued = queued || feedback.last_queued >= kPaddingMaxQueuedWithLoss;
  }
  if (lossy && queued) return false;
  return static_cast<double>(lost) < kPaddingMaxLoss * static_cast<double>(expected);
}

void BbrNetworkController::MaybeCutToDeliveredRate(Timestamp at_time) {
  // Only feedbacks after the last cut count: the loss that caused it proves nothing more.
  const bool startup = mode_ == STARTUP && last_cut_serial_ == 0;
  const int32_t cut_packets = startup ? kStartupDeliveredRatePackets : kDeliveredRatePackets;
  const double cut_loss = startup ? kStartupCutToDeliveredLoss : kCutToDeliveredLoss;
  const auto [expected, lost] = RecentLoss(cut_packets, last_cut_serial_);
  cap_held_ = !delivered_cap_.IsPlusInfinity() && at_time - last_cut_time_ < kCapHold;
  if (!delivered_cap_.IsPlusInfinity()) {
    // The cap rises with what the link delivers without heavy loss (a cut made too low, or a link
    // that widened). Once it no longer holds, it rises with what crossed over kMinDeliveredSpan
    // while the latest feedbacks lost nothing, and over kLongSpan while they still lose. It does
    // not end: a link that passes a packet at once and owes its time after (a token bucket) gives
    // delivery samples over short spans, and maxima, well above its rate, and an estimate freed
    // there overshot it by a third until the next cut. A rise reads the delivered rate at most
    // (the larger end packet left out): the link's kind is not known, and on a token bucket the
    // span's last packet crosses after it.
    const auto [since_expected, since_lost] = RecentLoss(kRecentLossPackets, last_cut_serial_);
    const auto [recent_expected, recent_lost] = RecentLoss(kDeliveredRatePackets, 0);
    const bool lossless = recent_expected >= kDeliveredRatePackets && recent_lost == 0;
    if (since_expected >= kRecentLossPackets &&
        static_cast<double>(since_lost) < kCapRiseMaxLoss * static_cast<double>(since_expected)) {
      delivered_cap_ =
          std::max(delivered_cap_,
                   cap_held_ ? GetDeliveredRate(last_cut_serial_, kLongSpan, /*at_most=*/true)
                             : GetDeliveredRate(0, lossless ? kMinDeliveredSpan : kLongSpan,
                                                /*at_most=*/true));
    }
  }
  if (settle_check_ != SettleCheck::kNone) {
    // A cut's feedbacks straddle the narrowing, and what crossed before it lifts the delivered
    // rate, up to twice the link's: once the feedbacks after the cut cover enough packets and the
    // link still drops or queues what is sent, the estimate settles on what those alone
    // delivered. An estimate kept there is checked once more over kLongSpan (the link's
    // bursts lift the shorter span's rate), and a settle is checked the same way as a cut.
    const auto [after_expected, after_lost] = RecentLoss(kRecentLossPackets, last_cut_serial_);
    const DataRate delivered = GetDeliveredRate(
        last_cut_serial_, settle_check_ == SettleCheck::kFirst ? kCutSpan : kLongSpan);
    if (after_expected >= kRecentLossPackets && !delivered.IsZero()) {
      const bool lossy =
          static_cast<double>(after_lost) >= kSettleMinLoss * static_cast<double>(after_expected);
      const bool queued = recent_feedbacks_.back().last_queued >= kSettleMinQueued;
      if ((lossy || queued) &&
          CutToDeliveredRate(at_time, delivered, kSettleMaxShare, after_lost, after_expected)) {
        settle_check_ = SettleCheck::kFirst;
      } else {
        settle_check_ =
            settle_check_ == SettleCheck::kFirst ? SettleCheck::kLong : SettleCheck::kNone;
        ZAMO_LOG(kLogInfo) << " bbrbw estimate kept after the cut at " << BandwidthEstimate().bps()
                           << " bps, delivered " << delivered.bps() << " bps, lost " << after_lost
                           << " of " << after_expected << ", last queued "
                           << recent_feedbacks_.back().last_queued.ms() << " ms";
      }
    }
  }
  if (expected < cut_packets ||
      static_cast<double>(lost) < cut_loss * static_cast<double>(expected)) {
    return;
  }
  // A fast link may deliver the recent feedbacks' packets in less than kCutSpan.
  DataRate delivered = GetDeliveredRate(0, kCutSpan);
  if (delivered.IsZero()) delivered = GetDeliveredRate(0, kMinDeliveredSpan);
  if (CutToDeliveredRate(at_time, delivered, 1.0, lost, expected)) {
    settle_check_ = SettleCheck::kFirst;
  }
}

bool BbrNetworkController::CutToDeliveredRate(Timestamp at_time, DataRate measured,
                                              double max_share, int32_t lost, int32_t expected) {
  const DataRate delivered = std::max(measured, DataRate::Bps(kMinPacingBps));
  const DataRate estimate = BandwidthEstimate();
  if (delivered >= estimate * max_share) return false;
  last_cut_serial_ = recv_feedback_count_;
  last_cut_time_ = at_time;
  cap_held_ = true;
  if (shared_state_) shared_state_->delivery_cut_ms.store(at_time.ms());
  // Single delivery samples run above the link's rate while the queue in front of it drains:
  // without the cap they would lift the estimate back within a feedback or two.
  delivered_cap_ = delivered;
  // The congestion maximum bounds the estimate; the smoothing filters and the average would
  // otherwise lift it back to the rate the link no longer carries.
  ++fb_cnt_;
  max_congestion_bandwidth_.Reset(delivered, fb_cnt_);
  congestion_sample_ = delivered;
  congestion_sample_used_ = true;
  recent_max_estimate_.Reset(delivered, recent_estimate_count_);
  recent_min_estimate_.Reset(delivered, recent_estimate_count_);
  ++recent_estimate_count_;
  bw_avg_ = std::min(bw_avg_, delivered);
  // A link that drops a third of what STARTUP sends is full.
  if (mode_ == STARTUP) is_at_full_bandwidth_ = true;
  ZAMO_LOG(kLogInfo) << " bbrbw estimate cut to the delivered rate " << delivered.bps()
                     << " bps from " << estimate.bps() << " bps, lost " << lost << " of "
                     << expected << " mode " << mode_;
  return true;
}

void BbrNetworkController::BeginPaddingDanger(Timestamp at_time) {
  if (!Switches().enable_padding_danger_opt.load(std::memory_order_relaxed)) return;
  cycle_current_offset_ = 1;
  last_cycle_start_ = at_time;
  pacing_gain_ = 0.75;
  is_padding_danger_ = true;
  ZAMO_LOG(kLogInfo) << " bbr begin congestion not froze padding force to 0.75";
}

NetworkControlUpdate BbrNetworkController::CreateRateUpdate(Timestamp at_time) {
  DataRate best = BandwidthEstimate();
  if (best.IsZero()) best = default_bandwidth_;
  const TimeDelta min_rtt = GetMinRtt();
  const DataSize one_bdp = GetTargetCongestionWindow(1.0);
  const DataRate pacing = PacingRate();
  DataRate target = best;
  const bool loss_opt = Switches().bwmax_loss_compensate_opt.load(std::memory_order_relaxed);
  if (loss_opt) target = std::max(target, drain_pacing_rate_);
  const int64_t now_ms = WallMs();
  ZAMO_LOG(kLogVerbose) << " bbr target rate CreateRateUpdate " << " best bw " << best.bps()
                        << " min rtt " << min_rtt.ms() << " pacing_rate " << pacing.bps()
                        << " target_rate " << target.bps() << " mode_ " << mode_;
  target = target * config_.encoder_rate_gain;
  ZAMO_LOG(kLogVerbose) << " bbr target rate  " << " target_rate " << target.bps()
                        << " pacing_rate " << pacing.bps()
                        << " encoder_rate_gain_in_probe_rtt " << 1.0 << " encoder_rate_gain "
                        << config_.encoder_rate_gain;

  NetworkControlUpdate update;
  update.best_bandwidth = best;
  TargetTransferRate transfer;
  transfer.at_time = at_time;
  transfer.network_estimate.at_time = at_time;
  transfer.network_estimate.bandwidth = target;
  transfer.network_estimate.round_trip_time = min_rtt;
  transfer.network_estimate.bwe_period = min_rtt * 8.0;
  transfer.network_estimate.loss_rate_ratio = static_cast<float>(255 * loss_rate_.GetLossRate());
  transfer.network_estimate.rtt_ms = static_cast<int32_t>(GetFeedbackRtt().ms());
  transfer.target_rate = target;
  update.target_rate = transfer;
  if (shared_state_) {
    shared_state_->feedback_loss_ratio.store(GetFeedbackLossPercent() / 100.0f);
  }

  PacerConfig pacer;
  pacer.at_time = at_time;
  pacer.time_window = min_rtt * 0.25;
  pacer.data_window = pacing * pacer.time_window;
  update.congestion_window = GetCongestionWindow();

  const bool screen = shared_state_ && shared_state_->g_zamo_is_pub_stream_have_screen().load();
  const bool network_ok = shared_state_ && shared_state_->g_is_network_ok().load();
  const int64_t jitter_ms = jitter_avg_ < TimeDelta::Zero() ? 0 : JitterMs();
  if (last_prior_in_flight_ >= congestion_window_ && !screen) {
    window_reached_ms_ = now_ms;
    congestion_hold_ = true;
  } else if (instant_rtt_ >= TimeDelta::Micros(2000000) ||
             (instant_rtt_ >= TimeDelta::Micros(800000) && now_ms < window_reached_ms_ + 3000 &&
              (rtt_fast_ext_.ms() >= 1 || downstream_congestion_delay_.ms() > 300 ||
               jitter_ms > 100 || bw_compensate_coeff_ > 1.2))) {
    congestion_hold_ = true;
  } else {
    congestion_hold_ = false;
    status_due_ = now_ms >= last_status_ms_ + kStatusIntervalMs;
  }

  if (HasMaxRate()) {
    const DataRate limit = GetConstraintRateLimit();
    if (mode_ == PROBE_BW && RawBandwidthEstimate() >= limit &&
        now_ms - below_limit_ms_ >= kFreezeHoldMs && FastRtt().ms() <= 399 &&
        instant_rtt_.ms() - min_rtt.ms() <= 199 && loss_rate_.GetLossRate() < 0.2) {
      pacer.pad_window = DataSize::Zero();
      sampler_.SetNeedFrozenBwe(true);
      if (!bandwidth_frozen_) is_padding_danger_ = false;
      bandwidth_frozen_ = true;
      periodic_status_ = false;
    } else if (mode_ == STARTUP || (mode_ == PROBE_BW && pacing_gain_ >= 1)) {
      // Padding probes for more: in the cruise phases (gain 1) it would only take the link
      // from the media the encoder could send at the estimate.
      const bool probing = mode_ == STARTUP ? StartupHasDelivered() : pacing_gain_ > 1;
      pacer.pad_window = probing ? pacing * pacer.time_window : DataSize::Zero();
      sampler_.SetNeedFrozenBwe(false);
      if (bandwidth_frozen_) {
        bandwidth_frozen_ = false;
        BeginPaddingDanger(at_time);
      }
      if (mode_ == PROBE_BW && bw_avg_ < limit * 0.8) below_limit_ms_ = now_ms;
      periodic_status_ = true;
    } else {
      pacer.pad_window = DataSize::Zero();
      sampler_.SetNeedFrozenBwe(false);
      if (bandwidth_frozen_) {
        bandwidth_frozen_ = false;
        BeginPaddingDanger(at_time);
      }
      periodic_status_ = bw_avg_ < limit * 0.8;
      if (periodic_status_) below_limit_ms_ = now_ms;
    }
  } else {
    const bool padding = StartupHasDelivered() || (mode_ == PROBE_BW && pacing_gain_ > 1);
    pacer.pad_window = padding ? pacing * pacer.time_window : DataSize::Zero();
  }
  if (!RecentLossAllowsPadding()) pacer.pad_window = DataSize::Zero();
  if (Switches().enable_padding_danger_opt.load(std::memory_order_relaxed)) {
    if (is_padding_danger_) {
      if (cycle_current_offset_ == 0) {
        is_padding_danger_ = false;
      } else {
        pacer.pad_window = DataSize::Zero();
      }
    }
    ZAMO_LOG(kLogVerbose) << " bbr begin congestion not froze padding danger cycle_current_offset_:"
                          << cycle_current_offset_ << " is_padding_danger_:" << is_padding_danger_
                          << " window:" << pacer.pad_window.bytes()
                          << " pacing gain:" << pacing_gain_;
  }
  update.pacer_config = pacer;
  update.pacing_gain = pacing_rate_.IsZero() ? 1.0 : pacing_gain_;

  bool periodic = false;
  if (periodic_status_ && now_ms >= last_periodic_status_ms_ + kStatusIntervalMs) {
    periodic = true;
    last_periodic_status_ms_ = now_ms;
  }
  if ((status_due_ && !network_ok) || congestion_hold_ || periodic) {
    last_status_ms_ = now_ms;
    std::ostringstream intervals;
    for (int i = 0; i < feedback_interval_count_; ++i) intervals << feedback_intervals_[i] / 10 << "-";
    feedback_interval_count_ = 0;
    const double drain_loss = static_cast<double>(drain_loss_filter_.GetSecondBest());
    ZAMO_LOG(kLogInfo) << " bbrbw best bw " << best.bps() << " bps " << " instant_bw "
                       << instant_bw_of_last_sample_.bps() << " bps " << " bw_avg_ "
                       << bw_avg_.bps() << " bps " << " predict_feedback_bw_ "
                       << predict_next_feedback_bandwidth_.bps() << " bps " << " bw_max_origin "
                       << max_bandwidth_.GetBest().bps() << " bps " << " bw_max_congest "
                       << max_congestion_bandwidth_.GetBest().bps() << " bps " << " 1bdp "
                       << one_bdp.bytes() << " pacing_gain_ " << pacing_gain_ << " send_rate "
                       << last_sample_.send_rate.bps() << " bps " << " congestion_window "
                       << congestion_window_.bytes() << " data_in_flight "
                       << last_prior_in_flight_.bytes() << " min_rtt: " << min_rtt.ms() << " ms"
                       << " mrtt_20s_f_:" << mrtt_20s_f_ << " instant_rtt " << instant_rtt_.ms()
                       << " ori_rtt_ " << ori_rtt_.ms() << " min_Rtt_Fast_ " << min_rtt_fast_.ms()
                       << " rtt_fast_ext_ " << rtt_fast_ext_.ms() << " downstream_conges_d "
                       << downstream_congestion_delay_.ms() << " cycle_offset_ "
                       << cycle_current_offset_ << " round_trip_ " << round_trip_count_
                       << " pa_dan " << is_padding_danger_ << " loss_rate_1s: "
                       << loss_rate_.GetLossRate() << " loss_rate_drain " << drain_loss / 100
                       << " pacing_rate: " << pacing.bps() << " bps" << " drain_jitter_ "
                       << jitter_ms << " padding_config_rate " << pacer.pad_rate().bps()
                       << " fb_cnt_:" << fb_cnt_ << " cf_avg_ "
                       << current_feadback_bps_avg_.bps() << " bps " << " rf_count_ "
                       << recv_feedback_count_ << " fb_seq_:" << fb_seq_ << " fb_val(10ms) "
                       << intervals.str() << " mx_con " << mx_con_ << " ok " << network_ok;
  }
  return update;
}

NetworkControlUpdate BbrNetworkController::OnTargetRateConstraints(TargetRateConstraints msg) {
  const int64_t audio = static_cast<int64_t>(AudioFactor() * static_cast<double>(audio_max_bitrate_));
  bool reset = false;
  if (!Switches().disable_audio_change_to_video_bw_opt.load(std::memory_order_relaxed) &&
      msg.max_data_rate && is_audio_mode_ && is_at_full_bandwidth_ &&
      audio < msg.max_data_rate->bps() && last_bandwidth_estimate_ >= DataRate::Bps(audio)) {
    reset = true;
    ZAMO_LOG(kLogInfo) << " BBR audio change to video and is_bw_max_need_change_for_profile_change"
                          " is ture handle "
                       << static_cast<const void*>(this);
  } else if (!Switches().disable_video_change_to_video_bw_opt.load(std::memory_order_relaxed) &&
             msg.max_data_rate && is_at_full_bandwidth_ && !is_audio_mode_ && HasMaxRate() &&
             !constraints_.max_data_rate->IsPlusInfinity() &&
             audio_max_bitrate_ / 2 + constraints_.max_data_rate->bps() <
                 msg.max_data_rate->bps() &&
             sampler_.is_need_frozen_bwe()) {
    reset = true;
    ZAMO_LOG(kLogInfo) << " BBR video change to larger video and "
                          "is_bw_max_need_change_for_profile_change is ture  handle "
                       << static_cast<const void*>(this);
  }
  constraints_ = msg;
  max_rate_limit_ = constraints_.max_data_rate.value_or(DataRate::Zero());
  if (msg.max_data_rate) {
    // A maximum of 20 bps or less marks an audio-only profile.
    is_audio_mode_ = msg.max_data_rate->bps() < 21;
    sampler_.SetPaddingProfileRate(*msg.max_data_rate);
    ZAMO_LOG(kLogInfo) << " BBR max_bwe " << msg.max_data_rate->bps() << " bps"
                       << " is_at_full_bandwidth_ " << is_at_full_bandwidth_ << " is_audio_mode_ "
                       << is_audio_mode_ << " handle " << static_cast<const void*>(this);
  }
  if (reset) {
    const DataRate limit = GetConstraintRateLimit();
    max_bandwidth_.Update(limit, round_trip_count_);
    if (max_congestion_bandwidth_.GetBest() < limit) UpdateCongestionFilter(limit);
    bw_avg_ = limit;
    ++round_trip_count_;
  }
  return CreateRateUpdate(msg.at_time);
}

}  // namespace bbr
}  // namespace rtcore_qos
