// Turns the RTP timestamps of one received video stream into render times: a timestamp
// extrapolator maps 90 kHz time to local time, and a current playout delay follows the target
// delay (jitter + decode time + render delay, within the minimum and maximum playout delay).
// Tells the frame buffer how long it may still wait for a frame. Thread-safe: every operation
// holds the timing's lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_TIMING_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_TIMING_H_

#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/video_coding/decode_time_percentile.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class TimestampExtrapolator;

class VCMTiming {
 public:
  // With a master timing, its timestamp extrapolator is shared; the master must outlive this.
  explicit VCMTiming(rtcore::Clock* clock, VCMTiming* master_timing = nullptr);
  virtual ~VCMTiming();

  VCMTiming(const VCMTiming&) = delete;
  VCMTiming& operator=(const VCMTiming&) = delete;

  // Keeps the maximum playout delay, the last decode time and the decoded-frame count.
  void Reset();

  void SetRenderDelay(int render_delay_ms);
  void SetMinPlayoutDelay(int min_playout_delay_ms);
  void SetMaxPlayoutDelay(int max_playout_delay_ms);
  // A fresh timing (current delay 0) starts its current delay at the first jitter delay.
  void SetJitterDelay(int jitter_delay_ms);
  void SetExtraDelay(int extra_delay_ms);

  // Moves the current delay toward the target by how late a frame was decoded.
  void UpdateCurrentDelay(int64_t render_time_ms, int64_t now_ms);
  // Always 0.
  int32_t ReportDecodeTime(uint32_t timestamp, int32_t decode_time_ms, int64_t now_ms,
                           int64_t render_time_ms);
  void IncomingTimestamp(uint32_t timestamp, int64_t now_ms);

  // Now when both playout delays are 0 (render at once).
  virtual int64_t RenderTimeMs(uint32_t frame_timestamp, int64_t now_ms, int frame_count);
  virtual uint32_t MaxWaitingTime(int64_t render_time_ms, int64_t now_ms);
  int TargetDelay() const;
  // False until a frame was decoded.
  virtual bool GetTimings(int* decode_ms, int* max_decode_ms, int* current_delay_ms,
                          int* target_delay_ms, int* jitter_buffer_ms, int* min_playout_delay_ms,
                          int* render_delay_ms) const;

 private:
  int TargetDelayLocked() const;
  int RequiredDecodeTimeMsLocked() const;

  mutable rtc::CriticalSection crit_;
  rtcore::Clock* const clock_;
  std::unique_ptr<TimestampExtrapolator> own_extrapolator_;
  TimestampExtrapolator* const ts_extrapolator_;
  std::unique_ptr<DecodeTimePercentile> codec_timer_;
  int render_delay_ms_ = 10;
  int min_playout_delay_ms_ = 0;
  int max_playout_delay_ms_ = 10000;
  int jitter_delay_ms_ = 0;
  int extra_delay_ms_ = 0;
  int current_delay_ms_ = 0;
  int last_decode_ms_ = 0;
  uint32_t prev_frame_timestamp_ = 0;
  int64_t num_decoded_frames_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_TIMING_H_
