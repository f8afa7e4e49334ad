// The video dynamic control's two adaptation callbacks, as the quality scaler and the overuse
// detector see them. Reasons: 0 QP or drop rate, 2 bandwidth.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_ADAPTATION_OBSERVER_INTERFACE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_ADAPTATION_OBSERVER_INTERFACE_H_

#include <cstdint>

namespace rtcore_qos {

class AdaptationObserverInterface {
 public:
  virtual void AdaptUp(int32_t reason) = 0;
  virtual void AdaptDown(int32_t reason) = 0;
  virtual ~AdaptationObserverInterface() = default;
};

// The overuse detector's report after every measured frame.
struct CpuOveruseMetrics {
  int32_t usage_percent = 0;
};

class CpuOveruseMetricsObserver {
 public:
  virtual ~CpuOveruseMetricsObserver() = default;
  virtual void OnEncodeMeasured(int32_t encode_time_ms, const CpuOveruseMetrics& metrics) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_ADAPTATION_OBSERVER_INTERFACE_H_
