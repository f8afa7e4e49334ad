// The send side of the real-time stack that every send stream shares: the packet router and
// the send-side congestion controller with its pacer. Streams use only this face.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_CONTROLLER_SEND_INTERFACE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_CONTROLLER_SEND_INTERFACE_H_

namespace rtcore_qos {

class PacketRouter;
class RtpPacketSender;
class SendSideCongestionController;
class TransportFeedbackObserver;

class RtpTransportControllerSendInterface {
 public:
  virtual ~RtpTransportControllerSendInterface() = default;
  virtual PacketRouter* packet_router() = 0;
  virtual SendSideCongestionController* send_side_cc() = 0;
  virtual TransportFeedbackObserver* transport_feedback_observer() = 0;
  virtual RtpPacketSender* packet_sender() = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_CONTROLLER_SEND_INTERFACE_H_
