// Factory of the platform encoder: a new encoder owned by the caller for H.264 and HEVC, null
// for any other codec.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_FACTORY_VIDEO_TOOLBOX_VIDEO_ENCODER_FACTORY_H_
#define COMMON_VIDEO_VIDEO_ENCODER_FACTORY_VIDEO_TOOLBOX_VIDEO_ENCODER_FACTORY_H_

#include <memory>
#include <vector>

#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

class VideoToolboxVideoEncoderFactory : public VideoEncoderFactory {
 public:
  VideoToolboxVideoEncoderFactory();
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const VideoEncoderFormat& format) override;
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }
  void DestroyVideoEncoder(std::unique_ptr<VideoEncoder> encoder) override { encoder.reset(); }

 private:
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_FACTORY_VIDEO_TOOLBOX_VIDEO_ENCODER_FACTORY_H_
