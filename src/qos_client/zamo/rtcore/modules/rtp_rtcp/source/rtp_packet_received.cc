/*
 * Flattens a parsed packet into a plain RTPHeader: fixed fields and CSRCs first, then the
 * extension values, with most results of GetExtension kept in a matching presence flag.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"

#include <vector>

namespace rtcore_qos {

void RtpPacketReceived::GetHeader(RTPHeader* header) const {
  header->markerBit = Marker();
  header->payloadType = PayloadType();
  header->sequenceNumber = SequenceNumber();
  header->timestamp = Timestamp();
  header->ssrc = Ssrc();
  // The CSRC count is a four-bit field in RTP, so at most 15 entries come from the wire and the
  // cast to uint8_t loses nothing.
  const std::vector<uint32_t> csrcs = Csrcs();
  header->numCSRCs = static_cast<uint8_t>(csrcs.size());
  for (size_t i = 0; i < csrcs.size(); ++i) header->arrOfCSRCs[i] = csrcs[i];
  header->paddingLength = padding_size();
  header->headerLength = headers_size();
  // The value kept by set_payload_type_frequency is not used here; the header gets 0 in any case.
  header->payload_type_frequency = 0;

  RTPHeaderExtension& ext = header->extension;
  ext.hasTransmissionTimeOffset = GetExtension<TransmissionOffset>(&ext.transmissionTimeOffset);
  ext.hasAbsoluteSendTime = GetExtension<AbsoluteSendTime>(&ext.absoluteSendTime);
  ext.hasTransportSequenceNumber =
      GetExtension<TransportSequenceNumber>(&ext.transportSequenceNumber);
  ext.hasAudioLevel = GetExtension<AudioLevel>(&ext.voiceActivity, &ext.audioLevel);
  ext.hasVideoRotation = GetExtension<VideoOrientation>(&ext.videoRotation);
  ext.hasVideoContentType = GetExtension<VideoContentType>(&ext.videoContentType);
  ext.has_video_timing = GetExtension<VideoTimingExtension>(&ext.video_timing);
  // The results of these three calls are dropped, so no flag tells the caller whether the value
  // was present.
  GetExtension<RtpStreamId>(&ext.stream_id);
  GetExtension<RepairedRtpStreamId>(&ext.repaired_stream_id);
  GetExtension<PlayoutDelayLimits>(&ext.playout_delay);
  ext.hasAudioRankingLevel =
      GetExtension<AudioRankingLevel>(&ext.audioRankingFlag, &ext.audioRankingLevel);
  // Not read from the packet; both are reset so that a reused header keeps no old values.
  ext.audioRankingMark = false;
  ext.audioRankingValue = 0;
  ext.hasPictureIdForFec = GetExtension<PictureIdForFecH264>(&ext.pictureIdForFec);
  ext.hasMediaExtData = GetExtension<MediaExtensionData>(ext.mediaExtData);
}

}  // namespace rtcore_qos
