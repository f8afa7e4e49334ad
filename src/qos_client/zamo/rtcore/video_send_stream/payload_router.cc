/*
 * Builds the RTP video header for an encoded frame from its codec details and hands both to one
 * RTP module, reporting whether the module took the frame and under which id. Activation and
 * sending share one lock, so the modules' sending state cannot change in the middle of a frame.
 * The codec decides which header fields are filled and which module is chosen, and a refusal at
 * any step comes back as the default result, error 1.
 */
#include "qos_client/zamo/rtcore/video_send_stream/payload_router.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {
namespace {

// Clamps to the 16-bit range: a later time that lies before the earlier one gives 0, and 70000 ms
// gives 65535 where a bare cast would wrap to 4464.
uint16_t SaturatedDelta(int64_t later_ms, int64_t earlier_ms) {
  return static_cast<uint16_t>(
      std::min<int64_t>(65535, std::max<int64_t>(0, later_ms - earlier_ms)));
}

}  // namespace

PayloadRouter::PayloadRouter(std::vector<RtpRtcp*> modules, int payload_type)
    : modules_(std::move(modules)), payload_type_(payload_type) {}

PayloadRouter::~PayloadRouter() = default;

void PayloadRouter::SetActive(bool active) {
  rtc::ScopedCriticalSection lock(&lock_);
  // A repeated call with the same state does not touch the modules.
  if (active_ == active) return;
  active_ = active;
  for (RtpRtcp* module : modules_) {
    module->SetSendingStatus(active);
    module->SetSendingMediaStatus(active);
  }
}

PayloadRouter::Result PayloadRouter::OnEncodedImage(const EncodedImage& image,
                                                    const CodecSpecificInfo* codec_info,
                                                    const RTPFragmentationHeader* fragmentation) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (!active_) return {};
  RtpVideoHeaderRecord header;
  // Only VP8 and generic frames carry an index; the others go to the first module. With an empty
  // module list even 0 is refused below.
  size_t simulcast_index = 0;
  bool h26x = false;
  if (codec_info) {
    switch (codec_info->codecType) {
      case kVideoCodecVP8:
        header.codec = kRtpVideoVp8;
        simulcast_index = codec_info->codecSpecific.VP8.simulcastIdx;
        break;
      case kVideoCodecVP9:
        header.codec = kRtpVideoVp9;
        break;
      case kVideoCodecH264:
      // HEVC shares the H264 record of the codec details as well as the H264 part of the header;
      // only the codec value differs.
      case kVideoCodecHEVC: {
        h26x = true;
        header.codec = codec_info->codecType == kVideoCodecH264 ? kRtpVideoH264 : kRtpVideoHevc;
        const CodecSpecificInfoH264& h264 = codec_info->codecSpecific.H264;
        header.h264.temporal_id = static_cast<int8_t>(h264.temporal_id);
        header.h264.picture_id = static_cast<int16_t>(h264.picture_id);
        header.h264.ref_pic_id_delta = static_cast<int8_t>(h264.ref_pic_id_delta);
        header.h264.extension_flag = h264.extension_flag;
        header.h264.scc = h264.scc;
        header.h264.rcc = h264.rcc;
        header.h264.key_frame = h264.key_frame;
        header.h264.extension_byte = h264.extension_byte;
        break;
      }
      case kVideoCodecGeneric:
        header.codec = kRtpVideoGeneric;
        simulcast_index = codec_info->codecSpecific.generic.simulcast_idx;
        break;
      default:
        header.codec = kRtpVideoNone;
        break;
    }
  }
  header.rotation = image.rotation_;
  header.content_type = image.content_type_;
  // Both deltas count from the capture time: captured at 1000, encoding started at 1004 and
  // finished at 1012 gives 4 and 12. Without timing the flags are not set here.
  if (image.timing_present_) {
    header.video_timing.encode_start_delta_ms =
        SaturatedDelta(image.timing_ms_[EncodedImage::kEncodeStart], image.capture_time_ms_);
    header.video_timing.encode_finish_delta_ms =
        SaturatedDelta(image.timing_ms_[EncodedImage::kEncodeFinish], image.capture_time_ms_);
    header.timing_flags = 1;
  }
  header.playout_delay = image.playout_delay_;
  // The kind in the fragmentation header takes precedence over the byte copied from the codec
  // details above.
  if (h26x && fragmentation) header.h264.extension_byte = fragmentation->stream_kind;
  if (h26x) simulcast_index = 0;
  // An index beyond the module list would reach past it.
  if (simulcast_index >= modules_.size()) return {};
  Result result;
  if (modules_[simulcast_index]->SendOutgoingData(
          image._frameType, static_cast<int8_t>(payload_type_), image._timeStamp,
          image.capture_time_ms_, image._buffer.get(), image._length, fragmentation, &header,
          &result.frame_id)) {
    result.error = 0;
  } else {
    // Clears whatever the module may have written, so a failed send does not carry an id.
    result.frame_id = 0;
  }
  return result;
}

}  // namespace rtcore_qos
