/*
 * Turns the cropped part of a retained NV12 source into either a caller's pixel buffer or a new
 * I420 picture. Both paths check the crop with CropFits, lock the source read-only, move the plane
 * pointers to the crop origin and let an rtcore scaler copy and scale in one call. They differ in
 * the target size: cropAndScaleTo takes it from the output buffer, toI420 uses the adapted size
 * given at construction. Plane addresses and row lengths are read while the lock is held, and an
 * early return after a successful lock unlocks first.
 */
#include "common/video/frame_buffer/rtc_cv_pixel_buffer.h"

#include "common/rtcore/rtc_base/logging.h"
#include "common/video/frame_buffer/nv12_scale.h"
#include "common/video/frame_buffer/rtc_i420_buffer.h"
#include "platform/video/pixel_buffer.h"

namespace {
constexpr char kLogFile[] = "RTCCVPixelBuffer.mm";
// Position reported by both lock failures in cropAndScaleTo, for the output and for the source; it
// is a fixed label, not the place of the call.
constexpr int kLockFailedLine = 102;
}  // namespace

// Reads the sizes through the pointer before retaining it, so the buffer must not be null.
QivRTCCVPixelBuffer::QivRTCCVPixelBuffer(platform::PixelBuffer* buffer)
    : QivRTCCVPixelBuffer(buffer, buffer->Width(), buffer->Height(), buffer->Width(),
                          buffer->Height(), 0, 0) {}

// Clearing the low bit puts the origin on a U/V pair, which covers two columns and two rows of
// luma: 5 becomes 4. A negative origin stays negative (-1 becomes -2), so CropFits still refuses
// it.
QivRTCCVPixelBuffer::QivRTCCVPixelBuffer(platform::PixelBuffer* buffer, int adapted_width,
                                         int adapted_height, int crop_width, int crop_height,
                                         int crop_x, int crop_y)
    : width_(adapted_width),
      height_(adapted_height),
      buffer_width_(buffer->Width()),
      buffer_height_(buffer->Height()),
      crop_width_(crop_width),
      crop_height_(crop_height),
      crop_x_(crop_x & ~1),
      crop_y_(crop_y & ~1),
      pixel_buffer_(buffer->Retain()) {}

// Gives back the reference taken in the constructor; a pointer got from pixelBuffer() needs its
// own reference to outlive this object.
QivRTCCVPixelBuffer::~QivRTCCVPixelBuffer() { pixel_buffer_->Release(); }

// Comparing sizes is enough: a crop of full size passes CropFits only when its origin is 0, 0.
bool QivRTCCVPixelBuffer::requiresCropping() const {
  return crop_width_ != buffer_width_ || crop_height_ != buffer_height_;
}

// Measured against the crop size, not the adapted size, because the crop is what gets scaled.
bool QivRTCCVPixelBuffer::requiresScalingToWidth(int width, int height) const {
  return width != crop_width_ || height != crop_height_;
}

// Room for two chroma planes at crop size plus two at target size, with halves rounded up. A 640 x
// 480 crop going to 320 x 240 gives 2 * (320 * 240 + 160 * 120) = 192000 bytes.
int QivRTCCVPixelBuffer::bufferSizeForCroppingAndScalingToWidth(int width, int height) const {
  return 2 *
         ((crop_width_ + 1) / 2 * ((crop_height_ + 1) / 2) + (width + 1) / 2 * ((height + 1) / 2));
}

bool QivRTCCVPixelBuffer::CropFits() const {
  return pixel_buffer_->PlaneCount() == 2 && crop_x_ >= 0 && crop_y_ >= 0 && crop_width_ > 0 &&
         crop_height_ > 0 && crop_x_ + crop_width_ <= buffer_width_ &&
         crop_y_ + crop_height_ <= buffer_height_;
}

bool QivRTCCVPixelBuffer::cropAndScaleTo(platform::PixelBuffer* output, uint8_t* scratch,
                                         size_t scratch_size) {
  const int lock = output->Lock(platform::kPixelBufferLockReadWrite);
  if (lock != platform::kPixelBufferOk) {
    rtc::LogLine(kLogFile, kLockFailedLine, rtc::kLogError).stream()
        << "Failed to lock base address: " << lock;
    return false;
  }
  const int dst_width = output->Width();
  const int dst_height = output->Height();
  // A crop outside the source, a single-plane buffer or a short scratch would be read or
  // written past its end.
  const bool scaling = dst_width != crop_width_ || dst_height != crop_height_;
  // CropFits comes first so that the scratch size is computed from positive crop sizes only. When
  // crop and output sizes match, the scratch is not checked and may be null.
  if (!CropFits() || output->PlaneCount() != 2 ||
      (scaling && scratch_size < rtcore::NV12ScaleScratchSize(crop_width_, crop_height_, dst_width,
                                                              dst_height)) ||
      (scaling && !scratch)) {
    output->Unlock(platform::kPixelBufferLockReadWrite);
    return false;
  }
  uint8_t* dst_y = output->BaseAddress(0);
  uint8_t* dst_uv = output->BaseAddress(1);
  const int dst_stride_y = static_cast<int>(output->BytesPerRow(0));
  const int dst_stride_uv = static_cast<int>(output->BytesPerRow(1));

  // An unlocked source has no planes: reporting success would hand on an output never written.
  const int source_lock = pixel_buffer_->Lock(platform::kPixelBufferLockReadOnly);
  if (source_lock != platform::kPixelBufferOk) {
    rtc::LogLine(kLogFile, kLockFailedLine, rtc::kLogError).stream()
        << "Failed to lock base address: " << source_lock;
    output->Unlock(platform::kPixelBufferLockReadWrite);
    return false;
  }
  const uint8_t* src_y = pixel_buffer_->BaseAddress(0);
  const uint8_t* src_uv = pixel_buffer_->BaseAddress(1);
  const int src_stride_y = static_cast<int>(pixel_buffer_->BytesPerRow(0));
  const int src_stride_uv = static_cast<int>(pixel_buffer_->BytesPerRow(1));
  if (src_y && src_uv) {
    // Luma advances one byte per column, and so does chroma: half as many pairs, two bytes each. A
    // crop at 10, 6 starts at luma row 6, byte 10, and at chroma row 3, byte 10, which is the
    // sixth pair.
    rtcore::NV12Scale(scratch, src_y + crop_y_ * src_stride_y + crop_x_, src_stride_y,
                      src_uv + (crop_y_ / 2) * src_stride_uv + crop_x_, src_stride_uv, crop_width_,
                      crop_height_, dst_y, dst_stride_y, dst_uv, dst_stride_uv, dst_width,
                      dst_height);
  }
  pixel_buffer_->Unlock(platform::kPixelBufferLockReadOnly);
  output->Unlock(platform::kPixelBufferLockReadWrite);
  return true;
}

std::shared_ptr<RTCMutableI420Buffer> QivRTCCVPixelBuffer::toI420() {
  // Tested before the lock, so this return has nothing to undo.
  if (!CropFits()) return nullptr;
  // Without the source's planes the result would hold bytes never written.
  if (pixel_buffer_->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) {
    return nullptr;
  }
  auto result = std::make_shared<RTCMutableI420Buffer>(width_, height_);
  // Adapted sizes below 1 end up here, since the constructor does not check them; the source is
  // already locked and must be unlocked.
  if (!result->valid()) {
    pixel_buffer_->Unlock(platform::kPixelBufferLockReadOnly);
    return nullptr;
  }
  const uint8_t* src_y = pixel_buffer_->BaseAddress(0);
  const uint8_t* src_uv = pixel_buffer_->BaseAddress(1);
  const int src_stride_y = static_cast<int>(pixel_buffer_->BytesPerRow(0));
  const int src_stride_uv = static_cast<int>(pixel_buffer_->BytesPerRow(1));
  if (src_y && src_uv) {
    rtcore::NV12ToI420Scaler scaler;
    scaler.NV12ToI420Scale(src_y + crop_y_ * src_stride_y + crop_x_, src_stride_y,
                           src_uv + (crop_y_ / 2) * src_stride_uv + crop_x_, src_stride_uv,
                           crop_width_, crop_height_, result->mutableDataY(), result->strideY(),
                           result->mutableDataU(), result->strideU(), result->mutableDataV(),
                           result->strideV(), width_, height_);
  }
  pixel_buffer_->Unlock(platform::kPixelBufferLockReadOnly);
  return result;
}
