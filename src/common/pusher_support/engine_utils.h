// Small helpers of the engine: wall-clock stamps, device identification texts and thin
// forwarders to the image library.
#ifndef COMMON_PUSHER_SUPPORT_ENGINE_UTILS_H_
#define COMMON_PUSHER_SUPPORT_ENGINE_UTILS_H_

#include <cstddef>
#include <cstdint>

namespace platform {
class PixelBuffer;
}

namespace avcore {

// Wall-clock time in milliseconds and microseconds since 1970.
int64_t GetTimeMs();
int64_t GetTimeUs();

// The hardware model identifier (the machine name from uname), at most size - 1 bytes,
// terminated; its length.
int32_t GetDeviceModel(char* buffer, size_t size);
// The system version text, same copy rule.
int32_t GetSystemVersion(char* buffer, size_t size);

// Releases one reference of a platform pixel buffer; null is ignored.
void ReleasePixelBuffer(platform::PixelBuffer* pixel_buffer);

// NV12 to I420; the image library's result.
int32_t ConvertNV12ToI420(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_uv,
                          int32_t src_stride_uv, uint8_t* dst_y, int32_t dst_stride_y,
                          uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v,
                          int32_t dst_stride_v, int32_t width, int32_t height);

// I420 scaling with point sampling; the image library's result.
int32_t ScaleI420(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u,
                  int32_t src_stride_u, const uint8_t* src_v, int32_t src_stride_v,
                  int32_t src_width, int32_t src_height, uint8_t* dst_y, int32_t dst_stride_y,
                  uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v, int32_t dst_stride_v,
                  int32_t dst_width, int32_t dst_height);

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_ENGINE_UTILS_H_
