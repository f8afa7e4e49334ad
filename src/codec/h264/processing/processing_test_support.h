// Test pictures for the pre-processing strategies: I420 planes in 16-byte aligned storage with a
// border on every side (so kernels that read around a block stay inside), described by a
// VpPixelMap.
#ifndef CODEC_H264_PROCESSING_PROCESSING_TEST_SUPPORT_H_
#define CODEC_H264_PROCESSING_PROCESSING_TEST_SUPPORT_H_

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/processing/vp_interface.h"

namespace DudoZE {

class TestPicture {
 public:
  TestPicture(int32_t width, int32_t height, int32_t border = 32) : width_(width), height_(height) {
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t w = p == 0 ? width : width / 2;
      const int32_t h = p == 0 ? height : height / 2;
      const int32_t b = p == 0 ? border : border / 2;
      const int32_t left = (b + 15) & ~15;
      stride_[p] = (left + w + b + 15) & ~15;
      const int32_t rows = h + 2 * b;
      storage_[p].assign(static_cast<size_t>(stride_[p]) * rows + 16, 0);
      uint8_t* base = storage_[p].data();
      base += (16 - reinterpret_cast<uintptr_t>(base) % 16) % 16;
      origin_[p] = base + static_cast<ptrdiff_t>(b) * stride_[p] + left;
    }
    map_.iSizeInBits = 8;
    map_.eFormat = VP_FORMAT_I420;
    map_.sRect.iRectWidth = width;
    map_.sRect.iRectHeight = height;
    for (int32_t p = 0; p < 3; ++p) {
      map_.pPixel[p] = origin_[p];
      map_.iStride[p] = stride_[p];
    }
  }
  // Sample (x, y) of plane p.
  uint8_t& at(int32_t p, int32_t x, int32_t y) {
    return origin_[p][static_cast<ptrdiff_t>(y) * stride_[p] + x];
  }
  void FillPlane(int32_t p, uint8_t v) {
    for (int32_t y = 0; y < PlaneHeight(p); ++y)
      for (int32_t x = 0; x < PlaneWidth(p); ++x) at(p, x, y) = v;
  }
  void FillRandom(uint32_t seed) {
    std::mt19937 random(seed);
    for (auto& s : storage_)
      for (uint8_t& v : s) v = static_cast<uint8_t>(random());
  }
  int32_t PlaneWidth(int32_t p) const { return p == 0 ? width_ : width_ / 2; }
  int32_t PlaneHeight(int32_t p) const { return p == 0 ? height_ : height_ / 2; }
  // The samples of plane p inside the picture, row by row.
  std::vector<uint8_t> Plane(int32_t p) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < PlaneHeight(p); ++y)
      for (int32_t x = 0; x < PlaneWidth(p); ++x) out.push_back(at(p, x, y));
    return out;
  }
  VpPixelMap* map() { return &map_; }
  uint8_t* origin(int32_t p) { return origin_[p]; }
  int32_t stride(int32_t p) const { return stride_[p]; }

 private:
  int32_t width_;
  int32_t height_;
  int32_t stride_[3] = {};
  uint8_t* origin_[3] = {};
  std::vector<uint8_t> storage_[3];
  VpPixelMap map_;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_PROCESSING_TEST_SUPPORT_H_
