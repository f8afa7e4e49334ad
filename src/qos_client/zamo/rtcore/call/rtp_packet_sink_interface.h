// A receiver of demuxed RTP packets (a receive stream).
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_PACKET_SINK_INTERFACE_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_PACKET_SINK_INTERFACE_H_

namespace rtcore_qos {

class RtpPacketReceived;

class RtpPacketSinkInterface {
 public:
  virtual ~RtpPacketSinkInterface() = default;
  virtual void OnRtpPacket(const RtpPacketReceived& packet) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_PACKET_SINK_INTERFACE_H_
