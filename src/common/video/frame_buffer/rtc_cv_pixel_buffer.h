// A platform pixel buffer with a crop rectangle and an adapted (output) size. Crops and
// scales into another NV12 pixel buffer or into a new I420 buffer; the source is read as
// NV12 whatever its format. Holds one reference to the buffer while it lives.
#ifndef COMMON_VIDEO_FRAME_BUFFER_RTC_CV_PIXEL_BUFFER_H_
#define COMMON_VIDEO_FRAME_BUFFER_RTC_CV_PIXEL_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {
class PixelBuffer;
}

class RTCMutableI420Buffer;

class QivRTCCVPixelBuffer {
 public:
  // The whole buffer, no crop.
  explicit QivRTCCVPixelBuffer(platform::PixelBuffer* buffer);
  // Crop origin rounded down to even.
  QivRTCCVPixelBuffer(platform::PixelBuffer* buffer, int adapted_width, int adapted_height,
                      int crop_width, int crop_height, int crop_x, int crop_y);
  ~QivRTCCVPixelBuffer();

  QivRTCCVPixelBuffer(const QivRTCCVPixelBuffer&) = delete;
  QivRTCCVPixelBuffer& operator=(const QivRTCCVPixelBuffer&) = delete;

  platform::PixelBuffer* pixelBuffer() const { return pixel_buffer_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int cropX() const { return crop_x_; }
  int cropY() const { return crop_y_; }

  bool requiresCropping() const;
  bool requiresScalingToWidth(int width, int height) const;
  int bufferSizeForCroppingAndScalingToWidth(int width, int height) const;
  // False when the output or the source cannot be locked, or when the crop, the buffers or
  // the scratch do not fit (nothing is written then).
  bool cropAndScaleTo(platform::PixelBuffer* output, uint8_t* scratch, size_t scratch_size);
  // The cropped picture at the adapted size; null when the crop does not fit the buffer or
  // the buffer cannot be locked.
  std::shared_ptr<RTCMutableI420Buffer> toI420();

 private:
  // The crop lies inside a two-plane buffer with sizes of at least 1.
  bool CropFits() const;

  int width_;
  int height_;
  int buffer_width_;
  int buffer_height_;
  int crop_width_;
  int crop_height_;
  int crop_x_;
  int crop_y_;
  platform::PixelBuffer* pixel_buffer_;
};

#endif  // COMMON_VIDEO_FRAME_BUFFER_RTC_CV_PIXEL_BUFFER_H_
