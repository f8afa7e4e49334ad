/*
 * Allocates I420 frames and fills them from other frames. ToI420 first gets a tightly packed
 * target from CreateI420, then takes one of two paths: frames with plain bytes go through libyuv's
 * general converter, chosen by FourCC, while frames backed by a pixel buffer are locked and
 * converted by the buffer's own format. The target is held by a unique_ptr, so a failure on either
 * path frees it and gives the caller null.
 */
#include "common/video/frame_buffer/video_frame_i420.h"

#include <cstdlib>

#include "common/rtcore/rtc_base/video_frame.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "platform/video/pixel_buffer.h"

namespace avbase {
namespace {

// Bytes a picture of a frame format needs; 0 where the format gives no fixed size.
int64_t MinimumBytes(int32_t format, int64_t w, int64_t h) {
  // Chroma halves round up: a 5 x 3 picture has 3 * 2 = 6 samples per chroma plane, so I420 needs
  // 15 + 12 = 27 bytes. The 64-bit parameters keep the products from overflowing int32_t.
  const int64_t chroma = ((w + 1) / 2) * ((h + 1) / 2);
  switch (format) {
    case kVideoI420:
    case kVideoNV12:
    case kVideoNV21:
    case kVideoYV12:
    case kVideoYV12Alt:
      return w * h + 2 * chroma;
    case kVideoYUY2:
    case kVideoUYVY:
    case kVideoRGBP:
      return w * h * 2;
    case kVideo24BG:
      return w * h * 3;
    case kVideoRGBA:
    case kVideoBGRA:
    case kVideoABGR:
    case kVideoARGB:
      return w * h * 4;
    // 4:2:2 halves the chroma width but keeps every row, hence h and not (h + 1) / 2.
    case kVideoI422:
      return w * h + 2 * ((w + 1) / 2) * h;
    // With 0 the length test in ToI420 passes for any positive size, and the converter's result
    // decides.
    default:
      return 0;
  }
}

}  // namespace

std::unique_ptr<VideoFrame> CreateI420(int32_t width, int32_t height, int32_t stride_y,
                                       int32_t stride_u, int32_t stride_v) {
  const int32_t chroma_width = (width + 1) / 2;
  if (width < 1 || height < 1 || stride_y < width || stride_u < chroma_width ||
      stride_v < chroma_width) {
    return nullptr;
  }
  // (h+1)/2 chroma rows: h/2 would overflow the chroma planes of an odd height.
  const int64_t chroma_rows = (height + 1) / 2;
  // Summed in 64 bits so that the check below sees the true total; the frame stores its size as
  // int32_t.
  const int64_t size =
      static_cast<int64_t>(height) * stride_y + chroma_rows * stride_u + chroma_rows * stride_v;
  if (size > INT32_MAX) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (!block) return nullptr;
  uint8_t* u = block + static_cast<int64_t>(height) * stride_y;
  uint8_t* v = u + chroma_rows * stride_u;
  const int32_t strides[4] = {stride_y, stride_u, stride_v, 0};
  // The block goes in twice, first as the allocation and then as the Y plane that starts it.
  return std::make_unique<VideoFrame>(block, block, u, v, static_cast<int32_t>(size), strides,
                                      width, height, kVideoI420, 0);
}

std::unique_ptr<VideoFrame> ToI420(const VideoFrame& frame) {
  const int32_t w = frame.width_;
  const int32_t h = frame.height_;
  std::unique_ptr<VideoFrame> result = CreateI420(w, h, w, (w + 1) / 2, (w + 1) / 2);
  if (!result) return nullptr;
  uint8_t* y = result->MutableDataY();
  uint8_t* u = result->MutableDataU();
  uint8_t* v = result->MutableDataV();
  const int32_t sy = result->strides_[0];
  // One chroma stride serves U and V, as both were requested as (w + 1) / 2.
  const int32_t sc = result->strides_[1];
  if (frame.format_ != kVideoPixelBuffer) {
    const uint32_t fourcc = VideoFormatFourCC(frame.format_);
    // A block shorter than the picture it claims would be read past its end.
    if (!frame.Data() || frame.size_ <= 0 || frame.size_ < MinimumBytes(frame.format_, w, h)) {
      return nullptr;
    }
    // A refused conversion leaves the planes unwritten: handing them on would pass garbage
    // off as a picture.
    if (libyuv::ConvertToI420(frame.Data(), static_cast<size_t>(frame.size_), y, sy, u, sc, v, sc,
                              0, 0, w, h, w, h, libyuv::kRotate0, fourcc) != 0) {
      return nullptr;
    }
    return result;
  }
  platform::PixelBuffer* buffer = frame.PixelBuffer();
  // The lock is the last condition, so a missing or too small buffer returns without needing an
  // unlock. A buffer larger than the frame is accepted, and its top left w x h part is converted.
  if (!buffer || buffer->Width() < w || buffer->Height() < h ||
      buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) {
    return nullptr;
  }
  auto row = [&](int plane) { return static_cast<int>(buffer->BytesPerRow(plane)); };
  switch (buffer->Format()) {
    case platform::PixelFormat::kNV12VideoRange:
    case platform::PixelFormat::kNV12FullRange:
      libyuv::NV12ToI420(buffer->BaseAddress(0), row(0), buffer->BaseAddress(1), row(1), y, sy, u,
                         sc, v, sc, w, h);
      break;
    case platform::PixelFormat::kI420:
      libyuv::I420Copy(buffer->BaseAddress(0), row(0), buffer->BaseAddress(1), row(1),
                       buffer->BaseAddress(2), row(2), y, sy, u, sc, v, sc, w, h);
      break;
    // libyuv names ARGB after a little-endian word, so its bytes lie in memory as B, G, R, A.
    case platform::PixelFormat::kBGRA:
      // Full range, as every YUV picture of the kit is.
      libyuv::ARGBToJ420(buffer->BaseAddress(0), row(0), y, sy, u, sc, v, sc, w, h);
      break;
    default:
      // Drops the result without returning, so that the unlock below still runs.
      result.reset();
  }
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
  return result;
}

}  // namespace avbase
