/*
 * Turns one video RTP payload into a call to the payload sink. Padding is taken off, a
 * depacketizer chosen by codec parses the rest, and the header extensions are then laid over the
 * parsed video header. A payload with no data skips parsing and goes to the sink as null, while a
 * failed parse never reaches it.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_video.h"

#include <memory>
#include <string>

#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"

namespace rtcore_qos {
namespace {

// Keeps the low 15 bits, so the id always fits a non-negative int16_t and cannot be mistaken for
// the -1 that means no id.
constexpr uint16_t kPictureIdMask = 0x7FFF;

// The system's own fields of the video header, from the picture-id-for-FEC extension.
void FillPictureIdFields(const RTPHeaderExtension& extension, RtpVideoHeaderRecord* video) {
  RtpVideoHeaderH264& h264 = video->h264;
  // Everything is reset first, because the depacketizer may have filled these fields. A packet
  // without the extension then ends with the "absent" values.
  h264.picture_id = -1;
  h264.temporal_id = -1;
  h264.ref_pic_id_delta = -1;
  h264.scc = 0;
  h264.rcc = 0;
  h264.key_frame = 0;
  h264.frame_offset_present = false;
  video->hw_encoder = 0;
  video->aux_code = 0;
  if (!extension.hasPictureIdForFec) return;
  const PictureIdForFecInfo& info = extension.pictureIdForFec;
  h264.picture_id = static_cast<int16_t>(info.picture_id & kPictureIdMask);
  if (info.temporal_id_present) h264.temporal_id = static_cast<int8_t>(info.temporal_id);
  if (info.ref_delta_present) h264.ref_pic_id_delta = static_cast<int8_t>(info.ref_pic_id_delta);
  if (info.hw_encoder) video->hw_encoder = 1;
  h264.scc = info.non_stand_scc;
  h264.rcc = info.non_stand_rcc;
  if (info.key_frame) h264.key_frame = 1;
  if (info.aux_code) video->aux_code = info.aux_code;
  // The two offsets are written only here, so readers must check frame_offset_present before using
  // them.
  if (info.extra_present) {
    h264.frame_offset_present = true;
    h264.start_offset = info.extra_byte1;
    h264.end_offset = info.extra_byte2;
  }
}

}  // namespace

RTPReceiverVideo::RTPReceiverVideo(RtpData* data_callback) : RTPReceiverStrategy(data_callback) {}

int32_t RTPReceiverVideo::ParseRtpPacket(RtCoreRTPHeader* rtp_header,
                                         const PayloadUnion& specific_payload, bool /*is_red*/,
                                         const uint8_t* payload, size_t payload_length,
                                         int64_t /*timestamp_ms*/, bool /*is_first_packet*/) {
  const RTPHeader& header = rtp_header->header;
  const std::string seqnum = std::to_string(header.sequenceNumber);
  const std::string timestamp = std::to_string(header.timestamp);
  RTC_TRACE_EVENT2("rtcore", "Video::ParseRtp", "seqnum", seqnum.c_str(), "timestamp",
                   timestamp.c_str());
  const auto codec = static_cast<RtpVideoCodecTypes>(specific_payload.Video.videoCodecType);
  // Set before the empty-payload return, so that the sink learns the codec there too.
  rtp_header->video.codec = codec;

  // The comparison keeps the unsigned subtraction from wrapping: 2 bytes with padding 4 give 0, as
  // do 4 bytes with padding 4.
  const size_t data_length =
      payload_length > header.paddingLength ? payload_length - header.paddingLength : 0;
  if (payload == nullptr || data_length == 0) {
    return data_callback_->OnReceivedPayloadData(nullptr, 0, rtp_header) == 0 ? 0 : -1;
  }

  std::unique_ptr<RtpDepacketizer> depacketizer = RtpDepacketizer::Create(codec);
  if (!depacketizer) {
    ZAMO_LOG(kLogError) << "Failed to create depacketizer.";
    return -1;
  }
  // Must come before Parse, which is where the depacketizer does its work.
  depacketizer->SetNonStandRcc(header.extension.hasPictureIdForFec &&
                               header.extension.pictureIdForFec.non_stand_rcc != 0);
  DepacketizedPayload parsed;
  if (!depacketizer->Parse(&parsed, payload, data_length)) {
    ZAMO_LOG(kLogError) << "Failed to parse depacketizer length=" << data_length;
    return -1;
  }

  rtp_header->frameType =
      parsed.frame_type == kVideoFrameKey ? kRtpFrameVideoKey : kRtpFrameVideoDelta;
  // Replaces the whole video header, including the codec set above. The extension values must be
  // applied after this line or they would be lost.
  rtp_header->video = parsed.video;
  const RTPHeaderExtension& extension = header.extension;
  if (extension.hasVideoRotation) rtp_header->video.rotation = extension.videoRotation;
  if (extension.hasVideoContentType) {
    rtp_header->video.content_type = extension.videoContentType;
  }
  if (extension.has_video_timing) {
    rtp_header->video.video_timing = extension.video_timing;
    rtp_header->video.timing_flags = 1;
  }
  // Copied without a presence check, so a packet lacking this extension passes on the field's
  // value as it stands.
  rtp_header->video.playout_delay = extension.playout_delay;

  FillPictureIdFields(extension, &rtp_header->video);
  const RtpVideoHeaderH264& h264 = rtp_header->video.h264;
  ZAMO_LOG(kLogVerbose) << "ParseRtpPacket(): picture_id=" << h264.picture_id
                        << ", tid=" << h264.temporal_id
                        << ", ref_picId_delta=" << h264.ref_pic_id_delta
                        << ", keyframe=" << int{h264.key_frame}
                        << ", non_stand_scc=" << int{h264.scc}
                        << ", non_stand_rcc=" << int{h264.rcc};
  // Reached only after a successful parse, and ahead of the sink, so the observer sees the
  // extension data before the frame data is delivered.
  NotifyMediaExtension(header);

  return data_callback_->OnReceivedPayloadData(parsed.payload, parsed.payload_length, rtp_header) ==
                 0
             ? 0
             : -1;
}

}  // namespace rtcore_qos
