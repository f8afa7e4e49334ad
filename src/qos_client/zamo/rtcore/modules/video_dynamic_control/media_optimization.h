// Frame-rate and bitrate bookkeeping of one published video stream, with its frame dropper:
// the measured input frame rate (from the times of the frames asked about), the sent frame
// rate and bitrate over the last second of encoded frames, and the drop decision. Every public
// call holds the object's lock, which also guards the dropper.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_MEDIA_OPTIMIZATION_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_MEDIA_OPTIMIZATION_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class EncodedImage;
class FrameDropper;
struct EngineConfig;

class MediaOptimization {
 public:
  MediaOptimization(rtcore::Clock* clock, EngineConfig* settings);
  ~MediaOptimization();

  MediaOptimization(const MediaOptimization&) = delete;
  MediaOptimization& operator=(const MediaOptimization&) = delete;

  // Width, height, layers and payload size are accepted and unused.
  void ConfigureEncoding(int32_t max_bitrate_bps, int32_t target_bitrate_bps, int32_t width,
                         int32_t height, int32_t frame_rate, int32_t num_layers,
                         int32_t max_payload_size);
  // Returns the target after the max-bitrate cap.
  int32_t UpdateTargetBitrate(int32_t target_bitrate_bps);
  // Returns 0.
  int32_t OnEncodedFrame(const EncodedImage& image);
  bool ShouldDropFrame();
  void EnableDropping(bool enable);
  uint32_t MeasuredInputFps();
  uint32_t MeasuredSentFps();
  uint32_t MeasuredSentBps();

 private:
  static constexpr int kFrameTimeSlots = 90;
  struct EncodedSample {
    uint64_t size_bytes;
    uint32_t timestamp;
    int64_t time_complete_ms;
  };

  void UpdateIncomingFrameRate(int64_t now_ms);
  void PurgeOldSamples(int64_t now_ms);
  void UpdateSentFigures(int64_t now_ms);

  rtc::CriticalSection lock_;
  rtcore::Clock* const clock_;
  int32_t max_bitrate_bps_ = 0;
  float user_frame_rate_ = 0.0f;
  std::unique_ptr<FrameDropper> frame_dropper_;
  int32_t target_bitrate_bps_ = 0;
  float incoming_frame_rate_ = 0.0f;
  int64_t incoming_frame_times_[kFrameTimeSlots];
  std::deque<EncodedSample> encoded_samples_;
  uint32_t sent_bitrate_bps_ = 0;
  uint32_t sent_frame_rate_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_MEDIA_OPTIMIZATION_H_
