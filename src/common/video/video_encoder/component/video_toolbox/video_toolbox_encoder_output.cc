// Output side of the hardware encoder: runs on the compression session's output thread.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/rtcore/rtc_base/buffer.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/video/utils/platform/nalu_rewriter.h"
#include "common/video/video_encoder/component/video_toolbox/video_toolbox_encoder.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/sample_buffer.h"

// Turns an output of the compression session into an EncodedVideoFrame and hands it to the
// registered callback. The static callback takes back the per-frame parameters that travelled with
// the picture; OnEncodedFrame then filters out failures and drops, reports the first frame,
// rewrites the sample to Annex B, works out the timestamps and fills in the frame. Sequence state
// such as the picture id and the decode-time offset is touched in short sections under mutex_, and
// the receiver is called with that lock released. The logging macro prints this, so it fits only
// in non-static member functions.
#define VT_OUT_LOG(sev, tag)                              \
  RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev) \
      << "<Video:"                                        \
      << "encoder"                                        \
      << "> ["                                            \
      << "VideoToolboxEncoder"                            \
      << ":" << static_cast<const void*>(this) << "] "    \
      << "[Tag:" << tag << "] "

namespace avbase {
namespace {

constexpr uint16_t kPictureIdModulo = 32768;

// Milliseconds of a sample time: trunc(value / (timescale / 1000)), the inner division in
// integers. A timescale of 0 (an invalid time) or below 1000 would divide by zero there, so
// those are converted directly, 0 for no timescale.
int64_t SampleTimeMs(platform::MediaTime time) {
  if (time.timescale <= 0) return 0;
  const int64_t ticks_per_ms = time.timescale / 1000;
  // A timescale of 600 has no whole tick per millisecond, so 300 ticks become 300 * 1000 / 600 =
  // 500 ms. At 90000 the line below divides by 90 instead, and 95940 ticks give 1066 ms.
  if (ticks_per_ms == 0) return time.value * 1000 / time.timescale;
  return static_cast<int64_t>(static_cast<double>(time.value) / static_cast<double>(ticks_per_ms));
}

}  // namespace

void VideoToolboxEncoder::CompressionOutputCallback(void* /*output_ref*/, void* frame_ref,
                                                    int32_t status, uint32_t info_flags,
                                                    platform::SampleBuffer* sample) {
  if (frame_ref == nullptr) return;
  // Ownership of the raw pointer passes to this function, so the parameters are freed on every
  // return path of OnEncodedFrame and must not be used by the submitter afterwards.
  std::unique_ptr<FrameEncodeParams> params(static_cast<FrameEncodeParams*>(frame_ref));
  const int64_t now = params->encoder->NowMs();
  params->encoder->OnEncodedFrame(status, info_flags, sample, *params, now);
}

void VideoToolboxEncoder::OnEncodedFrame(int32_t status, uint32_t info_flags,
                                         platform::SampleBuffer* sample,
                                         const FrameEncodeParams& params,
                                         int64_t callback_time_ms) {
  if (status != 0) {
    RaiseError(kVtErrEncodeOutput, status);
    VT_OUT_LOG(kLogError, "info") << "encode failed, status=" << status;
    return;
  }
  if ((info_flags & platform::kEncodeInfoFrameDropped) != 0) {
    VT_OUT_LOG(kLogWarning, "info") << "encode dropped frame";
    return;
  }
  if (sample == nullptr) return;

  bool first_frame;
  VideoEncoderCallback* callback;
  int32_t codec_type;
  int32_t mode;
  bool b_frames;
  {
    // Copies are taken under the lock so that the receiver can be called without it; holding
    // mutex_ there would deadlock a receiver that calls back into a method locking it. The
    // first-frame flag is tested and set in one section, so a single output gets the event.
    std::lock_guard<std::mutex> lock(mutex_);
    first_frame = !first_frame_encoded_;
    first_frame_encoded_ = true;
    callback = callback_;
    codec_type = codec_type_;
    mode = mode_;
    b_frames = b_frames_;
  }
  if (first_frame) {
    VT_OUT_LOG(kLogInfo, "event") << "first frame encoded!";
    if (callback != nullptr) {
      auto event = std::make_shared<VideoEncodingFirstFrame>();
      event->implementation_name = implementation_name_;
      event->submitted_pictures = static_cast<uint16_t>(submitted_count_.load() & 0xFFFF);
      event->init_cost = session_setup_cost_ms_.load();
      event->cost = static_cast<int32_t>(NowMs() - params.encode_start_ms);
      event->width = params.width;
      event->height = params.height;
      callback->OnEncoderEvent(std::move(event));
    }
  }

  const bool is_key_frame = sample->HasAttachments() && !sample->AttachmentNotSync();
  if (is_key_frame) {
    const int64_t now = NowMs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_key_frame_ms_ = now;
    }
    VT_OUT_LOG(kLogInfo, "info") << "generated key frame";
  }

  rtc::Buffer annexb;
  std::unique_ptr<NalUnitIndex> index;
  // A sample that cannot be rewritten ends here, before the decode-time state and the picture id
  // move on, so it leaves no gap in the picture ids.
  if (!RewriteSampleToAnnexB(sample, is_key_frame, &annexb, &index, codec_type)) return;

  const int64_t pts_ms = SampleTimeMs(sample->GetPresentationTimeStamp());
  const int64_t dts_ms = SampleTimeMs(sample->GetDecodeTimeStamp());

  int64_t corrected_dts_ms = dts_ms;
  if (b_frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_pts_ms_ == 0) {
      first_pts_ms_ = pts_ms;
    } else if (output_count_ == 1) {
      // The gap between the first two picture times becomes the decode-time offset: 500 and 600
      // give 100, and a decode time of 480 is then sent as 380. The first output goes out before
      // the offset is known.
      dts_offset_ms_ = pts_ms - first_pts_ms_;
    }
    ++output_count_;
    corrected_dts_ms = dts_ms - (dts_offset_ms_ > 0 ? dts_offset_ms_ : 0);
    if (corrected_dts_ms <= 0) corrected_dts_ms = pts_ms;
  }

  // The frame takes over a malloc'ed copy of the Annex B bytes.
  uint8_t* payload = static_cast<uint8_t*>(std::malloc(annexb.size() > 0 ? annexb.size() : 1));
  if (payload == nullptr) return;
  if (annexb.size() > 0) std::memcpy(payload, annexb.data(), annexb.size());
  auto frame = std::make_shared<EncodedVideoFrame>(
      payload, static_cast<int32_t>(annexb.size()), params.width, params.height, ssrc_,
      b_frames ? pts_ms : params.pts_ms, b_frames ? pts_ms * 1000 : params.pts_us,
      is_key_frame ? kEncodedFrameKey : kEncodedFrameDelta, params.rotation, codec_type);
  // Mode 2 takes the sample's own decode time, or its picture time when that is 0. Other modes use
  // the corrected time with B-frames and the input's microsecond time without them.
  if (mode == 2) {
    frame->dts_us_ = (dts_ms != 0 ? dts_ms : pts_ms) * 1000;
  } else {
    frame->dts_us_ = b_frames ? corrected_dts_ms * 1000 : params.pts_us;
  }
  frame->capture_time_ms_ = params.capture_time_ms;
  frame->render_end_ms_ = params.render_end_ms;
  frame->encoder_pts_us_ = pts_ms * 1000;
  frame->encode_start_ms_ = params.encode_start_ms;
  frame->encode_end_ms_ = callback_time_ms;
  frame->color_space_ = params.color_space;
  frame->temporal_id_ = 0;
  frame->reference_delta_ = 1;
  frame->flag_ = 1;
  frame->non_standard_scc_ = 0;
  frame->non_standard_rcc_ = 0;
  frame->key_flag_ = is_key_frame ? 1 : 0;
  frame->qp_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (codec_type == kVideoCodecH264) {
      parser_.ParseBitstream(annexb.data(), annexb.size());
      int qp = 0;
      // Without a slice QP for this frame the quantiser stays 0.
      if (parser_.GetLastSliceQp(&qp)) frame->qp_ = static_cast<uint8_t>(qp & 0xFF);
    }
    picture_id_ = static_cast<uint16_t>((picture_id_ + 1) % kPictureIdModulo);
    frame->picture_id_ = picture_id_;
  }
  // The picture id has already moved on at this point, so it advances even with no receiver
  // registered.
  if (callback == nullptr) return;
  const int32_t result = callback->OnEncodedImage(frame);
  if (result != 0) VT_OUT_LOG(kLogError, "info") << "encode callback failed, ret=" << result;
}

}  // namespace avbase
