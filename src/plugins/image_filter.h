// Records that the video encoder was set up for a picture width the encoder cannot take as it
// is (not a multiple of its width alignment), for the time between the encoder plugin's
// InitEnc and UnInitEnc. No frame passes through it.
#ifndef PLUGINS_IMAGE_FILTER_H_
#define PLUGINS_IMAGE_FILTER_H_

#include <cstdint>

namespace avcore {

class ImageFilter {
 public:
  virtual ~ImageFilter() = default;

  // Always succeeds (0).
  int32_t Init(int32_t width_alignment, int32_t input_format);
  void Release();

  int32_t width_alignment() const { return width_alignment_; }
  int32_t input_format() const { return input_format_; }

 private:
  int32_t width_alignment_ = 1;
  int32_t input_format_ = 5;
};

}  // namespace avcore

#endif  // PLUGINS_IMAGE_FILTER_H_
