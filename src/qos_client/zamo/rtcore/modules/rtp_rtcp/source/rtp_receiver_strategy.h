// What the RTP receiver asks of its media form: parse one payload and deliver it to the payload
// sink, and answer the payload-type questions that differ between audio and video. The lock
// guards the last payload and the observer; subclasses guard their own state with it too.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_STRATEGY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_STRATEGY_H_

#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"

namespace rtcore_qos {

class RTPReceiverStrategy {
 public:
  static constexpr uint8_t kMediaExtensionType = 13;
  static constexpr int kMediaExtensionLength = 8;

  virtual ~RTPReceiverStrategy() = default;

  // 0, or -1 when the payload could not be parsed or the sink refused it.
  virtual int32_t ParseRtpPacket(RtCoreRTPHeader* rtp_header, const PayloadUnion& specific_payload,
                                 bool is_red, const uint8_t* payload, size_t payload_length,
                                 int64_t timestamp_ms, bool is_first_packet) = 0;
  virtual TelephoneEventHandler* GetTelephoneEventHandler() = 0;
  virtual bool ShouldReportCsrcChanges(uint8_t payload_type) const = 0;
  virtual int32_t OnNewPayloadTypeCreated(const CodecInst& audio_codec) = 0;
  virtual int32_t InvokeOnInitializeDecoder(RtpFeedback* callback, int8_t payload_type,
                                            const char payload_name[Payload::kNameSize],
                                            const PayloadUnion& specific_payload) const = 0;
  // Sets *should_discard for payload types that carry no media of their own.
  virtual void CheckPayloadChanged(int8_t payload_type, PayloadUnion* specific_payload,
                                   bool* should_discard);
  // -1: no energy values.
  virtual int32_t Energy(uint8_t array_of_energy[RTPHeader::kRtpCsrcSize]) const;

  void GetLastMediaSpecificPayload(PayloadUnion* payload) const;
  void SetLastMediaSpecificPayload(const PayloadUnion& payload);
  void SetMediaExtensionObserver(MediaExtensionObserver* observer);

 protected:
  explicit RTPReceiverStrategy(RtpData* data_callback);
  // Hands the media extension data of `header`, when it carries some, to the observer.
  void NotifyMediaExtension(const RTPHeader& header);

  mutable rtc::CriticalSection crit_;
  PayloadUnion last_payload_;
  RtpData* const data_callback_;
  MediaExtensionObserver* media_extension_observer_ = nullptr;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RECEIVER_STRATEGY_H_
