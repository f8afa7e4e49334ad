// The only encoder factory the rest of the kit sees: it hands out a DynamicVideoEncoder for any
// format and keeps the factories of the real encoders (platform under type 1, software under
// types 0 and -1), from which each dynamic encoder takes its encoders while it is built.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_FACTORY_DYNAMIC_VIDEO_ENCODER_FACTORY_H_
#define COMMON_VIDEO_VIDEO_ENCODER_FACTORY_DYNAMIC_VIDEO_ENCODER_FACTORY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

class DynamicVideoEncoderFactory : public VideoEncoderFactory {
 public:
  using FactoryTable = std::map<int32_t, std::unique_ptr<VideoEncoderFactory>>;

  DynamicVideoEncoderFactory();
  // Over a table of its own (tests put doubles of the real encoders' factories in it).
  explicit DynamicVideoEncoderFactory(FactoryTable factories);
  ~DynamicVideoEncoderFactory() override;

  // Always a new DynamicVideoEncoder, whatever the codec.
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const VideoEncoderFormat& format) override;
  // H.264 (software), H.264 (hardware), HEVC (hardware).
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override {
    return supported_formats_;
  }
  void DestroyVideoEncoder(std::unique_ptr<VideoEncoder> encoder) override { encoder.reset(); }

  // A real encoder of implementation `type` (0 software, 1 hardware); null without a factory
  // of that type or when it does not serve the codec. The label is not used.
  std::unique_ptr<VideoEncoder> CreateRealEncoder(int32_t type, const VideoEncoderFormat& format,
                                                  const std::string& stream_label);

 private:
  std::vector<VideoEncoderFormat> supported_formats_;
  FactoryTable factories_;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_FACTORY_DYNAMIC_VIDEO_ENCODER_FACTORY_H_
