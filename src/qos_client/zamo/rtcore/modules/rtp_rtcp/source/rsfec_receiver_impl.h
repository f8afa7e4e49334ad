/*
 * Declares the receiver that sits between the RTP input and the coder. Calls arrive on the
 * caller's thread and, when a worker exists, decode messages on that worker. Both use one coder
 * and one parser; packets rebuilt on the worker cross back to the caller through a queue with its
 * own lock.
 */
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_RECEIVER_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_RECEIVER_IMPL_H_

#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/message_queue.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_receiver.h"

namespace rtc {
class Thread;
}

namespace rtcore_qos {

class RtpHeaderParser;

// The receiver lock serialises every call into the coder, OnMessage included; it is
// recursive, so a callback may call back in.
class RSFecReceiverImpl : public RsfecReceiver, public rtc::MessageHandler {
 public:
  RSFecReceiverImpl(RecoveredPacketReceiver* callback, bool own_thread, int fec_mode,
                    rtcore::Clock* clock);
  ~RSFecReceiverImpl() override;

  int AddReceivedRedPacket(const RTPHeader& header, const uint8_t* packet, size_t length,
                           uint8_t rsfec_payload_type) override;
  int AddReceivedAudioPacket(std::vector<std::vector<uint8_t>>* packets, const uint8_t* packet,
                             size_t length, uint8_t rsfec_payload_type) override;
  int AddReceivedPacket(const RTPHeader& header, const uint8_t* packet, size_t length,
                        uint8_t rsfec_payload_type) override;
  int RegisterRtpHeaderExtension(int type, uint8_t id) override;
  void OnMessage(rtc::Message* msg) override;

 private:
  void Decode(const RTPHeader& header, const uint8_t* data, size_t length, int payload_type,
              RsForwardErrorCorrection::PacketList* recovered);

  int32_t rcv_mpkts_[4] = {};
  int32_t rcv_fpkts_[4] = {};
  // Taken before queue_crit_ when both are needed; AddReceivedPacket takes queue_crit_ alone, so
  // it need not wait for a running decode to finish.
  rtc::CriticalSection crit_;
  std::unique_ptr<RsForwardErrorCorrection> fec_;
  std::unique_ptr<RtpHeaderParser> parser_;
  RecoveredPacketReceiver* const callback_;
  // Rebuilt on the worker, not yet delivered; whatever is left at destruction is dropped.
  RsForwardErrorCorrection::PacketList recovered_queue_;
  rtc::CriticalSection queue_crit_;
  // Null unless own_thread was set; plain media is then not decoded.
  std::unique_ptr<rtc::Thread> worker_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_RECEIVER_IMPL_H_
