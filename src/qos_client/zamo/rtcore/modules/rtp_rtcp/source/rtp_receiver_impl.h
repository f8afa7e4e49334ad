// The RTP receiver of one stream over a payload registry and a media strategy (owned). Its lock
// guards the stream state; feedback and sink calls are made with it released.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_IMPL_H_

#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_strategy.h"

namespace rtcore_qos {

class RtpReceiverImpl : public RtpReceiver {
 public:
  RtpReceiverImpl(rtcore::Clock* clock, RtpFeedback* incoming_messages_callback,
                  RTPPayloadRegistry* rtp_payload_registry,
                  std::unique_ptr<RTPReceiverStrategy> rtp_media_receiver);
  // Reports every current CSRC as removed.
  ~RtpReceiverImpl() override;

  TelephoneEventHandler* GetTelephoneEventHandler() override;
  int32_t RegisterReceivePayload(const CodecInst& audio_codec) override;
  int32_t RegisterReceivePayload(const VideoCodec& video_codec) override;
  int32_t DeRegisterReceivePayload(int8_t payload_type) override;
  bool IncomingRtpPacket(const RTPHeader& header, const uint8_t* payload, size_t payload_length,
                         PayloadUnion payload_specific, bool in_order) override;
  bool Timestamp(uint32_t* timestamp) const override;
  bool LastReceivedTimeMs(int64_t* receive_time_ms) const override;
  uint32_t SSRC() const override;
  int32_t CSRCs(uint32_t array_of_csrc[RTPHeader::kRtpCsrcSize]) const override;
  int32_t Energy(uint8_t array_of_energy[RTPHeader::kRtpCsrcSize]) const override;
  void SetMediaExtensionObserver(MediaExtensionObserver* observer) override;

 private:
  void CheckSSRCChanged(const RTPHeader& header);
  void CheckCSRC(const RtCoreRTPHeader& rtp_header);
  // False for an unknown payload type or RED inside RED.
  int32_t CheckPayloadChanged(const RTPHeader& header, uint8_t first_payload_byte, bool* is_red,
                              PayloadUnion* payload);

  rtcore::Clock* const clock_;
  RTPPayloadRegistry* const rtp_payload_registry_;
  const std::unique_ptr<RTPReceiverStrategy> rtp_media_receiver_;
  RtpFeedback* const cb_rtp_feedback_;
  mutable rtc::CriticalSection critical_section_rtp_receiver_;
  int64_t last_receive_time_ = 0;
  size_t last_received_payload_length_ = 0;
  uint32_t ssrc_ = 0;
  uint8_t num_csrcs_ = 0;
  uint32_t current_remote_csrc_[RTPHeader::kRtpCsrcSize] = {};
  uint32_t last_received_timestamp_ = 0;
  int64_t last_received_frame_time_ms_ = -1;
  uint16_t last_received_sequence_number_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_IMPL_H_
