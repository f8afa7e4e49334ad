/*
 * Passes the controller's window, rates and probes to the pacer and turns its target rate into the
 * bitrate reported to the observer. PostUpdates, OnOutstandingData and OnProcess can each lead
 * into OnNetworkInvalidation, which runs the pacer-queue rule, scales the video's part, applies
 * the low-rate rule and lets the change test decide whether to report. The queue rule leaves its
 * ratio and its verdict in members, so calls between two checks reuse them, and PaddingRate reads
 * the verdict of an earlier check.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/control_handler_rtp.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"

namespace rtcore_qos {
namespace {
int64_t NowMs() { return rtcore::Clock::SystemClock()->NowMillis(); }

// Pacer-queue thresholds, longest first: (screen ms, av ms per level, encoding-rate ratio).
struct QueueRow {
  uint64_t screen_ms;
  uint64_t av_ms_per_level;
  double ratio;
};
// The first matching row wins, so the rows must stay longest first; with a short row in front, a
// long queue would get too mild a ratio.
constexpr QueueRow kQueueRows[] = {
    {1500, 350, 0.3}, {750, 250, 0.5}, {500, 150, 0.7}, {400, 100, 0.8}, {200, 50, 0.9}};

// The limit is inclusive, and the step joins the minimum without a jump: 50001 becomes 20001,
// while 50000 becomes 20000.
constexpr int64_t kLowRateLimitBps = 99999;
constexpr int64_t kLowRateStepBps = 30000;
constexpr int64_t kLowRateFloorBps = 50000;
constexpr int64_t kLowRateMinBps = 20000;
}  // namespace

// Starting the process timer at construction makes the first OnProcess due 50 ms later, not at
// once.
ControlHandlerRtp::ControlHandlerRtp(SendSideCongestionControllerObserver* observer,
                                     PacedSender* pacer, EngineConfig* shared_state)
    : observer_(observer), pacer_(pacer), shared_state_(shared_state), last_process_ms_(NowMs()) {}

void ControlHandlerRtp::PostUpdates(const NetworkControlUpdate& update) {
  if (update.congestion_window) {
    // An infinite window has no byte count, so -1 is passed in its place.
    pacer_->SetCongestionWindow(update.congestion_window->IsPlusInfinity()
                                    ? -1
                                    : update.congestion_window->bytes());
  }
  if (update.pacer_config) {
    // PaddingRate runs before this update's own queue check, which comes with
    // OnNetworkInvalidation at the end, so padding follows the verdict of the check before.
    pacer_->SetPacingRates(static_cast<uint32_t>(update.pacer_config->data_rate().bps()),
                           static_cast<uint32_t>(PaddingRate(update)));
    if (update.best_bandwidth) {
      // Adding 500 rounds to the nearest kbps: 100499 bps gives 100 and 100500 gives 101.
      max_band_ = static_cast<int32_t>((update.best_bandwidth->bps() + 500) / 1000);
      pacer_->SetMaxBandwidthKbps(max_band_);
    }
    pacer_->SetPaceGain(update.pacing_gain);
  }
  for (const ProbeClusterConfig& probe : update.probe_cluster_configs) {
    pacer_->CreateProbeCluster(static_cast<int>(probe.target_data_rate.bps()));
  }
  // Comes after the pacer calls so that the queue check reads a pacer that already has this
  // update's rates.
  if (update.target_rate) {
    last_transfer_rate_ = update.target_rate;
    OnNetworkInvalidation(false);
  }
}

// With `repeat_last` the values saved by an earlier call are used again; otherwise they are taken
// afresh from the kept transfer rate. Both ways run the queue rule, so the reported bitrate can
// change without a new estimate. Before the first target rate arrives, neither reports anything.
void ControlHandlerRtp::OnNetworkInvalidation(bool repeat_last) {
  if (!last_transfer_rate_) return;
  if (repeat_last) {
    if (!has_last_values_) return;
  } else {
    const NetworkEstimate& estimate = last_transfer_rate_->network_estimate;
    last_target_bitrate_bps_ = static_cast<int32_t>(last_transfer_rate_->target_rate.bps());
    last_rtt_ms_ = estimate.rtt_ms;
    last_loss_255_ = static_cast<int32_t>(estimate.loss_rate_ratio);
    last_bwe_period_ms_ = estimate.bwe_period.ms();
    const char loss_byte = static_cast<char>(std::min(std::max(last_loss_255_, 0), 255));
    ZAMO_LOG(kLogVerbose) << " OnNetworkInvalidation BBRBW target_bitrate_bps "
                          << last_target_bitrate_bps_ << " rtt_ms " << last_rtt_ms_
                          << " loss_ratio_255 " << last_loss_255_ << " fraction_loss "
                          << loss_byte;
    has_last_values_ = true;
  }
  const int64_t now_ms = NowMs();
  int64_t target = last_target_bitrate_bps_;
  ApplyPacerQueueRule(now_ms, target);
  // The ratio scales what is left for the video: the audio's share comes off the top of the
  // target before the video's, and scaled along with it the video would lose far more than the
  // ratio (at a narrow link the audio takes a third, and 0.5 of the whole left a sixth to video).
  const int64_t audio = AudioShare(target);
  // With a target of 1000000, an audio share of 100000 and a ratio of 0.3 this gives 100000 +
  // 270000 = 370000. An audio share as large as the target leaves nothing to scale.
  target = audio + static_cast<int64_t>(static_cast<double>(target - audio) * encoding_rate_ratio_);
  // Tests the target after the ratio was applied, so a high estimate cut by a long queue can fall
  // under this rule too. 60000 becomes 30000, and everything up to 50000 becomes 20000.
  if (QivGlobalConfig::qos_config.enable_low_bw_for_min_pacing.load(std::memory_order_relaxed) &&
      target <= kLowRateLimitBps) {
    target = target > kLowRateFloorBps ? target - kLowRateStepBps : kLowRateMinBps;
  }
  const uint8_t loss = static_cast<uint8_t>(last_loss_255_);
  // Called even without an observer, because it also stores the values that GetLastReport hands
  // out.
  if (HasNetworkParametersToReportChanged(target, loss, last_rtt_ms_, now_ms)) {
    ZAMO_LOG(kLogVerbose) << "BBRBW target_bitrate_bps" << target;
    if (observer_ != nullptr) {
      observer_->OnNetworkChanged(static_cast<uint32_t>(target), 0, loss, false, last_rtt_ms_,
                                  last_bwe_period_ms_);
    }
    report_changed_ = true;
  }
}

// Requires `update.pacer_config` to be set, as it is read without a check.
int64_t ControlHandlerRtp::PaddingRate(const NetworkControlUpdate& update) const {
  // While the pacer's queue holds the encoder under the target, padding would take the link from
  // the queued media and its repairs, and a rate it found could not be used.
  if (queue_holds_ratio_) return 0;
  const int64_t pad_bps = update.pacer_config->pad_rate().bps();
  if (video_max_bps_ <= 0 || !update.target_rate) return pad_bps;
  const int64_t target = update.target_rate->target_rate.bps();
  // With a video maximum of 500000 and an audio share of 100000, 600000 is needed: a target of
  // 500000 gets at most 600000 of padding, and a target of 600000 or more gets none.
  const int64_t needed = video_max_bps_ + AudioShare(target);
  return target >= needed ? 0 : std::min(pad_bps, needed);
}

// `target` must not be negative, since std::clamp needs its lower bound to be no greater than the
// upper one.
int64_t ControlHandlerRtp::AudioShare(int64_t target) const {
  return shared_state_ ? std::clamp<int64_t>(shared_state_->audio_alloc_bps.load(), 0, target) : 0;
}

void ControlHandlerRtp::ApplyPacerQueueRule(int64_t now_ms, int64_t target) {
  // Between checks the ratio and `queue_holds_ratio_` stay as they are: a call 100 ms after the
  // last check returns here, one after 101 ms measures again.
  if (now_ms - last_queue_check_ms_ < kQueueCheckIntervalMs) return;
  last_queue_check_ms_ = now_ms;
  const int64_t pacer_len = pacer_->AudioRetransmissionQueueTimeMs() +
                            pacer_->VideoRetransmissionQueueTimeMs() +
                            pacer_->AudioQueueTimeMs() + pacer_->VideoQueueTimeMs();
  const int64_t screen_len =
      pacer_->ScreenRetransmissionQueueTimeMs() + pacer_->ScreenQueueTimeMs();
  // A rising queue is smoothed, a falling one followed at once.
  auto smooth = [](uint64_t average, int64_t length) {
    const uint64_t value = static_cast<uint64_t>(length);
    if (value > average) {
      // From an average of 20 ms, a queue of 400 ms gives 18 + 40 = 58 ms, so a single burst moves
      // the ratio only a little.
      return static_cast<uint64_t>(0.9 * static_cast<double>(average) +
                                   0.1 * static_cast<double>(value));
    }
    return value;
  };
  pacer_len_ms_av_ = smooth(pacer_len_ms_av_, pacer_len);
  screen_pacer_len_ms_av_ = smooth(screen_pacer_len_ms_av_, screen_len);
  // Stores the length as measured; the levels stored further down come from the smoothed averages.
  if (shared_state_) shared_state_->pacer_queue_ms.store(static_cast<int32_t>(pacer_len));

  const int32_t scale =
      QivGlobalConfig::qos_config.pacer_queue_scale_param.load(std::memory_order_relaxed);
  // Limits the multiplier to 1 to 4. A parameter of 3 gives 4, so an average of 1000 ms is not
  // above 250 * 4 but is above 150 * 4, and the ratio is 0.7.
  const uint64_t level = static_cast<uint64_t>(std::min(1 + std::max(scale, 0), 4));
  const uint64_t av = pacer_len_ms_av_;
  const uint64_t sav = screen_pacer_len_ms_av_;
  uint64_t av_level = av;
  uint64_t screen_level = sav;
  // The ratio is the row the queue is in now, and rises again as the queue drains: under a cap
  // the queue seldom empties, and the lowest row reached would starve the encoder and the
  // repairs bounded by its target while the estimate stands near the cap.
  double ratio = 1.0;
  queue_holds_ratio_ = false;
  for (const QueueRow& row : kQueueRows) {
    // Either queue alone can select the row. Only the audio and video threshold grows with the
    // level; the screen's is fixed.
    if (sav > row.screen_ms || av > row.av_ms_per_level * level) {
      ratio = row.ratio;
      // Raises both levels to at least the row's thresholds, so the shared record shows the row
      // even for the queue that did not cause it: a screen average of 600 ms with 20 ms of audio
      // and video stores 600 and, at level 1, 150.
      av_level = std::max(av, row.av_ms_per_level * level);
      screen_level = std::max(sav, row.screen_ms);
      queue_holds_ratio_ = true;
      break;
    }
  }
  encoding_rate_ratio_ = ratio;
  if (shared_state_) {
    shared_state_->pacer_queue_level_ms.store(static_cast<int32_t>(av_level));
    shared_state_->screen_pacer_queue_level_ms.store(static_cast<int32_t>(screen_level));
    // Caps the ratio at 0.9 while the network is not marked as good. `queue_holds_ratio_` is left
    // alone, so this cap by itself does not stop padding.
    if (encoding_rate_ratio_ >= 0.9 && !shared_state_->g_is_network_ok().load()) {
      encoding_rate_ratio_ = 0.9;
    }
  }
  // Can log before any row applies: a screen average of 180 ms is logged although the lowest
  // screen row needs more than 200.
  if (av_level > 50 || screen_level > 150) {
    ZAMO_LOG(kLogInfo) << " BBRBW pacer target_bitrate_bps " << target << " encoding_rate_ratio "
                       << encoding_rate_ratio_ << " pacer_len_ms_av_ " << av << " pacer_len_ms "
                       << pacer_len << " screen_pacer_len_ms_av_ " << sav << " max_band "
                       << max_band_ << " ARetransBytesToMs "
                       << pacer_->AudioRetransmissionQueueTimeMs() << " VRetransBytesToMs "
                       << pacer_->VideoRetransmissionQueueTimeMs() << " ABytesToMs "
                       << pacer_->AudioQueueTimeMs() << " ABufferToMs "
                       << pacer_->AudioQueueOldestAgeMs() << " VBytesToMs "
                       << pacer_->VideoQueueTimeMs() << " VBufferToMs "
                       << pacer_->VideoQueueOldestAgeMs() << " SByteToMs "
                       << pacer_->ScreenQueueTimeMs() << " SRetransBytesToMs "
                       << pacer_->ScreenRetransmissionQueueTimeMs();
  }
}

bool ControlHandlerRtp::HasNetworkParametersToReportChanged(int64_t target, uint8_t loss,
                                                            int64_t rtt_ms, int64_t now_ms) {
  const int64_t elapsed = now_ms - last_report_check_ms_;
  // Only a full interval moves this time, not a changed report in between. After a change at 60
  // ms, the unchanged repeat is still due at 100 ms.
  if (elapsed >= kReportIntervalMs) last_report_check_ms_ = now_ms;
  // At a target of zero, a new loss or round-trip time alone does not count as a change.
  const bool changed = target != last_reported_bitrate_bps_ ||
                       (target > 0 && (loss != last_reported_fraction_loss_ ||
                                       rtt_ms != last_reported_rtt_ms_));
  last_reported_bitrate_bps_ = target;
  last_reported_fraction_loss_ = loss;
  last_reported_rtt_ms_ = rtt_ms;
  return changed || elapsed > kReportIntervalMs - 1;
}

// The pacer gets the new amount first, then the kept target is evaluated again, which may report a
// new bitrate.
void ControlHandlerRtp::OnOutstandingData(DataSize outstanding) {
  pacer_->UpdateOutstandingData(outstanding.bytes());
  OnNetworkInvalidation(false);
}

void ControlHandlerRtp::OnBandwidthEstimate(DataRate rate) {
  pacer_->SetFeedbackBandwidth(static_cast<uint32_t>(rate.bps()));
}

// Without sent packets nothing is reported again, but the process timer still restarts.
void ControlHandlerRtp::OnProcess(bool packets_sent) {
  if (packets_sent) OnNetworkInvalidation(true);
  ZAMO_LOG(kLogVerbose) << " OnNetworkInvalidation s " << " last_target_bitrate_bps_ "
                        << last_target_bitrate_bps_;
  last_process_ms_ = NowMs();
}

int64_t ControlHandlerRtp::TimeUntilNextProcess() const {
  return std::max<int64_t>(0, last_process_ms_ + kProcessIntervalMs - NowMs());
}

void ControlHandlerRtp::GetLastReport(int32_t* bitrate_bps, uint8_t* fraction_loss,
                                      int32_t* rtt_ms, bool* changed) {
  *bitrate_bps = static_cast<int32_t>(last_reported_bitrate_bps_);
  *fraction_loss = last_reported_fraction_loss_;
  *rtt_ms = static_cast<int32_t>(last_reported_rtt_ms_);
  *changed = report_changed_;
  // Reading clears the flag, so one caller's read hides the change from the next. It starts out
  // true, so the first read shows a change even before any report.
  report_changed_ = false;
}

}  // namespace rtcore_qos
