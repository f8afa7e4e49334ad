/*
 * Stores each arrival under its unwrapped sequence number and, when a round is due, builds
 * feedback from window_start_seq_ upward until no unreported arrival is left. That field is the
 * lowest number still to report: building feedback moves it up, a late packet moves it back.
 * IncomingPacket() and Process() share one round function and one timer, and both hold the lock
 * throughout. The value -1 in window_start_seq_ or last_process_time_ms_ means not started.
 */
#include "qos_client/zamo/rtcore/modules/remote_bitrate_estimator/remote_estimator_proxy.h"

#include <algorithm>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

// The interval grows as the bitrate falls: feedback takes about 5 % of it, within 50..250 ms.
constexpr double kFeedbackShareOfBitrate = 0.05;
// These limits match the interval range: 544000 / 2176 = 250 ms and 544000 / 10880 = 50 ms. Change
// them together with the interval constants.
constexpr double kMinFeedbackBps = 2176.0;
constexpr double kMaxFeedbackBps = 10880.0;
constexpr double kFeedbackBitsPerSecondMs = 544000.0;

}  // namespace

RemoteEstimatorProxy::RemoteEstimatorProxy(const rtcore::Clock* clock,
                                           TransportFeedbackSender* feedback_sender)
    : clock_(clock), feedback_sender_(feedback_sender) {}

RemoteEstimatorProxy::~RemoteEstimatorProxy() = default;

void RemoteEstimatorProxy::IncomingPacket(int64_t arrival_time_ms, size_t /*payload_size*/,
                                          const RTPHeader& header) {
  if (!header.extension.hasTransportSequenceNumber) {
    ZAMO_LOG(kLogWarning) << "RemoteEstimatorProxy: Incoming packet is missing the transport "
                             "sequence number extension!";
    return;
  }
  rtc::ScopedCriticalSection lock(&lock_);
  media_ssrc_ = header.ssrc;
  OnPacketArrival(header.extension.transportSequenceNumber, arrival_time_ms);
}

// The caller holds the lock. The upper bound on the time keeps the later conversion to
// microseconds within 64 bits.
void RemoteEstimatorProxy::OnPacketArrival(uint16_t sequence_number, int64_t arrival_time_ms) {
  if (arrival_time_ms < 0 || arrival_time_ms > kMaxArrivalTimeMs) {
    ZAMO_LOG(kLogWarning) << "Arrival time out of bounds: " << arrival_time_ms;
    return;
  }
  const int64_t last_unwrapped = unwrapper_.last_value().value_or(0);
  const int64_t seq = unwrapper_.Unwrap(sequence_number);
  unwrapper_.UpdateLast(seq);

  // The gap is measured from the window start, not from the last packet: with a start of 100,
  // number 32867 is accepted and 32868 resets everything. The packet that causes the reset is not
  // recorded; the next one starts a new window.
  if (window_start_seq_ != -1 && seq > window_start_seq_ + kMaxSeqGap) {
    ZAMO_LOG(kLogWarning) << "Skipping seq: " << sequence_number
                          << " for big seq gap, window_start_seq_: " << window_start_seq_
                          << ", unwrap seq=" << seq << " unwrap last=" << last_unwrapped;
    ResetLocked();
    return;
  }

  // Everything stored was reported: forget old arrivals before this one.
  if (packet_arrival_times_.lower_bound(window_start_seq_) == packet_arrival_times_.end()) {
    // Reported arrivals are kept for a while so that repeats can still be recognised. The scan
    // runs from the lowest number and stops at the first arrival younger than 500 ms or at the new
    // number.
    for (auto it = packet_arrival_times_.begin();
         it != packet_arrival_times_.end() && it->first < seq &&
         arrival_time_ms - it->second >= kOldArrivalMs;) {
      it = packet_arrival_times_.erase(it);
    }
  }
  // If 10 and 12 were reported and 11 comes late, the start goes from 13 back to 11, and the next
  // feedback covers 11 and 12 again.
  if (window_start_seq_ == -1 || window_start_seq_ > seq) window_start_seq_ = seq;

  const int64_t now_ms = clock_->NowMillis();
  if (now_ms - last_repeat_report_time_ms_ > kRepeatLogIntervalMs && rep_twcc_seq_cnts_ > 0) {
    ZAMO_LOG(kLogWarning) << "skip repeat rep_twcc_seq_cnts: " << rep_twcc_seq_cnts_;
    last_repeat_report_time_ms_ = now_ms;
    rep_twcc_seq_cnts_ = 0;
  }
  // The first arrival time stands. Returning here keeps repeats out of the received count, where
  // they would hide losses, and a repeat starts no round.
  if (packet_arrival_times_.count(seq) != 0) {
    ++rep_twcc_seq_cnts_;
    return;
  }
  highest_seq_ = std::max(highest_seq_, seq);
  ++packets_received_;
  packet_arrival_times_[seq] = arrival_time_ms;

  // The first arrival only starts the timer, so the first round comes one interval later.
  if (last_process_time_ms_ == -1) {
    last_process_time_ms_ = now_ms;
    return;
  }
  if (now_ms - last_process_time_ms_ < send_interval_ms_) return;
  SendFeedbackLocked(now_ms);
}

void RemoteEstimatorProxy::Process() {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  if (last_process_time_ms_ == -1 || now_ms - last_process_time_ms_ < send_interval_ms_) return;
  SendFeedbackLocked(now_ms);
}

void RemoteEstimatorProxy::SendFeedbackLocked(int64_t now_ms) {
  while (true) {
    rtcp::TransportFeedback feedback;
    if (!BuildFeedbackPacket(&feedback)) break;
    // The window has already moved past these arrivals, so a failed send is not retried; it is
    // only left out of packets_reported_.
    const bool sent = feedback_sender_->SendTransportFeedback(&feedback);
    ZAMO_LOG(kLogVerbose) << "twccinter :" << now_ms - last_process_time_ms_
                          << " InterV: " << send_interval_ms_
                          << " cnt: " << feedback.status_count() << " this: " << this;
    if (sent) packets_reported_ += feedback.status_count();
  }
  // Set even if nothing was built, so the next round is a full interval away.
  last_process_time_ms_ = now_ms;
}

// Returns false, without using up a feedback number, when nothing is left to report.
bool RemoteEstimatorProxy::BuildFeedbackPacket(rtcp::TransportFeedback* packet) {
  auto it = packet_arrival_times_.lower_bound(window_start_seq_);
  if (it == packet_arrival_times_.end()) return false;
  packet->SetMediaSsrc(media_ssrc_);
  // The base is the window start, not the first stored number, so missing packets before it are
  // covered too: with a start of 10 and only 12 stored, the base is 10 with the arrival time of
  // 12.
  packet->SetBase(static_cast<uint16_t>(window_start_seq_ & 0xffff), it->second * 1000);
  packet->SetFeedbackSequenceNumber(feedback_sequence_++);
  for (; it != packet_arrival_times_.end(); ++it) {
    if (!packet->AddReceivedPacket(static_cast<uint16_t>(it->first & 0xffff), it->second * 1000)) {
      break;  // full: the rest goes into the next packet
    }
    window_start_seq_ = it->first + 1;
  }
  return true;
}

void RemoteEstimatorProxy::OnBitrateChanged(int bitrate_bps, int mode) {
  if (!IsExtendedFecMode(mode)) return;
  rtc::ScopedCriticalSection lock(&lock_);
  const double feedback_bps = kFeedbackShareOfBitrate * bitrate_bps;
  // Example: 100000 bps allows 5000 bps of feedback, and 544000 / 5000 = 108.8 rounds to 109 ms.
  // The low branch also keeps a zero bitrate from dividing by zero.
  send_interval_ms_ =
      feedback_bps <= kMinFeedbackBps
          ? kMaxSendIntervalMs
          : static_cast<int64_t>(kFeedbackBitsPerSecondMs /
                                     std::min(feedback_bps, kMaxFeedbackBps) +
                                 0.5);
  ZAMO_LOG(kLogVerbose) << "twccinter bitchg:" << send_interval_ms_ << " this: " << this;
}

void RemoteEstimatorProxy::Reset() {
  rtc::ScopedCriticalSection lock(&lock_);
  ResetLocked();
}

// The caller holds the lock. The interval also returns to 50 ms, until the next OnBitrateChanged()
// in the extended mode.
void RemoteEstimatorProxy::ResetLocked() {
  last_process_time_ms_ = -1;
  media_ssrc_ = 0;
  feedback_sequence_ = 0;
  window_start_seq_ = -1;
  send_interval_ms_ = kDefaultSendIntervalMs;
  packets_received_ = 0;
  highest_seq_ = 0;
  packets_reported_ = 0;
  last_stats_received_ = 0;
  last_stats_highest_seq_ = 0;
  last_stats_reported_ = 0;
  rep_twcc_seq_cnts_ = 0;
  packet_arrival_times_.clear();
  unwrapper_.Reset();
}

bool RemoteEstimatorProxy::GetFeedbackStats(FeedbackStats* out) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t expected = highest_seq_ - last_stats_highest_seq_;
  const int64_t received = packets_received_ - last_stats_received_;
  const int64_t reported = packets_reported_ - last_stats_reported_;
  // The baselines move before the early return below, so each call starts a new period even when
  // it reports zeros.
  last_stats_highest_seq_ = highest_seq_;
  last_stats_received_ = packets_received_;
  last_stats_reported_ = packets_reported_;
  *out = FeedbackStats();
  if (expected == 0) return true;
  const int64_t lost = expected - received;
  // The fraction is cut off: 1 lost of 3 expected gives 33.
  out->loss_percent = static_cast<int64_t>(static_cast<double>(lost) / expected * 100.0);
  out->lost_packets = lost;
  out->expected_packets = expected;
  out->reported_packets = reported;
  return true;
}

int64_t RemoteEstimatorProxy::TimeUntilNextProcess() {
  rtc::ScopedCriticalSection lock(&lock_);
  // No round started: nothing to report before the next arrival.
  if (last_process_time_ms_ == -1) return send_interval_ms_;
  // With a last round at 1000 and an interval of 50, this gives 20 at time 1030 and 0 once the
  // round is overdue.
  return std::max<int64_t>(0, last_process_time_ms_ + send_interval_ms_ - clock_->NowMillis());
}

int64_t RemoteEstimatorProxy::window_start_seq() const {
  rtc::ScopedCriticalSection lock(&lock_);
  return window_start_seq_;
}

int64_t RemoteEstimatorProxy::send_interval_ms() const {
  rtc::ScopedCriticalSection lock(&lock_);
  return send_interval_ms_;
}

}  // namespace rtcore_qos
