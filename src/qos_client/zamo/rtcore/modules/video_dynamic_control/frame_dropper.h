// Leaky bucket that decides whether the next frame of one published stream is dropped so that
// the encoder's output stays within the target bitrate. Filled with every encoded frame (key
// frames and unusually large delta frames spread over several frames), drained by one frame's
// share of the target at every decision; a filtered drop ratio turns its state into runs of
// drops or runs of kept frames. Sizes in kbits, rates in kbps. No lock of its own: its media
// optimisation serialises all calls.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_FRAME_DROPPER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_FRAME_DROPPER_H_

#include <cstdint>

#include "common/rtcore/rtc_base/exponential_filter.h"
#include "common/rtcore/rtc_base/windowed_rate.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct EngineConfig;

class FrameDropper {
 public:
  // `settings` (may be null) supplies the network-good flag for the doubled target.
  FrameDropper(rtcore::Clock* clock, EngineConfig* settings);
  virtual ~FrameDropper();

  virtual void Restart();
  virtual void SetEnabled(bool enabled);
  virtual bool DecideDrop();
  virtual void Fill(uint64_t frame_size_bytes, bool delta_frame);
  virtual void Leak(uint32_t input_framerate);
  virtual void SetTarget(float target_kbps, float incoming_framerate);

  float accumulator() const { return accumulator_; }
  float accumulator_max() const { return accumulator_max_; }

 private:
  void UpdateDropRatio();

 protected:  // tests pin the drop ratio
  rtc::ExponentialFilter key_share_{0.99f};
  rtc::ExponentialFilter delta_frame_size_avg_kbits_{0.9f};
  float spread_frames_ = 15.0f;
  int32_t large_frame_accumulation_count_ = 0;
  float large_frame_accumulation_chunk_size_ = 0.0f;
  float accumulator_ = 0.0f;
  float accumulator_max_ = 0.0f;
  float target_bitrate_ = 0.0f;
  bool crossed_limit_ = false;
  rtc::ExponentialFilter drop_ratio_{0.9f, 0.96f};

 private:
  int32_t drop_count_ = 0;
  float incoming_frame_rate_ = 30.0f;
  bool below_limit_ = true;
  bool enabled_ = true;
  float max_drop_duration_secs_ = 4.0f;
  float input_framerate_ = 30.0f;
  rtcore::WindowedRate output_rate_{1000, 1.0f};
  rtcore::Clock* const clock_;
  EngineConfig* const settings_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_FRAME_DROPPER_H_
