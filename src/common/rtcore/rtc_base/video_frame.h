// Raw video between capture, render and the encoders, shared through std::shared_ptr (make it
// with std::make_shared). A frame owns its data block (freed with free when it dies) unless
// it was detached with SetData(nullptr, false); a format-15 frame instead holds a retained
// platform pixel buffer. Plane pointers point into the block and are never freed. Only the
// producer changes a frame, before handing it on.
#ifndef COMMON_RTCORE_RTC_BASE_VIDEO_FRAME_H_
#define COMMON_RTCORE_RTC_BASE_VIDEO_FRAME_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/color_space.h"

namespace platform {
class PixelBuffer;
}

namespace avbase {

// Pixel format codes of VideoFrame.
enum VideoFormat : int32_t {
  kVideoFormatNone = -1,  // after the data was cleared
  kVideoI420 = 0,
  kVideoNV12 = 1,
  kVideoNV21 = 2,
  kVideoYV12 = 3,
  kVideoYUY2 = 4,
  kVideoYV12Alt = 5,
  kVideoUYVY = 6,
  kVideoRGBA = 7,
  kVideoBGRA = 8,
  kVideo24BG = 9,
  kVideoABGR = 10,
  kVideoARGB = 11,
  kVideoRGBP = 12,
  kVideoMJPG = 13,
  kVideoPixelBuffer = 15,  // a platform pixel buffer, no bytes of its own
  kVideoTexture = 16,      // a GPU texture, no bytes of its own
  kVideoI422 = 19,
  kVideoRaw = 20,
};

// The FourCC code converters use for a format's memory layout.
constexpr uint32_t kFourCCAny = 0xFFFFFFFFu;  // codes 14, 15, 16, 17 and 18: no layout
constexpr uint32_t kFourCCInvalid = 0;        // below -1 or above 20: refused
uint32_t VideoFormatFourCC(int32_t format);

class VideoFrame {
 public:
  static constexpr int kMatrixFloats = 16;  // 4 x 4, 64 bytes

  // Full form: takes the block and the plane pointers as given.
  VideoFrame(uint8_t* data, uint8_t* y, uint8_t* u, uint8_t* v, int32_t size,
             const int32_t strides[4], int32_t width, int32_t height, int32_t reserved,
             int64_t pts_ms, int64_t pts_us, const std::string& id, int32_t format,
             int32_t rotation);
  // Over caller planes (capture, render).
  VideoFrame(uint8_t* data, uint8_t* y, uint8_t* u, uint8_t* v, int32_t size,
             const int32_t strides[4], int32_t width, int32_t height, int32_t format,
             int32_t rotation);
  // One block, through SetData (I420 planes are derived from the strides, which start at 0).
  VideoFrame(uint8_t* data, int32_t size, int32_t width, int32_t height, int32_t format,
             int32_t rotation);
  // A platform pixel buffer, retained by the frame; the format is always 15.
  VideoFrame(platform::PixelBuffer* pixel_buffer, int32_t size, int32_t width, int32_t height,
             int32_t format, int32_t rotation);
  // Without planes (a texture frame); copies the matrix when given.
  VideoFrame(int32_t texture_id, int32_t width, int32_t height, const float* matrix, int32_t format,
             int32_t rotation);
  virtual ~VideoFrame();

  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  // Replaces the data. Null data detaches the block (freeing it only when `free_old` is set)
  // and releases the pixel buffer, leaving format -1. For format 15 `data` is a
  // platform::PixelBuffer. For I420 the planes are derived from the strides and height.
  void SetData(void* data, int32_t format, bool free_old);
  void SetData(void* data, bool free_old) { SetData(data, format_, free_old); }
  // Format-15 frames only: retains the new buffer and releases the old one.
  void SetPixelBuffer(platform::PixelBuffer* buffer);

  uint8_t* Data() const { return data_; }
  const uint8_t* DataY() const { return y_; }
  const uint8_t* DataU() const { return u_; }
  const uint8_t* DataV() const { return v_; }
  uint8_t* MutableDataY() { return y_; }
  uint8_t* MutableDataU() { return u_; }
  uint8_t* MutableDataV() { return v_; }
  // Null unless format 15.
  platform::PixelBuffer* PixelBuffer() const;

  int32_t format_;
  int32_t rotation_;
  int32_t kind_ = 4;
  ColorSpace color_space_;
  std::string id_;
  int32_t size_ = 0;
  int32_t strides_[4] = {0, 0, 0, 0};
  int32_t width_;
  int32_t height_;
  int32_t texture_id_ = -1;
  float texture_matrix_[kMatrixFloats] = {};
  int32_t reserved_ = 0;
  int32_t source_ = -1;  // capture source index (1 front camera)
  int64_t pts_ms_ = 0;   // pts_us_ / 1000; wall-clock for camera pictures and host streams
  int64_t pts_us_ = 0;
  // Wall-clock ms: when the camera delivered the picture and when rendering it ended (0
  // unknown); what latency is measured from.
  int64_t capture_time_ms_ = 0;
  int64_t render_end_ms_ = 0;
  bool feedback_valid_ = false;
  std::vector<uint64_t> feedback_;  // receiver feedback entries
  uint8_t stream_request_ = 0;      // 0 none, 1 screen, 2 camera

 private:
  void DerivePlanes();

  uint8_t* data_ = nullptr;
  uint8_t* y_ = nullptr;
  uint8_t* u_ = nullptr;
  uint8_t* v_ = nullptr;
  platform::PixelBuffer* pixel_buffer_ = nullptr;
};

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_VIDEO_FRAME_H_
