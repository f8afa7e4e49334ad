// The RTP receiver of one received stream: it tracks the stream's SSRC, payload type and CSRCs,
// tells its feedback sink when they change, and hands each payload to its audio or video
// strategy, which delivers the result to the stream's payload sink. Packets of one stream come
// from one network thread; configuration calls may come from others.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_payload_registry.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RtpFeedback;
struct CodecInst;
class VideoCodec;

// Frame types of a received packet.
enum RtpFrameType : int32_t {
  kRtpFrameEmpty = 0,
  kRtpFrameAudioSpeech = 1,
  kRtpFrameAudioCn = 2,
  kRtpFrameVideoKey = 3,
  kRtpFrameVideoDelta = 4,
};

struct RtCoreAudioHeader {
  uint8_t numEnergy = 0;
  uint8_t arrOfEnergy[RTPHeader::kRtpCsrcSize] = {};
  bool isCNG = false;
  size_t channel = 0;
};

// The parsed header with what the strategy adds.
struct RtCoreRTPHeader {
  RTPHeader header;
  int32_t frameType = kRtpFrameEmpty;
  RtCoreAudioHeader audio;
  RtpVideoHeaderRecord video;
};

// The stream's payload sink.
class RtpData {
 public:
  virtual ~RtpData() = default;
  // 0 when accepted.
  virtual int32_t OnReceivedPayloadData(const uint8_t* payload, size_t length,
                                        const RtCoreRTPHeader* header) = 0;
};

// Told of the makers' media extension data (type 13, 8 bytes) of every packet that carries it.
class MediaExtensionObserver {
 public:
  virtual ~MediaExtensionObserver() = default;
  virtual void OnMediaExtension(const uint8_t* data, int extension_type, int length,
                                uint32_t ssrc) = 0;
};

class TelephoneEventHandler {
 public:
  virtual ~TelephoneEventHandler() = default;
  virtual void SetTelephoneEventForwardToDecoder(bool forward_to_decoder) = 0;
  virtual bool TelephoneEventForwardToDecoder() const = 0;
  // True when `payload_type` is the telephone-event type.
  virtual bool TelephoneEventPayloadType(int8_t payload_type) const = 0;
};

class RtpReceiver {
 public:
  // The receiver keeps the pointers; `feedback` may be null (then a do-nothing sink is used).
  static RtpReceiver* CreateVideoReceiver(rtcore::Clock* clock, RtpData* payload_sink,
                                          RtpFeedback* feedback, RTPPayloadRegistry* registry);
  static RtpReceiver* CreateAudioReceiver(rtcore::Clock* clock, RtpData* payload_sink,
                                          RtpFeedback* feedback, RTPPayloadRegistry* registry);

  virtual ~RtpReceiver() = default;

  // None for video.
  virtual TelephoneEventHandler* GetTelephoneEventHandler() = 0;
  virtual int32_t RegisterReceivePayload(const CodecInst& audio_codec) = 0;
  virtual int32_t RegisterReceivePayload(const VideoCodec& video_codec) = 0;
  virtual int32_t DeRegisterReceivePayload(int8_t payload_type) = 0;
  // False for a packet refused or that the strategy could not parse.
  virtual bool IncomingRtpPacket(const RTPHeader& header, const uint8_t* payload,
                                 size_t payload_length, PayloadUnion payload_specific,
                                 bool in_order) = 0;
  virtual bool Timestamp(uint32_t* timestamp) const = 0;
  virtual bool LastReceivedTimeMs(int64_t* receive_time_ms) const = 0;
  virtual uint32_t SSRC() const = 0;
  // Number of CSRCs copied.
  virtual int32_t CSRCs(uint32_t array_of_csrc[RTPHeader::kRtpCsrcSize]) const = 0;
  virtual int32_t Energy(uint8_t array_of_energy[RTPHeader::kRtpCsrcSize]) const = 0;
  virtual void SetMediaExtensionObserver(MediaExtensionObserver* observer) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_H_
