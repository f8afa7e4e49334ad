// Owns the send side that every send stream of a call shares: the packet router and the
// BBR-based send-side congestion controller with its pacer. Built router first; destroyed the
// other way round. No lock of its own: its members lock themselves.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_

#include <cstdint>

#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp_transport_controller_send_interface.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller_bbr.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RtcEventLog;
struct EngineConfig;

class RtpTransportControllerSend : public RtpTransportControllerSendInterface {
 public:
  // The engine passes the real-time clock, no event log, 1000000, 50000 and 5000000 bps, its
  // configuration and protocol version 4. `clock` and `config` must outlive the controller.
  RtpTransportControllerSend(rtcore::Clock* clock, RtcEventLog* event_log,
                             int32_t start_bitrate_bps, int32_t min_bitrate_bps,
                             int32_t max_bitrate_bps, EngineConfig* config,
                             int protocol_version);
  RtpTransportControllerSend(const RtpTransportControllerSend&) = delete;
  RtpTransportControllerSend& operator=(const RtpTransportControllerSend&) = delete;

  PacketRouter* packet_router() override { return &router_; }
  // The next three answer only while the `enable_bbr` switch is 1.
  SendSideCongestionController* send_side_cc() override;
  TransportFeedbackObserver* transport_feedback_observer() override;
  RtpPacketSender* packet_sender() override;

 private:
  PacketRouter router_;
  SendSideCongestionControllerBbr send_side_cc_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_
