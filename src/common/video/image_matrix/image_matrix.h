// Converts one raw image into another in a fixed pipeline: a crop rectangle of the source to
// I420 with rotation, an optional horizontal mirror, a fit into the output size that keeps
// the aspect ratio (black bars when the ratios differ by 0.02 or more), then the output pixel
// format. Works on caller-owned memory plus three work buffers of its own. Not thread-safe:
// one owner at a time.
//
// Use: set the source fields and `mirror`, SetOutputFormat, SetRotationAndCrop, Init, Process
// any number of times, Release.
#ifndef COMMON_VIDEO_IMAGE_MATRIX_IMAGE_MATRIX_H_
#define COMMON_VIDEO_IMAGE_MATRIX_IMAGE_MATRIX_H_

#include <cstdint>
#include <vector>

namespace avcore {

class ImageMatrix {
 public:
  static constexpr uint32_t kNoFourcc = 0xFFFFFFFFu;
  // Results of Process.
  static constexpr int32_t kErrArguments = -1;
  static constexpr int32_t kErrScale = -3;
  static constexpr int32_t kErrOutput = -4;

  // The converter code of an image-format index 0..12; kNoFourcc (and a log) otherwise.
  static void GetFourcc(int32_t index, uint32_t* fourcc);

  void SetOutputFormat(int32_t width, int32_t height, int32_t format, int32_t alignment);
  // The rectangle is given in the orientation of the rotated image; source width and height
  // must be set before.
  void SetRotationAndCrop(int32_t rotation, int32_t x, int32_t y, int32_t w, int32_t h);
  // 0, or -1 for a missing size or format (logged).
  int32_t Init();
  // 0, kErrArguments (null pointers, conversion or mirror failure), kErrScale, kErrOutput.
  // `dst` holds output stride x output height in the output format.
  int32_t Process(const uint8_t* src, uint8_t* dst);
  // Frees the buffers and resets the geometry (alignment and source size stay).
  void Release();

  int32_t source_width = 0;
  int32_t source_height = 0;
  uint32_t source_fourcc = kNoFourcc;
  bool mirror = false;

  int32_t output_stride() const { return output_stride_; }
  int32_t source_size() const { return source_size_; }
  bool pass_through() const { return pass_through_; }
  int32_t crop_x() const { return crop_x_; }
  int32_t crop_y() const { return crop_y_; }
  int32_t crop_width() const { return crop_width_; }
  int32_t crop_height() const { return crop_height_; }

 private:
  int32_t ConvertToI420(const uint8_t* src);
  int32_t ScaleI420(const uint8_t* src, uint32_t src_fourcc, int32_t src_width, int32_t src_height,
                    int32_t scale_width, int32_t scale_height, int32_t dst_stride,
                    int32_t dst_height, int32_t pad_x, int32_t pad_y, uint8_t* dst);
  int32_t ConvertFromI420(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                          uint32_t fourcc);
  bool Rotated() const { return rotation_ == 90 || rotation_ == 270; }

  int32_t rotation_ = 0;
  int32_t source_size_ = 0;
  int32_t output_width_ = 0;
  int32_t output_stride_ = 0;
  int32_t output_height_ = 0;
  int32_t alignment_ = 1;
  int32_t crop_x_ = 0;
  int32_t crop_y_ = 0;
  int32_t crop_width_ = 0;
  int32_t crop_height_ = 0;
  bool pass_through_ = false;
  std::vector<uint8_t> conversion_buffer_;
  std::vector<uint8_t> mirror_buffer_;
  std::vector<uint8_t> output_buffer_;
  uint32_t output_fourcc_ = kNoFourcc;
};

}  // namespace avcore

#endif  // COMMON_VIDEO_IMAGE_MATRIX_IMAGE_MATRIX_H_
