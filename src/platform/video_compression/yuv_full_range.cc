/*
 * Converts ARGB to full-range NV12 in two steps, through temporary planar chroma; luma goes
 * straight to the caller's plane.
 */
#include "platform/video_compression/yuv_full_range.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cstdlib>
#include <vector>

namespace platform {

int ArgbToNv12FullRange(const uint8_t* argb, int argb_stride, uint8_t* y, int y_stride, uint8_t* uv,
                        int uv_stride, int width, int height) {
  if (!argb || !y || !uv || width <= 0 || height == 0) return -1;
  // libyuv has no full-range NV12 output: J420 planes, then the chroma pairs interleaved.
  const int chroma_width = (width + 1) / 2;
  // A negative height asks libyuv to flip the image, so sizes use its magnitude. Odd sizes round
  // up: 5x3 gives 3x2 chroma, 6 bytes of U followed by 6 of V.
  const int chroma_height = (std::abs(height) + 1) / 2;
  std::vector<uint8_t> chroma(static_cast<size_t>(chroma_width) * chroma_height * 2);
  uint8_t* u = chroma.data();
  uint8_t* v = u + static_cast<size_t>(chroma_width) * chroma_height;
  if (libyuv::ARGBToJ420(argb, argb_stride, y, y_stride, u, chroma_width, v, chroma_width, width,
                         height) != 0) {
    return -1;
  }
  libyuv::MergeUVPlane(u, chroma_width, v, chroma_width, uv, uv_stride, chroma_width,
                       chroma_height);
  return 0;
}

}  // namespace platform
