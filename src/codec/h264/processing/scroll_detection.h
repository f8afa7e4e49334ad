// Scroll detection (method 12): whether screen content scrolled vertically between a reference
// picture and the current one, and by how many rows. A distinctive row of the current picture
// (an anchor) is looked up in the reference at growing vertical distances, and a candidate is
// confirmed by comparing up to 50 neighbouring rows exactly. Without a caller-given region nine
// strips spread over the picture are tried. Only luma is read, each picture with its own stride.
// Not thread-safe: one caller at a time (the framework serialises its calls).
#ifndef CODEC_H264_PROCESSING_SCROLL_DETECTION_H_
#define CODEC_H264_PROCESSING_SCROLL_DETECTION_H_

#include <cstdint>

#include "codec/h264/processing/vp_frame_work.h"

namespace DudoZE {

class CScrollDetection : public IStrategy {
 public:
  explicit CScrollDetection(uint32_t cpu_flags);
  VpResult Set(int32_t type, void* param) override;  // a VpScrollInfo; -2 for null
  VpResult Get(int32_t type, void* param) override;  // a VpScrollInfo; -2 for null
  // `src` is the current picture, `ref` the reference. -2 when a picture has no luma plane or
  // the sizes differ; else 0 with the vector and found flag of the stored record updated.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  struct Plane {
    const uint8_t* pixels;
    int32_t stride;
  };
  // One strip of w columns from x0 and h rows from y0 in a picture of `rows` rows.
  void SearchStrip(const Plane& cur, const Plane& ref, int32_t rows, int32_t w, int32_t h,
                   int32_t x0, int32_t y0);

  VpScrollInfo m_sScrollDetectInfo;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_SCROLL_DETECTION_H_
