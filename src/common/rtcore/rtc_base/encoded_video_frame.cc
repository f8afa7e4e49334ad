#include "common/rtcore/rtc_base/encoded_video_frame.h"

namespace avbase {

EncodedVideoFrame::EncodedVideoFrame(uint8_t* payload, int32_t size, int32_t width, int32_t height,
                                     uint32_t ssrc, int64_t pts_ms, int64_t pts_us,
                                     int32_t frame_type, int32_t rotation, int32_t codec_type)
    : frame_type_(frame_type),
      rotation_(rotation),
      codec_type_(codec_type),
      size_(size),
      width_(width),
      height_(height),
      ssrc_(ssrc),
      pts_ms_(pts_ms),
      pts_us_(pts_us),
      buffer_(NewBuffer(payload, size > 0 ? static_cast<uint32_t>(size) : 0)) {}

EncodedVideoFrame::~EncodedVideoFrame() { buffer_->Release(); }

std::shared_ptr<EncodedVideoFrame> EncodedVideoFrame::CopyWithPayload(
    const EncodedVideoFrame& source, uint8_t* payload, int32_t size) {
  auto copy = std::make_shared<EncodedVideoFrame>(
      payload, size, source.width_, source.height_, source.ssrc_, source.pts_ms_, source.pts_us_,
      source.frame_type_, source.rotation_, source.codec_type_);
  copy->color_space_ = source.color_space_;
  copy->id_ = source.id_;
  copy->dts_us_ = source.dts_us_;
  copy->capture_time_ms_ = source.capture_time_ms_;
  copy->render_end_ms_ = source.render_end_ms_;
  copy->encoder_pts_us_ = 0;
  copy->encode_start_ms_ = source.encode_start_ms_;
  copy->encode_end_ms_ = source.encode_end_ms_;
  copy->temporal_id_ = source.temporal_id_;
  copy->picture_id_ = source.picture_id_;
  copy->reference_delta_ = source.reference_delta_;
  copy->flag_ = source.flag_;
  copy->non_standard_scc_ = source.non_standard_scc_;
  copy->non_standard_rcc_ = source.non_standard_rcc_;
  copy->key_flag_ = source.key_flag_;
  copy->qp_ = source.qp_;
  copy->psnr_ = source.psnr_;
  return copy;
}

}  // namespace avbase
