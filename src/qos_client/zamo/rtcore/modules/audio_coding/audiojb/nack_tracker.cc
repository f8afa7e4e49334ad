/*
 * Runs on three events: a packet arrives, a packet is decoded, or the owner asks for sequence
 * numbers to request again. Arrivals open gaps in nack_list_ and close them, decoding moves the
 * playout baseline and pushes overdue entries out, and collecting stamps the entries it returns.
 * With the ARQ-lag option, entries pushed out by decoding move to given_up_, and if such a packet
 * still arrives its delay feeds a sliding percentile. Sequence numbers and timestamps are unsigned
 * and wrap, so ordering goes through IsNewerSequenceNumber and differences are cast back to 16
 * bits.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/nack_tracker.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

namespace {

constexpr int64_t kFirstRequestAgeMs = 50;
constexpr int64_t kMinRequestIntervalMs = 50;
constexpr int64_t kLagSampleIntervalMs = 1000;
constexpr int64_t kDiscardLogIntervalMs = 10000;
// Compared with >=, so an entry survives a full 1000 ms and goes at 1001. kLagWindowMs works the
// same way for 20 s.
constexpr int64_t kGivenUpKeepMs = 1001;
constexpr int64_t kLagWindowMs = 20001;
constexpr int kLagWindowSamplesMs = 20000;
constexpr int64_t kOutputBlockMs = 10;

bool ArqLagOn() { return QivGlobalConfig::qos_config.enable_audio_arq_lag_opt.load() > 0; }

}  // namespace

std::unique_ptr<NackTracker> NackTracker::Create(int nack_threshold_packets) {
  return std::make_unique<NackTracker>(nack_threshold_packets);
}

NackTracker::NackTracker(int nack_threshold_packets)
    : nack_threshold_packets_(nack_threshold_packets), clock_(rtcore::Clock::SystemClock()) {}

NackTracker::~NackTracker() = default;

int64_t NackTracker::Now() const { return clock_->NowMillis(); }

void NackTracker::UpdateSampleRate(int sample_rate_hz) {
  if (sample_rate_hz < 1000) return;
  // The division truncates, so 44100 Hz counts as 44 kHz in the playout estimates.
  sample_rate_khz_ = sample_rate_hz / 1000;
}

int NackTracker::SetMaxListSize(size_t max_nack_list_size) {
  if (!(max_nack_list_size > 0) || !(max_nack_list_size <= kNackListSizeLimitLocal)) return -1;
  max_nack_list_size_ = max_nack_list_size;
  // With 20 received last and a size of 5 the limit is 14: 13 and older are erased, while 14
  // itself stays. The cast keeps this right when the subtraction passes below 0.
  const uint16_t limit =
      static_cast<uint16_t>(sequence_num_last_received_rtp_ - max_nack_list_size_ - 1);
  while (!nack_list_.empty() && IsNewerSequenceNumber(limit, nack_list_.begin()->first))
    nack_list_.erase(nack_list_.begin());
  return 0;
}

void NackTracker::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  const int64_t now = Now();
  if (!any_rtp_received_) {
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    any_rtp_received_ = true;
    // Until something is decoded, the first arrival serves as the playout baseline, so that later
    // gaps have a timestamp to be measured against.
    if (!any_rtp_decoded_) {
      sequence_num_last_decoded_rtp_ = sequence_number;
      timestamp_last_decoded_rtp_ = timestamp;
    }
    return;
  }
  if (sequence_number == sequence_num_last_received_rtp_) return;

  auto found = nack_list_.find(sequence_number);
  if (found != nack_list_.end()) {
    // Zero means the entry was only late and never became missing, so there is no start time to
    // measure from.
    if (found->second.missing_time_ms > 0) {
      max_arq_delay_ms_ =
          std::max(max_arq_delay_ms_, static_cast<int>(now - found->second.missing_time_ms));
    }
    nack_list_.erase(found);
  }

  if (ArqLagOn()) {
    UpdateArqLagBookkeeping(sequence_number, now);
  } else {
    // With the option off the lag state is emptied at each new arrival, which also returns the
    // target and the maximum delay to 0.
    given_up_.clear();
    ClearArqLag();
  }

  // A late or retransmitted packet only feeds the lag measurement.
  if (IsNewerSequenceNumber(sequence_num_last_received_rtp_, sequence_number)) return;

  // Averages over the gap: going from packet 10 to 14 with 3840 timestamp units between them gives
  // 960. The divisor cannot be 0, since a repeat of the last number and older numbers have already
  // returned.
  samples_per_packet_ = (timestamp - timestamp_last_received_rtp_) /
                        static_cast<uint16_t>(sequence_number - sequence_num_last_received_rtp_);

  // With a threshold of 2, receiving 15 gives a limit of 13, so 12 turns missing while 13 is still
  // only late. The list runs oldest first, which lets the loop stop at the first entry not older
  // than the limit.
  const uint16_t missing_limit = static_cast<uint16_t>(sequence_number - nack_threshold_packets_);
  for (auto& [seq, element] : nack_list_) {
    if (!IsNewerSequenceNumber(missing_limit, seq)) break;
    if (!element.is_missing) {
      element.is_missing = true;
      // Stamped only on the change to missing, so the measured delay runs from that moment and
      // later packets do not restart it.
      element.missing_time_ms = now;
    }
  }

  const uint16_t first_skipped = static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1);
  if (IsNewerSequenceNumber(sequence_number, first_skipped)) {
    for (uint16_t n = first_skipped; n != sequence_number; ++n) {
      NackElement element;
      element.is_missing = IsNewerSequenceNumber(missing_limit, n);
      // Interpolated from the last packet. If 11 had timestamp 10560, then 13 is estimated at
      // 10560 + 2 * 960 = 12480; with 9600 decoded last at 48 kHz, it plays in 60 ms.
      element.estimated_timestamp =
          timestamp_last_received_rtp_ +
          static_cast<uint16_t>(n - sequence_num_last_received_rtp_) * samples_per_packet_;
      element.time_to_play_ms =
          (element.estimated_timestamp - timestamp_last_decoded_rtp_) / SampleRateKhz();
      element.missing_time_ms = element.is_missing ? now : 0;
      element.create_time_ms = now;
      nack_list_[n] = element;
    }
    ZAMO_LOG(kLogVerbose) << "#audio_full_link_nack packet_loss begain_sn " << first_skipped
                          << " end_sn " << static_cast<uint16_t>(sequence_number - 1);
  }

  sequence_num_last_received_rtp_ = sequence_number;
  timestamp_last_received_rtp_ = timestamp;
  // Entries trimmed here are erased directly and not through GiveUpOldest, so their late arrival
  // yields no lag sample.
  const uint16_t keep_limit = static_cast<uint16_t>(sequence_number - max_nack_list_size_ - 1);
  while (!nack_list_.empty() && IsNewerSequenceNumber(keep_limit, nack_list_.begin()->first))
    nack_list_.erase(nack_list_.begin());
}

// The arriving packet is looked up before old entries are purged, so its own lag is counted even
// when it has just passed the keeping time.
void NackTracker::UpdateArqLagBookkeeping(uint16_t sequence_number, int64_t now) {
  auto given_up = given_up_.find(sequence_number);
  if (given_up != given_up_.end()) {
    const int lag = static_cast<int>(now - given_up->second);
    ZAMO_LOG(kLogVerbose) << "#audio_full_link_nack arq_recv_sucess_but_discard  sn "
                          << sequence_number << " lag_ms " << lag;
    UpdateArqLag(sequence_number, lag, now);
    current_second_max_lag_ms_ = std::max<int64_t>(current_second_max_lag_ms_, lag);
    // Values are sampled only when a given-up packet arrives, at most one per second, each being
    // the largest lag since the previous sample.
    if (now - last_lag_sample_ms_ >= kLagSampleIntervalMs) {
      discard_values_.push_back(current_second_max_lag_ms_);
      current_second_max_lag_ms_ = 0;
      last_lag_sample_ms_ = now;
    }
    given_up_.erase(given_up);
  }

  if (now - last_discard_log_ms_ >= kDiscardLogIntervalMs) {
    if (!discard_values_.empty()) {
      std::ostringstream values;
      values << "[";
      for (int64_t value : discard_values_) values << value << ",";
      values << "]";
      ZAMO_LOG(kLogInfo) << "UpdateLastReceivedPacket"
                         << ": "
                         << "Audio Nack Arq target_arq_lag :" << target_arq_lag_ms_
                         << "  discard_values :" << values.str() << "  self=" << this;
      discard_values_.clear();
    }
    last_discard_log_ms_ = now;
  }

  while (!given_up_.empty() && now - given_up_.begin()->second >= kGivenUpKeepMs)
    given_up_.erase(given_up_.begin());

  // After more than 20 s without a new lag the target falls back to 0. A lag recorded earlier in
  // this call has just renewed the time, so it is not lost.
  if (now - last_lag_update_ms_ >= kLagWindowMs) ClearArqLag();
}

void NackTracker::ClearArqLag() {
  lag_by_sequence_.clear();
  lags_.clear();
  target_arq_lag_ms_ = 0;
  max_arq_delay_ms_ = 0;
}

void NackTracker::UpdateArqLag(uint16_t sequence_number, int lag_ms, int64_t now) {
  auto previous = lag_by_sequence_.find(sequence_number);
  // lags_ mirrors the values of lag_by_sequence_, one for one. Erasing through an iterator removes
  // a single copy; erasing by value would also drop equal lags of other packets and break the
  // later lookups.
  if (previous != lag_by_sequence_.end()) lags_.erase(lags_.find(previous->second));
  lag_by_sequence_[sequence_number] = lag_ms;
  lags_.insert(lag_ms);

  // Keep the lags of the packets of the last 20 s.
  const int window = sample_rate_khz_ * kLagWindowSamplesMs /
                     static_cast<int>(std::max<uint32_t>(samples_per_packet_, 1));
  const uint16_t newest = lag_by_sequence_.rbegin()->first;
  const uint16_t oldest_kept = static_cast<uint16_t>(newest - window);
  while (!lag_by_sequence_.empty() &&
         IsNewerSequenceNumber(oldest_kept, lag_by_sequence_.begin()->first)) {
    lags_.erase(lags_.find(lag_by_sequence_.begin()->second));
    lag_by_sequence_.erase(lag_by_sequence_.begin());
  }

  float discard_ratio = 0;
  target_arq_lag_ms_ = 0;
  if (!lags_.empty()) {
    // Skips the largest tenth. With lags 10, 20, ... 100, k is 1 and the second largest, 90,
    // becomes the target; with fewer than ten lags k is 0 and the largest one is used.
    const int k = static_cast<int>(0.100000024f * static_cast<float>(lags_.size()));
    target_arq_lag_ms_ = *std::next(lags_.rbegin(), k);
    const uint16_t span =
        static_cast<uint16_t>(lag_by_sequence_.rbegin()->first - lag_by_sequence_.begin()->first);
    // Share of the sequence numbers in the span that came back too late; it only goes into the
    // log.
    discard_ratio = static_cast<float>(lags_.size()) / (static_cast<float>(span) + 1);
  }
  last_lag_update_ms_ = now;
  ZAMO_LOG(kLogVerbose) << "<<<<<<<<<< ARQLAG: cur_lag=" << lag_ms
                        << ", tar_lag=" << target_arq_lag_ms_
                        << ", lagsize=" << lag_by_sequence_.size() << ", discard=" << discard_ratio
                        << ", maxdelay=" << max_arq_delay_ms_;
}

// The list must not be empty, which both callers check first.
void NackTracker::GiveUpOldest(int64_t now) {
  if (ArqLagOn()) given_up_[nack_list_.begin()->first] = now;
  nack_list_.erase(nack_list_.begin());
}

void NackTracker::UpdateEstimatedPlayoutTimes() {
  for (auto& [seq, element] : nack_list_) {
    element.time_to_play_ms =
        (element.estimated_timestamp - timestamp_last_decoded_rtp_) / SampleRateKhz();
  }
}

void NackTracker::OnPacketDecoded(uint16_t sequence_number, uint32_t timestamp) {
  const int64_t now = Now();
  if (!any_rtp_decoded_ || IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_)) {
    sequence_num_last_decoded_rtp_ = sequence_number;
    timestamp_last_decoded_rtp_ = timestamp;
    // Entries older than the decoded packet go before the times are recomputed, because their
    // timestamps lie behind the new baseline and the unsigned difference would wrap to a huge
    // time. An entry for the decoded number itself stays.
    while (!nack_list_.empty() &&
           IsNewerSequenceNumber(sequence_number, nack_list_.begin()->first)) {
      GiveUpOldest(now);
    }
    UpdateEstimatedPlayoutTimes();
  } else {
    // The same packet again: another 10 ms of its output has played.
    while (!nack_list_.empty() && nack_list_.begin()->second.time_to_play_ms <= kOutputBlockMs)
      GiveUpOldest(now);
    for (auto& [seq, element] : nack_list_) element.time_to_play_ms -= kOutputBlockMs;
    timestamp_last_decoded_rtp_ += SampleRateKhz() * kOutputBlockMs;
  }
  any_rtp_decoded_ = true;
}

// Stamps what it returns, so a list that the caller throws away is not offered again until the
// interval has passed.
std::vector<uint16_t> NackTracker::CollectNackList(int64_t round_trip_time_ms) {
  const int64_t now = Now();
  // A round trip of 90 ms would give 30 ms and is raised to 50; 300 ms gives 100.
  const int64_t interval = std::max(round_trip_time_ms / 3, kMinRequestIntervalMs);
  std::vector<uint16_t> list;
  for (auto& [seq, element] : nack_list_) {
    bool include = false;
    if (element.last_request_time_ms == 0 &&
        (now - element.create_time_ms >= kFirstRequestAgeMs || element.is_missing)) {
      include = true;
      // A first request does not look at the playout time, whereas a repeat needs more than a
      // round trip left. With 300 ms and 20 ms packets counted from 0, packets 1 to 15 are asked
      // for once and 16 onwards can be repeated.
      ZAMO_LOG(kLogVerbose) << "#audio_full_link_nack first_nack_res_sn " << seq;
    } else if (element.time_to_play_ms > round_trip_time_ms &&
               now - element.last_request_time_ms > interval) {
      include = true;
    }
    if (include) {
      ++element.request_count;
      element.last_request_time_ms = now;
      list.push_back(seq);
    }
  }
  return list;
}

void NackTracker::Reset() {
  nack_list_.clear();
  given_up_.clear();
  lag_by_sequence_.clear();
  lags_.clear();
  sequence_num_last_received_rtp_ = 0;
  timestamp_last_received_rtp_ = 0;
  any_rtp_received_ = false;
  sequence_num_last_decoded_rtp_ = 0;
  timestamp_last_decoded_rtp_ = 0;
  any_rtp_decoded_ = false;
  // The rate and packet length return to 20 ms packets at 48 kHz, so another rate has to be set
  // again after a reset. The maximum list size and the threshold are kept.
  sample_rate_khz_ = 48;
  samples_per_packet_ = 960;
  target_arq_lag_ms_ = 0;
  max_arq_delay_ms_ = 0;
  last_lag_update_ms_ = 0;
}

std::vector<std::pair<uint16_t, bool>> NackTracker::ListForTest() const {
  std::vector<std::pair<uint16_t, bool>> out;
  for (const auto& [seq, element] : nack_list_) out.emplace_back(seq, element.is_missing);
  return out;
}

}  // namespace rtcore_qos
