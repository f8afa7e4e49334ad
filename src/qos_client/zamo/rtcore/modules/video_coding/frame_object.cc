/*
 * Turns a run of packets held by a PacketBuffer into one frame with its own copy of their payload.
 * The constructor takes the stream fields from the first packet, scans the run for the H.264 frame
 * type, copies the payload, then takes rotation, content type and timing from the last packet. It
 * relies on the packet buffer's lock being held by the caller, whereas GetCodecHeader takes that
 * lock itself. Destruction reports the frame back to the packet buffer.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"

#include <algorithm>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"

namespace rtcore_qos {
namespace {

// Decoder padding behind an H.264 bitstream.
constexpr size_t kH264BufferPadding = 8;

}  // namespace

VCMEncodedFrame::~VCMEncodedFrame() = default;

// H.264 and HEVC share the H264 record; the codec type and extension_byte tell them apart. For any
// other codec the record keeps its previous contents.
void VCMEncodedFrame::FillCodecSpecificInfo(const RtpVideoHeaderRecord* header) {
  if (header == nullptr) return;
  CodecSpecificInfoH264& info = _codecSpecificInfo.codecSpecific.H264;
  const RtpVideoHeaderH264& h264 = header->h264;
  switch (header->codec) {
    case kRtpVideoH264:
    case kRtpVideoHevc:
      _codecSpecificInfo.codecType =
          header->codec == kRtpVideoH264 ? kVideoCodecH264 : kVideoCodecHEVC;
      info.temporal_id = static_cast<uint8_t>(h264.temporal_id);
      info.picture_id = static_cast<uint16_t>(h264.picture_id);
      info.ref_pic_id_delta = static_cast<uint8_t>(h264.ref_pic_id_delta);
      info.extension_flag = h264.extension_flag;
      info.scc = h264.scc;
      info.rcc = h264.rcc;
      info.key_frame = h264.key_frame;
      if (header->codec == kRtpVideoHevc) info.extension_byte = h264.extension_byte;
      break;
    default:
      // No depacketizer of this system produces VP8 or VP9 headers.
      _codecSpecificInfo.codecType = kVideoCodecUnknown;
      break;
  }
}

namespace video_coding {

RtpFrameObject::RtpFrameObject(PacketBuffer* packet_buffer, uint16_t first_seq_num,
                               uint16_t last_seq_num, size_t frame_size, int times_nacked,
                               int64_t received_time_ms)
    : packet_buffer_(packet_buffer),
      first_seq_num_(first_seq_num),
      last_seq_num_(last_seq_num),
      received_time_ms_(received_time_ms),
      times_nacked_(times_nacked) {
  VCMReceivedPacket* first_packet = packet_buffer_->FindPacket(first_seq_num);
  RTC_CHECK(first_packet);

  frame_type_ = first_packet->frameType;
  codec_type_ = first_packet->codec;
  _codec = first_packet->codec;
  FillCodecSpecificInfo(&first_packet->video_header);
  _completeFrame = true;
  _payloadType = first_packet->payloadType;
  _timeStamp = first_packet->timestamp;
  ntp_time_ms_ = first_packet->ntp_time_ms_;
  playout_delay_ = first_packet->video_header.playout_delay;

  // The padding counts only towards the allocation: 1000 payload bytes of H.264 get 1008, while
  // _length stays 1000.
  Allocate(codec_type_ == kVcmCodecH264 ? frame_size + kH264BufferPadding : frame_size);
  _length = frame_size;

  // An H.264 frame is a key frame when any of its packets holds an IDR slice; parameter sets
  // alone do not make one.
  if (codec_type_ == kVcmCodecH264) {
    frame_type_ = kVideoFrameDelta;
    // One past the last packet, compared with != because sequence numbers wrap at 16 bits: for
    // 65534 to 1 the end is 2 and the loop can visit 65534, 65535, 0 and 1.
    const uint16_t end = static_cast<uint16_t>(last_seq_num + 1);
    for (uint16_t seq_num = first_seq_num; seq_num != end; ++seq_num) {
      const VCMReceivedPacket* packet = packet_buffer_->FindPacket(seq_num);
      RTC_CHECK(packet);
      const RtpVideoHeaderH264& h264 = packet->video_header.h264;
      const size_t nalus = std::min(h264.nalus_length, kMaxNalusPerPacket);
      const bool idr = std::any_of(h264.nalus, h264.nalus + nalus,
                                   [](const NaluEntry& nalu) { return nalu.type == H264::kIdr; });
      if (idr) {
        frame_type_ = kVideoFrameKey;
        break;
      }
    }
  }
  // Set only now, because the scan above may have replaced the type given by the first packet.
  _frameType = static_cast<FrameType>(frame_type_);

  // A failed copy does not stop construction; bitstream_copied() carries the result, so users of
  // the payload have to ask it.
  bitstream_copied_ = CopyBitstream(_buffer.get(), _size);

  _encodedWidth = first_packet->width;
  _encodedHeight = first_packet->height;
  timestamp = first_packet->timestamp;

  const VCMReceivedPacket* last_packet = packet_buffer_->FindPacket(last_seq_num);
  RTC_CHECK(last_packet && last_packet->markerBit);
  rotation_ = last_packet->video_header.rotation;
  _rotation_set = true;
  content_type_ = last_packet->video_header.content_type;
  if (last_packet->video_header.timing_flags != 0) {
    const VideoTiming& timing = last_packet->video_header.video_timing;
    // These six points are offsets from the frame's NTP time: 5000 with a delta of 12 gives 5012.
    // The two receive points after them are the packets' own receive times and get no offset.
    timing_ms_[kEncodeStart] = ntp_time_ms_ + timing.encode_start_delta_ms;
    timing_ms_[kEncodeFinish] = ntp_time_ms_ + timing.encode_finish_delta_ms;
    timing_ms_[kPacketizationFinish] = ntp_time_ms_ + timing.packetization_finish_delta_ms;
    timing_ms_[kPacerExit] = ntp_time_ms_ + timing.pacer_exit_delta_ms;
    timing_ms_[kNetworkTimestamp] = ntp_time_ms_ + timing.network_timestamp_delta_ms;
    timing_ms_[kNetwork2Timestamp] = ntp_time_ms_ + timing.network2_timestamp_delta_ms;
    timing_ms_[kReceiveStart] = first_packet->receive_time_ms;
    timing_ms_[kReceiveFinish] = last_packet->receive_time_ms;
    timing_present_ = 1;
  } else {
    timing_present_ = 0;
  }
}

RtpFrameObject::~RtpFrameObject() {
  // Runs while the frame's fields are intact and its reference still keeps the packet buffer
  // alive; the next line gives that reference up.
  packet_buffer_->ReleaseFrame(this);
  packet_buffer_ = nullptr;
}

bool RtpFrameObject::CopyBitstream(uint8_t* destination, size_t capacity) const {
  return packet_buffer_->CopyBitstream(this, destination, capacity);
}

std::optional<RtpVideoHeaderH264> RtpFrameObject::GetCodecHeader() const {
  rtc::ScopedCriticalSection lock(packet_buffer_->lock());
  const VCMReceivedPacket* packet = packet_buffer_->FindPacket(first_seq_num_);
  if (packet == nullptr) return std::nullopt;
  // Copied out while the lock is held, so the caller's header does not depend on the stored
  // packet.
  return packet->video_header.h264;
}

}  // namespace video_coding
}  // namespace rtcore_qos
