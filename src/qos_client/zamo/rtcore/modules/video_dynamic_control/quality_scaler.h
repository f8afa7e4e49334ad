// Watches the encoded output of one published video stream and asks the video dynamic control
// for a better or worse picture. The QP check compares the average QP and the drop share of
// recent frames with the codec's thresholds; the bandwidth check (only while the switch
// "adapt_resolution_framerate" is on) compares the encoded bitrate with the target and the
// short- and long-term QP. Each check ends in at most one AdaptUp or AdaptDown.
//
// Construct, use and destroy on one task queue (the control's "zamo_vdc_queue"): both checks
// are self-reposting tasks of that queue. Destruction stops them; a stopped task deletes
// itself without touching the scaler.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_QUALITY_SCALER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_QUALITY_SCALER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "common/rtcore/rtc_base/windowed_rate.h"

namespace rtc {
class TaskQueue;
}

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class AdaptationObserverInterface;

// Average of the last N integer samples.
class MovingAverage {
 public:
  explicit MovingAverage(size_t window) : sums_(window + 1, 0) {}
  void AddSample(int sample);
  std::optional<int> GetAverage() const;
  size_t size() const;
  void Reset();

 private:
  uint64_t count_ = 0;
  int32_t sum_ = 0;
  std::vector<int32_t> sums_;
};

class QualityScaler {
 public:
  static constexpr int32_t kReasonQp = 0;
  static constexpr int32_t kReasonBandwidth = 2;

  // Thresholds by codec type (0 VP8, 1 VP9, 2 H.264, 3 HEVC; others -1/-1), period 2000 ms.
  QualityScaler(AdaptationObserverInterface* observer, int codec_type,
                rtcore::Clock* clock = nullptr);
  QualityScaler(AdaptationObserverInterface* observer, int low_qp, int high_qp,
                int64_t check_period_ms, rtcore::Clock* clock = nullptr);
  ~QualityScaler();

  QualityScaler(const QualityScaler&) = delete;
  QualityScaler& operator=(const QualityScaler&) = delete;

  void ReportQP(int qp);
  void ReportFrameDropped();
  void ReportEncodedBitrate(uint32_t bits, int64_t now_ms);
  void ReportTargetBitrate(uint32_t bitrate_bps);
  void ReportFPS(int fps);

  // The periodic checks; run by the scaler's tasks.
  void CheckQP();
  void CheckBandwidth();
  int64_t CurrentCheckPeriodMs() const;

 private:
  class CheckQPTask;
  class CheckBandwidthTask;

  int MinFramesToScale() const;
  void ReportQPHigh();
  void ReportQPLow();
  void AdaptUpForBandwidth();
  void AdaptDownForBandwidth();
  void ResetSamples();

  // The queue that made the scaler, which every call must run on.
  rtc::TaskQueue* const queue_;
  CheckQPTask* check_qp_task_ = nullptr;
  CheckBandwidthTask* check_bandwidth_task_ = nullptr;
  AdaptationObserverInterface* const observer_;
  const int64_t check_period_ms_;
  bool fast_checking_ = true;
  MovingAverage avg_qp_{60};
  MovingAverage current_qp_short_{5};
  MovingAverage current_qp_long_{15};
  MovingAverage frame_drop_rate_{60};
  const int low_qp_;
  const int high_qp_;
  rtcore::WindowedRate encoded_rate_{1000, 1.0f};
  rtcore::Clock* const clock_;
  uint32_t current_bitrate_bps_ = 0;
  uint32_t last_bitrate_bps_ = 0;
  bool bandwidth_adapted_ = false;
  int cur_fps_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_QUALITY_SCALER_H_
