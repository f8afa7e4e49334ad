// Test helper for the kernels: planes with guard margins filled with random samples, so a
// kernel that reads or writes outside its block shows as a changed guard or an ASan report.
#ifndef CODEC_H264_COMMON_KERNEL_TEST_SUPPORT_H_
#define CODEC_H264_COMMON_KERNEL_TEST_SUPPORT_H_

#include <cstdint>
#include <random>
#include <vector>

namespace PikeCommon {

class TestPlane {
 public:
  // A width x height picture inside `margin` samples on every side.
  TestPlane(int32_t width, int32_t height, int32_t margin)
      : width_(width),
        height_(height),
        margin_(margin),
        stride_(width + 2 * margin),
        data_(static_cast<size_t>(stride_) * (height + 2 * margin)) {}

  void FillRandom(uint32_t seed) {
    std::mt19937 random(seed);
    for (uint8_t& v : data_) v = static_cast<uint8_t>(random());
  }
  void Fill(uint8_t value) { data_.assign(data_.size(), value); }

  // Sample (x, y) of the picture; negative and past-the-end coordinates reach the margin.
  uint8_t* at(int32_t x, int32_t y) {
    return data_.data() + static_cast<ptrdiff_t>(y + margin_) * stride_ + x + margin_;
  }
  uint8_t* origin() { return at(0, 0); }
  int32_t stride() const { return stride_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t margin() const { return margin_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  int32_t width_;
  int32_t height_;
  int32_t margin_;
  int32_t stride_;
  std::vector<uint8_t> data_;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_KERNEL_TEST_SUPPORT_H_
