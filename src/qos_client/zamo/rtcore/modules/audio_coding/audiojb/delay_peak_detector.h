// Recognises recurring delay spikes in packet arrival so the delay manager can raise its target
// to their height while they keep coming. Fed with every inter-arrival time the delay manager
// records. Two gray-configuration refinements: a peak mode (single peaks count, peaks within a
// second merge, the period a peak stays in force depends on its height) and a maximum-height mode
// (peaks above 600 ms are capped once no longer recent). Not thread-safe: lives on the jitter
// buffer's thread. The tick timer is borrowed and must outlive the detector.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_PEAK_DETECTOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_PEAK_DETECTOR_H_

#include <cstdint>
#include <list>
#include <memory>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"

namespace rtcore_qos {

class DelayPeakDetector {
 public:
  explicit DelayPeakDetector(const TickTimer* tick_timer);
  virtual ~DelayPeakDetector();
  DelayPeakDetector(const DelayPeakDetector&) = delete;
  DelayPeakDetector& operator=(const DelayPeakDetector&) = delete;

  virtual void Reset();
  // Ignores lengths of 0 or less.
  virtual void SetPacketAudioLength(int length_ms);
  virtual bool PeakFound() const { return peak_found_; }
  // The height (packets) the delay manager may raise its target to; -1 without peaks.
  virtual int MaxPeakHeight() const;
  // The longest period in the history, 0 when empty.
  virtual uint64_t MaxPeakPeriod() const;
  // How long after the last peak a peak stays in force (peak mode).
  virtual uint64_t MaxEffectivePeriod();
  // The largest height in the history (-1 when empty); in maximum-height mode at least the
  // largest height ever recorded.
  virtual int RawMaxPeakHeight() const;
  // Records a peak if `inter_arrival_time` (packets) is one against `target_level` (packets);
  // returns whether recurring peaks are in force.
  virtual bool Update(int inter_arrival_time, int target_level);

 private:
  struct Peak {
    uint64_t period_ms;
    int peak_height_packets;
  };
  static constexpr size_t kMaxNumPeaks = 8;

  void AppendPeak(const Peak& peak);
  uint64_t ElapsedMs() const {
    return peak_period_stopwatch_ ? peak_period_stopwatch_->ElapsedMs() : 0;
  }
  bool CheckPeakConditions();

  std::list<Peak> peak_history_;
  bool peak_found_ = false;
  int max_peak_height_ = 0;
  int last_peak_height_ = 0;
  int target_delay_ms_ = 0;
  uint64_t max_period_ms_ = 0;
  int64_t last_trace_time_ms_ = 0;
  int64_t last_peak_time_ms_ = 0;
  int64_t last_large_peak_time_ms_ = 0;
  const bool peak_mode_;
  const bool max_height_mode_;
  int peak_detection_threshold_ = 0;
  int packet_audio_length_ms_ = 0;
  int peak_detection_effective_period_ = 10000;
  int peak_detection_more_effective_period_ = 25000;
  int peak_detection_large_height_active_period_ = 10000;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_PEAK_DETECTOR_H_
