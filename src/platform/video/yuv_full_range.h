// The kit's one colour rule. Every 8-bit YUV picture the kit takes in, draws, reads back, pools
// or encodes is BT.601 full range (luma and chroma 0-255, the camera's '420f'): host I420 and
// NV12 frames, camera frames, the render's read-back, the encoders' pixel-buffer pools. Both
// encoders code the samples unchanged and say so in the SPS VUI: video_full_range_flag 1 and
// matrix_coefficients 6 (BT.601 / SMPTE 170M), primaries and transfer unspecified. A decoder
// that obeys the stream's flags thus shows the host's colours.
#ifndef PLATFORM_VIDEO_YUV_FULL_RANGE_H_
#define PLATFORM_VIDEO_YUV_FULL_RANGE_H_

#include <cstdint>

namespace platform {

// The VUI code of the kit's YUV matrix (BT.601).
constexpr uint8_t kKitYuvMatrixCode = 6;

// Converts width x height pixels of B, G, R, A bytes (libyuv's ARGB) to full-range BT.601 NV12.
// A negative height reads the source bottom row first. Returns 0, or -1 for bad arguments.
int ArgbToNv12FullRange(const uint8_t* argb, int argb_stride, uint8_t* y, int y_stride, uint8_t* uv,
                        int uv_stride, int width, int height);

}  // namespace platform

#endif  // PLATFORM_VIDEO_YUV_FULL_RANGE_H_
