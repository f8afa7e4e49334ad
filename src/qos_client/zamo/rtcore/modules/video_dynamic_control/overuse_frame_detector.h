// Measures how busy the encoder of one published video stream is: pairs each captured frame
// with its send by timestamp key, derives the encode time, and keeps an encode-usage
// percentage (filtered encode time over filtered capture gap). After every measured frame it
// reports both to its metrics observer. It decides nothing itself. Created and used on the
// video dynamic control's queue only.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_OVERUSE_FRAME_DETECTOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_OVERUSE_FRAME_DETECTOR_H_

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "common/rtcore/rtc_base/exponential_filter.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptation_observer_interface.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct UsageOptions {
  int32_t usage_low_percent = 42;
  int32_t usage_high_percent = 85;
  int32_t frame_timeout_ms = 1500;
  int32_t min_usage_samples = 120;
};

// What the detector needs of a captured frame.
struct CapturedFrameInfo {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t timestamp_key = 0;
};

class OveruseFrameDetector {
 public:
  class SendProcessingUsage {
   public:
    explicit SendProcessingUsage(const UsageOptions& options);
    virtual ~SendProcessingUsage();
    virtual int32_t UsagePercent();

    void Restart();
    void SetMaxFrameGap(float gap_ms) { max_frame_gap_ms_ = gap_ms; }
    void AddCaptureGap(float gap_ms);
    void AddProcessingSample(float processing_ms, float gap_ms);

   private:
    uint64_t count_ = 0;
    const UsageOptions options_;
    float max_frame_gap_ms_ = 45.0f;
    rtc::ExponentialFilter frame_gap_filter_;
    rtc::ExponentialFilter processing_filter_;
  };

  // Alternates fixed high and low usage with the measured one (a field trial's test mode).
  class OverdoseInjector : public SendProcessingUsage {
   public:
    OverdoseInjector(const UsageOptions& options, int64_t normal_period_ms,
                     int64_t overuse_period_ms, int64_t underuse_period_ms, rtcore::Clock* clock);
    int32_t UsagePercent() override;

   private:
    enum class State { kNormal, kOveruse, kUnderuse };
    const int64_t normal_period_ms_;
    const int64_t overuse_period_ms_;
    const int64_t underuse_period_ms_;
    rtcore::Clock* const clock_;
    State state_ = State::kNormal;
    int64_t last_toggle_time_ms_ = -1;
  };

  // The observer is not owned and must outlive the detector. The clock (default: the system
  // clock) only times the simulated overuse.
  OveruseFrameDetector(const UsageOptions& options, CpuOveruseMetricsObserver* metrics_observer,
                       rtcore::Clock* clock = nullptr);
  virtual ~OveruseFrameDetector();

  OveruseFrameDetector(const OveruseFrameDetector&) = delete;
  OveruseFrameDetector& operator=(const OveruseFrameDetector&) = delete;

  virtual void SetMaxFramerate(int fps);
  void RecordCapture(const CapturedFrameInfo& frame, int64_t now_us);
  // `encode_duration_us` replaces the measured time when 0 or more.
  void RecordSend(uint32_t timestamp_key, int64_t send_time_us, int32_t encode_duration_us);

  int32_t max_framerate() const { return max_framerate_; }

 private:
  struct FrameTiming {
    uint32_t key;
    int64_t capture_us;
    int64_t send_us;
  };

  std::unique_ptr<SendProcessingUsage> MakeUsageEstimator(rtcore::Clock* clock) const;
  bool CaptureTimedOut(int64_t now_us) const;
  void Restart(int32_t pixels);
  void ReportEncodeTime(int32_t encode_ms);

  const UsageOptions options_;
  CpuOveruseMetricsObserver* const metrics_observer_;
  std::optional<CpuOveruseMetrics> metrics_;
  int64_t last_capture_time_us_ = -1;
  int64_t last_processed_capture_time_us_ = -1;
  int32_t num_pixels_ = 0;
  int32_t max_framerate_ = 30;
  std::unique_ptr<SendProcessingUsage> usage_;
  std::list<FrameTiming> frame_timings_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_OVERUSE_FRAME_DETECTOR_H_
