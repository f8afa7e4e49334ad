// Counts, per reporting interval, how much audio the jitter buffer concealed, stretched, padded
// or decoded from redundancy, how long packets waited and where decoding stalled; each network
// statistics call turns the counts into Q14 rates of the audio played since the last call,
// waiting-time and delay figures, logs a summary and starts a new interval. Guarded by the jitter
// buffer's lock, except the stutter detector, which has its own.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_STATISTICS_CALCULATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_STATISTICS_CALCULATOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace rtcore_qos {

class DelayManager;

// One reporting interval of the jitter buffer; rates are Q14 fractions of the audio played.
struct NetworkStatistics {
  uint16_t current_buffer_size_ms = 0;
  uint16_t preferred_buffer_size_ms = 0;
  uint16_t jitter_peaks_found = 0;
  uint16_t packet_loss_rate = 0;
  uint16_t packet_discard_rate = 0;
  uint16_t expand_rate = 0;
  uint16_t speech_expand_rate = 0;
  uint16_t preemptive_rate = 0;
  uint16_t accelerate_rate = 0;
  uint16_t secondary_decoded_rate = 0;
  int32_t clockdrift_ppm = 0;
  size_t added_zero_samples = 0;
  uint16_t max_consecutive_expands = 0;
  int64_t stutter_total_ms = 0;
  int32_t stutter_count = 0;
  int32_t mean_waiting_time_ms = -1;
  int32_t median_waiting_time_ms = -1;
  int32_t min_waiting_time_ms = -1;
  int32_t max_waiting_time_ms = -1;
  int16_t min_ranking_level = -1;
  uint8_t voice_activity_sum = 0;
  int16_t max_vad_value = 0;
  uint8_t active_speech_decodes = 0;
  uint8_t active_output_blocks = 0;
  int16_t last_mode = -1;
  int32_t auto_adjust_target_delay_ms = 0;
  int32_t auto_adjust_delay_level = 0;
  uint32_t ssrc = 0;
};

class StatisticsCalculator {
 public:
  // Decode gaps above 200 ms, not counting timestamp jumps of silence suppression.
  class Stutter {
   public:
    Stutter() = default;
    virtual ~Stutter() = default;
    void Update(int64_t now_ms, uint16_t seq, uint32_t timestamp, int fs_hz, int speech_type);
    void Take(int32_t* count, int64_t* total_ms);
    void Clear();

   private:
    std::mutex mutex_;
    int64_t last_decode_ms_ = 0;
    std::vector<int64_t> gaps_;
    bool started_ = false;
    uint32_t last_timestamp_ = 0;
    uint16_t last_seq_ = 0;
    int last_speech_type_ = 1;
  };

  // Reports a value to a named histogram once per interval of played audio, and once more when
  // destroyed.
  class PeriodicUmaLogger {
   public:
    PeriodicUmaLogger(const std::string& name, int report_interval_ms, int max_value);
    virtual ~PeriodicUmaLogger();
    void AdvanceClock(int step_ms);

   protected:
    void Report();
    virtual int Value() const = 0;
    virtual void Clear() = 0;

   private:
    const std::string name_;
    const int report_interval_ms_;
    const int max_value_;
    int timer_ = 0;
  };

  class PeriodicUmaCount final : public PeriodicUmaLogger {
   public:
    using PeriodicUmaLogger::PeriodicUmaLogger;
    ~PeriodicUmaCount() override { Report(); }
    void RegisterSample() { ++counter_; }

   protected:
    int Value() const override { return counter_; }
    void Clear() override { counter_ = 0; }

   private:
    int counter_ = 0;
  };

  class PeriodicUmaAverage final : public PeriodicUmaLogger {
   public:
    using PeriodicUmaLogger::PeriodicUmaLogger;
    ~PeriodicUmaAverage() override { Report(); }
    void RegisterSample(int value) {
      sum_ += value;
      ++counter_;
    }

   protected:
    int Value() const override { return counter_ == 0 ? 0 : static_cast<int>(sum_ / counter_); }
    void Clear() override {
      sum_ = 0;
      counter_ = 0;
    }

   private:
    double sum_ = 0;
    int counter_ = 0;
  };

  StatisticsCalculator();
  virtual ~StatisticsCalculator();
  StatisticsCalculator(const StatisticsCalculator&) = delete;
  StatisticsCalculator& operator=(const StatisticsCalculator&) = delete;

  virtual void LogPacketOutage(int outage_ms);

  void Reset();
  void ResetLossCounters();
  void AddPreemptiveSamples(size_t n) { preemptive_samples_ += n; }
  void AddAcceleratedSamples(size_t n) { accelerate_samples_ += n; }
  void AddZeroSamples(size_t n) { added_zero_samples_ += n; }
  void AddExpandedSpeechSamples(size_t n) { expanded_speech_samples_ += n; }
  void AddExpandedNoiseSamples(size_t n) { expanded_noise_samples_ += n; }
  // Corrections after a merge; the counters never go below 0.
  void CorrectExpandedSpeechSamples(int64_t n) { Correct(&expanded_speech_samples_, n); }
  void CorrectExpandedNoiseSamples(int64_t n) { Correct(&expanded_noise_samples_, n); }
  void AddLostTimestamps(size_t n) { lost_timestamps_ += n; }
  void AddSecondaryDecodedSamples(size_t n) { secondary_decoded_samples_ += n; }
  void NoteConsecutiveExpands(uint16_t n) {
    if (n > max_consecutive_expands_) max_consecutive_expands_ = n;
  }
  // Once per output block; `num_samples` x 1000 must be a multiple of `fs_hz` (else ignored).
  void AdvanceTime(size_t num_samples, int fs_hz);
  void AddWaitingTime(int waiting_time_ms);

  // `packet_length_samples` is the decision logic's packet length.
  void FillNetworkStatistics(int fs_hz, size_t buffered_samples, size_t samples_per_packet,
                             int target_arq_lag_ms, const DelayManager& delay_manager,
                             size_t packet_length_samples, NetworkStatistics* stats);

  static uint16_t CalculateQ14Ratio(size_t numerator, uint32_t denominator);

  Stutter& stutter() { return stutter_; }
  uint64_t report_count() const { return report_count_; }
  // Expanded samples over the samples played since the last report, Q14.
  uint16_t ExpandRatioQ14() const {
    return CalculateQ14Ratio(expanded_speech_samples_ + expanded_noise_samples_,
                             timestamps_since_last_report_);
  }

  // Diagnostics written directly by the jitter buffer each interval.
  int16_t min_ranking_level = -1;
  uint8_t voice_activity_sum = 0;
  int16_t max_vad_value = 0;
  uint8_t active_speech_decodes = 0;
  uint8_t active_output_blocks = 0;
  int16_t last_mode = -1;

 private:
  static constexpr size_t kMaxWaitingTimes = 100;
  static void Correct(size_t* counter, int64_t n) {
    const int64_t sum = static_cast<int64_t>(*counter) + n;
    *counter = sum < 0 ? 0 : static_cast<size_t>(sum);
  }
  void LogSummary(const NetworkStatistics& stats);

  Stutter stutter_;
  uint64_t report_count_ = 0;
  int64_t last_summary_ms_ = 0;
  uint64_t sum_discard_ = 0, sum_accelerate_ = 0, sum_preemptive_ = 0, sum_expand_ = 0,
           sum_speech_expand_ = 0, sum_secondary_ = 0;
  uint64_t sum_loss_ = 0, sum_current_ms_ = 0, sum_preferred_ms_ = 0, sum_max_expands_ = 0;
  int64_t sum_arq_lag_ = 0;
  size_t preemptive_samples_ = 0;
  size_t accelerate_samples_ = 0;
  size_t added_zero_samples_ = 0;
  size_t expanded_speech_samples_ = 0;
  size_t expanded_noise_samples_ = 0;
  size_t discarded_packets_ = 0;
  size_t lost_timestamps_ = 0;
  uint16_t max_consecutive_expands_ = 0;
  uint32_t timestamps_since_last_report_ = 0;
  std::deque<int> waiting_times_;
  uint32_t secondary_decoded_samples_ = 0;
  PeriodicUmaCount delayed_packet_outage_counter_;
  PeriodicUmaAverage excess_buffer_delay_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_STATISTICS_CALCULATOR_H_
