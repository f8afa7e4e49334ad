/*
 * Lists H.264 and HEVC and checks for the same two codecs before it builds a VideoToolboxEncoder,
 * so a codec added to the list must also be added to the check in CreateVideoEncoder.
 */
#include "common/video/video_encoder/factory/video_toolbox_video_encoder_factory.h"

#include "common/video/video_encoder/component/video_toolbox/video_toolbox_encoder.h"

namespace avbase {

VideoToolboxVideoEncoderFactory::VideoToolboxVideoEncoderFactory() : formats_(2) {
  formats_[0].codec_type = kVideoCodecH264;
  formats_[1].codec_type = kVideoCodecHevc;
}

std::unique_ptr<VideoEncoder> VideoToolboxVideoEncoderFactory::CreateVideoEncoder(
    const VideoEncoderFormat& format) {
  if (format.codec_type != kVideoCodecH264 && format.codec_type != kVideoCodecHevc) {
    return nullptr;
  }
  return std::make_unique<VideoToolboxEncoder>(format);
}

}  // namespace avbase
