/*
 * Wraps system and library calls behind plain integer and pointer signatures. Both device texts
 * pass through one bounded copy, while the clock and image functions keep no state between calls.
 */
#include "common/pusher_support/engine_utils.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <sys/time.h>

#include <cstring>

#include "platform/system/device_model.h"
#include "platform/video/pixel_buffer.h"

namespace avcore {
namespace {

// Returns the copied length without the terminator. With size 3, "16.4.1" gives strnlen 2, so "16"
// is stored and 2 returned. The early return also keeps size - 1 from wrapping around when size is
// 0.
int32_t CopyOut(const char* text, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const size_t length = strnlen(text, size - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int32_t>(length);
}

}  // namespace

int64_t GetTimeMs() {
  timeval now;
  gettimeofday(&now, nullptr);
  // Widened to 64 bits before multiplying, so the product can't overflow a 32-bit time_t. The
  // microseconds are cut, not rounded: 5 s and 1999 us give 5001.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t GetTimeUs() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int32_t GetDeviceModel(char* buffer, size_t size) {
  // The text is copied out within this expression, so no pointer into the platform's string
  // outlives the call.
  return CopyOut(platform::HardwareModel().c_str(), buffer, size);
}

int32_t GetSystemVersion(char* buffer, size_t size) {
  return CopyOut(platform::SystemVersionText().c_str(), buffer, size);
}

void ReleasePixelBuffer(platform::PixelBuffer* pixel_buffer) {
  if (pixel_buffer) pixel_buffer->Release();
}

int32_t ConvertNV12ToI420(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_uv,
                          int32_t src_stride_uv, uint8_t* dst_y, int32_t dst_stride_y,
                          uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v,
                          int32_t dst_stride_v, int32_t width, int32_t height) {
  // NV12 stores chroma as interleaved U,V pairs; the call splits them into two planes, each with
  // its own stride.
  return libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u,
                            dst_stride_u, dst_v, dst_stride_v, width, height);
}

int32_t ScaleI420(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u,
                  int32_t src_stride_u, const uint8_t* src_v, int32_t src_stride_v,
                  int32_t src_width, int32_t src_height, uint8_t* dst_y, int32_t dst_stride_y,
                  uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v, int32_t dst_stride_v,
                  int32_t dst_width, int32_t dst_height) {
  return libyuv::I420Scale(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, src_width,
                           src_height, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                           dst_stride_v, dst_width, dst_height, libyuv::kFilterNone);
}

}  // namespace avcore
