// The audio form of the RTP receiver: tracks telephone events and comfort-noise payload types,
// keeps the CSRC energy values, strips the RED block header of a single-block payload and
// delivers audio payloads to the sink.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_AUDIO_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_AUDIO_H_

#include <cstdint>
#include <set>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_strategy.h"

namespace rtcore_qos {

class RTPReceiverAudio : public RTPReceiverStrategy, public TelephoneEventHandler {
 public:
  explicit RTPReceiverAudio(RtpData* data_callback);

  // TelephoneEventHandler.
  void SetTelephoneEventForwardToDecoder(bool forward_to_decoder) override;
  bool TelephoneEventForwardToDecoder() const override;
  bool TelephoneEventPayloadType(int8_t payload_type) const override;

  int32_t ParseRtpPacket(RtCoreRTPHeader* rtp_header, const PayloadUnion& specific_payload,
                         bool is_red, const uint8_t* payload, size_t payload_length,
                         int64_t timestamp_ms, bool is_first_packet) override;
  TelephoneEventHandler* GetTelephoneEventHandler() override { return this; }
  bool ShouldReportCsrcChanges(uint8_t payload_type) const override;
  // -1 for a comfort-noise payload of a frequency without a slot.
  int32_t OnNewPayloadTypeCreated(const CodecInst& audio_codec) override;
  int32_t InvokeOnInitializeDecoder(RtpFeedback* callback, int8_t payload_type,
                                    const char payload_name[Payload::kNameSize],
                                    const PayloadUnion& specific_payload) const override;
  void CheckPayloadChanged(int8_t payload_type, PayloadUnion* specific_payload,
                           bool* should_discard) override;
  int32_t Energy(uint8_t array_of_energy[RTPHeader::kRtpCsrcSize]) const override;

  // The events currently reported, for tests.
  std::set<uint8_t> TelephoneEventsForTest() const;

 private:
  bool IsCngPayloadType(int8_t payload_type) const;
  // -1 for a telephone-event payload that is not whole 4-byte blocks.
  int32_t ParseTelephoneEvents(const uint8_t* payload, size_t length);

  bool telephone_event_forward_to_decoder_ = false;
  int8_t telephone_event_payload_type_ = -1;
  std::set<uint8_t> telephone_event_reported_;
  int8_t cng_nb_payload_type_ = -1;
  int8_t cng_wb_payload_type_ = -1;
  int8_t cng_swb_payload_type_ = -1;
  int8_t cng_fb_payload_type_ = -1;
  uint8_t num_energy_ = 0;
  uint8_t current_remote_energy_[RTPHeader::kRtpCsrcSize] = {};
  bool first_packet_received_ = false;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_AUDIO_H_
