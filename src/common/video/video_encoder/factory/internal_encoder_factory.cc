/*
 * Lists one format, H.264, and applies the same limit when it creates a ViroD264EncoderImpl, so
 * the list and the codec check must be changed together.
 */
#include "common/video/video_encoder/factory/internal_encoder_factory.h"

#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"

namespace avbase {

InternalEncoderFactory::InternalEncoderFactory() : formats_(1) {
  formats_[0].codec_type = kVideoCodecH264;
}

std::unique_ptr<VideoEncoder> InternalEncoderFactory::CreateVideoEncoder(
    const VideoEncoderFormat& format) {
  if (format.codec_type != kVideoCodecH264) return nullptr;
  return std::make_unique<ViroD264EncoderImpl>(format);
}

}  // namespace avbase
