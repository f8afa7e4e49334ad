// Routes received RTP packets to the sinks registered for their SSRC. A (SSRC, sink) pair is
// kept once; several sinks may share an SSRC and a sink may serve several SSRCs.
//
// Any thread may call. The lock is held while sinks run, so a sink must not add or remove
// sinks of the same demuxer from inside OnRtpPacket.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_STREAM_RECEIVER_CONTROLLER_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_STREAM_RECEIVER_CONTROLLER_H_

#include <cstdint>
#include <map>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/call/rtp_packet_sink_interface.h"

namespace rtcore_qos {

class RtpStreamReceiverController {
 public:
  RtpStreamReceiverController() = default;
  RtpStreamReceiverController(const RtpStreamReceiverController&) = delete;
  RtpStreamReceiverController& operator=(const RtpStreamReceiverController&) = delete;

  void AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink);
  // True when at least one entry of `sink` was removed.
  bool RemoveSink(const RtpPacketSinkInterface* sink);
  // True when at least one sink took the packet.
  bool OnRtpPacket(const RtpPacketReceived& packet);
  void ReceiverGone(const RtpPacketSinkInterface* /*sink*/) {}

 private:
  rtc::CriticalSection lock_;
  std::multimap<uint32_t, RtpPacketSinkInterface*> sinks_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_STREAM_RECEIVER_CONTROLLER_H_
