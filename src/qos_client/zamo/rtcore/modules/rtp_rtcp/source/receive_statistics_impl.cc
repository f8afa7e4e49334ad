/*
 * Turns received RTP packets into per-stream counters and the values of RTCP report blocks. The
 * container keeps one statistician per SSRC; each updates its counters under stream_lock_ and then
 * reports back to the container, which forwards to the registered callbacks. A report with reset
 * closes the current interval and opens the next. The sender's own numbers are gathered separately
 * under map_lock_ and evaluated only for such a report. Locks are taken in the order
 * receive_statistics_lock_, stream_lock_, map_lock_, so callbacks must run with stream_lock_
 * released.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics_impl.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kStatisticsWindowMs = 1000;
constexpr float kBitsPerSecondScale = 8000.0f;
constexpr int32_t kMaxJitterStepUnits = 449999;
constexpr int64_t kActiveTimeoutMs = 8000;
constexpr size_t kMaxRealSnEntries = 3000;  // recorded while at most this many are held
constexpr int64_t kRealSnSettleMs = 300;
constexpr int64_t kRealSnReuseMs = 3000;
constexpr int64_t kRealSnMergeMs = 1000;
constexpr int64_t kDiagnosticWindowMs = 10000;

bool RealSnSwitch() {
  return QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal.load(
      std::memory_order_relaxed);
}

}  // namespace

StreamStatisticianImpl::StreamStatisticianImpl(rtcore::Clock* clock,
                                               RtcpStatisticsCallback* rtcp_callback,
                                               StreamDataCountersCallback* rtp_callback)
    : clock_(clock),
      rtcp_callback_(rtcp_callback),
      rtp_callback_(rtp_callback),
      incoming_bitrate_(kStatisticsWindowMs, kBitsPerSecondScale) {}

// Decides whether a packet sets the highest number. The first packet does, and so does one at or
// behind the reordering limit, which is taken as a new start. With a highest of 1000 and a
// threshold of 50, 951 to 1000 are out of order, while 1001 and 950 are in order.
bool StreamStatisticianImpl::InOrderPacketInternal(uint16_t sequence_number) const {
  if (last_receive_time_ms_ == 0) return true;
  if (IsNewerSequenceNumber(sequence_number, received_seq_max_)) return true;
  // Far behind the highest: the sender restarted.
  return !IsNewerSequenceNumber(
      sequence_number, static_cast<uint16_t>(received_seq_max_ - max_reordering_threshold_));
}

void StreamStatisticianImpl::IncomingPacket(const RTPHeader& header, size_t packet_length,
                                            bool retransmitted) {
  {
    rtc::ScopedCriticalSection lock(&stream_lock_);
    const bool in_order = InOrderPacketInternal(header.sequenceNumber);
    ssrc_ = header.ssrc;
    const int64_t now_ms = clock_->NowMillis();
    incoming_bitrate_.Update(static_cast<int64_t>(packet_length), now_ms);
    const size_t payload = packet_length - header.headerLength - header.paddingLength;
    receive_counters_.transmitted.AddPacket(header.headerLength, payload, header.paddingLength);
    if (!in_order && retransmitted) {
      receive_counters_.retransmitted.AddPacket(header.headerLength, payload, header.paddingLength);
    }
    if (receive_counters_.transmitted.packets == 1) {
      received_seq_first_ = header.sequenceNumber;
      receive_counters_.first_packet_time_ms = now_ms;
    }
    if (in_order) {
      const rtcore::NtpTime receive_time = clock_->NowNtp();
      // An in-order number below the old highest is taken as a wrap, as from 65535 to 0. Test this
      // before the highest is overwritten.
      if (receive_counters_.transmitted.packets > 1 && received_seq_max_ > header.sequenceNumber) {
        ++received_seq_wraps_;
      }
      received_seq_max_ = header.sequenceNumber;
      // A repeated timestamp gives no new jitter sample, and the count test makes sure there is an
      // earlier packet to compare with. The last timestamp and arrival time are replaced only
      // afterwards, as UpdateJitter needs the old ones.
      if (header.timestamp != last_received_timestamp_ &&
          receive_counters_.transmitted.packets - receive_counters_.retransmitted.packets > 1) {
        UpdateJitter(header, receive_time);
      }
      last_received_timestamp_ = header.timestamp;
      last_receive_time_ntp_ = receive_time;
      last_receive_time_ms_ = now_ms;
    }
  }
  NotifyCounters();
}

// Running jitter estimate of RFC 3550, J += (|D| - J) / 16, stored times 16 so that integer steps
// keep the fraction. With J at 10 units (160 stored) and |D| at 26, diff_q4 is 416 - 160 = 256,
// the step is 264 >> 4 = 16, and the new 176 means 11 units.
void StreamStatisticianImpl::UpdateJitter(const RTPHeader& header, rtcore::NtpTime receive_time) {
  const uint32_t f = static_cast<uint32_t>(header.payload_type_frequency);
  // NTP fractions are 1/2^32 s, so the 64-bit product shifted by 32 gives whole units: half a
  // second at 90000 Hz gives 45000. The sum may wrap at 32 bits, which the unsigned differences
  // below cancel out.
  auto rtp_units = [f](rtcore::NtpTime t) {
    return t.seconds() * f + static_cast<uint32_t>((uint64_t{t.fractions()} * f) >> 32);
  };
  const uint32_t arrival = rtp_units(receive_time);
  const uint32_t last_arrival = rtp_units(last_receive_time_ntp_);
  int32_t d = static_cast<int32_t>((arrival - last_arrival) -
                                   (header.timestamp - last_received_timestamp_));
  d = std::abs(d);
  // A timestamp jump of more than 5 s at 90 kHz is not jitter.
  if (d > kMaxJitterStepUnits) return;
  const int32_t diff_q4 = (d << 4) - static_cast<int32_t>(jitter_q4_);
  jitter_q4_ += static_cast<uint32_t>((diff_q4 + 8) >> 4);
}

void StreamStatisticianImpl::FecPacketReceived(const RTPHeader& header, size_t packet_length) {
  {
    rtc::ScopedCriticalSection lock(&stream_lock_);
    receive_counters_.fec.AddPacket(header.headerLength,
                                    packet_length - header.headerLength - header.paddingLength,
                                    header.paddingLength);
  }
  NotifyCounters();
}

// Copies the counters under the lock and calls out after releasing it: the callback takes the
// container's lock, which other paths hold while they take stream_lock_, so calling from inside
// could deadlock.
void StreamStatisticianImpl::NotifyCounters() {
  StreamDataCounters counters;
  uint32_t ssrc;
  {
    rtc::ScopedCriticalSection lock(&stream_lock_);
    counters = receive_counters_;
    ssrc = ssrc_;
  }
  rtp_callback_->DataCountersUpdated(counters, ssrc);
}

void StreamStatisticianImpl::SetMaxReorderingThreshold(int max_reordering_threshold) {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  max_reordering_threshold_ = max_reordering_threshold;
}

// Closes a report interval; the caller holds stream_lock_. Loss is the advance of the highest
// number minus the packets that came in since the last report. If the first number was 100, the
// highest is 109 and 8 packets came, the baseline 99 gives 10 expected and 2 missing, so
// fraction_lost is 255 * 2 / 10 = 51.
RtcpStatistics StreamStatisticianImpl::CalculateRtcpStatistics() {
  if (!reported_) last_report_seq_max_ = static_cast<uint16_t>(received_seq_first_ - 1);
  const uint32_t expected = last_report_seq_max_ > received_seq_max_
                                ? 0
                                : static_cast<uint16_t>(received_seq_max_ - last_report_seq_max_);
  // The two saved counts add up to all packets seen at the last report. Duplicates and resent
  // packets count too, so this can exceed expected; missing is then 0.
  const int64_t received = int64_t{receive_counters_.transmitted.packets} -
                           last_report_inorder_packets_ - last_report_old_packets_;
  const uint32_t missing =
      received < expected ? static_cast<uint32_t>(int64_t{expected} - received) : 0;
  RtcpStatistics stats;
  stats.fraction_lost = expected > 0 ? static_cast<uint8_t>(255 * missing / expected) : 0;
  const uint16_t span = static_cast<uint16_t>(received_seq_max_ - received_seq_first_);
  ZAMO_LOG(kLogVerbose) << "RRLOSS statistics: "
                        << "frac_loss: " << int{stats.fraction_lost} << ", loss_rate: "
                        << (span == 0 ? 0.0f : static_cast<float>(cumulative_loss_) / span)
                        << ", ssrc=" << ssrc_;
  cumulative_loss_ += missing;
  stats.cumulative_lost = cumulative_loss_;
  stats.extended_highest_sequence_number =
      static_cast<uint32_t>(received_seq_wraps_) * 65536 + received_seq_max_;
  stats.jitter = jitter_q4_ >> 4;

  last_reported_statistics_ = stats;
  last_report_inorder_packets_ =
      receive_counters_.transmitted.packets - receive_counters_.retransmitted.packets;
  last_report_old_packets_ = receive_counters_.retransmitted.packets;
  last_report_seq_max_ = received_seq_max_;
  reported_ = true;
  return stats;
}

// Without reset the last report is repeated and nothing changes. With reset a new interval is
// closed, and the callback gets the ordinary loss figures even when the output fields are replaced
// by the sender-number window.
bool StreamStatisticianImpl::GetStatistics(RtcpStatistics* statistics, bool reset) {
  RtcpStatistics reported;
  uint32_t ssrc = 0;
  {
    rtc::ScopedCriticalSection lock(&stream_lock_);
    if (received_seq_first_ == 0 && receive_counters_.transmitted.payload_bytes == 0) {
      return false;
    }
    if (!reset) {
      if (!reported_) return false;
      *statistics = last_reported_statistics_;
      return true;
    }
    *statistics = CalculateRtcpStatistics();
    reported = last_reported_statistics_;
    ssrc = ssrc_;
    if (RealSnSwitch()) {
      RealSnResult result;
      if (!ComputeRealSnWindow(&result)) return false;
      // With the switch on, these two fields change meaning: the first holds the window, begin in
      // the upper 16 bits and end in the lower, and the second a count of received packets. Window
      // 10 to 20 becomes 10 * 65536 + 20 = 655380.
      statistics->extended_highest_sequence_number =
          static_cast<uint32_t>(result.begin) * 65536 + result.end;
      statistics->cumulative_lost = result.received;
      UpdateDiagnosticWindow(result);
      ZAMO_LOG(kLogVerbose) << "new rr new loss:" << result.loss << " beginsn:" << result.begin
                            << " endsn:" << result.end << " recv count:" << result.received
                            << " this:" << static_cast<const void*>(this);
    }
  }
  rtcp_callback_->StatisticsUpdated(reported, ssrc);
  return true;
}

// Feeds a log line and nothing else. Windows are joined for more than 10 s, then a line is written
// if over a tenth of the joined range is missing, and the next round starts empty.
void StreamStatisticianImpl::UpdateDiagnosticWindow(const RealSnResult& result) {
  const int64_t now = rtc::MonotonicMillis();
  if (diag_start_ms_ == 0) diag_start_ms_ = now;
  if (!diag_started_) {
    diag_begin_ = result.begin;
    diag_end_ = result.end;
    diag_started_ = true;
  } else {
    if (IsNewerSequenceNumber(diag_begin_, result.begin)) diag_begin_ = result.begin;
    if (IsNewerSequenceNumber(result.end, diag_end_)) diag_end_ = result.end;
  }
  diag_received_ = static_cast<uint16_t>(diag_received_ + result.received);
  if (now - diag_start_ms_ <= kDiagnosticWindowMs) return;
  const uint16_t want = static_cast<uint16_t>(diag_end_ - diag_begin_ + 1);
  if (want != 0 && static_cast<float>(want - diag_received_) / want > 0.1f) {
    ZAMO_LOG(kLogInfo) << "new rr begin:" << diag_begin_ << " end:" << diag_end_ << " want:" << want
                       << " recv:" << diag_received_;
  }
  diag_received_ = 0;
  diag_start_ms_ = now;
  diag_started_ = false;
}

void StreamStatisticianImpl::RRIncomingPacket(uint16_t real_sequence_number, uint8_t stream_id) {
  if (!RealSnSwitch()) return;
  rtc::ScopedCriticalSection lock(&map_lock_);
  // Numbers recorded under the old id are not comparable with those of the new one, so they are
  // dropped together with the evaluated position.
  if (stream_id != last_stream_id_) {
    ZAMO_LOG(kLogInfo) << "RRIncomingPacket this:" << static_cast<const void*>(this)
                       << " real_sn:" << real_sequence_number << " stream_id:" << int{stream_id}
                       << " last_stream_id:" << int{last_stream_id_};
    ClearRealSnLocked();
    last_stream_id_ = stream_id;
  }
  // The map can reach 3001 entries; the next number empties it and is itself not recorded. A
  // repeated number only refreshes its arrival time, so it counts once but waits longer.
  if (real_sn_arrivals_.size() <= kMaxRealSnEntries) {
    real_sn_arrivals_[real_sequence_number] = rtc::MonotonicMillis();
    return;
  }
  ZAMO_LOG(kLogWarning) << "new rr new loss RecvPacketStatis packetArrived  too more flush all "
                           "mapsize:"
                        << real_sn_arrivals_.size() << " sn:" << real_sequence_number;
  ClearRealSnLocked();
}

void StreamStatisticianImpl::ClearRealSnLocked() {
  real_sn_arrivals_.clear();
  last_evaluated_real_sn_ = 0;
  last_evaluated_valid_ = false;
}

// Fallback for a report that finds no new numbers or an implausible range. The last result may be
// repeated for less than 3 s after it was made; the reuse count later influences merging.
bool StreamStatisticianImpl::ReuseLastRealSnResult(RealSnResult* result) {
  // Time 0 means no result yet: never reuse the empty record.
  if (last_result_ms_ != 0 && rtc::MonotonicMillis() - last_result_ms_ < kRealSnReuseMs) {
    ++reuse_count_;
    ZAMO_LOG(kLogVerbose) << "new rr  [" << last_result_.begin << ":" << last_result_.end << "]"
                          << " recv:" << last_result_.received;
    *result = last_result_;
    return true;
  }
  ZAMO_LOG(kLogVerbose) << "new rr  error [" << last_result_.begin << ":" << last_result_.end << "]"
                        << " recv:" << last_result_.received;
  return false;
}

// Takes settled numbers out of the map, measures the range they span and the share that arrived,
// and may join the outcome to the previous window. The newest number used becomes
// last_evaluated_real_sn_, and whatever the scan later meets at or behind it is dropped.
bool StreamStatisticianImpl::ComputeRealSnWindow(RealSnResult* result) {
  rtc::ScopedCriticalSection lock(&map_lock_);
  std::vector<uint16_t> window;
  const int64_t now = rtc::MonotonicMillis();
  {
    auto it = real_sn_arrivals_.begin();
    while (it != real_sn_arrivals_.end()) {
      if (last_evaluated_valid_ && !IsNewerSequenceNumber(it->first, last_evaluated_real_sn_)) {
        ZAMO_LOG(kLogVerbose) << "new rr new loss is old than statis sn:" << it->first
                              << " last_statis:" << last_evaluated_real_sn_;
        it = real_sn_arrivals_.erase(it);
        continue;
      }
      // A number that arrived at 9700 stays when now is 10000, one from 9699 moves. The scan stops
      // at the first one still waiting.
      if (it->second + kRealSnSettleMs >= now) break;
      window.push_back(it->first);
      it = real_sn_arrivals_.erase(it);
    }
    // Numbers older than the last one moved are taken even if they have not waited long enough:
    // the evaluated position is about to pass them, and they would be dropped uncounted later.
    if (!window.empty() && window.back() != 0) {
      const uint16_t last_moved = window.back();
      for (it = real_sn_arrivals_.begin(); it != real_sn_arrivals_.end();) {
        if (IsNewerSequenceNumber(last_moved, it->first)) {
          window.push_back(it->first);
          it = real_sn_arrivals_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (window.empty()) return ReuseLastRealSnResult(result);

  // Starting right after the last evaluated number makes gaps between windows count as loss. With
  // 100 evaluated last and 102, 103 and 105 in the window, the range is 101 to 105: want is 5,
  // received 3 and the loss 0.4.
  uint16_t first =
      last_evaluated_valid_ ? static_cast<uint16_t>(last_evaluated_real_sn_ + 1) : window.front();
  uint16_t last = window.front();
  for (uint16_t key : window) {
    if (IsNewerSequenceNumber(first, key)) first = key;
    if (IsNewerSequenceNumber(key, last)) last = key;
  }
  const uint16_t received = static_cast<uint16_t>(window.size());
  last_evaluated_real_sn_ = last;
  last_evaluated_valid_ = true;
  const uint16_t want = static_cast<uint16_t>(last - first + 1);
  ZAMO_LOG(kLogVerbose) << "new rr  RecvPacketStatis statis want:" << want
                        << " recvall:" << received << " last_num:" << last << "first_num:" << first;
  // A range of all 65536 numbers would wrap to 0 and divide by zero below. The evaluated position
  // has moved by now, so the numbers of a rejected window are not looked at again.
  if (want == 0 || want < received) return ReuseLastRealSnResult(result);

  RealSnResult fresh;
  fresh.begin = first;
  fresh.end = last;
  fresh.received = received;
  fresh.loss = static_cast<float>(want - received) / want;
  ZAMO_LOG(kLogVerbose) << "new rr video RecvPacketStatis mediatype:"
                        << " loss_rate:" << fresh.loss << " beginsn:" << fresh.begin
                        << " end_sn:" << fresh.end;
  // A window stands alone if the last such one is over 1000 ms old, after four merges, or after
  // three when the last result was reused more than twice. Otherwise it extends the previous
  // result: 101 to 105 with 3 received and 106 to 110 with 5 become 101 to 110 with 8.
  if (now - last_fresh_result_ms_ > kRealSnMergeMs || merge_count_ > 3 ||
      (merge_count_ == 3 && reuse_count_ > 2)) {
    merge_count_ = 0;
    last_fresh_result_ms_ = now;
  } else {
    fresh.begin = last_result_.begin;
    fresh.received = static_cast<uint16_t>(fresh.received + last_result_.received);
    ++merge_count_;
  }
  reuse_count_ = 0;
  last_result_ = fresh;
  last_result_ms_ = now;
  ZAMO_LOG(kLogVerbose) << "new rr  [" << fresh.begin << ":" << fresh.end << "]"
                        << " recv:" << fresh.received;
  *result = fresh;
  return true;
}

void StreamStatisticianImpl::GetDataCounters(size_t* bytes_received,
                                             uint32_t* packets_received) const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  const RtpPacketCounter& t = receive_counters_.transmitted;
  if (bytes_received) *bytes_received = t.header_bytes + t.payload_bytes + t.padding_bytes;
  if (packets_received) *packets_received = t.packets;
}

void StreamStatisticianImpl::GetReceiveStreamDataCounters(StreamDataCounters* data_counters) const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  *data_counters = receive_counters_;
}

uint32_t StreamStatisticianImpl::BitrateReceived() const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  return incoming_bitrate_.Rate(clock_->NowMillis()).value_or(0);
}

bool StreamStatisticianImpl::IsRetransmitOfOldPacket(const RTPHeader& header,
                                                     int64_t min_rtt_ms) const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  if (InOrderPacketInternal(header.sequenceNumber)) return false;
  const uint32_t frequency_khz = static_cast<uint32_t>(header.payload_type_frequency) / 1000;
  // A zero frequency would divide by zero below; such a packet cannot be timed.
  if (frequency_khz == 0) return false;
  const int64_t time_diff_ms = clock_->NowMillis() - last_receive_time_ms_;
  const uint32_t timestamp_diff = header.timestamp - last_received_timestamp_;
  const int64_t rtp_time_stamp_diff_ms = timestamp_diff / frequency_khz;
  // Allowance for jitter. Without an RTT it is twice the square root of the jitter, turned into
  // milliseconds and at least 1: a jitter of 8100 units at 90 kHz gives 180 / 90 = 2 ms. With an
  // RTT of 100 ms it is 100 / 3 + 1 = 34 ms.
  int64_t max_delay_ms;
  if (min_rtt_ms == 0) {
    const double jitter_std = std::sqrt(static_cast<double>(jitter_q4_ >> 4));
    max_delay_ms = static_cast<int64_t>((2 * jitter_std) / frequency_khz);
    if (max_delay_ms == 0) max_delay_ms = 1;
  } else {
    max_delay_ms = min_rtt_ms / 3 + 1;
  }
  return time_diff_ms > rtp_time_stamp_diff_ms + max_delay_ms;
}

bool StreamStatisticianImpl::IsPacketInOrder(uint16_t sequence_number) const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  return InOrderPacketInternal(sequence_number);
}

void StreamStatisticianImpl::LastReceiveTimeNtp(uint32_t* secs, uint32_t* frac) const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  *secs = last_receive_time_ntp_.seconds();
  *frac = last_receive_time_ntp_.fractions();
}

// Moves with in-order packets only, so a stream that gets nothing but late ones becomes inactive.
int64_t StreamStatisticianImpl::LastReceiveNtpMs() const {
  rtc::ScopedCriticalSection lock(&stream_lock_);
  return last_receive_time_ntp_.ToMs();
}

std::unique_ptr<ReceiveStatistics> ReceiveStatistics::Create(rtcore::Clock* clock) {
  return std::make_unique<ReceiveStatisticsImpl>(clock);
}

ReceiveStatisticsImpl::ReceiveStatisticsImpl(rtcore::Clock* clock) : clock_(clock) {}

ReceiveStatisticsImpl::~ReceiveStatisticsImpl() = default;

// Creates the statistician on first use, with this object as both of its callbacks. The lock
// covers only the lookup; no method here removes an entry, so the pointer stays valid afterwards.
StreamStatisticianImpl* ReceiveStatisticsImpl::GetOrCreate(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  std::unique_ptr<StreamStatisticianImpl>& s = statisticians_[ssrc];
  if (!s) s = std::make_unique<StreamStatisticianImpl>(clock_, this, this);
  return s.get();
}

void ReceiveStatisticsImpl::RRIncomingPacket(uint16_t real_sequence_number, uint32_t ssrc,
                                             uint8_t stream_id) {
  GetOrCreate(ssrc)->RRIncomingPacket(real_sequence_number, stream_id);
}

void ReceiveStatisticsImpl::IncomingPacket(const RTPHeader& header, size_t packet_length,
                                           bool retransmitted) {
  // A length below the header would make the payload size wrap.
  if (packet_length < header.headerLength + header.paddingLength) return;
  GetOrCreate(header.ssrc)->IncomingPacket(header, packet_length, retransmitted);
}

void ReceiveStatisticsImpl::FecPacketReceived(const RTPHeader& header, size_t packet_length) {
  if (packet_length < header.headerLength + header.paddingLength) return;
  // An SSRC without a statistician is ignored, so FEC alone does not start a stream. The counter
  // callback takes this same lock again on this thread, which needs a recursive lock.
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  auto it = statisticians_.find(header.ssrc);
  if (it != statisticians_.end()) it->second->FecPacketReceived(header, packet_length);
}

StatisticianMap ReceiveStatisticsImpl::GetActiveStatisticians() const {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  StatisticianMap active;
  const int64_t now_ntp_ms = clock_->NowNtpMillis();
  for (const auto& [ssrc, statistician] : statisticians_) {
    if (now_ntp_ms - statistician->LastReceiveNtpMs() < kActiveTimeoutMs) {
      active[ssrc] = statistician.get();
    }
  }
  return active;
}

StreamStatistician* ReceiveStatisticsImpl::GetStatistician(uint32_t ssrc) const {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  auto it = statisticians_.find(ssrc);
  return it == statisticians_.end() ? nullptr : it->second.get();
}

void ReceiveStatisticsImpl::SetMaxReorderingThreshold(int max_reordering_threshold) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  for (auto& [ssrc, statistician] : statisticians_) {
    statistician->SetMaxReorderingThreshold(max_reordering_threshold);
  }
}

// Null turns the reports off. The callback is called under this same lock, so once this returns no
// other thread is still inside the old one.
void ReceiveStatisticsImpl::RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  rtcp_stats_callback_ = callback;
}

void ReceiveStatisticsImpl::RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  rtp_stats_callback_ = callback;
}

void ReceiveStatisticsImpl::StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  if (rtcp_stats_callback_) rtcp_stats_callback_->StatisticsUpdated(statistics, ssrc);
}

void ReceiveStatisticsImpl::CNameChanged(const char* cname, uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  if (rtcp_stats_callback_) rtcp_stats_callback_->CNameChanged(cname, ssrc);
}

void ReceiveStatisticsImpl::DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&receive_statistics_lock_);
  if (rtp_stats_callback_) rtp_stats_callback_->DataCountersUpdated(counters, ssrc);
}

}  // namespace rtcore_qos
