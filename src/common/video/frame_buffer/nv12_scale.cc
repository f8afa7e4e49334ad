/*
 * Scales NV12 pictures by splitting the interleaved chroma into U and V planes, which lets
 * libyuv's three-plane I420 scaler do the work. NV12Scale then merges the scaled chroma back,
 * while NV12ToI420Scaler has libyuv write straight into the caller's planes. When the sizes are
 * equal, both skip the scratch and copy or convert directly.
 */
#include "common/video/frame_buffer/nv12_scale.h"

#include <cstdlib>

#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"

namespace rtcore {
namespace {
// Both dimensions round up, so an odd last column or row keeps its chroma sample.
size_t ChromaPlane(int width, int height) {
  return static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
}
}  // namespace

size_t NV12ScaleScratchSize(int src_width, int src_height, int dst_width, int dst_height) {
  // Doubled for U and V. Scaling 40 x 30 to 20 x 14 needs 2 * (20 * 15 + 10 * 7) = 740 bytes.
  return 2 * (ChromaPlane(src_width, src_height) + ChromaPlane(dst_width, dst_height));
}

void NV12Scale(uint8_t* scratch, const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
               int src_stride_uv, int src_width, int src_height, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_uv, int dst_stride_uv, int dst_width, int dst_height) {
  if (src_width == dst_width && src_height == dst_height) {
    libyuv::CopyPlane(src_y, src_stride_y, dst_y, dst_stride_y, src_width, src_height);
    // The row length is in bytes, two per chroma pair: a width of 9 has 5 pairs and copies 10
    // bytes.
    libyuv::CopyPlane(src_uv, src_stride_uv, dst_uv, dst_stride_uv, 2 * ((src_width + 1) / 2),
                      (src_height + 1) / 2);
    return;
  }
  const int src_cw = (src_width + 1) / 2;
  const int src_ch = (src_height + 1) / 2;
  const int dst_cw = (dst_width + 1) / 2;
  const int dst_ch = (dst_height + 1) / 2;
  // The scratch holds source U, source V, destination U and destination V back to back without row
  // padding, so each plane's stride is its chroma width. The order and sizes must match
  // NV12ScaleScratchSize.
  uint8_t* src_u = scratch;
  uint8_t* src_v = src_u + ChromaPlane(src_width, src_height);
  uint8_t* dst_u = src_v + ChromaPlane(src_width, src_height);
  uint8_t* dst_v = dst_u + ChromaPlane(dst_width, dst_height);
  libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, src_cw, src_v, src_cw, src_cw, src_ch);
  libyuv::I420Scale(src_y, src_stride_y, src_u, src_cw, src_v, src_cw, src_width, src_height, dst_y,
                    dst_stride_y, dst_u, dst_cw, dst_v, dst_cw, dst_width, dst_height,
                    libyuv::kFilterBox);
  libyuv::MergeUVPlane(dst_u, dst_cw, dst_v, dst_cw, dst_uv, dst_stride_uv, dst_cw, dst_ch);
}

NV12ToI420Scaler::~NV12ToI420Scaler() { std::free(scratch_); }

void NV12ToI420Scaler::NV12ToI420Scale(const uint8_t* src_y, int src_stride_y,
                                       const uint8_t* src_uv, int src_stride_uv, int src_width,
                                       int src_height, uint8_t* dst_y, int dst_stride_y,
                                       uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                                       int dst_stride_v, int dst_width, int dst_height) {
  if (src_width == dst_width && src_height == dst_height) {
    libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u,
                       dst_stride_u, dst_v, dst_stride_v, src_width, src_height);
    return;
  }
  const int cw = (src_width + 1) / 2;
  const int ch = (src_height + 1) / 2;
  const int32_t needed = 2 * cw * ch;
  // Earlier contents are not needed, since each call splits its chroma afresh, so the old block is
  // freed before the new one is allocated. This reuse also means one scaler must not run two calls
  // at once.
  if (capacity_ < needed) {
    std::free(scratch_);
    // Cleared before allocating, so that after a failure the null scratch goes with a capacity of
    // 0 and the next scaling call tries again.
    capacity_ = 0;
    scratch_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(needed)));
    if (!scratch_) return;
    capacity_ = needed;
  }
  uint8_t* u = scratch_;
  // V starts right after this picture's U plane, not at half the capacity, which may be left over
  // from a larger source.
  uint8_t* v = scratch_ + cw * ch;
  libyuv::SplitUVPlane(src_uv, src_stride_uv, u, cw, v, cw, cw, ch);
  libyuv::I420Scale(src_y, src_stride_y, u, cw, v, cw, src_width, src_height, dst_y, dst_stride_y,
                    dst_u, dst_stride_u, dst_v, dst_stride_v, dst_width, dst_height,
                    libyuv::kFilterBox);
}

}  // namespace rtcore
