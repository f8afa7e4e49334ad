// Decides how much audio the jitter buffer should hold. Every inserted packet's inter-arrival
// time (in packet durations) feeds a probability histogram (Q30); the target level is the
// smallest number of packets covering all but a small tail of it, then raised or capped by the
// cumulative arrival lateness, the retransmission lag, the streaming-mode minimum, the delay
// peak detector, the delay auto-adjust floor, the user's minimum and maximum delays and 75 % of
// the packet buffer. Levels are in packets; Q8 values are packets x 256. Not thread-safe: used
// under the jitter buffer's lock. The peak detector and tick timer are borrowed and must outlive
// the manager.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_MANAGER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_auto_adjust.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"

namespace rtcore_qos {

class DelayPeakDetector;

class DelayManager {
 public:
  using IATVector = std::vector<int>;

  DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
               const TickTimer* tick_timer);
  virtual ~DelayManager();
  DelayManager(const DelayManager&) = delete;
  DelayManager& operator=(const DelayManager&) = delete;

  virtual const IATVector& IatHistogram() const { return iat_vector_; }
  // 0, or -1 for a sample rate of 0 or less (nothing changes then).
  virtual int Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz);
  // Recomputes the base and target level from the histogram and the peak detector; Q8.
  virtual int ComputeTargetLevel(int iat_packets);
  // 0, or -1 for a length of 0 or less (the previous length stays).
  virtual int SetPacketAudioLength(int length_ms);
  virtual void Reset();
  virtual double ClockDriftPpm() const;
  virtual bool HasDelayPeak() const;
  virtual void RestartArrivalStopwatch();
  // Both outputs are required; with either missing nothing is written.
  virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
  virtual int TargetLevel() const { return target_level_; }
  virtual void NoteComfortNoiseOrDtmfDecoded(bool it_was);
  // For an empty packet: the next sequence number is not a gap.
  virtual void SkipSequenceNumber() { ++last_seq_no_; }
  virtual bool SetMinimumDelay(int delay_ms);
  virtual bool SetMaximumDelay(int delay_ms);
  virtual int RequiredDelayMs() const { return required_delay_ms_; }
  virtual int BaseTargetLevel() const { return base_target_level_; }
  virtual void SetStreamingMode(bool value);
  virtual int ComfortNoiseOrDtmfState() const { return cng_or_dtmf_state_; }
  virtual void SetComfortNoiseOrDtmfState(int value) { cng_or_dtmf_state_ = value; }

  void SetTargetArqLag(int ms) { target_arq_lag_ms_ = ms < 0 ? 0 : ms; }
  int TakeMaxArrivalGapMs();
  bool AllowFastAccelerate() const { return auto_adjust_.AllowFastAccelerate(); }
  int AutoAdjustTargetDelayMs() const { return auto_adjust_.TargetDelayMs(); }
  int AutoAdjustDelayLevel() const { return auto_adjust_.LastDelayLevel(); }
  int cur_iat() const { return cur_iat_; }
  int cumu_iat() const { return cumu_iat_; }
  int max_cumu_iat() const { return max_cumu_iat_; }

 private:
  using CumuFilter = WindowedFilter<int, std::greater<int>, int64_t>;
  static constexpr int kMaxIat = 64;

  void UpdateHistogram(size_t iat_packets);
  int ApplyTargetRules(int target, int length_ms);

  bool first_packet_received_ = false;
  const size_t max_packets_in_buffer_;
  IATVector iat_vector_;
  int iat_factor_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> packet_iat_stopwatch_;
  int base_target_level_ = 4;
  int target_level_ = 1024;
  int packet_len_ms_ = 0;
  bool streaming_mode_ = false;
  uint16_t last_seq_no_ = 0;
  uint16_t highest_seq_no_ = 0;
  uint32_t last_timestamp_ = 0;
  int minimum_delay_ms_ = 0;
  int required_delay_ms_ = 1024;
  int maximum_delay_ms_ = 1024;
  int cumu_iat_ = 0;
  int max_cumu_iat_ = 0;
  DelayPeakDetector* peak_detector_;
  DelayAutoAdjust auto_adjust_;
  int cng_or_dtmf_state_ = 1;
  int target_arq_lag_ms_ = 0;
  std::atomic<int> max_arrival_gap_ms_{0};  // taken without the jitter buffer's lock
  int cur_iat_ = 0;
  CumuFilter short_filter_;  // 30 s
  CumuFilter long_filter_;   // 300 s, read in streaming mode
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_MANAGER_H_
