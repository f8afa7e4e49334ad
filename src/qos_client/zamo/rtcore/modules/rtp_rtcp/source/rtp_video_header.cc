/*
 * Fills the plain header records: AddNalu appends to a bounded list, while Reset and SetSize set
 * the per-packet fields.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

void RtpVideoHeaderH264::AddNalu(const NaluEntry& entry) {
  if (nalus_length == kMaxNalusPerPacket) {
    ZAMO_LOG(kLogWarning) << "Received packet containing more than " << kMaxNalusPerPacket
                          << " NAL units. Will not keep track sps and pps ids for all of them.";
    return;
  }
  nalus[nalus_length++] = entry;
}

// Only these five fields are written; the NAL unit list, picture id and extension values keep what
// they held, so a reused record carries them over.
void RtpVideoHeaderRecord::Reset(RtpVideoCodecTypes new_codec, bool first_packet) {
  width = 0;
  height = 0;
  codec = new_codec;
  is_first_packet_in_frame = first_packet;
  h264.frame_begin = false;
}

void RtpVideoHeaderRecord::SetSize(uint32_t new_width, uint32_t new_height) {
  if (new_width > UINT16_MAX || new_height > UINT16_MAX) return;
  width = static_cast<uint16_t>(new_width);
  height = static_cast<uint16_t>(new_height);
}

}  // namespace rtcore_qos
