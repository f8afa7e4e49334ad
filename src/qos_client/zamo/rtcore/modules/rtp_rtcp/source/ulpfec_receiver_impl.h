/*
 * Declares the UlpfecReceiver implementation for one SSRC: RED packets go in through
 * AddReceivedRedPacket, and DecodeAndDeliver is a separate call with its own int32_t result.
 */
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_RECEIVER_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_RECEIVER_IMPL_H_

#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/forward_error_correction.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_receiver.h"

namespace rtcore_qos {

class UlpfecReceiverImpl : public UlpfecReceiver {
 public:
  UlpfecReceiverImpl(uint32_t ssrc, RecoveredPacketReceiver* callback);
  ~UlpfecReceiverImpl() override;

  int32_t AddReceivedRedPacket(const RTPHeader& rtp_header, const uint8_t* incoming_rtp_packet,
                               size_t packet_length, uint8_t ulpfec_payload_type) override;
  int32_t DecodeAndDeliver() override;
  FecPacketCounter PacketCounter() const override;

 private:
  const uint32_t ssrc_;
  // Mutable, so that const methods such as PacketCounter can lock it too.
  mutable rtc::CriticalSection crit_sect_;
  // The pointer is const, so the callback is chosen at construction and cannot be exchanged later.
  RecoveredPacketReceiver* const recovered_packet_callback_;
  // Owned solely by this object and destroyed with it.
  std::unique_ptr<ForwardErrorCorrection> fec_;
  ForwardErrorCorrection::ReceivedPacketList received_packets_;
  ForwardErrorCorrection::RecoveredPacketList recovered_packets_;
  FecPacketCounter packet_counter_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_RECEIVER_IMPL_H_
