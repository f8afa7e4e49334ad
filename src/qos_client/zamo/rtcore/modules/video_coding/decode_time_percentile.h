// The decode time the video timing plans for: the 95th percentile of the decode times measured
// during the last 10 seconds. The first five samples after construction or Reset are ignored
// (decoder start-up). Not thread-safe; the timing calls it under its own lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_DECODE_TIME_PERCENTILE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_DECODE_TIME_PERCENTILE_H_

#include <cstdint>
#include <queue>

#include "qos_client/zamo/rtcore/common_types/percentile_filter.h"

namespace rtcore_qos {

class DecodeTimePercentile {
 public:
  DecodeTimePercentile();

  void Reset();
  void AddTiming(int64_t decode_time_ms, int64_t now_ms);
  // 0 until a sample counts.
  int64_t RequiredDecodeTimeMs() const;

 private:
  struct Sample {
    int64_t decode_time_ms;
    int64_t sample_time_ms;
  };

  int ignored_sample_count_ = 0;
  std::queue<Sample> history_;
  PercentileFilter<int64_t> filter_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_DECODE_TIME_PERCENTILE_H_
