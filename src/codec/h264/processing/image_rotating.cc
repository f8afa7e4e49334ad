/*
 * Rotates a picture by 90, 180 or 270 degrees clockwise, copying element by element. Process picks
 * the kernel for the angle, checks the format and plane pointers, then runs the kernel on each
 * plane. The kernels share one copy loop and differ only in the destination offset they compute.
 * Planes are read and written as packed rows, and source and destination must not overlap.
 */
#include "codec/h264/processing/image_rotating.h"

#include <cstring>

namespace DudoZE {

namespace {

// Single-plane format codes that rotate plane 0 alone.
bool IsSinglePlane(int32_t format) {
  return format == 2 || format == 6 || format == 7 || format == 8;
}

// Copies every element to the offset `place(x, y)` gives, in elements.
template <typename Place>
void Rotate(const uint8_t* src, uint32_t e, uint32_t w, uint32_t h, uint8_t* dst, Place place) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      std::memcpy(dst + static_cast<size_t>(place(x, y)) * e,
                  src + (static_cast<size_t>(y) * w + x) * e, e);
}

}  // namespace

void RotatePlane90_c(const uint8_t* src, uint32_t e, uint32_t w, uint32_t h, uint8_t* dst) {
  // In a 3x2 plane, element (0, 0) goes to offset 1, the top right of the two-wide result.
  Rotate(src, e, w, h, dst,
         [h](uint32_t x, uint32_t y) { return static_cast<size_t>(x) * h + h - 1 - y; });
}

void RotatePlane180_c(const uint8_t* src, uint32_t e, uint32_t w, uint32_t h, uint8_t* dst) {
  // Reverses the element order: in a 3x2 plane offset 0 goes to 5.
  Rotate(src, e, w, h, dst, [w, h](uint32_t x, uint32_t y) {
    return static_cast<size_t>(w) * h - 1 - (static_cast<size_t>(y) * w + x);
  });
}

void RotatePlane270_c(const uint8_t* src, uint32_t e, uint32_t w, uint32_t h, uint8_t* dst) {
  // In a 3x2 plane, element (0, 0) goes to offset 4, the bottom left.
  Rotate(src, e, w, h, dst,
         [w, h](uint32_t x, uint32_t y) { return static_cast<size_t>(w - 1 - x) * h + y; });
}

CImageRotating::CImageRotating(uint32_t /*cpu_flags: no vector forms*/)
    : m_pfRotate90(&RotatePlane90_c),
      m_pfRotate180(&RotatePlane180_c),
      m_pfRotate270(&RotatePlane270_c) {
  m_eMethod = VP_METHOD_IMAGE_ROTATE;
}

VpResult CImageRotating::Process(int32_t angle, VpPixelMap* src, VpPixelMap* dst) {
  PImageRotateFunc rotate = nullptr;
  if (angle == 90) rotate = m_pfRotate90;
  if (angle == 180) rotate = m_pfRotate180;
  if (angle == 270) rotate = m_pfRotate270;
  const int32_t planes = src->eFormat == VP_FORMAT_I420 ? 3 : IsSinglePlane(src->eFormat) ? 1 : 0;
  if (rotate == nullptr || planes == 0) return VP_RET_NOT_SUPPORTED;
  // All pointers are checked before the first copy, so a failure leaves the destination untouched.
  for (int32_t p = 0; p < planes; ++p) {
    if (src->pPixel[p] == nullptr || dst->pPixel[p] == nullptr) return VP_RET_INVALID_PARAM;
  }
  const uint32_t e = static_cast<uint32_t>(src->iSizeInBits) / 8;
  const uint32_t w = static_cast<uint32_t>(src->sRect.iRectWidth);
  const uint32_t h = static_cast<uint32_t>(src->sRect.iRectHeight);
  for (int32_t p = 0; p < planes; ++p) {
    // Chroma sizes round down: a width of 5 gives 2.
    rotate(src->pPixel[p], e, p == 0 ? w : w >> 1, p == 0 ? h : h >> 1, dst->pPixel[p]);
  }
  return VP_RET_SUCCESS;
}

}  // namespace DudoZE
