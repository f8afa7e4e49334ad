// The receive side of video coding that remains once decoding happens outside: a module of the
// process thread that ticks the receive statistics every second and sends a scheduled key-frame
// request every 500 ms, decides after each decode result whether a key frame is needed (not
// while an LTR recovery is under way), hands frames to the pre-decode image callback and
// carries the playout-delay settings into the timing. Process runs on the process thread,
// the other operations on the receive stream's threads; the receive lock guards the callbacks
// and the schedule flag, and the key-frame request itself is made outside it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VIDEO_RECEIVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VIDEO_RECEIVER_H_

#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/modules/video_coding/video_coding_defines.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class KeyFrameRequestSender;
class NackSender;
class VCMEncodedFrame;
class VCMTiming;

namespace vcm {

// Due once per period from the last time it was marked processed.
class VCMProcessTimer {
 public:
  VCMProcessTimer(int64_t period_ms, rtcore::Clock* clock);
  int64_t TimeUntilProcess() const;
  void Processed();

 private:
  const int64_t period_ms_;
  rtcore::Clock* const clock_;
  int64_t latest_ms_;
};

// What the external decoder reported about the last frame.
struct DecodeResultInfo {
  int32_t idr_num = -1;
  int32_t current_frame_num = 0;
  int32_t last_correct_frame_num = -1;
  uint64_t rpsi = 0;
  bool need_rpsi = false;
};

class VideoReceiver : public Module {
 public:
  // `timing` and `pre_decode_image_callback` (may be null) must outlive this. The senders are
  // accepted for the receive stream's sake and not kept.
  VideoReceiver(rtcore::Clock* clock, VCMTiming* timing,
                EncodedImageCallback* pre_decode_image_callback, const std::string& name,
                NackSender* nack_sender = nullptr,
                KeyFrameRequestSender* keyframe_request_sender = nullptr);
  ~VideoReceiver() override;

  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // All return 0; null unregisters.
  int32_t RegisterReceiveStatisticsCallback(VCMReceiveStatisticsCallback* callback);
  int32_t RegisterFrameTypeCallback(VCMFrameTypeCallback* callback);
  int32_t RegisterPacketRequestCallback(VCMPacketRequestCallback* callback);

  // 1 without a frame-type callback, the callback's negative result on failure, else 0.
  int32_t RequestKeyFrame();
  // Passes a copy of the frame's image to the pre-decode image callback; takes no lock.
  void DecodeUnlocked(const VCMEncodedFrame& frame);
  // Schedules a key-frame request after a failed or incomplete decode unless an LTR
  // recovery is under way; returns the code to pass on (0 when nothing went wrong).
  int32_t HandleDecodeResult(int32_t error_code, bool complete, bool keep);
  void SetDecodeResultInfo(const DecodeResultInfo& info);
  DecodeResultInfo GetDecodeResultInfo() const;

  void SetMinimumPlayoutDelay(int min_playout_delay_ms);
  // Always 0.
  int32_t SetRenderDelay(int render_delay_ms);
  int Delay() const;

 private:
  [[maybe_unused]] rtcore::Clock* const clock_;
  VCMTiming* const timing_;
  EncodedImageCallback* const pre_decode_image_callback_;
  const std::string name_;
  mutable rtc::CriticalSection receive_crit_;
  DecodeResultInfo decode_result_;
  VCMFrameTypeCallback* frame_type_callback_ = nullptr;
  VCMReceiveStatisticsCallback* receive_stats_callback_ = nullptr;
  VCMPacketRequestCallback* packet_request_callback_ = nullptr;
  bool schedule_key_request_ = false;
  VCMProcessTimer receive_stats_timer_;
  VCMProcessTimer key_request_timer_;
};

}  // namespace vcm
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VIDEO_RECEIVER_H_
