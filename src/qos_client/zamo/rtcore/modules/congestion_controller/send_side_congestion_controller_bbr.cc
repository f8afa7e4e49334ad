/*
 * Connects the real-time send path to a BBR controller: sent packets and transport feedback go in,
 * and the controller's updates go out to the pacer, the resend limiter and the network observer
 * through a control handler. Handler and controller are created when the first network observer
 * registers; until then constraints are merely stored. Many updates are also held back until a
 * first feedback has given a result. feedback_mutex_ guards this state and is taken before
 * observer_lock_, an order new code must keep. A side path feeds bandwidth, RTT and loss into
 * windowed filters that decide whether the network counts as healthy.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller_bbr.h"

#include <algorithm>
#include <cstdint>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/rate_limiter.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/control_handler_rtp.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {
constexpr int64_t kRetransmissionWindowMs = 500;
constexpr int64_t kBandwidthWindowMs = 3000;
constexpr int64_t kRttWindowMs = 10000;
constexpr int64_t kLossWindowMs = 10000;
// These three replace the limits given to the constructor when the controller is created.
constexpr int32_t kControllerMinBps = 30000;
constexpr int32_t kControllerStartBps = 800000;
constexpr int32_t kControllerMaxBps = 2000000;
// Both health limits are exclusive: an RTT of 600 ms or a loss of 50 already fails.
constexpr uint32_t kMaxHealthyRttMs = 600;
constexpr uint32_t kMaxHealthyLoss = 50;

// The health filters run on the system clock, not on the clock passed in, so a simulated clock
// does not move their windows. Construction, updates and resets must all use this one.
int64_t RealTimeMs() { return rtcore::Clock::SystemClock()->NowMillis(); }

// Any mode not named here, including an unknown one, gets the lowest limit.
int64_t AudioMaxBitrateForMode(int mode) {
  if (mode == 18 || mode == 19) return 300000;
  if (mode == 16 || mode == 17) return 212400;
  return 165400;
}
}  // namespace

// Builds the pacer, limiter and filters but neither controller nor handler; both wait for
// RegisterNetworkObserver. The constraints are set in the body because ConvertConstraints reads
// clock_, which has to be initialised first.
SendSideCongestionControllerBbr::SendSideCongestionControllerBbr(
    rtcore::Clock* clock, RtcEventLog* event_log, PacketRouter* packet_router,
    int32_t start_bitrate_bps, int32_t min_bitrate_bps, int32_t max_bitrate_bps,
    EngineConfig* shared_state, int /*protocol_version*/)
    : shared_state_(shared_state),
      clock_(clock),
      event_log_(event_log),
      last_report_block_time_(Timestamp::Millis(clock->NowMillis())),
      pacer_(std::make_unique<PacedSender>(clock, packet_router, event_log, shared_state)),
      retransmission_rate_limiter_(
          std::make_unique<rtcore::RateLimiter>(clock, kRetransmissionWindowMs)),
      transport_feedback_adapter_(clock),
      bandwidth_filter_(kBandwidthWindowMs, 0, RealTimeMs()),
      rtt_filter_(kRttWindowMs, 0, RealTimeMs()),
      loss_filter_(kLossWindowMs, 0, RealTimeMs()) {
  initial_constraints_ = ConvertConstraints(min_bitrate_bps, max_bitrate_bps, start_bitrate_bps);
  ZAMO_LOG(kLogInfo) << "InitBWE max_padding_bitrate_bps  " << max_bitrate_bps << " min_bps "
                     << min_bitrate_bps << " start_bps " << start_bitrate_bps;
  pacer_->SetEstimatedBitrate(static_cast<uint32_t>(start_bitrate_bps));
  pacer_->SetMinPacingRate(static_cast<uint32_t>(min_bitrate_bps));
  // The pacer's factors over the start rate would burst the first key frame at a multiple of a
  // rate nobody has measured: until a feedback shows delivery, pace at the controller's start.
  pacer_->SetStartRateCap(static_cast<uint32_t>(
      start_bitrate_bps > 0 ? std::min(start_bitrate_bps, kControllerStartBps)
                            : kControllerStartBps));
}

SendSideCongestionControllerBbr::~SendSideCongestionControllerBbr() = default;

int64_t SendSideCongestionControllerBbr::NowMs() const { return clock_->NowMillis(); }

// Maps the callers' integers to constraints: a negative minimum becomes 0, a maximum of 0 or less
// means no upper bound, and a start of 0 or less is left unset so that an earlier one can stand.
TargetRateConstraints SendSideCongestionControllerBbr::ConvertConstraints(
    int64_t min_bps, int64_t max_bps, int64_t start_bps) const {
  TargetRateConstraints constraints;
  constraints.at_time = Timestamp::Millis(NowMs());
  constraints.min_data_rate = DataRate::Bps(std::max<int64_t>(min_bps, 0));
  constraints.max_data_rate = max_bps > 0 ? DataRate::Bps(max_bps) : DataRate::PlusInfinity();
  if (start_bps > 0) constraints.starting_rate = DataRate::Bps(start_bps);
  return constraints;
}

void SendSideCongestionControllerBbr::RegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  // Needs no lock here, as the adapter guards its observer list with a mutex of its own.
  transport_feedback_adapter_.RegisterPacketFeedbackObserver(observer);
}

void SendSideCongestionControllerBbr::DeRegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  transport_feedback_adapter_.DeRegisterPacketFeedbackObserver(observer);
}

// The first observer stays until it is deregistered; a second call meanwhile does nothing. The
// handler survives a deregistration, so a later observer is handed to the existing one.
void SendSideCongestionControllerBbr::RegisterNetworkObserver(Observer* observer) {
  std::lock_guard<std::recursive_mutex> feedback_lock(feedback_mutex_);
  rtc::ScopedCriticalSection lock(&observer_lock_);
  if (network_observer_ != nullptr) return;
  network_observer_ = observer;
  if (control_handler_) control_handler_->set_observer(observer);
  // MaybeCreateControllersLocked takes observer_lock_ again on this thread, which works because
  // that lock can be re-entered.
  if (!controller_) MaybeCreateControllersLocked();
}

void SendSideCongestionControllerBbr::DeRegisterNetworkObserver() {
  // OnTransportFeedback holds this mutex throughout, so a feedback being handled on another thread
  // finishes before the observer is removed. The controller stays and keeps its estimate for the
  // next observer.
  std::lock_guard<std::recursive_mutex> feedback_lock(feedback_mutex_);
  rtc::ScopedCriticalSection lock(&observer_lock_);
  network_observer_ = nullptr;
  // The handler stops reporting too: the observer may be gone once this returns.
  if (control_handler_) control_handler_->set_observer(nullptr);
}

void SendSideCongestionControllerBbr::RegisterPacketArrivedObserver(
    PacketArrivedObserver* observer) {
  rtc::ScopedCriticalSection lock(&observer_lock_);
  // Unlike the network observer, a new one simply replaces the old.
  packet_arrived_observer_ = observer;
}

void SendSideCongestionControllerBbr::DeRegisterPacketArrivedObserver() {
  // OnPacketArrive is called under this lock, so a call running on another thread has ended once
  // this returns.
  rtc::ScopedCriticalSection lock(&observer_lock_);
  packet_arrived_observer_ = nullptr;
}

// The caller holds feedback_mutex_. The handler is made before the controller, so wherever
// controller_ is set, control_handler_ is too.
void SendSideCongestionControllerBbr::MaybeCreateControllersLocked() {
  {
    rtc::ScopedCriticalSection lock(&observer_lock_);
    if (network_observer_ == nullptr) return;
    if (!control_handler_) {
      control_handler_ =
          std::make_unique<ControlHandlerRtp>(network_observer_, pacer_.get(), shared_state_);
      // Passes on a limit that SetAllocatedSendBitrateLimits may have stored before the handler
      // existed.
      control_handler_->set_video_max_bps(video_max_bps_);
    }
  }
  // Overwrites whatever the constructor or ApplyConstraintsLocked stored, so a new controller
  // starts at 800000 bps within 30000 to 2000000.
  initial_constraints_.at_time = Timestamp::Millis(NowMs());
  initial_constraints_.min_data_rate = DataRate::Bps(kControllerMinBps);
  initial_constraints_.max_data_rate = DataRate::Bps(kControllerMaxBps);
  initial_constraints_.starting_rate = DataRate::Bps(kControllerStartBps);
  if (controller_) return;
  NetworkControllerConfig config;
  config.constraints = initial_constraints_;
  config.shared_state = shared_state_;
  config.event_log = event_log_;
  controller_ = controller_factory_.Create(config);
  // Has an effect just when a feedback came before the controller existed; otherwise the check for
  // a first feedback ends it at once.
  UpdateControllerWithTimeIntervalLocked();
}

// Before the first feedback the controller has measured nothing, so no interval update is asked of
// it or posted.
void SendSideCongestionControllerBbr::UpdateControllerWithTimeIntervalLocked() {
  if (!controller_ || !feedback_received_) return;
  ProcessInterval msg;
  msg.at_time = Timestamp::Millis(NowMs());
  PostUpdatesLocked(controller_->OnProcessInterval(msg));
}

void SendSideCongestionControllerBbr::PostUpdatesLocked(const NetworkControlUpdate& update) {
  // Resends are bounded by what the link is estimated to carry: a burst of requests at a narrow
  // link's onset would otherwise resend far more than crosses it. Not by the rate the latest few
  // feedbacks delivered as well: at the onset that sample runs far under the link, and the repair
  // of the key frame the link had just dropped waited on it until the receiver gave up asking.
  if (update.target_rate && !update.target_rate->target_rate.IsInfinite()) {
    // Clamped before the cast to 32 bits: 5000000000 becomes 4294967295, where a plain cast would
    // wrap to 705032704.
    retransmission_rate_limiter_->SetMaxRate(static_cast<uint32_t>(
        std::min<int64_t>(update.target_rate->target_rate.bps(), UINT32_MAX)));
  }
  if (control_handler_) control_handler_->PostUpdates(update);
}

// Without a controller the constraints are stored for later. With one, it takes them in either
// case; post decides merely whether its answer is passed on.
void SendSideCongestionControllerBbr::ApplyConstraintsLocked(
    const TargetRateConstraints& constraints, bool post) {
  if (!controller_) {
    // Saved first because the next line overwrites it; constraints without a start rate keep the
    // earlier one.
    const std::optional<DataRate> starting_rate = initial_constraints_.starting_rate;
    initial_constraints_ = constraints;
    if (!initial_constraints_.starting_rate) initial_constraints_.starting_rate = starting_rate;
    return;
  }
  NetworkControlUpdate update = controller_->OnTargetRateConstraints(constraints);
  if (post) PostUpdatesLocked(update);
}

void SendSideCongestionControllerBbr::SetBweBitrates(int32_t min_bitrate_bps,
                                                     int32_t start_bitrate_bps,
                                                     int32_t max_bitrate_bps) {
  // A start or maximum of -1 makes the whole call a no-op. The minimum is not tested;
  // ConvertConstraints raises a negative one to 0.
  if (start_bitrate_bps == -1 || max_bitrate_bps == -1) return;
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // BBR gets a maximum of 1 bps and the fixed start, whatever the caller asked.
  const TargetRateConstraints constraints =
      ConvertConstraints(min_bitrate_bps, 1, kControllerStartBps);
  if (!controller_) {
    ApplyConstraintsLocked(constraints, false);
    return;
  }
  // Calls the controller directly instead of through ApplyConstraintsLocked, because the answer is
  // edited before it is posted.
  NetworkControlUpdate update = controller_->OnTargetRateConstraints(constraints);
  if (update.target_rate) {
    // The constraints carry a maximum of 1 bps, so the answer's rates are replaced: the handler
    // and the resend limiter get 800000 instead.
    update.target_rate->target_rate = DataRate::Bps(kControllerStartBps);
    update.target_rate->network_estimate.bandwidth = DataRate::Bps(kControllerStartBps);
  }
  ZAMO_LOG(kLogInfo) << "SetBweBitrates max_padding_bitrate_bps  " << 1 << " min_bps "
                     << min_bitrate_bps << " start_bps " << kControllerStartBps;
  PostUpdatesLocked(update);
  controller_->SetStartBitrate(kControllerStartBps);
}

void SendSideCongestionControllerBbr::SetAllocatedSendBitrateLimits(
    int32_t min_send_bitrate_bps, int32_t max_padding_bitrate_bps) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // ConvertConstraints reads 0 as no upper bound, so a request for 0 is passed as 1 bps to stay a
  // limit.
  const int32_t padding = max_padding_bitrate_bps == 0 ? 1 : max_padding_bitrate_bps;
  // Leaves 20% headroom over the request: 1000000 gives the controller a maximum of 1200000.
  // CalculateNetworkIsOK divides by the same 1.2, so the two must change together.
  const float max_video_bwe = static_cast<float>(padding) * 1.2f;
  ApplyConstraintsLocked(
      ConvertConstraints(kControllerMinBps, static_cast<int>(max_video_bwe), kControllerStartBps),
      feedback_received_);
  pacer_->SetMinPacingRate(static_cast<uint32_t>(min_send_bitrate_bps));
  ZAMO_LOG(kLogInfo) << "Update max_padding_bitrate_bps  " << padding << " max_video_bwe_bps_ "
                     << max_video_bwe << " min_send_bitrate_bps " << min_send_bitrate_bps;
  // Stores the adjusted value, so a request for 0 is kept as 1 and the health check still runs,
  // with a bandwidth threshold of 0. The handler's video limit below keeps the real 0.
  total_requested_padding_bitrate_ = padding;
  video_max_bps_ = std::max(max_padding_bitrate_bps, 0);
  if (control_handler_) control_handler_->set_video_max_bps(video_max_bps_);
}

void SendSideCongestionControllerBbr::OnNetworkRouteChanged(const NetworkRoute& route,
                                                            int32_t start_bitrate_bps,
                                                            int32_t min_bitrate_bps,
                                                            int32_t max_bitrate_bps) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  transport_overhead_bytes_per_packet_ = route.packet_overhead;
  NetworkRouteChange msg;
  msg.at_time = Timestamp::Millis(NowMs());
  msg.constraints = ConvertConstraints(min_bitrate_bps, max_bitrate_bps, start_bitrate_bps);
  // Before the first feedback the controller is not told about the route; the overhead is stored
  // and the pacer updated regardless.
  if (controller_ && feedback_received_) PostUpdatesLocked(controller_->OnNetworkRouteChange(msg));
  // Bytes in flight on the old route should not hold the pacer back on the new one. The adapter's
  // own count is not cleared, so the next feedback reports it to the handler again.
  pacer_->UpdateOutstandingData(0);
}

void SendSideCongestionControllerBbr::SetEngineMode(int mode) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  const int64_t audio_max_bps = AudioMaxBitrateForMode(mode);
  // The limit goes straight to the controller and is not stored here, so it takes effect just when
  // a controller exists.
  if (controller_) controller_->SetAudioMaxBitrate(audio_max_bps);
  ZAMO_LOG(kLogInfo) << " SetEngineMode audio_max_bps " << audio_max_bps;
}

// Reports the bandwidth estimate, not the target rate. It returns false and leaves the output
// alone until the handler has a transfer rate.
bool SendSideCongestionControllerBbr::AvailableBandwidth(uint32_t* bandwidth_bps) const {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  if (!control_handler_) return false;
  const std::optional<TargetTransferRate> rate = control_handler_->last_transfer_rate();
  if (!rate) return false;
  *bandwidth_bps = static_cast<uint32_t>(rate->network_estimate.bandwidth.bps());
  return true;
}

// Gives the whole last rate, target included, where AvailableBandwidth gives just the estimate.
std::optional<TargetTransferRate> SendSideCongestionControllerBbr::LastTransferRate() const {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  if (!control_handler_) return std::nullopt;
  return control_handler_->last_transfer_rate();
}

int64_t SendSideCongestionControllerBbr::GetPacerQueuingDelayMs() const {
  // Read without feedback_mutex_: pacer_ is set in the constructor and not replaced here, so
  // callers do not wait for a feedback being handled.
  return pacer_->OldestQueuedPacketAgeMs();
}

int64_t SendSideCongestionControllerBbr::GetFirstPacketTimeMs() const {
  return pacer_->FirstSentPacketTimeMs();
}

void SendSideCongestionControllerBbr::AddPacket(uint32_t ssrc, uint16_t sequence_number,
                                                size_t length,
                                                const PacedPacketInfo& pacing_info) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  packets_sent_ = true;
  ZAMO_LOG(kLogVerbose) << " BBRBW length " << length << " transport_overhead_bytes_per_packet_ "
                        << transport_overhead_bytes_per_packet_;
  // The length is passed on as given; the per-packet overhead appears in the log line but is not
  // added.
  transport_feedback_adapter_.AddPacket(ssrc, sequence_number, length, pacing_info);
}

void SendSideCongestionControllerBbr::OnSentPacket(const SentPacketInfo& sent_packet) {
  if (sent_packet.packet_id == -1) return;
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // The same send may be reported twice in a row. Without this check the controller would count it
  // twice; the same id with a new send time still passes.
  if (sent_packet.packet_id == last_sent_packet_id_ &&
      sent_packet.send_time_ms == last_sent_time_ms_) {
    return;
  }
  packets_sent_ = true;
  last_sent_packet_id_ = sent_packet.packet_id;
  last_sent_time_ms_ = sent_packet.send_time_ms;
  std::optional<SentPacket> packet = transport_feedback_adapter_.ProcessSentPacket(sent_packet);
  // The controller's answer to a sent packet changes nothing at the handler.
  if (packet && controller_) controller_->OnSentPacket(*packet);
}

// Runs the whole feedback path under one lock: match the packets, lift the start cap, tell the
// arrival observer, update the controller and handler, then refresh the statistics. The order
// matters, as the handler's report is read after the controller's update has been posted.
void SendSideCongestionControllerBbr::OnTransportFeedback(const rtcp::TransportFeedback& feedback) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // A feedback with the same base number as the one before is taken as a repeat and dropped before
  // it can touch the adapter's clock or history.
  if (feedback.GetBaseSequence() == last_feedback_base_sequence_) return;
  last_feedback_base_sequence_ = feedback.GetBaseSequence();

  uint8_t server_loss_rate = 0;
  uint16_t server_rtt_ms = 0;
  // Server figures older than kServerReportMaxAgeMs are not used; loss and RTT then go into the
  // statistics as 0.
  if (shared_state_ && NowMs() - shared_state_->last_recv_time_ms.load() <= kServerReportMaxAgeMs) {
    server_loss_rate = shared_state_->server_loss_rate().load();
    server_rtt_ms = shared_state_->server_rtt_ms().load();
  }

  // Empty for a feedback that lists no packet. The block below is then skipped and the earlier
  // statistics stay.
  std::optional<TransportPacketsFeedback> result =
      transport_feedback_adapter_.ProcessTransportFeedback(feedback);
  if (result) {
    // Opens the gates in the other methods: from here on, receiver reports, route changes and new
    // limits reach the controller and their answers are posted.
    feedback_received_ = true;
    // A packet counts as delivered if its receive time is neither plus infinity, the mark for
    // lost, nor -1 us. The arrival loop below applies the same test.
    const auto delivered = [](const PacketResult& packet) {
      return !packet.receive_time.IsPlusInfinity() && packet.receive_time.us() != -1;
    };
    // Happens once: a feedback that shows nothing but losses leaves the cap on, and the first
    // delivered packet removes it for good.
    if (start_rate_capped_ && std::any_of(result->packet_feedbacks.begin(),
                                          result->packet_feedbacks.end(), delivered)) {
      pacer_->SetStartRateCap(0);
      start_rate_capped_ = false;
    }
    {
      rtc::ScopedCriticalSection observer_lock(&observer_lock_);
      if (packet_arrived_observer_ != nullptr) {
        // Grouped by SSRC. With the padding table off, SSRC and RTP number are both 0 and all
        // arrivals share group 0. The observer is called even if nothing arrived.
        std::map<uint32_t, std::vector<ArrivedPacket>> arrived;
        for (const PacketResult& packet : result->packet_feedbacks) {
          if (packet.receive_time.IsPlusInfinity() || packet.receive_time.us() == -1) continue;
          ArrivedPacket entry;
          entry.transport_sequence_number =
              static_cast<uint16_t>(packet.sent_packet.sequence_number);
          entry.rtp_sequence_number = packet.sent_packet.rtp_sequence_number;
          entry.ssrc = packet.sent_packet.ssrc;
          arrived[packet.sent_packet.ssrc].push_back(entry);
        }
        packet_arrived_observer_->OnPacketArrive(arrived);
      }
    }
    int32_t reported_bps = 0;
    uint8_t fraction_loss = 0;
    int32_t rtt_ms = 0;
    int32_t origin_target_bps = 0;
    if (controller_) {
      // The target is noted before the update is posted, so the statistics hold the controller's
      // own figure rather than what the handler reports.
      const NetworkControlUpdate update = controller_->OnTransportPacketsFeedback(*result);
      if (update.target_rate) {
        origin_target_bps = static_cast<int32_t>(update.target_rate->target_rate.bps());
      }
      PostUpdatesLocked(update);
      if (control_handler_) {
        control_handler_->OnBandwidthEstimate(controller_->GetPredictedFeedbackBandwidth());
        bool changed = false;
        control_handler_->GetLastReport(&reported_bps, &fraction_loss, &rtt_ms, &changed);
        // The health filters get a sample just when the handler's report has changed, not on every
        // feedback.
        if (changed) {
          // The handler's loss runs from 0 to 255; dividing by 2.5 brings it near percent, so 100
          // becomes 40.
          CalculateNetworkIsOK(static_cast<uint32_t>(reported_bps),
                               static_cast<uint8_t>(static_cast<int>(fraction_loss / 2.5)),
                               static_cast<uint32_t>(rtt_ms));
        }
      }
    }
    const bool short_period_off =
        QivGlobalConfig::qos_config.disable_short_peroid_lossrate_for_fec.load(
            std::memory_order_relaxed);
    // Two sources for the loss statistic: the handler's last report, already on the 255 scale, or
    // the controller's percentage for the feedback, multiplied by 2.5, so 40 becomes 100. Without
    // a controller both are 0.
    const int8_t feedback_loss = controller_ ? controller_->GetFeedbackLossPercent() : 0;
    feedback_statistics_.loss_255 =
        short_period_off ? fraction_loss : static_cast<uint8_t>(static_cast<int>(feedback_loss * 2.5));
    feedback_statistics_.rtt_ms = static_cast<uint64_t>(rtt_ms);
    feedback_statistics_.server_loss_rate = server_loss_rate;
    feedback_statistics_.server_rtt_ms = server_rtt_ms;
    feedback_statistics_.origin_target_bps = origin_target_bps;
    ZAMO_LOG(kLogVerbose) << "OnTransportFeedback: bw: " << reported_bps
                          << ", loss:" << static_cast<int>(fraction_loss) << ", rtt:" << rtt_ms
                          << ", origin bw:" << origin_target_bps;
  }

  // Outside the block above, so a feedback without packets also refreshes the handler's view of
  // the flight.
  const DataSize outstanding = transport_feedback_adapter_.GetOutstandingData();
  ZAMO_LOG(kLogVerbose) << " bbr in_flight_data " << outstanding.bytes();
  if (control_handler_ && feedback_received_) control_handler_->OnOutstandingData(outstanding);
}

// Adds one sample to each filter and judges the windows rather than the sample: bandwidth must
// reach 90% of the wanted rate while RTT and loss stay under their limits. Without a requested
// rate the earlier verdict stands.
void SendSideCongestionControllerBbr::CalculateNetworkIsOK(uint32_t bandwidth_bps, uint8_t loss,
                                                           uint32_t rtt_ms) {
  // OnTransportFeedback already holds this mutex when it calls here, which is one reason it has to
  // be recursive.
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  if (shared_state_) {
    shared_state_->g_twcc_rtt().exchange(static_cast<int32_t>(rtt_ms));
    shared_state_->g_twcc_loss_rate().exchange(loss);
  }
  const int64_t now_ms = RealTimeMs();
  bandwidth_filter_.Update(static_cast<int32_t>(bandwidth_bps), now_ms);
  rtt_filter_.Update(static_cast<int32_t>(rtt_ms), now_ms);
  loss_filter_.Update(loss, now_ms);
  const int32_t max_bwe = bandwidth_filter_.GetBest();
  const int32_t max_rtt = rtt_filter_.GetBest();
  // Loss is judged by the third best sample, where bandwidth and RTT use the best.
  const int32_t max_loss = loss_filter_.GetThirdBest();
  bool network_ok = shared_state_ ? shared_state_->g_is_network_ok().load() : true;
  if (total_requested_padding_bitrate_ != 0) {
    int64_t limit = total_requested_padding_bitrate_;
    if (controller_ &&
        QivGlobalConfig::qos_config.big_video_opt_param.load(std::memory_order_relaxed) > 0) {
      // Takes the 1.2 headroom of SetAllocatedSendBitrateLimits back out, so a controller limit of
      // 1200000 compares as about 1000000. The cap can lower the wanted rate but not raise it, and
      // a cap of 0 is ignored.
      const int64_t cap = static_cast<int64_t>(
          static_cast<float>(controller_->GetMaxRateLimit().bps()) / 1.2f);
      if (cap > 0 && cap < limit) limit = cap;
    }
    // For a wanted rate of 1000000 the threshold is 900000, unless kMaxPaddingBps is lower.
    const uint32_t threshold = std::min(
        static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(limit) * 0.9)),
        kMaxPaddingBps);
    // The sign is tested before the cast, since -1 would become 4294967295 and pass any threshold.
    network_ok = max_bwe >= 0 && static_cast<uint32_t>(max_bwe) >= threshold &&
                 max_rtt < static_cast<int32_t>(kMaxHealthyRttMs) &&
                 max_loss < static_cast<int32_t>(kMaxHealthyLoss);
    if (shared_state_) shared_state_->g_is_network_ok().exchange(network_ok);
  }
  ZAMO_LOG(kLogVerbose) << "CalculateNetworkIsOK: g_is_network_ok " << network_ok
                        << " max_bwe_rate " << max_bwe << " max_twcc_rtt " << max_rtt
                        << " max_twcc_loss " << max_loss << " bandwidth " << bandwidth_bps
                        << " loss " << static_cast<int>(loss) << " twcc_loss_rate_ "
                        << (shared_state_ ? shared_state_->g_twcc_loss_rate().load() : loss)
                        << " rtt " << rtt_ms << " total_requested_padding_bitrate_ "
                        << total_requested_padding_bitrate_ << " kMaxPaddingBps "
                        << kMaxPaddingBps;
}

void SendSideCongestionControllerBbr::OnReceivedRtcpReceiverReport(
    const ReportBlockList& report_blocks, int64_t rtt_ms, int64_t now_ms) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // Loss is handled before the RTT, and also without a controller, so that the stored blocks stay
  // current for the next difference.
  HandleReportBlocksLocked(report_blocks, now_ms);
  if (controller_ && feedback_received_) {
    RoundTripTimeUpdate msg;
    msg.receive_time = Timestamp::Millis(now_ms);
    msg.round_trip_time = TimeDelta::Millis(rtt_ms);
    msg.smoothed = false;
    PostUpdatesLocked(controller_->OnRoundTripTimeUpdate(msg));
  }
}

// Receiver reports carry running totals, so loss is the difference from the last block of the same
// SSRC, summed over the sources. The first block from a source adds nothing and becomes the base
// for the next.
void SendSideCongestionControllerBbr::HandleReportBlocksLocked(
    const ReportBlockList& report_blocks, int64_t now_ms) {
  if (report_blocks.empty()) return;
  uint32_t lost_delta = 0;
  uint32_t expected_delta = 0;
  for (const RTCPReportBlock& block : report_blocks) {
    auto it = last_report_blocks_.find(block.source_ssrc);
    if (it != last_report_blocks_.end()) {
      // If a source goes from 5 to 8 lost and from 1000 to 1100 in highest number, it adds 3 lost
      // and 100 expected, which is reported as 97 received.
      lost_delta += block.packets_lost - it->second.packets_lost;
      expected_delta +=
          block.extended_highest_sequence_number - it->second.extended_highest_sequence_number;
    }
    last_report_blocks_[block.source_ssrc] = block;
  }
  // Nothing is reported if no new packet was expected or none got through. The start time then
  // stays, so the next report's interval reaches back to the last usable one.
  if (expected_delta == 0 || static_cast<int32_t>(expected_delta - lost_delta) <= 0) return;
  if (controller_ && feedback_received_) {
    TransportLossReport msg;
    msg.receive_time = Timestamp::Millis(now_ms);
    msg.start_time = last_report_block_time_;
    msg.end_time = Timestamp::Millis(now_ms);
    msg.packets_lost_delta = lost_delta;
    msg.packets_received_delta = expected_delta - lost_delta;
    PostUpdatesLocked(controller_->OnTransportLossReport(msg));
  }
  // Moves on even if there was no controller to tell, so a later report does not cover time from
  // before it.
  last_report_block_time_ = Timestamp::Millis(now_ms);
}

void SendSideCongestionControllerBbr::OnReceivedEstimatedBitrate(uint32_t bitrate_bps) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // Stored for GetRembBitrate; neither the controller nor the pacer is told.
  remb_bitrate_bps_ = bitrate_bps;
  remb_time_ms_ = NowMs();
  ZAMO_LOG(kLogVerbose) << "bbr bwe receive remb " << bitrate_bps;
}

uint32_t SendSideCongestionControllerBbr::GetRembBitrate() {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // A value older than kRembTimeoutMs is cleared when read, so 0 means no recent REMB.
  if (remb_bitrate_bps_ != 0 && NowMs() - remb_time_ms_ > kRembTimeoutMs) remb_bitrate_bps_ = 0;
  return remb_bitrate_bps_;
}

void SendSideCongestionControllerBbr::GetTwccNetInfo(int8_t* loss_percent, int64_t* rtt_ms,
                                                     int64_t* last_lost_packets,
                                                     int64_t* last_expected_packets) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // Without a controller the outputs are set to 0, so callers never read leftovers. All four
  // pointers must be valid.
  if (!controller_) {
    *loss_percent = 0;
    *rtt_ms = *last_lost_packets = *last_expected_packets = 0;
    return;
  }
  *rtt_ms = controller_->GetFeedbackRtt().ms();
  *loss_percent = controller_->GetLossRatePercent();
  *last_lost_packets = controller_->GetLastLostPackets();
  *last_expected_packets = controller_->GetLastExpectedPackets();
  ZAMO_LOG(kLogVerbose) << " GetTwccNetInfo bbr " << *rtt_ms << " twcc_loss_rate "
                        << static_cast<int>(*loss_percent) << " last_lost_pkts "
                        << *last_lost_packets << " last_expected_pkts " << *last_expected_packets;
}

// Returns the figures stored by the last feedback that gave a result. Unlike in GetTwccNetInfo, a
// null output is skipped; the two reserved ones are set to 0.
void SendSideCongestionControllerBbr::GetFeedbackStatistics(
    int32_t* origin_target_bps, uint8_t* reserved1, uint8_t* loss_255, uint8_t* reserved2,
    uint64_t* rtt_ms, uint8_t* server_loss_rate, uint64_t* server_rtt_ms) {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  if (origin_target_bps) *origin_target_bps = feedback_statistics_.origin_target_bps;
  if (reserved1) *reserved1 = 0;
  if (loss_255) *loss_255 = feedback_statistics_.loss_255;
  if (reserved2) *reserved2 = 0;
  if (rtt_ms) *rtt_ms = feedback_statistics_.rtt_ms;
  if (server_loss_rate) *server_loss_rate = feedback_statistics_.server_loss_rate;
  if (server_rtt_ms) *server_rtt_ms = feedback_statistics_.server_rtt_ms;
}

std::vector<PacketFeedback> SendSideCongestionControllerBbr::GetTransportFeedbackVector() const {
  // Taken under the adapter's own vector mutex, so a reader does not wait for feedback_mutex_.
  return transport_feedback_adapter_.GetTransportFeedbackVector();
}

int64_t SendSideCongestionControllerBbr::TimeUntilNextProcess() {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // Before the handler exists there is nothing to time, so a fixed interval keeps the module
  // polled.
  return control_handler_ ? control_handler_->TimeUntilNextProcess() : kNoHandlerProcessIntervalMs;
}

void SendSideCongestionControllerBbr::Process() {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  // Drives the handler alone; the controller moves on with packets, feedbacks and reports. The
  // flag tells the handler whether anything has been sent yet.
  if (control_handler_) control_handler_->OnProcess(packets_sent_);
}

// Forgets sent packets, pacer state and health samples but keeps the controller with its estimate.
// feedback_received_ stays set and the start rate cap is not put back.
void SendSideCongestionControllerBbr::ResetNetworkState() {
  std::lock_guard<std::recursive_mutex> lock(feedback_mutex_);
  transport_feedback_adapter_.Reset();
  pacer_->ResetSendState();
  // The same clock that CalculateNetworkIsOK feeds the filters with; another one would put the
  // windows out of step.
  const int64_t now_ms = RealTimeMs();
  for (HealthFilter* filter : {&bandwidth_filter_, &rtt_filter_, &loss_filter_}) {
    filter->Reset(0, now_ms);
  }
  // The network counts as healthy again until the next health check decides otherwise.
  if (shared_state_) shared_state_->g_is_network_ok().exchange(true);
}

}  // namespace rtcore_qos
