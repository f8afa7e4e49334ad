// The video form of the RTP receiver: depacketizes each payload for its codec, fills the video
// header from the header extensions (the picture-id-for-FEC values included) and delivers the
// result to the sink.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_VIDEO_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_VIDEO_H_

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_strategy.h"

namespace rtcore_qos {

class RTPReceiverVideo : public RTPReceiverStrategy {
 public:
  explicit RTPReceiverVideo(RtpData* data_callback);

  int32_t ParseRtpPacket(RtCoreRTPHeader* rtp_header, const PayloadUnion& specific_payload,
                         bool is_red, const uint8_t* payload, size_t payload_length,
                         int64_t timestamp_ms, bool is_first_packet) override;
  TelephoneEventHandler* GetTelephoneEventHandler() override { return nullptr; }
  bool ShouldReportCsrcChanges(uint8_t) const override { return true; }
  int32_t OnNewPayloadTypeCreated(const CodecInst&) override { return 0; }
  int32_t InvokeOnInitializeDecoder(RtpFeedback*, int8_t, const char[Payload::kNameSize],
                                    const PayloadUnion&) const override {
    return 0;
  }
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_VIDEO_H_
