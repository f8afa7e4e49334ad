// Statistics of video the host encodes itself: each encoded frame the host supplies is counted
// here on the host's thread, and the engine's bitrate monitor reads the record on the engine
// queue, refreshed as the video encoder plugin refreshes its own.
#ifndef ENGINE_PUSHER_EXTERN_VIDEO_PACKET_INFO_H_
#define ENGINE_PUSHER_EXTERN_VIDEO_PACKET_INFO_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "common/pusher_records/video_encoder_records.h"

namespace avcore {

struct EncoderStatistics;

class ExternVideoPacketInfo {
 public:
  // Frames of this type are not counted.
  static constexpr int32_t kUncountedFrameType = 9;

  // `clock` gives wall-clock milliseconds (tests step it); GetTimeMs when empty.
  ExternVideoPacketInfo(int32_t target_fps, int32_t target_bitrate_kbps,
                        std::function<int64_t()> clock = nullptr);
  ~ExternVideoPacketInfo();

  void OnEncodedFrame(int32_t size, int32_t width, int32_t height, int64_t timestamp_ms,
                      int32_t frame_type);
  void SetTargetBitrate(int32_t kbps);
  EncoderRealtimeInfo GetEncoderRealtimeInfo();

 private:
  std::shared_ptr<EncoderStatistics> statistics_;
  std::function<int64_t()> clock_;
};

}  // namespace avcore

#endif  // ENGINE_PUSHER_EXTERN_VIDEO_PACKET_INFO_H_
