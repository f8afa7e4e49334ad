// Factory of the software H.264 encoder: a new encoder owned by the caller for H.264, null for
// any other codec.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_FACTORY_INTERNAL_ENCODER_FACTORY_H_
#define COMMON_VIDEO_VIDEO_ENCODER_FACTORY_INTERNAL_ENCODER_FACTORY_H_

#include <memory>
#include <vector>

#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

class InternalEncoderFactory : public VideoEncoderFactory {
 public:
  InternalEncoderFactory();
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const VideoEncoderFormat& format) override;
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }
  void DestroyVideoEncoder(std::unique_ptr<VideoEncoder> encoder) override { encoder.reset(); }

 private:
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_FACTORY_INTERNAL_ENCODER_FACTORY_H_
