// Image rotation (method 11): copies a picture into a destination rotated clockwise by 90, 180
// or 270 degrees, the angle being the type argument of the strategy's own Process. Through the
// framework, which hands strategies type 0, every request ends with VP_RET_NOT_SUPPORTED.
// Planes are packed (no stride); source and destination must not overlap.
#ifndef CODEC_H264_PROCESSING_IMAGE_ROTATING_H_
#define CODEC_H264_PROCESSING_IMAGE_ROTATING_H_

#include <cstdint>

#include "codec/h264/processing/vp_frame_work.h"

namespace DudoZE {

// (source, element size in bytes, width, height, destination).
typedef void (*PImageRotateFunc)(const uint8_t* src, uint32_t element, uint32_t width,
                                 uint32_t height, uint8_t* dst);

void RotatePlane90_c(const uint8_t* src, uint32_t element, uint32_t width, uint32_t height,
                     uint8_t* dst);
void RotatePlane180_c(const uint8_t* src, uint32_t element, uint32_t width, uint32_t height,
                      uint8_t* dst);
void RotatePlane270_c(const uint8_t* src, uint32_t element, uint32_t width, uint32_t height,
                      uint8_t* dst);

class CImageRotating : public IStrategy {
 public:
  explicit CImageRotating(uint32_t cpu_flags);
  // `angle` 90, 180 or 270; VP_RET_NOT_SUPPORTED for any other angle or format (nothing
  // written), VP_RET_INVALID_PARAM for a missing plane, else 0.
  VpResult Process(int32_t angle, VpPixelMap* src, VpPixelMap* dst) override;

 private:
  PImageRotateFunc m_pfRotate90 = nullptr;
  PImageRotateFunc m_pfRotate180 = nullptr;
  PImageRotateFunc m_pfRotate270 = nullptr;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_IMAGE_ROTATING_H_
