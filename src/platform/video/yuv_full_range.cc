#include "platform/video/yuv_full_range.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace platform {

namespace {

// Rows converted per step: the chroma of a step fits a small buffer on the stack, so a frame
// costs no allocation.
constexpr int kStepRows = 16;
constexpr int kStepChromaBytes = 8192;

}  // namespace

int ArgbToNv12FullRange(const uint8_t* argb, int argb_stride, uint8_t* y, int y_stride, uint8_t* uv,
                        int uv_stride, int width, int height) {
  if (!argb || !y || !uv || width <= 0 || height == 0) return -1;
  if (height < 0) {
    height = -height;
    argb += static_cast<ptrdiff_t>(height - 1) * argb_stride;
    argb_stride = -argb_stride;
  }
  // libyuv has no full-range NV12 output: J420 planes, then the chroma pairs interleaved, a
  // few rows at a time (chroma comes from row pairs, so steps of an even row count give the
  // same samples as one pass over the whole picture).
  const int chroma_width = (width + 1) / 2;
  if (chroma_width > kStepChromaBytes) return -1;
  const int step_rows = std::max(2, std::min(kStepRows, kStepChromaBytes / chroma_width) & ~1);
  uint8_t chroma[2 * kStepChromaBytes];
  uint8_t* u = chroma;
  uint8_t* v = chroma + kStepChromaBytes;
  for (int row = 0; row < height; row += step_rows) {
    const int rows = std::min(step_rows, height - row);
    const int chroma_rows = (rows + 1) / 2;
    if (libyuv::ARGBToJ420(argb + static_cast<ptrdiff_t>(row) * argb_stride, argb_stride,
                           y + static_cast<ptrdiff_t>(row) * y_stride, y_stride, u, chroma_width, v,
                           chroma_width, width, rows) != 0) {
      return -1;
    }
    libyuv::MergeUVPlane(u, chroma_width, v, chroma_width,
                         uv + static_cast<ptrdiff_t>(row / 2) * uv_stride, uv_stride, chroma_width,
                         chroma_rows);
  }
  return 0;
}

}  // namespace platform
