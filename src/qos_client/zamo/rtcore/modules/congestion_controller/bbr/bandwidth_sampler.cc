/*
 * Turns packet sends and acknowledgements into bandwidth and RTT samples. A send stores a snapshot
 * of the running byte totals and of the latest acknowledged packet's times in a queue indexed by
 * packet number; the acknowledgement compares that snapshot with the current totals to get a send
 * rate and an ack rate, and the lower one feeds the sample. A packet must therefore be reported as
 * sent before it is acknowledged, and the last acknowledgement of a feedback must carry `is_last`,
 * which closes the feedback rate and refreshes the fast RTT extension. Packets without an
 * acknowledgement leave through the loss, removal and age paths.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bandwidth_sampler.h"

#include <algorithm>
#include <cmath>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {
constexpr TimeDelta kMaxRtt = TimeDelta::Micros(2000000);
constexpr TimeDelta kDelayJump = TimeDelta::Micros(100500);
// Must stay below kDelayJump: the first jump after a reset then still adds at least 0.5 ms, so the
// extension base becomes positive.
constexpr TimeDelta kFirstJumpReduction = TimeDelta::Micros(100000);
constexpr TimeDelta kMaxFastRttExtBase = TimeDelta::Micros(1000000);
constexpr TimeDelta kNewRoundAckDelta = TimeDelta::Micros(200500);
constexpr int64_t kObsoleteLostMs = 2000;

// Cap of the fast RTT extension by `fast_rtt_ext_param`; -1 leaves it.
int64_t FastRttExtCapUs(int32_t param) {
  // 0 is a real cap that switches the extension off, which is why "no cap" has to be negative and
  // the caller tests for `cap_us >= 0`.
  switch (param) {
    case 1: return 0;
    case 2: return 100000;
    case 3: return 200000;
    case 4: return 300000;
    case 5: return 400000;
    case 6: return 600000;
    case 7: return 800000;
    default: return -1;
  }
}
}  // namespace

// Numbers must rise while entries are present; a repeated or older number is refused. Skipped
// numbers get absent placeholders so that an entry's index stays its number minus `first_packet_`:
// with only 10 stored, adding 13 also inserts 11 and 12, and 13 lands at index 3.
bool PacketNumberIndexedQueue::Emplace(int64_t packet_number,
                                       const ConnectionStateOnSentPacket& state) {
  // With nothing present the queue restarts at whatever number comes, even one lower than before.
  if (present_ == 0) {
    entries_.clear();
    entries_.push_back({true, state});
    present_ = 1;
    first_packet_ = packet_number;
    return true;
  }
  if (packet_number <= last_packet()) return false;
  while (last_packet() + 1 < packet_number) entries_.push_back({});
  entries_.push_back({true, state});
  ++present_;
  return true;
}

// Returns null for numbers outside the range and for placeholders, so callers need only the one
// check.
ConnectionStateOnSentPacket* PacketNumberIndexedQueue::GetEntry(int64_t packet_number) {
  if (entries_.empty() || packet_number < first_packet_ || packet_number > last_packet()) {
    return nullptr;
  }
  Entry& entry = entries_[static_cast<size_t>(packet_number - first_packet_)];
  return entry.present ? &entry.state : nullptr;
}

void PacketNumberIndexedQueue::Remove(int64_t packet_number) {
  if (entries_.empty() || packet_number < first_packet_ || packet_number > last_packet()) return;
  Entry& entry = entries_[static_cast<size_t>(packet_number - first_packet_)];
  if (!entry.present) return;
  // A removal in the middle only marks the slot, because erasing it would shift the index of the
  // packets behind it. Slots are freed once they reach the front.
  entry.present = false;
  --present_;
  if (packet_number == first_packet_) Cleanup();
}

void PacketNumberIndexedQueue::Clear() {
  entries_.clear();
  present_ = 0;
  first_packet_ = 0;
}

// Keeps the front entry present, or the queue empty. `first_packet_` moves with every pop,
// otherwise lookups would hit the wrong slot.
void PacketNumberIndexedQueue::Cleanup() {
  while (!entries_.empty() && !entries_.front().present) {
    entries_.pop_front();
    ++first_packet_;
  }
  if (entries_.empty()) first_packet_ = 0;
}

BandwidthSampler::BandwidthSampler() = default;

void BandwidthSampler::SetStartBitrate(int32_t bps) {
  // Negative input counts as 0. The value stands in for a send or ack rate that cannot be measured
  // yet; at 0, the first `is_last` acknowledgement that yields rates seeds it instead.
  pacing_gain_last_pkt_datarate_ = last_round_datarate_ = DataRate::Bps(std::max(bps, 0));
  ZAMO_LOG(kLogVerbose) << " start_bitrate_bps " << bps;
}

void BandwidthSampler::OnPacketSent(Timestamp sent_time, int64_t packet_number, DataSize bytes,
                                    DataSize bytes_in_flight) {
  last_sent_packet_ = packet_number;
  total_data_sent_ = total_data_sent_ + bytes;
  ZAMO_LOG(kLogVerbose) << " BBRBW sendtime " << " sent_time " << sent_time.ms()
                        << " packet_number " << packet_number << " data_size " << bytes.bytes()
                        << " total_data_sent_ " << total_data_sent_.bytes();
  // Nothing was outstanding, so the idle gap must not count as sending time. The anchors move to
  // this packet, whose own bytes are already in the total; its send delta is 0 and its send rate
  // falls back to the last round's rate.
  if (bytes_in_flight.IsZero()) {
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_data_sent_at_last_acked_packet_ = total_data_sent_;
  }
  if (connection_state_map_.number_of_present_entries() > 0) {
    if (packet_number > connection_state_map_.last_packet() + kMaxTrackedPackets) {
      ZAMO_LOG(kLogWarning) << "BandwidthSampler in-flight packet map has exceeded maximum "
                               "number of tracked packets.";
    }
    if (connection_state_map_.number_of_present_entries() > kMaxPacketsAwaitingFeedback) {
      ZAMO_LOG(kLogWarning) << "Too many packets without feedback and clear entries";
      // The current packet is not recorded either, so its later acknowledgement yields an empty
      // sample, though its bytes stay in the sent total.
      connection_state_map_.Clear();
      return;
    }
  }
  // These values are frozen at send time; the acknowledgement subtracts them from the totals of
  // that later moment.
  ConnectionStateOnSentPacket state;
  state.sent_time = sent_time;
  state.size = bytes;
  state.total_data_sent = total_data_sent_;
  state.total_data_sent_at_last_acked_packet = total_data_sent_at_last_acked_packet_;
  state.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  state.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  state.total_data_acked = total_data_acked_;
  state.total_untracked_data = total_untracked_data_;
  state.is_app_limited = is_app_limited_;
  connection_state_map_.Emplace(packet_number, state);
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(Timestamp ack_time, int64_t packet_number,
                                                       Timestamp receive_time,
                                                       Timestamp last_receive_time, bool is_last) {
  ConnectionStateOnSentPacket* entry = connection_state_map_.GetEntry(packet_number);
  // Covers packets already acknowledged, removed or never recorded; no total changes for them.
  if (entry == nullptr) return BandwidthSample();
  ZAMO_LOG(kLogVerbose) << " BBRBW ack_time analyse " << " ack_time_ms " << ack_time.ms()
                        << " sequence_number " << packet_number;
  const ConnectionStateOnSentPacket state = *entry;
  BandwidthSample sample = OnPacketAcknowledgedInner(ack_time, packet_number, receive_time,
                                                     last_receive_time, is_last, state);
  connection_state_map_.Remove(packet_number);
  return sample;
}

// Tracks how much a sudden delay jump should extend the RTT. A jump raises the base, smaller
// changes afterwards add up in the take-off, and the last packet of a feedback sets the extension
// to base minus take-off. The base does not shrink here; ResetFastRttExt clears it.
void BandwidthSampler::UpdateFastRttExt(int64_t packet_number, Timestamp receive_time,
                                        Timestamp sent_time, bool is_last) {
  // Infinity marks "no previous packet": the first one only sets the reference.
  if (jitter_last_receive_time_.IsPlusInfinity() || jitter_last_sent_time_.IsPlusInfinity()) {
    jitter_last_receive_time_ = receive_time;
    jitter_last_sent_time_ = sent_time;
    return;
  }
  if (sent_time.ms() == -1) return;
  // Growth of the one-way delay between two acknowledged packets. Sent 20 ms apart and received
  // 150 ms apart gives 130 ms, a jump; it adds 30 ms to the base right after a reset and 130 ms
  // otherwise.
  const TimeDelta delay_change =
      (receive_time - jitter_last_receive_time_) - (sent_time - jitter_last_sent_time_);
  jitter_last_receive_time_ = receive_time;
  jitter_last_sent_time_ = sent_time;
  ZAMO_LOG(kLogVerbose) << " OnPacketAcknowledgedInner delay_change:" << delay_change.ms()
                        << " packet_number:" << packet_number
                        << " last fast_rtt_ext_:" << fast_rtt_ext_.ms()
                        << " fast_rtt_ext_base_:" << fast_rtt_ext_base_.ms();
  if (delay_change >= kDelayJump) {
    if (fast_rtt_ext_reset_pending_) {
      fast_rtt_ext_base_ = fast_rtt_ext_base_ + (delay_change - kFirstJumpReduction);
      fast_rtt_ext_reset_pending_ = false;
    } else {
      fast_rtt_ext_base_ = fast_rtt_ext_base_ + delay_change;
    }
    fast_rtt_ext_base_ = std::min(fast_rtt_ext_base_, kMaxFastRttExtBase);
  } else if (fast_rtt_ext_base_ > TimeDelta::Zero()) {
    fast_rtt_ext_take_off_ = fast_rtt_ext_take_off_ + delay_change;
  }
  if (fast_rtt_ext_base_ > TimeDelta::Zero() && is_last) {
    // The sum may be negative while a queue drains, and its size counts in either direction. Base
    // 300 ms with a take-off of -120 ms gives 180 ms, which `fast_rtt_ext_param` 2 then cuts to
    // 100 ms; a take-off as large as the base gives 0.
    const int64_t take = std::abs(fast_rtt_ext_take_off_.ms());
    TimeDelta ext = TimeDelta::Zero();
    if (fast_rtt_ext_base_.ms() > take) ext = fast_rtt_ext_base_ - TimeDelta::Millis(take);
    const TimeDelta old = fast_rtt_ext_;
    fast_rtt_ext_ = ext;
    const int64_t cap_us = FastRttExtCapUs(QivGlobalConfig::qos_config.fast_rtt_ext_param.load(
        std::memory_order_relaxed));
    if (cap_us >= 0) fast_rtt_ext_ = std::min(fast_rtt_ext_, TimeDelta::Micros(cap_us));
    if (std::abs((fast_rtt_ext_ - old).ms()) > 100) {
      ZAMO_LOG(kLogInfo) << " bbrbw OnPacketAcknowledgedInner fast_rtt_ext_ change big old:"
                         << old.ms() << " new:" << fast_rtt_ext_.ms()
                         << " fast_rtt_ext_tmp:" << ext.ms()
                         << " fast_rtt_ext_base_:" << fast_rtt_ext_base_.ms()
                         << " fast_rtt_ext_take_off_:" << fast_rtt_ext_take_off_.ms();
    }
    if (delay_change >= kDelayJump) {
      ZAMO_LOG(kLogVerbose) << " OnPacketAcknowledgedInner delay_change(jitter) "
                            << fast_rtt_ext_base_.ms() << " " << fast_rtt_ext_take_off_.ms()
                            << " " << fast_rtt_ext_.ms();
    }
  }
}

TimeDelta BandwidthSampler::LessDownstreamDelay(TimeDelta rtt) const {
  // Subtracts only if something positive remains: 80 ms with a 30 ms delay gives 50 ms, but with
  // an 80 ms delay the RTT is returned unchanged rather than as 0.
  if (rtt - downstream_congestion_delay_ > TimeDelta::Zero()) {
    return rtt - downstream_congestion_delay_;
  }
  ZAMO_LOG(kLogVerbose) << " error for downstream_congestion_delay_ big than RTT  " << rtt.ms()
                        << " downstream_congestion_delay_ " << downstream_congestion_delay_.ms();
  return rtt;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledgedInner(
    Timestamp ack_time, int64_t packet_number, Timestamp receive_time,
    Timestamp last_receive_time, bool is_last, const ConnectionStateOnSentPacket& e) {
  UpdateFastRttExt(packet_number, receive_time, e.sent_time, is_last);

  // Data rate of whole feedbacks: bytes acknowledged between the last packets of two feedbacks.
  feedback_acked_bytes_ = feedback_acked_bytes_ + e.size;
  if (receive_time == last_receive_time) {
    if (waiting_first_feedback_) {
      last_feedback_receive_time_ = receive_time;
      waiting_first_feedback_ = false;
    } else if (is_last && last_feedback_receive_time_ < receive_time) {
      // The condition above guarantees a positive interval, so the division is defined. 30000
      // bytes over 200 ms give 1.2 Mbps.
      const TimeDelta interval = receive_time - last_feedback_receive_time_;
      feedback_datarate_ = feedback_acked_bytes_ / interval;
      ZAMO_LOG(kLogVerbose) << " bbrbw best bw " << " feedback_datarate "
                            << feedback_datarate_.bps() << " sequence_number " << packet_number
                            << "feed back interval " << interval.ms();
      last_feedback_receive_time_ = receive_time;
      feedback_acked_bytes_ = DataSize::Zero();
    }
  }

  // These updates come before the early return below, so that packets sent from now on have
  // anchors even if this one had none. The acked total must also include this packet before the
  // ack rate is computed.
  total_data_acked_ = total_data_acked_ + e.size;
  total_data_sent_at_last_acked_packet_ = e.total_data_sent;
  last_acked_packet_sent_time_ = e.sent_time;
  last_acked_packet_ack_time_ = last_receive_time;
  // The phase ends with the first acknowledged packet sent after OnAppLimited: if 50 was the last
  // one sent then, 51 ends it and 50 does not.
  if (is_app_limited_ && end_of_app_limited_phase_ < packet_number) is_app_limited_ = false;

  if (!e.last_acked_packet_sent_time || !e.last_acked_packet_ack_time) return BandwidthSample();

  DataRate send_rate = last_round_datarate_;
  const TimeDelta send_delta = e.sent_time - *e.last_acked_packet_sent_time;
  if (send_delta > TimeDelta::Zero()) {
    // Bytes sent since the packet that was last acknowledged at send time, this one included:
    // 12000 bytes over 100 ms give 960 kbps.
    send_rate = (e.total_data_sent - e.total_data_sent_at_last_acked_packet) / send_delta;
  }
  DataRate ack_rate = last_round_datarate_;
  TimeDelta ack_delta = TimeDelta::Zero();
  if (*e.last_acked_packet_ack_time < receive_time) {
    ack_delta = receive_time - *e.last_acked_packet_ack_time;
    const DataSize acked = total_data_acked_ - e.total_data_acked;
    // Bytes given up without a loss report probably arrived in part, so they count by the share
    // not lost. With 10000 bytes acked, 2000 untracked and a loss rate of 0.25, the ack rate uses
    // 11500 bytes.
    const DataSize untracked = (total_untracked_data_ - e.total_untracked_data) *
                               (1.0 - static_cast<double>(current_feedback_pkt_lossrate_));
    ack_rate = (acked + untracked) / ack_delta;
    ZAMO_LOG(kLogVerbose) << " ack_delta " << ack_delta.ms() << " acked " << acked.bytes()
                          << " ack_rate " << ack_rate.bps() << " untrack_ack_delta "
                          << untracked.bytes() << " untrack_ack_rate "
                          << (untracked / ack_delta).bps() << " current_feedback_pkt_lossrate_ "
                          << current_feedback_pkt_lossrate_;
  }

  const TimeDelta raw_rtt = ack_time - e.sent_time;
  const TimeDelta rtt = std::min(LessDownstreamDelay(raw_rtt), kMaxRtt);

  // While frozen, measured rates are replaced by the profile rate, but the feedback rate can still
  // lower `sample.bandwidth`.
  if (is_need_frozen_bwe_) send_rate = ack_rate = profile_data_rate_;
  const DataRate lo = std::max(std::min(ack_rate, send_rate), DataRate::Bps(kMinSampleBps));
  if (is_last && last_round_datarate_.IsZero()) {
    pacing_gain_last_pkt_datarate_ = last_round_datarate_ = lo;
    last_send_rate_ = send_rate;
  }

  BandwidthSample sample;
  if (!last_reference_total_sent_.IsZero() &&
      last_reference_total_sent_ != e.total_data_sent_at_last_acked_packet) {
    // Packets sent between the same two acknowledgements share a reference total, so a changed
    // total starts a round. The previous packet's rate is published before this one overwrites it:
    // references 5000, 5000, 9000 with rates 1.0, 1.2, 0.9 Mbps publish 1.2 at the third packet
    // and hold 0.9 back.
    sample.pacing_gain_last_pkt_datarate = last_round_datarate_ = pacing_gain_last_pkt_datarate_;
    pacing_gain_last_pkt_datarate_ = lo;
    sample.send_rate = last_round_send_rate_ = last_send_rate_;
    sample.is_new_round = true;
  } else if (ack_delta >= kNewRoundAckDelta) {
    // An ack interval of 200.5 ms or more is a round of its own, so this packet's rate is
    // published at once.
    pacing_gain_last_pkt_datarate_ = last_round_datarate_ = lo;
    sample.pacing_gain_last_pkt_datarate = lo;
    last_round_send_rate_ = sample.send_rate = send_rate;
    sample.is_new_round = true;
  } else {
    // Inside a round the published rates repeat; this packet's rate only becomes the candidate for
    // the next round.
    sample.pacing_gain_last_pkt_datarate = last_round_datarate_;
    sample.send_rate = last_round_send_rate_;
    pacing_gain_last_pkt_datarate_ = lo;
    sample.is_new_round = false;
  }
  // Must follow the branches above, which need the previous packet's send rate.
  last_send_rate_ = send_rate;
  ZAMO_LOG(kLogVerbose) << " send_rate " << send_rate.bps()
                        << " sample.pacing_gain_last_pkt_datarate "
                        << sample.pacing_gain_last_pkt_datarate.bps()
                        << " pacing_gain_last_pkt_datarate_ "
                        << pacing_gain_last_pkt_datarate_.bps();

  // Takes out the time the packet waited at the receiver for the last one of its feedback:
  // acknowledged 100 ms after sending but received 30 ms before that last packet, it gets 70 ms.
  const TimeDelta current =
      LessDownstreamDelay(ack_time - e.sent_time + (receive_time - last_receive_time));
  sample.current_pkt_rtt = std::min(std::min(current, rtt), kMaxRtt);
  ZAMO_LOG(kLogVerbose) << " ack_time analyse " << ack_time.ms() << " " << e.sent_time.ms()
                        << " " << receive_time.ms() << " sample.rtt " << rtt.ms() << " "
                        << sample.current_pkt_rtt.ms();

  // Updated only after the round check has compared it with the previous packet's value.
  last_reference_total_sent_ = e.total_data_sent_at_last_acked_packet;
  sample.bandwidth = std::min(feedback_datarate_, lo);
  // Without the kMinSampleBps floor and the feedback rate bound.
  sample.raw_bandwidth = std::min(ack_rate, send_rate);
  sample.rtt = rtt;
  sample.raw_rtt = raw_rtt;
  sample.sample_rtt = rtt;
  // Taken from the send-time snapshot, since the phase may have ended meanwhile.
  sample.is_app_limited = e.is_app_limited;
  sample.ack_rate = ack_rate;
  return sample;
}

void BandwidthSampler::OnPacketLost(int64_t packet_number) {
  if (QivGlobalConfig::qos_config.enable_out_of_order_bbr_opt.load(std::memory_order_relaxed)) {
    if (ConnectionStateOnSentPacket* entry = connection_state_map_.GetEntry(packet_number)) {
      // The entry stays so that a late acknowledgement still gives a sample; RemoveObsoletePackets
      // drops it later.
      entry->lost = true;
    }
    return;
  }
  connection_state_map_.Remove(packet_number);
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::RemovePacketsBefore(int64_t packet_number) {
  if (QivGlobalConfig::qos_config.enable_out_of_order_bbr_opt.load(std::memory_order_relaxed)) {
    if (connection_state_map_.number_of_present_entries() == 0) return;
    for (int64_t n = connection_state_map_.first_packet(); n < packet_number; ++n) {
      ConnectionStateOnSentPacket* entry = connection_state_map_.GetEntry(n);
      if (entry == nullptr) break;
      // Setting `lost` below keeps a second call from adding the same size again, and packets
      // already reported lost are not counted at all.
      if (!entry->lost && !entry->counted_untracked) {
        entry->counted_untracked = true;
        total_untracked_data_ = total_untracked_data_ + entry->size;
      }
      entry->lost = true;
    }
    return;
  }
  while (connection_state_map_.number_of_present_entries() > 0 &&
         connection_state_map_.first_packet() < packet_number) {
    // Removing the front entry moves `first_packet_` to the next present one, which ends the loop;
    // `packet_number` itself is kept.
    const int64_t first = connection_state_map_.first_packet();
    if (ConnectionStateOnSentPacket* entry = connection_state_map_.GetEntry(first)) {
      total_untracked_data_ = total_untracked_data_ + entry->size;
    }
    connection_state_map_.Remove(first);
  }
}

void BandwidthSampler::RemoveObsoletePackets() {
  const int64_t now_ms = rtcore::Clock::SystemClock()->NowMillis();
  while (connection_state_map_.number_of_present_entries() > 0) {
    const int64_t first = connection_state_map_.first_packet();
    ConnectionStateOnSentPacket* entry = connection_state_map_.GetEntry(first);
    // Works from the front and stops at the first packet that is not lost or too recent, so one
    // still awaiting feedback holds back those behind it. A lost packet sent at 10000 ms stays
    // until 12000 and goes at 12001. Send times must share the system clock's time base.
    if (entry == nullptr || !entry->lost || entry->sent_time.ms() + kObsoleteLostMs >= now_ms) {
      break;
    }
    connection_state_map_.Remove(first);
  }
}

void BandwidthSampler::ResetFastRttExt() {
  if (fast_rtt_ext_.ms() != 0) {
    ZAMO_LOG(kLogInfo) << " bbrbw ResetFastRttExt fast_rtt_ext_:" << fast_rtt_ext_.ms()
                       << " fast_rtt_ext_base_:" << fast_rtt_ext_base_.ms()
                       << " fast_rtt_ext_take_off_:" << fast_rtt_ext_take_off_.ms();
  }
  fast_rtt_ext_ = fast_rtt_ext_base_ = fast_rtt_ext_take_off_ = TimeDelta::Zero();
  // The next jump then counts 100 ms less. The receive and send references stay, so the next
  // packet is still compared with the last one.
  fast_rtt_ext_reset_pending_ = true;
}

void BandwidthSampler::SetPaddingProfileRate(DataRate rate) {
  // Used only while the estimate is frozen, so set it before SetNeedFrozenBwe(true).
  profile_data_rate_ = rate;
  ZAMO_LOG(kLogVerbose) << " adapt padding  profile_DataRate " << rate.bps();
}

void BandwidthSampler::SetNeedFrozenBwe(bool frozen) {
  if (frozen != is_need_frozen_bwe_) ZAMO_LOG(kLogInfo) << " bbrbw is_need_frozen_bwe " << frozen;
  is_need_frozen_bwe_ = frozen;
}

}  // namespace rtcore_qos
