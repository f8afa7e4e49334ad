/*
 * Holds a video frame as a block of bytes, a pixel buffer or a texture id, and maps format numbers
 * to FourCC codes. format_ decides how the storage is let go: the destructor releases a pixel
 * buffer, and for other formats frees data_ with free(). SetData therefore changes format and
 * storage together. The y, u and v pointers are not freed on their own.
 */
#include "common/rtcore/rtc_base/video_frame.h"

#include <cstdlib>
#include <cstring>

#include "platform/video/pixel_buffer.h"

namespace avbase {

uint32_t VideoFormatFourCC(int32_t format) {
  // The first letter lands in the lowest byte: "I420" becomes 0x30323449. The array type takes
  // exactly four characters plus the terminator, hence the space in "raw ".
  constexpr auto fourcc = [](const char(&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
  };
  switch (format) {
    case kVideoI420:
      return fourcc("I420");
    case kVideoNV12:
      return fourcc("NV12");
    case kVideoNV21:
      return fourcc("NV21");
    case kVideoYV12:
      return fourcc("YV12");
    case kVideoYUY2:
      return fourcc("YUY2");
    case kVideoYV12Alt:
      return fourcc("YV12");
    case kVideoUYVY:
      return fourcc("UYVY");
    case kVideoRGBA:
      return fourcc("RGBA");
    case kVideoBGRA:
      return fourcc("BGRA");
    case kVideo24BG:
      return fourcc("24BG");
    case kVideoABGR:
      return fourcc("ABGR");
    case kVideoARGB:
      return fourcc("ARGB");
    case kVideoRGBP:
      return fourcc("RGBP");
    case kVideoMJPG:
      return fourcc("MJPG");
    case kVideoI422:
      return fourcc("I422");
    case kVideoRaw:
      return fourcc("raw ");
    default:
      // Numbers from -1 to kVideoRaw without a case above still count as valid formats.
      return format >= -1 && format <= kVideoRaw ? kFourCCAny : kFourCCInvalid;
  }
}

VideoFrame::VideoFrame(uint8_t* data, uint8_t* y, uint8_t* u, uint8_t* v, int32_t size,
                       const int32_t strides[4], int32_t width, int32_t height, int32_t reserved,
                       int64_t pts_ms, int64_t pts_us, const std::string& id, int32_t format,
                       int32_t rotation)
    : VideoFrame(data, y, u, v, size, strides, width, height, format, rotation) {
  reserved_ = reserved;
  pts_ms_ = pts_ms;
  pts_us_ = pts_us;
  id_ = id;
}

// Stores the planes as given. Unless the format is kVideoPixelBuffer, the frame takes over data
// and frees it later, so the block must come from malloc.
VideoFrame::VideoFrame(uint8_t* data, uint8_t* y, uint8_t* u, uint8_t* v, int32_t size,
                       const int32_t strides[4], int32_t width, int32_t height, int32_t format,
                       int32_t rotation)
    : format_(format),
      rotation_(rotation),
      size_(size),
      width_(width),
      height_(height),
      data_(data),
      y_(y),
      u_(u),
      v_(v) {
  for (int i = 0; i < 4; ++i) strides_[i] = strides[i];
}

// A null data leaves the frame with kVideoFormatNone, whatever format was passed.
VideoFrame::VideoFrame(uint8_t* data, int32_t size, int32_t width, int32_t height, int32_t format,
                       int32_t rotation)
    : format_(format), rotation_(rotation), size_(size), width_(width), height_(height) {
  SetData(data, format, false);
}

// SetPixelBuffer takes a reference for the frame, so the caller's own reference stays the caller's
// to release.
VideoFrame::VideoFrame(platform::PixelBuffer* pixel_buffer, int32_t size, int32_t width,
                       int32_t height, int32_t /*format*/, int32_t rotation)
    : format_(kVideoPixelBuffer), rotation_(rotation), size_(size), width_(width), height_(height) {
  // Always format 15: taking the buffer for a block of bytes would free it with free().
  SetData(pixel_buffer, kVideoPixelBuffer, false);
}

VideoFrame::VideoFrame(int32_t texture_id, int32_t width, int32_t height, const float* matrix,
                       int32_t format, int32_t rotation)
    : format_(format),
      rotation_(rotation),
      width_(width),
      height_(height),
      texture_id_(texture_id) {
  // A null matrix keeps the member's initial value; otherwise the source must hold at least as
  // many floats as texture_matrix_.
  if (matrix) std::memcpy(texture_matrix_, matrix, sizeof(texture_matrix_));
}

VideoFrame::~VideoFrame() {
  if (format_ == kVideoPixelBuffer) {
    if (pixel_buffer_) pixel_buffer_->Release();
  } else if (data_) {
    std::free(data_);
  }
}

// With height 5 and strides 8 and 4, u starts at 5 * 8 = 40 and v at 40 + 4 * 3 = 52: an odd
// height rounds the chroma rows up. Widening to ptrdiff_t keeps large products out of 32-bit
// overflow.
void VideoFrame::DerivePlanes() {
  y_ = data_;
  u_ = y_ + static_cast<ptrdiff_t>(height_) * strides_[0];
  v_ = u_ + static_cast<ptrdiff_t>(strides_[1]) * ((height_ + 1) / 2);
}

// free_old concerns only the byte block: without it, a replaced block is merely forgotten and the
// caller must free it. A replaced pixel buffer is released either way, since that reference
// belongs to the frame.
void VideoFrame::SetData(void* data, int32_t format, bool free_old) {
  if (data == nullptr) {
    // Honour the free flag here too: the block would leak otherwise.
    if (free_old && data_ && format_ != kVideoPixelBuffer) std::free(data_);
    // The planes pointed into the block the frame no longer has.
    data_ = y_ = u_ = v_ = nullptr;
    if (pixel_buffer_) pixel_buffer_->Release();
    pixel_buffer_ = nullptr;
    format_ = kVideoFormatNone;
    return;
  }
  // The buffer is released now, because once format_ has changed the destructor looks only at
  // data_.
  if (format_ == kVideoPixelBuffer && format != kVideoPixelBuffer) {
    if (pixel_buffer_) pixel_buffer_->Release();
    pixel_buffer_ = nullptr;
    data_ = static_cast<uint8_t*>(data);
    format_ = format;
    return;
  }
  if (format == kVideoPixelBuffer) {
    // A pixel-buffer frame has no block of its own: the old one is let go (freed when asked),
    // or the destructor, which only releases the buffer, would leak it.
    if (format_ != kVideoPixelBuffer && data_) {
      if (free_old) std::free(data_);
      data_ = y_ = u_ = v_ = nullptr;
    }
    // Set first, since SetPixelBuffer ignores the call under any other format.
    format_ = kVideoPixelBuffer;
    SetPixelBuffer(static_cast<platform::PixelBuffer*>(data));
    return;
  }
  uint8_t* block = static_cast<uint8_t*>(data);
  // Freeing the block that is being set again would leave the frame on freed memory.
  if (free_old && data_ && data_ != block) {
    std::free(data_);
    // Other formats would keep pointers into the freed block; for I420, DerivePlanes sets them
    // again below.
    if (format != kVideoI420) y_ = u_ = v_ = nullptr;
  }
  data_ = block;
  format_ = format;
  if (format == kVideoI420) DerivePlanes();
}

void VideoFrame::SetPixelBuffer(platform::PixelBuffer* buffer) {
  if (format_ != kVideoPixelBuffer || buffer == pixel_buffer_) return;
  // Retain comes before Release, so the new buffer survives even if the old one held the last
  // reference to it. A null buffer just drops the old one and leaves the format as it is.
  if (buffer) buffer->Retain();
  if (pixel_buffer_) pixel_buffer_->Release();
  pixel_buffer_ = buffer;
}

// No reference is added, so a caller that needs the buffer longer than the frame keeps it must
// retain it.
platform::PixelBuffer* VideoFrame::PixelBuffer() const {
  return format_ == kVideoPixelBuffer ? pixel_buffer_ : nullptr;
}

}  // namespace avbase
