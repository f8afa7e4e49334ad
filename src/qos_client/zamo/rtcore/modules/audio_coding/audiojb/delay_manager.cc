/*
 * Turns the arrival pattern of audio packets into the jitter buffer's target level. Update
 * measures the time since the previous packet, corrects it for gaps and reordering, and feeds it
 * to a running lateness sum and a histogram; ComputeTargetLevel then reads a level off the
 * histogram and ApplyTargetRules adjusts it. Reset sets the packet length to 0, and until
 * SetPacketAudioLength supplies one, the minimum and maximum delays do not act on the target. The
 * largest arrival gap is the one value shared with another thread, through an atomic.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_peak_detector.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kShortWindowMs = 30000;
constexpr int64_t kLongWindowMs = 300000;
constexpr int kHistogramSize = 65;
constexpr int kQ30One = 1 << 30;
constexpr int kTailLimit = 53687091;          // 0.05 in Q30
constexpr int kStreamingTailLimit = 5368710;  // 0.005 in Q30
constexpr int kMaxStatsPacketMs = 30;
constexpr int kLateCapMs = 300;

// The windowed filters age by this clock, while arrival gaps are measured with the tick timer.
int64_t NowRealTimeMs() { return rtcore::Clock::SystemClock()->NowMillis(); }

// Modes 1 and 3 let lateness raise the target to 400 ms instead of 200; modes 2 and 3 fill the
// histogram from cumulative lateness instead of the single arrival time.
int AudiojbOptimize() { return QivGlobalConfig::qos_config.enable_audiojb_optimize.load(); }

}  // namespace

DelayManager::DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer)
    : max_packets_in_buffer_(max_packets_in_buffer),
      iat_vector_(kHistogramSize, 0),
      tick_timer_(tick_timer),
      peak_detector_(peak_detector),
      short_filter_(kShortWindowMs, 0, NowRealTimeMs()),
      long_filter_(kLongWindowMs, 0, NowRealTimeMs()) {
  Reset();
}

DelayManager::~DelayManager() = default;

int DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz) {
  if (sample_rate_hz <= 0) return -1;
  if (!first_packet_received_) {
    packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
    last_seq_no_ = highest_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    first_packet_received_ = true;
    return 0;
  }

  // 64-bit: the quotient times 1000 would wrap in 32 bits into a plausible length.
  uint64_t length_ms = static_cast<uint64_t>(packet_len_ms_);
  bool plausible = true;
  if (IsNewerTimestamp(timestamp, last_timestamp_) &&
      IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
    // The two checks above make the divisor at least 1, and the 16-bit cast keeps it right across
    // a wrap: 65535 to 1 counts as 2. At 8000 Hz, 320 ticks over two packets give 160 each, so 20
    // ms.
    const uint32_t samples_per_packet =
        (timestamp - last_timestamp_) / static_cast<uint16_t>(sequence_number - last_seq_no_);
    length_ms =
        static_cast<uint64_t>(samples_per_packet) * 1000u / static_cast<uint64_t>(sample_rate_hz);
    plausible = length_ms <= static_cast<uint64_t>(std::numeric_limits<int>::max());
  }

  // Packets outside 1 to 30 ms skip the statistics but still restart the stopwatch and become the
  // previous packet below.
  if (plausible && length_ms >= 1 && length_ms <= kMaxStatsPacketMs) {
    const int length = static_cast<int>(length_ms);
    const uint64_t elapsed = packet_iat_stopwatch_->ElapsedMs();
    const int elapsed_ms = static_cast<int>(
        std::min<uint64_t>(elapsed, static_cast<uint64_t>(std::numeric_limits<int>::max())));
    int iat = elapsed_ms / length;
    // Read and cleared from another thread without the jitter buffer's lock.
    int gap = max_arrival_gap_ms_.load();
    // A failed exchange reloads gap, so if the reader has just cleared the value, elapsed_ms is
    // compared with 0 and tried again.
    while (elapsed_ms > gap && !max_arrival_gap_ms_.compare_exchange_weak(gap, elapsed_ms)) {
    }

    // Time that belongs to skipped packets is not lateness: 100 ms between packets 1 and 4 at 20
    // ms is 5 - 2 = 3. A reordered packet is charged for the places it fell behind.
    if (IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last_seq_no_ + 1))) {
      iat -= static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
    } else if (!IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
      iat += static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
    }
    if (!QivGlobalConfig::qos_config.enable_audio_nack_arq_large_limit_opt.load() &&
        IsNewerSequenceNumber(highest_seq_no_, sequence_number)) {
      iat = std::min(iat, kLateCapMs / length);
    }

    // Cumulative lateness: holds peaks and drains faster the higher it is.
    // Bounded so an arrival gap of hours cannot overflow the Q8 arithmetic below.
    const int q = static_cast<int>(std::clamp<int64_t>(int64_t{iat} * 256, -(1 << 29), 1 << 29));
    // An on-time packet has q = 256 and adds nothing, so only the drift acts. The floor of q + 512
    // then keeps a steady stream at 768, or three packets.
    int cum = cumu_iat_ + q - 256;
    const int drift = cum < 2560 ? -2 : cum < 5120 ? -4 : cum < 10240 ? -8 : -20;
    cum = std::max({cum + drift, q + 512, 0});
    auto_adjust_.Update(q, cum);
    // The cap equals 1000 ms of audio, or 1500 ms in streaming mode: 256000 / 20 = 12800, which is
    // 50 packets. The auto-adjust above gets the sum before this cap.
    cum = std::min(cum, (streaming_mode_ ? 384000 : 256000) / length);
    cumu_iat_ = cum;
    const int64_t now = NowRealTimeMs();
    short_filter_.Update(cum, now);
    long_filter_.Update(cum, now);
    max_cumu_iat_ = streaming_mode_ ? long_filter_.GetBest() : short_filter_.GetBest();

    cur_iat_ = std::max(iat, 0);
    const int optimize = AudiojbOptimize();
    const int index = std::min((optimize == 2 || optimize == 3) ? cum >> 8 : cur_iat_, kMaxIat);
    UpdateHistogram(static_cast<size_t>(index));
    // ComputeTargetLevel has already stored the unadjusted level in target_level_; this assignment
    // replaces it with the adjusted one.
    target_level_ = ApplyTargetRules(ComputeTargetLevel(index), length);
  }

  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_seq_no_ = sequence_number;
  last_timestamp_ = timestamp;
  if (IsNewerSequenceNumber(sequence_number, highest_seq_no_)) highest_seq_no_ = sequence_number;
  return 0;
}

// Ages the histogram by a Q15 factor and gives the freed probability to the new value, so the sum
// stays about 2^30. The caller must keep iat_packets within 0 to 64.
void DelayManager::UpdateHistogram(size_t iat_packets) {
  const int forget = iat_factor_;
  int64_t scaled_sum = 0;
  for (int& entry : iat_vector_) {
    entry = static_cast<int>((static_cast<int64_t>(entry) * forget) >> 15);
    scaled_sum += entry;
  }
  iat_vector_[iat_packets] += kQ30One - (forget << 15);

  // Rounding leaves the sum slightly off 2^30: spread the difference over the entries.
  int64_t deviation = scaled_sum - (static_cast<int64_t>(forget) << 15);
  const bool too_large = deviation > 0;
  for (size_t i = 0; i < iat_vector_.size() && deviation != 0; ++i) {
    // An entry changes by at most a sixteenth of itself per packet, so the repair cannot turn one
    // negative.
    int64_t correction = std::min<int64_t>(std::llabs(deviation), iat_vector_[i] >> 4);
    if (too_large) correction = -correction;
    iat_vector_[i] += static_cast<int>(correction);
    deviation += correction;
  }

  const int end = (AudiojbOptimize() == 0 || AudiojbOptimize() == 1) ? 32748 : 32705;
  // The factor climbs from 0 after Reset, so the first packet replaces the whole starting
  // histogram and later ones weigh less and less: 0, 8187, 14327 and so on towards 32748.
  iat_factor_ += (end - iat_factor_) >> 2;
}

int DelayManager::ApplyTargetRules(int target, int length_ms) {
  const QosConfig& config = QivGlobalConfig::qos_config;
  const int optimize = AudiojbOptimize();
  const int limit_ms = (optimize == 1 || optimize == 3) ? 400 : 200;
  // A 256 target at 20 ms with a peak lateness of 768 becomes 768; the ceiling here would be (200
  // << 8) / 20 = 2560.
  if (!streaming_mode_ && (target >> 8) * length_ms < limit_ms) {
    target = std::min(std::max(target, max_cumu_iat_), (limit_ms << 8) / length_ms);
  }
  if (config.enable_audio_arq_lag_opt.load() > 0) {
    int target_ms = (target * length_ms) >> 8;
    const int cap = streaming_mode_                                       ? 1200
                    : config.enable_audio_nack_arq_large_limit_opt.load() ? 600
                                                                          : 300;
    // A target already at or above the cap is left as it is, not lowered. Going back to packets
    // rounds down: 40 ms plus a lag of 100 gives 140 ms, so 7 packets of 20 ms.
    if (target_ms < cap) target_ms = std::min(cap, target_ms + target_arq_lag_ms_);
    target = (target_ms / length_ms) << 8;
  }
  const int stream_min_ms = config.enable_stream_mode_min_target_level.load();
  if (streaming_mode_ && stream_min_ms > 0) {
    const int target_ms = std::max((target * length_ms) >> 8, stream_min_ms);
    target = (target_ms / length_ms) << 8;
  }
  target = std::max(target, auto_adjust_.GetTargetLevel());

  // Taken before the user's limits and the buffer size apply, so it reports what the network asks
  // for.
  required_delay_ms_ = (target * packet_len_ms_) >> 8;
  if (packet_len_ms_ > 0) {
    if (minimum_delay_ms_ > 0) target = std::max(target, (minimum_delay_ms_ << 8) / packet_len_ms_);
    if (maximum_delay_ms_ > 0) target = std::min(target, (maximum_delay_ms_ << 8) / packet_len_ms_);
  }
  target = std::min(target, static_cast<int>((max_packets_in_buffer_ << 8) * 3 / 4));
  return std::max(target, 256);
}

// Walks up until the remaining tail is small enough. The starting histogram leaves 0.25, 0.125,
// 0.0625 and 0.03125 beyond levels 1 to 4, so the 0.05 limit stops at 4, the level Reset sets.
int DelayManager::ComputeTargetLevel(int iat_packets) {
  const int tail_limit = streaming_mode_ ? kStreamingTailLimit : kTailLimit;
  int sum = kQ30One - iat_vector_[0];
  int k = 1;
  sum -= iat_vector_[1];
  while (sum > tail_limit && k < kMaxIat) {
    ++k;
    sum -= iat_vector_[k];
  }
  base_target_level_ = k;
  if (peak_detector_ && peak_detector_->Update(iat_packets, k)) {
    k = std::max(k, peak_detector_->MaxPeakHeight());
  }
  target_level_ = std::max(k, 1) << 8;
  return target_level_;
}

int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) {
    ZAMO_LOG(kLogError) << "length_ms = " << length_ms;
    return -1;
  }
  packet_len_ms_ = length_ms;
  if (peak_detector_) peak_detector_->SetPacketAudioLength(length_ms);
  auto_adjust_.SetPacketAudioLength(length_ms);
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  cng_or_dtmf_state_ = 1;
  return 0;
}

void DelayManager::Reset() {
  packet_len_ms_ = 0;
  streaming_mode_ = false;
  if (peak_detector_) peak_detector_->Reset();
  auto_adjust_.Reset();
  for (int i = 0; i < kHistogramSize; ++i) {
    // The halving entries, 8193, 4096, 2048 down to 1 before the shift, add up to 16384, so the
    // histogram sums to exactly 2^30.
    iat_vector_[i] = i + 1 < 31 ? (16386 >> (i + 1)) << 16 : 0;
  }
  base_target_level_ = 4;
  target_level_ = base_target_level_ << 8;
  iat_factor_ = 0;
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  cumu_iat_ = 0;
  max_cumu_iat_ = 0;
  cng_or_dtmf_state_ = 1;
  target_arq_lag_ms_ = 0;
}

// The mean inter-arrival time minus the expected one packet: a mean of 1.01 gives 10000 ppm.
double DelayManager::ClockDriftPpm() const {
  double sum = 0;
  for (size_t i = 0; i < iat_vector_.size(); ++i) {
    sum += static_cast<double>(i) * iat_vector_[i] / kQ30One;
  }
  return (sum - 1) * 1000000;
}

bool DelayManager::HasDelayPeak() const { return peak_detector_ && peak_detector_->PeakFound(); }

void DelayManager::RestartArrivalStopwatch() {
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
}

void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
  if (!lower_limit || !higher_limit) {
    ZAMO_LOG(kLogError) << "NULL pointers supplied as input";
    return;
  }
  // The window is 20 ms in Q8 packets, so 256 for 20 ms packets. With the length still unknown it
  // is made very wide.
  const int window = packet_len_ms_ > 0 ? static_cast<int>(5120u / packet_len_ms_) : 32767;
  *lower_limit = streaming_mode_ ? target_level_ * 7 / 8 : target_level_ * 3 / 4;
  *higher_limit = std::max(target_level_, *lower_limit + window);
}

// The state is 1 while such audio is decoded and -1 from the first other packet on; a 0 set from
// outside stays until the next such audio.
void DelayManager::NoteComfortNoiseOrDtmfDecoded(bool it_was) {
  if (it_was) {
    cng_or_dtmf_state_ = 1;
  } else if (cng_or_dtmf_state_ != 0) {
    cng_or_dtmf_state_ = -1;
  }
}

bool DelayManager::SetMinimumDelay(int delay_ms) {
  // With 20 ms packets and room for 200, the largest accepted value is 20 * 200 * 3 / 4 = 3000 ms.
  // A maximum or packet length of 0 disables its own check.
  if ((maximum_delay_ms_ > 0 && delay_ms > maximum_delay_ms_) ||
      (packet_len_ms_ > 0 &&
       static_cast<int64_t>(delay_ms) > static_cast<int64_t>(packet_len_ms_) *
                                            static_cast<int64_t>(max_packets_in_buffer_) * 3 / 4)) {
    return false;
  }
  minimum_delay_ms_ = delay_ms;
  return true;
}

bool DelayManager::SetMaximumDelay(int delay_ms) {
  if (delay_ms == 0) {
    maximum_delay_ms_ = 0;
    return true;
  }
  if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_) return false;
  maximum_delay_ms_ = delay_ms;
  return true;
}

void DelayManager::SetStreamingMode(bool value) {
  auto_adjust_.EnableStreamMode(value);
  streaming_mode_ = value;
}

// Reading and clearing in one atomic step means a gap stored by Update in between cannot be lost.
int DelayManager::TakeMaxArrivalGapMs() { return max_arrival_gap_ms_.exchange(0); }

}  // namespace rtcore_qos
