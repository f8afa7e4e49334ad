/*
 * Keeps what was sent under each transport-wide number and turns a receiver's feedback into packet
 * results in local time. AddPacket has to come before ProcessSentPacket for a number, because the
 * latter only completes an entry the history already holds. ProcessTransportFeedback rebuilds
 * arrival times through GetPacketFeedbackVector, saves and announces those records in number
 * order, then sorts them and adds RTP numbers and SSRCs from the padding table. The clock offset
 * and the last reference time carry over between feedbacks, so feedbacks must be handled one at a
 * time, in order of arrival.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/transport_feedback_adapter_rtp.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {
// Read afresh on every send and lookup, so the mode can change at run time. Relaxed order is
// enough because no other data is published through the flag.
bool PaddingTableEnabled() {
  return QivGlobalConfig::qos_config.enable_padding_opt_mode.load(std::memory_order_relaxed) != 0;
}
// A negative arrival time marks a packet the feedback did not list as received; plus infinity is
// how the results say so.
Timestamp ReceiveTime(int64_t arrival_time_ms) {
  return arrival_time_ms < 0 ? Timestamp::PlusInfinity() : Timestamp::Millis(arrival_time_ms);
}
}  // namespace

TransportFeedbackAdapterRtp::TransportFeedbackAdapterRtp(const rtcore::Clock* clock)
    : send_time_history_(clock, kSendTimeHistoryWindowMs), clock_(clock) {}

TransportFeedbackAdapterRtp::~TransportFeedbackAdapterRtp() = default;

void TransportFeedbackAdapterRtp::RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(observers_mutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void TransportFeedbackAdapterRtp::DeRegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  if (observer == nullptr) return;
  // Observers are called under this same mutex, so no callback is running or can start once this
  // returns. It is not recursive: a callback must not register or deregister.
  std::lock_guard<std::mutex> lock(observers_mutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void TransportFeedbackAdapterRtp::AddPacket(uint32_t ssrc, uint16_t sequence_number,
                                            size_t length, const PacedPacketInfo& pacing_info) {
  PacketFeedback packet;
  packet.creation_time_ms = clock_->NowMillis();
  packet.sequence_number = sequence_number;
  packet.payload_size = length;
  packet.pacing_info = pacing_info;
  // Adding also drops packets older than the 60000 ms window, which takes their bytes out of the
  // flight.
  send_time_history_.AddAndRemoveOld(packet);
  std::lock_guard<std::mutex> lock(observers_mutex_);
  // The SSRC goes to the observers but not into the history; results get theirs from the padding
  // table.
  for (PacketFeedbackObserver* observer : observers_) {
    observer->OnPacketAdded(ssrc, sequence_number);
  }
}

std::optional<SentPacket> TransportFeedbackAdapterRtp::ProcessSentPacket(
    const SentPacketInfo& info) {
  // Checked before the cast, which would turn -1 into 65535, a valid number.
  if (info.packet_id == -1) return std::nullopt;
  const uint16_t id = static_cast<uint16_t>(info.packet_id);
  if (PaddingTableEnabled()) {
    const size_t index = id % kPaddingTableSize;
    // The braces follow the declaration order of PaddingEntry's fields, so reordering the struct
    // would mix up the values.
    padding_table_[index] = {info.rtp_sequence_number, info.ssrc, clock_->NowMillis(), id};
    ZAMO_LOG(kLogVerbose) << "[PADDING] sent twcc_id " << id << " index " << index << " ssrc "
                          << info.ssrc << " sequence_number " << info.rtp_sequence_number;
  }
  send_time_history_.OnSentPacket(id, info.send_time_ms);
  std::optional<PacketFeedback> packet = send_time_history_.GetPacket(id);
  if (!packet) return std::nullopt;
  SentPacket sent;
  sent.send_time = Timestamp::Millis(info.send_time_ms);
  sent.size = DataSize::Bytes(static_cast<int64_t>(packet->payload_size));
  // The history's long number, not the 16-bit id, so the controller's numbering does not restart
  // at a wrap.
  sent.sequence_number = packet->long_sequence_number;
  sent.data_in_flight = DataSize::Bytes(send_time_history_.GetOutstandingBytes());
  return sent;
}

bool TransportFeedbackAdapterRtp::LookupPadding(uint16_t transport_sequence_number,
                                                PaddingEntry* entry) const {
  if (!PaddingTableEnabled()) return false;
  const size_t index = transport_sequence_number % kPaddingTableSize;
  const PaddingEntry& found = padding_table_[index];
  // The stored number exposes a slot since taken by another packet: after 2005 is sent, slot 5 no
  // longer answers for 5. The time test rejects unused slots, whose default number 0 would
  // otherwise match packet 0.
  const bool ok = found.transport_sequence_number == transport_sequence_number && found.time_ms != 0;
  ZAMO_LOG(kLogVerbose) << "[PADDING] get twcc_id " << transport_sequence_number << " index "
                        << index << " ssrc " << found.ssrc << " sequence_number "
                        << found.rtp_sequence_number << " ret " << ok;
  if (ok) *entry = found;
  return ok;
}

// Gives one record for each number from the base to the last received, in that order. It moves the
// clock offset and takes received packets out of the history, so it must run exactly once per
// feedback.
std::vector<PacketFeedback> TransportFeedbackAdapterRtp::GetPacketFeedbackVector(
    const rtcp::TransportFeedback& feedback) {
  const int64_t timestamp_us = feedback.GetBaseTimeUs();
  if (last_timestamp_us_ == -1) {
    // The receiver's clock has an unrelated origin, so the first feedback is pinned to local now
    // and later ones move by differences.
    current_offset_ms_ = clock_->NowMillis();
  } else {
    // The reference time wraps every 2^24 ticks of 64 ms; take the shorter way round.
    int64_t delta = timestamp_us - last_timestamp_us_;
    constexpr int64_t kWrap = rtcp::TransportFeedback::kTimeWrapPeriodUs;
    if (std::llabs(delta - kWrap) < std::llabs(delta)) {
      // A step back over the wrap: from 0 to kWrap - 64000 the delta becomes -64000, and the
      // offset falls by 64 ms.
      delta -= kWrap;
    } else if (std::llabs(delta + kWrap) < std::llabs(delta)) {
      // A step forward over the wrap: from kWrap - 64000 to 0 the delta becomes 64000, and the
      // offset grows by 64 ms.
      delta += kWrap;
    }
    current_offset_ms_ += delta / 1000;
  }
  last_timestamp_us_ = timestamp_us;

  std::vector<PacketFeedback> records;
  // Tested after the time bookkeeping, so even an empty feedback moves the reference for the next
  // delta.
  if (feedback.status_count() == 0) return records;
  uint16_t number = feedback.GetBaseSequence();
  int64_t offset_us = 0;
  size_t failures = 0;
  for (const auto& received : feedback.GetReceivedPackets()) {
    // Compares with != because the number wraps: with 65534 and 1 received, the gap is 65535 and
    // 0. This relies on received packets being listed in ascending order from the base.
    for (; number != received.sequence_number(); ++number) {
      PacketFeedback missing;
      missing.sequence_number = number;
      // False keeps the packet in the history, so a later feedback can still report it as
      // received.
      if (!send_time_history_.GetFeedback(&missing, false)) ++failures;
      records.push_back(missing);
    }
    // Summed in microseconds and divided afterwards, so rounding does not build up: four deltas of
    // 250 make 1 ms, not 0.
    offset_us += received.delta_us();
    PacketFeedback packet;
    packet.arrival_time_ms = offset_us / 1000 + current_offset_ms_;
    packet.sequence_number = number;
    if (!send_time_history_.GetFeedback(&packet, true)) ++failures;
    records.push_back(packet);
    ++number;
  }
  if (failures > 0) {
    ZAMO_LOG(kLogInfo) << "Failed to lookup send time for " << failures << " packet"
                       << (failures > 1 ? "s" : "") << ". Send time history too small?";
  }
  return records;
}

std::optional<TransportPacketsFeedback> TransportFeedbackAdapterRtp::ProcessTransportFeedback(
    const rtcp::TransportFeedback& feedback) {
  const int64_t feedback_time_ms = clock_->NowMillis();
  ZAMO_LOG(kLogVerbose) << " BBRBW acktime " << " feedback_time_ms " << feedback_time_ms;
  // Read before the records are built, since that takes the covered packets out of the flight.
  const DataSize prior_in_flight = GetOutstandingData();
  std::vector<PacketFeedback> records = GetPacketFeedbackVector(feedback);
  {
    std::lock_guard<std::mutex> lock(vector_mutex_);
    // Saved before the sort below, so readers get number order. An empty feedback replaces the
    // saved records too.
    last_packet_feedback_vector_ = records;
  }
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    for (PacketFeedbackObserver* observer : observers_) observer->OnPacketFeedbackVector(records);
  }
  if (records.empty()) return std::nullopt;

  // Packets not received have negative arrival times and so come first; equal arrivals fall back
  // to send time, then number.
  std::sort(records.begin(), records.end(), [](const PacketFeedback& a, const PacketFeedback& b) {
    return std::tie(a.arrival_time_ms, a.send_time_ms, a.sequence_number) <
           std::tie(b.arrival_time_ms, b.send_time_ms, b.sequence_number);
  });
  TransportPacketsFeedback result;
  for (const PacketFeedback& record : records) {
    // Without a send time there is nothing to measure, so just the arrival is passed on, as plus
    // infinity if the packet was not received either.
    if (record.send_time_ms < 0) {
      result.sendless_arrival_times.push_back(ReceiveTime(record.arrival_time_ms));
      continue;
    }
    PacketResult packet;
    packet.sent_packet.send_time = Timestamp::Millis(record.send_time_ms);
    packet.sent_packet.size = DataSize::Bytes(static_cast<int64_t>(record.payload_size));
    packet.sent_packet.prior_unacked_data = DataSize::Bytes(record.unacknowledged_data);
    packet.sent_packet.pacing_info = record.pacing_info;
    packet.sent_packet.sequence_number = record.long_sequence_number;
    packet.receive_time = ReceiveTime(record.arrival_time_ms);
    PaddingEntry entry;
    // On a miss the RTP number and SSRC keep their defaults.
    if (LookupPadding(record.sequence_number, &entry)) {
      packet.sent_packet.rtp_sequence_number = entry.rtp_sequence_number;
      packet.sent_packet.ssrc = entry.ssrc;
    }
    result.packet_feedbacks.push_back(packet);
  }
  result.feedback_time = Timestamp::Millis(feedback_time_ms);
  result.data_in_flight = GetOutstandingData();
  result.prior_in_flight = prior_in_flight;
  result.feedback_sequence_number = feedback.feedback_sequence_number();
  ZAMO_LOG(kLogVerbose) << "[PADDING]BBRBW acktime " << " msg.feedback_time " << feedback_time_ms;
  return result;
}

DataSize TransportFeedbackAdapterRtp::GetOutstandingData() const {
  return DataSize::Bytes(send_time_history_.GetOutstandingBytes());
}

std::vector<PacketFeedback> TransportFeedbackAdapterRtp::GetTransportFeedbackVector() const {
  std::lock_guard<std::mutex> lock(vector_mutex_);
  return last_packet_feedback_vector_;
}

void TransportFeedbackAdapterRtp::Reset() {
  // With -1 back in place, the next feedback is pinned to the local clock like a first one.
  // Registered observers stay.
  current_offset_ms_ = -1;
  last_timestamp_us_ = -1;
  send_time_history_.Reset();
  {
    std::lock_guard<std::mutex> lock(vector_mutex_);
    last_packet_feedback_vector_.clear();
  }
  // Default entries have time 0, which LookupPadding reads as unused.
  std::fill(std::begin(padding_table_), std::end(padding_table_), PaddingEntry());
}

}  // namespace rtcore_qos
