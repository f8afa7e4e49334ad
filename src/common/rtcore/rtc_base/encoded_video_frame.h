// Encoded video from the encoders to the pushers and the real-time stack, shared through
// std::shared_ptr. The payload sits in a reference-counted buffer that the frame releases
// when it dies.
#ifndef COMMON_RTCORE_RTC_BASE_ENCODED_VIDEO_FRAME_H_
#define COMMON_RTCORE_RTC_BASE_ENCODED_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/media_buffer.h"

namespace avbase {

class EncodedVideoFrame {
 public:
  // Frame types.
  static constexpr int32_t kKeyFrame = 1;
  static constexpr int32_t kDeltaFrame = 2;
  static constexpr int32_t kParameterSetFrame = 3;  // split off the front of a key frame
  // Codec types.
  static constexpr int32_t kCodecH264 = 3;
  static constexpr int32_t kCodecHevc = 4;

  // Takes over a malloc'ed payload.
  EncodedVideoFrame(uint8_t* payload, int32_t size, int32_t width, int32_t height, uint32_t ssrc,
                    int64_t pts_ms, int64_t pts_us, int32_t frame_type, int32_t rotation,
                    int32_t codec_type);
  virtual ~EncodedVideoFrame();

  EncodedVideoFrame(const EncodedVideoFrame&) = delete;
  EncodedVideoFrame& operator=(const EncodedVideoFrame&) = delete;

  // A new frame over `payload` (malloc'ed, taken over) with every other field of `source`,
  // except the encoder presentation time, which starts at 0.
  static std::shared_ptr<EncodedVideoFrame> CopyWithPayload(const EncodedVideoFrame& source,
                                                            uint8_t* payload, int32_t size);

  bool IsKeyFrame() const { return frame_type_ == kKeyFrame; }
  // Payload, or null without data.
  const uint8_t* Data() const { return buffer_->Payload(); }
  uint8_t* MutableData() { return buffer_->Payload(); }

  int32_t frame_type_;
  int32_t rotation_;
  int32_t codec_type_;
  ColorSpace color_space_;
  std::string id_;
  int32_t size_;
  int32_t width_;
  int32_t height_;
  uint32_t ssrc_;
  int64_t pts_ms_;
  int64_t pts_us_;
  int64_t dts_us_ = 0;
  // The raw frame's wall-clock capture and render-end times, carried through the encoder.
  int64_t capture_time_ms_ = 0;
  int64_t render_end_ms_ = 0;
  // Encoder-side times.
  int64_t encoder_pts_us_ = 0;
  int64_t encode_start_ms_ = 0;
  int64_t encode_end_ms_ = 0;
  // Filled by the encoder.
  uint8_t temporal_id_ = 0;
  uint16_t picture_id_ = 0xFFFF;  // 15-bit sequence; 0xFFFF unset
  uint8_t reference_delta_ = 0;
  uint8_t flag_ = 0;
  uint8_t non_standard_scc_ = 0;
  uint8_t non_standard_rcc_ = 0;
  uint8_t key_flag_ = 0;
  uint8_t qp_ = 0;  // last slice QP (H.264), else 0
  float psnr_ = 0.0f;

 private:
  ReferCountedObject<Buffer>* buffer_;
};

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_ENCODED_VIDEO_FRAME_H_
