// Per-stream estimate of the extra delay the decoder should allow for frames that arrive late
// because earlier frames were lost or reordered. Each frame adds one extra-delay sample to a
// decaying histogram of 20 ms bins (probabilities in Q30); the 95th percentile, smoothed with a
// slow decay, is the target the frame buffer hands to the jitter estimator. No lock: the frame
// buffer calls it under its own.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_STREAM_JITTER_ESTIMATE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_STREAM_JITTER_ESTIMATE_H_

#include <cstdint>

namespace rtcore_qos {
namespace video_coding {

class StreamJitterEstimate {
 public:
  static constexpr int kNumBins = 65;  // bin 64 collects 1280 ms and above
  static constexpr int kBinMs = 20;

  StreamJitterEstimate();

  // One frame of picture id `picture_id` and RTP timestamp `timestamp`.
  void Update(uint16_t picture_id, uint32_t timestamp);
  // Restores the initial histogram; the other state stays.
  void ResetHistogram();

  int64_t target_ms() const { return target_ms_; }
  uint16_t last_picture_id() const { return last_picture_id_; }
  uint32_t last_timestamp() const { return last_timestamp_; }
  int32_t frame_interval_ms() const { return frame_interval_ms_; }
  int64_t last_reorder_delay_ms() const { return last_reorder_delay_ms_; }
  // The 95th percentile of the current histogram, in ms.
  int64_t PercentileMs() const;
  const int32_t* histogram() const { return histogram_; }

 private:
  void AddSample(int64_t extra_delay_ms);

  int32_t histogram_[kNumBins];
  int64_t target_ms_ = 0;
  uint16_t last_picture_id_ = 0;
  uint32_t last_timestamp_ = 0;
  bool has_last_ = false;
  int32_t frame_interval_ms_ = 0;
  int64_t last_reorder_delay_ms_ = 0;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_STREAM_JITTER_ESTIMATE_H_
