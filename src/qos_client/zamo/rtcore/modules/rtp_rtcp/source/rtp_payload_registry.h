// The receive side's table of payload types: which RTP payload type carries which codec (audio
// with clock rate and channels, video with its codec), which one is RED, and how RTX packets map
// back to their media stream. Every operation takes the registry's lock for its whole duration
// and calls nothing while holding it, so any thread may call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PAYLOAD_REGISTRY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PAYLOAD_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"

namespace rtcore_qos {

struct CodecInst;
struct RTPHeader;
class VideoCodec;

struct AudioPayload {
  int32_t frequency;
  size_t channels;
  uint32_t rate;
};

struct VideoPayload {
  int32_t videoCodecType;  // RtpVideoCodecTypes
  int32_t h264PacketizationMode;
};

union PayloadUnion {
  AudioPayload Audio;
  VideoPayload Video;
};

struct Payload {
  static constexpr size_t kNameSize = 32;
  char name[kNameSize];  // at most 31 characters, NUL-terminated
  bool audio;
  PayloadUnion typeSpecific;
};

class RTPPayloadRegistry {
 public:
  RTPPayloadRegistry();
  ~RTPPayloadRegistry();

  RTPPayloadRegistry(const RTPPayloadRegistry&) = delete;
  RTPPayloadRegistry& operator=(const RTPPayloadRegistry&) = delete;

  // Replaces the whole table; formats that do not convert are left out with an error line.
  void SetAudioReceivePayloads(const std::map<int, SdpAudioFormat>& payloads);
  // 0, or -1 for an invalid or already differently registered payload type.
  int32_t RegisterReceivePayload(const CodecInst& audio_codec, bool* created_new_payload);
  int32_t RegisterReceivePayload(const VideoCodec& video_codec);
  // Always 0.
  int32_t DeRegisterReceivePayload(int8_t payload_type);
  // 0 with the first compatible payload type, or -1.
  int32_t ReceivePayloadType(const VideoCodec& video_codec, int8_t* payload_type) const;

  bool RtxEnabled() const;
  bool IsRtx(const RTPHeader& header) const;
  // Rebuilds the media packet that an RTX packet carries into `restored_packet`, which holds at
  // least *packet_length bytes; *packet_length shrinks by the 2 OSN bytes. False for a packet
  // too short for its OSN or an RTX payload type without mapping.
  bool RestoreOriginalPacket(uint8_t* restored_packet, const uint8_t* packet, size_t* packet_length,
                             uint32_t original_ssrc, const RTPHeader& header);
  void SetRtxSsrc(uint32_t ssrc);
  // The first mapping of an RTX payload type wins.
  void SetRtxPayloadType(int payload_type, int associated_payload_type);

  bool IsRed(const RTPHeader& header) const;
  bool IsEncapsulated(const RTPHeader& header) const;
  bool PayloadTypeToPayload(int payload_type, Payload* payload) const;
  // Frequency of an audio entry, 90000 for video, -1 when unknown.
  int32_t GetPayloadTypeFrequency(int8_t payload_type) const;
  void SetIncomingPayloadType(const RTPHeader& header);
  // True when unchanged; otherwise remembers it.
  bool ReportMediaPayloadType(uint8_t media_payload_type);
  // -1 when none.
  int8_t GetPayloadTypeWithName(const char* payload_name) const;

  int8_t last_received_payload_type() const;
  void set_last_received_payload_type(int8_t last_received_payload_type);
  int8_t incoming_payload_type() const;

 private:
  bool IsRtxInternal(const RTPHeader& header) const;
  bool IsRedLocked(uint8_t payload_type) const;

  mutable rtc::CriticalSection crit_;
  std::map<int, Payload> payload_type_map_;
  int8_t incoming_payload_type_ = -1;
  int8_t last_received_payload_type_ = -1;
  int8_t last_received_media_payload_type_ = -1;
  bool rtx_enabled_ = false;
  std::map<int, int> rtx_payload_type_map_;
  uint32_t rtx_ssrc_ = 0;
  std::set<int> payload_types_with_suppressed_warnings_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PAYLOAD_REGISTRY_H_
