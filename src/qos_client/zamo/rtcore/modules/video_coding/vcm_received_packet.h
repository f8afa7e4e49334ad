// One received video RTP packet as the video jitter buffer stores it: the RTP fields, the
// depacketized payload (Annex-B for H.264 and HEVC) and a copy of the video header. Plain
// record; the payload is owned and moves with the record.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VCM_RECEIVED_PACKET_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VCM_RECEIVED_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {

struct RTPHeader;

// Codec of a stored packet.
enum VideoCodecKind : int {
  kVcmCodecVp8 = 0,
  kVcmCodecVp9 = 1,
  kVcmCodecH264 = 2,
  kVcmCodecHevc = 3,
  kVcmCodecUnknown = 9,
};

// How much of a NAL unit or frame a packet holds.
enum VCMNaluCompleteness : int {
  kNaluComplete = 1,
  kNaluStart = 2,
  kNaluIncomplete = 3,
  kNaluEnd = 4,
};

// The frame type of an empty slot.
constexpr int kEmptyFrameType = 0;

class VCMReceivedPacket {
 public:
  // The empty record of an unused slot.
  VCMReceivedPacket() = default;
  // From a depacketized payload (copied) and the parsed RTP header; the receive time is left
  // to the caller.
  VCMReceivedPacket(const uint8_t* payload, size_t size, const RTPHeader& header,
                    int64_t ntp_time_ms, int frame_type, const RtpVideoHeaderRecord& video);
  VCMReceivedPacket(VCMReceivedPacket&&) = default;
  VCMReceivedPacket& operator=(VCMReceivedPacket&&) = default;

  // Frees the payload.
  void Reset() { *this = VCMReceivedPacket(); }

  uint8_t payloadType = 0;
  uint32_t timestamp = 0;
  int64_t ntp_time_ms_ = 0;
  uint16_t seqNum = 0;
  uint32_t ssrc = 0;
  std::unique_ptr<uint8_t[]> dataPtr;
  size_t sizeBytes = 0;
  bool markerBit = false;
  int timesNacked = -1;
  int frameType = kEmptyFrameType;
  int codec = kVcmCodecUnknown;
  bool is_first_packet_in_frame = false;
  int completeNALU = kNaluComplete;
  bool insertStartCode = false;
  int width = 0;
  int height = 0;
  RtpVideoHeaderRecord video_header;
  int64_t receive_time_ms = 0;
  int64_t arrival_time_ms = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VCM_RECEIVED_PACKET_H_
