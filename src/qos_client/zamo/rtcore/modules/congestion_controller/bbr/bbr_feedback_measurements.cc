// The measurement steps the BBR controller runs on every transport feedback: delivery samples
// and the filters they feed, drain-cycle loss and jitter, the averaged feedback rate, the
// congestion test, the minimum-RTT windows, the downstream queuing delay, the continual-loss
// tracker and the fast drain while feedback is missing.
#include <algorithm>
#include <cmath>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bbr_network_controller.h"

namespace rtcore_qos {
namespace bbr {
namespace {
// At 1000 s this start value lies far above a real RTT, so the first packet of a feedback replaces
// it in the minimum.
constexpr TimeDelta kFeedbackMinRttStart = TimeDelta::Micros(1000000000);
// Compared with >=, so a feedback must span more than 25 ms before its own byte count is turned
// into a rate.
constexpr TimeDelta kMinFeedbackSpan = TimeDelta::Micros(25001);
constexpr int64_t kJitterWindowMs = 10001;
constexpr int64_t kMinFeedbackAvgBps = 50000;
// Serves both as the least interval between purges and as the age at which a record is dropped.
constexpr int64_t kContinualLossPurgeMs = 5000;
constexpr size_t kMaxContinualLossRecords = 200;

QosConfig& Switches() { return QivGlobalConfig::qos_config; }
int64_t WallMs() { return rtcore::Clock::SystemClock()->NowMillis(); }

// Entries are (RTT in ms, wall time) in arrival order, so the scan stops at the first young one.
// Each value inserted in the filter needs its twin in the queue; otherwise it would never be
// erased and would skew the percentile for good.
void ExpireJitter(std::deque<std::pair<int64_t, int64_t>>* queue,
                  PercentileFilter<int64_t>* filter, int64_t now_ms) {
  while (!queue->empty() && now_ms - queue->front().second >= kJitterWindowMs) {
    filter->Erase(queue->front().first);
    queue->pop_front();
  }
}
}  // namespace

// Takes one delivery sample per acknowledged packet, then updates the per-feedback state from the
// results. `acked` must not be empty, since front() and back() are read at once.
// last_feedback_receive_time_ is only read here and must still hold the previous feedback's time,
// or the gap tests below would see no gap.
void BbrNetworkController::UpdateBandwidthAndMinRtt(Timestamp now,
                                                     const std::vector<PacketResult>& acked,
                                                     DataSize prior_in_flight) {
  feedback_max_pkt_rtt_ = TimeDelta::Zero();
  feedback_min_pkt_rtt_ = kFeedbackMinRttStart;
  feedback_last_acked_ = acked.back().sent_packet.sequence_number;
  // Infinity stands for "no valid sample"; the RTT steps after the loop are skipped while it
  // remains.
  TimeDelta min_rtt_sample = TimeDelta::PlusInfinity();
  TimeDelta min_raw_rtt = TimeDelta::PlusInfinity();
  const Timestamp first_receive = acked.front().receive_time;
  const Timestamp last_receive = acked.back().receive_time;
  DataSize cumulative;
  BandwidthSample sample;
  for (size_t i = 0; i < acked.size(); ++i) {
    const PacketResult& packet = acked[i];
    const int64_t number = packet.sent_packet.sequence_number;
    const bool is_last = i + 1 == acked.size();
    cumulative = cumulative + packet.sent_packet.size;
    sample = sampler_.OnPacketAcknowledged(now, number, packet.receive_time, last_receive, is_last);
    instant_bw_ = sample.pacing_gain_last_pkt_datarate;
    const int64_t now_wall = WallMs();

    // The first acknowledgement at or beyond both drain marks ends the cycle. Its loss figure and
    // its jitter sample are each taken once, because their flags are cleared inside.
    if (number >= drain_first_packet_ && number >= drain_last_packet_) {
      if (in_drain_cycle_) {
        // The test above keeps span at 1 or more, so the division is defined. With
        // drain_last_packet_ 200, packet 203 and one counted loss, span is 4 and the rate 25
        // percent. If the feedback acknowledges more than 4 packets, its own loss percentage is
        // used instead.
        const int64_t span = number - drain_last_packet_ + 1;
        float rate = static_cast<float>(loss_pkt_in_drain_cyc_ * 100) / static_cast<float>(span);
        if (static_cast<int64_t>(acked.size()) > span) rate = feedback_loss_percent_;
        drain_sucess_loss_rate_ = rate;
        // Stamped with the number of drain cycles, not with a clock, so entries age by cycles.
        drain_loss_filter_.Update(static_cast<uint32_t>(static_cast<int32_t>(rate)),
                                  drain_loss_count_);
        ++drain_loss_count_;
        in_drain_cycle_ = false;
      }
      // The spread between the 90th and 5th percentile of drained RTTs is smoothed with weights
      // 0.92 and 0.08: a jitter of 50 ms and a spread of 100 ms give 46 + 8 = 54 ms.
      if (measure_jitter_) {
        const int64_t rtt_ms = sample.current_pkt_rtt.ms();
        jitter_high_queue_.emplace_back(rtt_ms, now_wall);
        jitter_low_queue_.emplace_back(rtt_ms, now_wall);
        jitter_p90_.Insert(rtt_ms);
        jitter_p05_.Insert(rtt_ms);
        const int64_t spread = jitter_p90_.GetPercentileValue() - jitter_p05_.GetPercentileValue();
        drain_jitter_ = static_cast<int64_t>(0.92f * static_cast<float>(drain_jitter_) +
                                             0.08f * static_cast<float>(spread));
        measure_jitter_ = false;
      }
      ZAMO_LOG(kLogVerbose) << " drain sucsess instant_rtt  " << sample.current_pkt_rtt.ms()
                            << " drain_sucess_loss_rate " << drain_sucess_loss_rate_
                            << " drain_jitter_ " << drain_jitter_;
    } else if (in_drain_cycle_) {
      // Skipped numbers count as lost: 14 after 10 adds 3. previous_acked_ is advanced only
      // further down, so here it still names the packet acknowledged before this one.
      loss_pkt_in_drain_cyc_ += number - previous_acked_ - 1;
    }
    ExpireJitter(&jitter_high_queue_, &jitter_p90_, now_wall);
    ExpireJitter(&jitter_low_queue_, &jitter_p05_, now_wall);
    previous_acked_ = number;
    ZAMO_LOG(kLogVerbose) << " drain sucses ack_sequence_number  " << number;

    feedback_max_pkt_rtt_ = std::max(feedback_max_pkt_rtt_, sample.current_pkt_rtt);
    feedback_min_pkt_rtt_ = std::min(feedback_min_pkt_rtt_, sample.current_pkt_rtt);
    last_sample_is_app_limited_ = sample.is_app_limited;
    // A zero RTT is the default of an empty sample; letting it in would pin both minima to zero.
    if (!sample.rtt.IsZero() && !sample.raw_rtt.IsZero()) {
      min_rtt_sample = std::min(min_rtt_sample, sample.rtt);
      min_raw_rtt = std::min(min_raw_rtt, sample.raw_rtt);
    }

    // The rates below describe the whole feedback, so they wait for the last packet, when
    // `cumulative` is complete.
    if (is_last) {
      const TimeDelta span = last_receive - first_receive;
      if (current_feadback_bps_avg_.IsZero()) current_feadback_bps_avg_ = instant_bw_;
      // A short span would inflate the rate, so the old average stands in for it. For 12500 bytes
      // in 100 ms the feedback rate is 1 Mbps; an instant_bw_ of 800 kbps caps it, and with an old
      // average of 500 kbps the new one is 320 + 300 = 620 kbps.
      const DataRate current = span >= kMinFeedbackSpan
                                   ? std::min(instant_bw_, cumulative / span)
                                   : current_feadback_bps_avg_;
      DataRate average = DataRate::Bps(static_cast<int64_t>(
          0.4f * static_cast<float>(current.bps()) +
          0.6f * static_cast<float>(current_feadback_bps_avg_.bps())));
      // The cap is applied after the floor and wins: an instant_bw_ of 30 kbps gives 30 kbps, not
      // 50.
      average = std::min(std::max(average, DataRate::Bps(kMinFeedbackAvgBps)), instant_bw_);
      current_feadback_bps_avg_ = average;
      ZAMO_LOG(kLogVerbose) << " current_feadback_bps " << current.bps()
                            << " current_feadback_bps_avg_ " << average.bps()
                            << " feedback_recive_diff_time " << span.ms();
      // With a very long RTT the per-round samples lag; use the feedback average instead.
      if (ori_rtt_.ms() > 2000) instant_bw_ = average;
      // Read before the filter update so that the comparison with `after` shows whether this
      // feedback moved the estimate.
      const DataRate before = RawBandwidthEstimate();
      max_bandwidth_.Update(instant_bw_, round_trip_count_);
      const double blended = 0.8 * static_cast<double>(bw_avg_.bps()) +
                             (1 - 0.8) * static_cast<double>(instant_bw_.bps());
      // Outside PROBE_BW a higher rate is adopted at once; otherwise the average moves by a fifth,
      // so 1000 kbps followed by 500 kbps gives 900 kbps.
      if (mode_ != PROBE_BW && instant_bw_ > bw_avg_) {
        bw_avg_ = instant_bw_;
      } else {
        bw_avg_ = DataRate::Bps(static_cast<int64_t>(blended));
      }
      const DataRate after = RawBandwidthEstimate();
      // An unchanged estimate is recorded only after a second without an entry, or on each
      // feedback before full bandwidth if the startup switch is on. The entries are stamped with
      // their own counter, so the filters age by entries, not by time.
      if (after != before || now_wall - recent_estimate_time_ms_ > 1000 ||
          (!is_at_full_bandwidth_ &&
           Switches().enable_limit_for_bbr_startup.load(std::memory_order_relaxed))) {
        recent_max_estimate_.Update(after, recent_estimate_count_);
        recent_min_estimate_.Update(after, recent_estimate_count_);
        ++recent_estimate_count_;
        recent_estimate_time_ms_ = now_wall;
      }
    }
    // Samples without a bandwidth, such as those of the first feedback, do not displace the last
    // usable one.
    if (!sample.bandwidth.IsZero()) {
      last_sample_ = sample;
      instant_bw_of_last_sample_ = instant_bw_;
    }
    // Must follow the sample above, which needs the packet's stored snapshot.
    sampler_.RemovePacketsBefore(number);
  }

  // `sample` is still that of the last packet here.
  feedback_min_pkt_rtt_ = std::min(feedback_min_pkt_rtt_, sample.sample_rtt);
  jitter_avg_ = jitter_avg_ * 0.9200000166893005 +
                (feedback_max_pkt_rtt_ - feedback_min_pkt_rtt_) * 0.07999998331069946;
  // Without a valid sample both RTTs keep their earlier values.
  if (!min_rtt_sample.IsInfinite() && !min_raw_rtt.IsInfinite()) {
    instant_rtt_ = min_rtt_sample;
    ori_rtt_ = min_raw_rtt;
  }

  congestion_sample_used_ = false;
  // The prediction is lifted to the feedback average but held to the estimate: 300 kbps with an
  // average of 500 and an estimate of 400 becomes 400. If more was in flight than the window
  // allows, the average replaces it, here 500.
  if (predict_next_feedback_bandwidth_ < current_feadback_bps_avg_) {
    predict_next_feedback_bandwidth_ = std::min(BandwidthEstimate(), current_feadback_bps_avg_);
  }
  if (predict_next_feedback_bandwidth_ > BandwidthEstimate()) {
    predict_next_feedback_bandwidth_ = BandwidthEstimate();
  }
  if (GetCongestionWindow() < prior_in_flight) {
    predict_next_feedback_bandwidth_ = current_feadback_bps_avg_;
  }

  // Disarms CheckFeedbackTooLong; only the congested branch below arms it again.
  fast_drain_mark_ms_ = 0;
  lc_fb_count_ = 0;
  const DataRate f = instant_bw_;
  // Data beyond the window is tolerated while the RTT is low in both senses: 450 ms over a fast
  // minimum of 300 passes, 560 ms does not. In this branch a rate enters the filter only if it
  // beats the third best.
  if (GetCongestionWindow() >= prior_in_flight ||
      (instant_rtt_.ms() <= 500 && instant_rtt_.ms() - min_rtt_fast_.ms() <= 200)) {
    if (f > max_congestion_bandwidth_.GetThirdBest()) {
      max_congestion_bandwidth_.Update(f, fb_cnt_);
      congestion_sample_ = f;
      congestion_sample_used_ = true;
    }
  } else {
    UpdateCongestionFilter(f);
    const int32_t repeats =
        Switches().feedback_lost_fast_drain_big_rtt_times.load(std::memory_order_relaxed);
    // A long RTT together with a long silence enters the same rate again, so 3 repeats make four
    // updates in all. A setting above 7 adds none and only logs.
    if (repeats > 0 && instant_rtt_.ms() > 1500 && !last_feedback_receive_time_.IsInfinite() &&
        now.ms() > last_feedback_receive_time_.ms() + 1500) {
      if (repeats <= 7) {
        for (int32_t i = 0; i < repeats; ++i) UpdateCongestionFilter(f);
      }
      ZAMO_LOG(kLogInfo) << " BBRBW rtt big fb too long  cs_rtt_:" << instant_rtt_.ms()
                         << " last_fb_time_:" << last_feedback_receive_time_.ms()
                         << " now:" << now.ms() << " c_bw:" << f.bps() << " fb_cnt_:" << fb_cnt_
                         << " max_cong:" << max_congestion_bandwidth_.GetBest().bps();
    }
    // CheckFeedbackTooLong replays this rate if no further feedback arrives; the saved count lets
    // it tell whether one did.
    congestion_sample_ = f;
    congestion_sample_used_ = true;
    fast_drain_mark_ms_ = now.ms();
    lc_fb_count_ = recv_feedback_count_;
    ZAMO_LOG(kLogVerbose) << " BBRBW best bw send_pkt_data_in_flight_ UpdateBandwidthAndMinRtt "
                          << " prior_in_flight " << prior_in_flight.bytes() << " congest_windows "
                          << congestion_window_.bytes() << " sample_rtt "
                          << sample.sample_rtt.ms();
  }

  if (!min_rtt_sample.IsInfinite()) {
    const int64_t now_ms = now.ms();
    // Both windows are fed regardless of which is in use, so a switch between them finds a filled
    // filter.
    min_rtt_10s_.Update(min_rtt_sample, now_ms);
    min_rtt_20s_.Update(min_rtt_sample, now_ms);
    const int64_t gap =
        last_feedback_receive_time_.IsInfinite() ? 0 : now_ms - last_feedback_receive_time_.ms();
    // A gap above 5 s selects the 20 s window and holds it for 20 s: after one at 100000 ms it
    // stays until 120000 ms. Only a new long gap extends this.
    const bool long_window = Switches().min_rtt_20s_timeout.load(std::memory_order_relaxed) &&
                             (now_ms < last_long_feedback_gap_ms_ + 20000 || gap > 5000);
    if (long_window) {
      min_rtt_ = min_rtt_20s_.GetBest();
      mrtt_20s_f_ = true;
      if (gap > 5000) last_long_feedback_gap_ms_ = now_ms;
    } else {
      min_rtt_ = min_rtt_10s_.GetBest();
      mrtt_20s_f_ = false;
    }
    const int32_t k = Switches().max_min_rtt.load(std::memory_order_relaxed);
    // Settings 2 to 7 cap the minimum at 0.8 to 1.8 s, 3 giving 1 s; other values set no cap.
    if (k >= 2 && k <= 7) min_rtt_ = std::min(min_rtt_, TimeDelta::Micros(k * 200000 + 400000));
  }
}

// Sums the changes in one-way delay. Only differences of arrival times on the same side are used,
// so the offset between the two clocks cancels: 130 ms apart locally and 100 ms remotely adds 30
// ms. The previous arrival times are read but not advanced here, so the caller must do that
// afterwards.
void BbrNetworkController::UpdateDownstreamRtt(Timestamp local, Timestamp remote) {
  const int32_t compensate =
      Switches().downstream_congestion_delay_compensate.load(std::memory_order_relaxed);
  if (downstream_relative_delay_.IsPlusInfinity() || compensate == 0 ||
      previous_local_arrival_.IsInfinite() || previous_remote_arrival_.IsInfinite()) {
    // The first feedback only sets the reference.
    downstream_relative_delay_ = TimeDelta::Zero();
    return;
  }
  const TimeDelta diff = (local - previous_local_arrival_) - (remote - previous_remote_arrival_);
  downstream_relative_delay_ = downstream_relative_delay_ + diff;
  downstream_delay_filter_.Update(downstream_relative_delay_, local.ms());
  const TimeDelta best = downstream_delay_filter_.GetBest();
  downstream_congestion_delay_ = downstream_relative_delay_ - best;
  // Other nonzero settings leave the delay uncapped.
  if (compensate == 2) {
    downstream_congestion_delay_ = std::min(downstream_congestion_delay_, TimeDelta::Micros(2000000));
  } else if (compensate == 3) {
    downstream_congestion_delay_ = std::min(downstream_congestion_delay_, TimeDelta::Micros(1000000));
  }
  ZAMO_LOG(kLogVerbose) << " UpdateDownstreamRtt local_arrival_time_ms " << local.ms()
                        << " last local_arrival_time_ms " << previous_local_arrival_.ms()
                        << " remote_arrival_time_ms " << remote.ms()
                        << " last remote_arrival_time_ms " << previous_remote_arrival_.ms()
                        << " diff_delay " << diff.ms() << " downstream_relative_delay_ "
                        << downstream_relative_delay_.ms() << " downstream_congestion_delay_ "
                        << downstream_congestion_delay_.ms();
  // A rise of the best delay is added to the fast minimum RTT, at most 2 s at a time, so that a
  // lasting shift of the path does not read as queuing. A fall leaves the minimum alone.
  if (!downstream_previous_best_.IsInfinite() && best >= downstream_previous_best_) {
    const TimeDelta rise = best - downstream_previous_best_;
    if (rise.ms() >= 2000) {
      min_rtt_fast_ = min_rtt_fast_ + TimeDelta::Micros(2000000);
    } else if (rise.ms() >= 1) {
      min_rtt_fast_ = min_rtt_fast_ + rise;
    }
    const int32_t k = Switches().fast_rtt_param.load(std::memory_order_relaxed);
    if (k >= 2 && k <= 7) min_rtt_fast_ = std::min(min_rtt_fast_, TimeDelta::Micros(k * 200000 + 400000));
  }
  downstream_previous_best_ = best;
  // The first 50 ms are not reported: a delay of 60 ms passes on 10, one of 40 passes on zero.
  sampler_.SetDownstreamCongestionDelay(
      std::max(TimeDelta::Zero(), downstream_congestion_delay_ - TimeDelta::Micros(50000)));
}

// Pushes the last congested rate into the filter again when feedback stays away while `excess`,
// the bytes in flight, is above the window.
void BbrNetworkController::CheckFeedbackTooLong(DataSize excess) {
  const int64_t now_ms = WallMs();
  const int32_t threshold =
      Switches().feedback_lost_fast_drain_rtt_thre.load(std::memory_order_relaxed);
  // Settings 0 to 7 give 300 to 1000 ms; anything else falls back to 300.
  const int64_t limit_ms = threshold >= 0 && threshold <= 7 ? threshold * 100 + 300 : 300;
  const int32_t times = Switches().feedback_lost_fast_drain_times.load(std::memory_order_relaxed);
  const int32_t repeats = times >= 0 && times <= 3 ? times + 1 : 2;
  // Each condition rules the drain out: nothing armed, room in the window, too little time, a
  // feedback since arming, or six triggers already counted.
  if (fast_drain_mark_ms_ == 0 || lc_fb_count_ == 0 || GetCongestionWindow() >= excess ||
      now_ms <= fast_drain_mark_ms_ + limit_ms || recv_feedback_count_ != lc_fb_count_ ||
      fast_drain_triggers_ > 5) {
    return;
  }
  ++fast_drain_triggers_;
  for (int32_t i = 0; i < repeats; ++i) UpdateCongestionFilter(congestion_sample_);
  const int64_t interval = now_ms - fast_drain_mark_ms_;
  // Moving the mark makes the next trigger wait a full limit again within the same silence.
  fast_drain_mark_ms_ = now_ms;
  ZAMO_LOG(kLogInfo) << " bbrbw fb too long time_now:" << now_ms << " interval:" << interval
                     << " interval_max:" << limit_ms << " lc_fb_count_:" << lc_fb_count_
                     << " origin in_flight:" << excess.bytes()
                     << " congestion:" << congestion_window_.bytes()
                     << " recv_feedback_count_:" << recv_feedback_count_
                     << " times_tmp:" << repeats << " fb_cnt_:" << fb_cnt_
                     << " max_cong:" << max_congestion_bandwidth_.GetBest().bps();
}

// Finds the longest run of lost packets, including runs that cross from one feedback to the next.
// Needs a non-empty packet list in ascending number order. A sequence number whose record is still
// held is ignored.
void BbrNetworkController::TrackContinualLoss(const TransportPacketsFeedback& msg) {
  const uint8_t seq = msg.feedback_sequence_number;
  if (continual_loss_.count(seq) != 0) return;
  const int64_t now_ms = msg.feedback_time.ms();
  // The 8-bit sequence number wraps after 256 feedbacks, so old records must go before a new
  // neighbour could be joined to them.
  if (now_ms >= continual_loss_purge_ms_ + kContinualLossPurgeMs) {
    for (auto it = continual_loss_.begin(); it != continual_loss_.end();) {
      it = it->second.time_ms + kContinualLossPurgeMs < now_ms ? continual_loss_.erase(it)
                                                               : std::next(it);
    }
    if (continual_loss_.size() > kMaxContinualLossRecords) continual_loss_.clear();
    continual_loss_purge_ms_ = now_ms;
  }

  ContinualLoss record;
  const int64_t first = msg.packet_feedbacks.front().sent_packet.sequence_number;
  const int64_t last = msg.packet_feedbacks.back().sent_packet.sequence_number;
  int32_t run = 0;
  int64_t run_start = 0;
  int64_t previous = 0;
  // Runs touching the first or last packet are kept as head or tail for joining. With packets 10
  // to 15 and 10, 11, 14 and 15 lost, head, tail and longest are all 2.
  auto close_run = [&](int64_t run_end) {
    if (run == 0) return;
    if (run_start == first && record.head == 0) record.head = run;
    if (run_end == last) record.tail = run;
    if (run > record.longest) record.longest = run;
  };
  for (const PacketResult& result : msg.packet_feedbacks) {
    if (!result.receive_time.IsPlusInfinity()) continue;
    const int64_t number = result.sent_packet.sequence_number;
    if (run > 0 && number == previous + 1) {
      ++run;
    } else {
      close_run(previous);
      run = 1;
      run_start = number;
    }
    previous = number;
  }
  // The loop closes a run only when another begins, so the last one is closed here.
  close_run(previous);
  UpdateMaxContinualLoss(record.longest, now_ms);

  // Adds the runs that meet at the border, so a previous tail of 3 and a head of 2 count as 5. A
  // neighbour joined on both sides has no further use and is erased; `other` must not be touched
  // after that.
  auto join = [&](uint8_t key, bool previous_side) {
    auto it = continual_loss_.find(key);
    if (it == continual_loss_.end()) return;
    ContinualLoss& other = it->second;
    int32_t sum;
    if (previous_side) {
      other.joined_next = record.joined_previous = true;
      sum = record.head + other.tail;
      record.head = other.tail = sum;
    } else {
      other.joined_previous = record.joined_next = true;
      sum = record.tail + other.head;
      record.tail = other.head = sum;
    }
    UpdateMaxContinualLoss(sum, now_ms);
    if (other.joined_previous && other.joined_next) continual_loss_.erase(it);
  };
  // The casts make the neighbours wrap: 255 precedes 0.
  join(static_cast<uint8_t>(seq - 1), true);
  join(static_cast<uint8_t>(seq + 1), false);
  if (!(record.joined_previous && record.joined_next)) {
    record.time_ms = now_ms;
    continual_loss_[seq] = record;
  }
}

// Holds the maximum in hundredths of a packet. A longer run counts at once; 15 s after the last
// rise, each call decays it. From 1000 a run of 2 gives just under 996, cut to 995, and 9 is
// published.
void BbrNetworkController::UpdateMaxContinualLoss(int32_t run, int64_t now_ms) {
  const int32_t value = run * 100;
  if (value > mx_con_) {
    mx_con_ = value;
    mx_con_rise_ms_ = now_ms;
  } else if (now_ms > mx_con_rise_ms_ + 15000) {
    mx_con_ = static_cast<int32_t>(run * 0.004999995231628418 * 100 +
                                   static_cast<float>(mx_con_) * 0.9950000047683716f);
  }
  if (shared_state_) shared_state_->max_continual_loss.store(mx_con_ / 100);
}

}  // namespace bbr
}  // namespace rtcore_qos
