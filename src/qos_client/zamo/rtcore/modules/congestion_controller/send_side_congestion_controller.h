// The face of the send-side congestion controller to the call and the streams: the one object
// through which the real-time sending side learns about the network.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_H_

#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/packet_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"

namespace rtcore {
// Declared, not included: this face passes the type by pointer, so its users need the full header
// just when they call into it.
class RateLimiter;
}

namespace rtcore_qos {

class PacedSender;

// The BBR controller reads packet_overhead alone and does not compare the ids, so the caller
// decides what counts as a change of route.
struct NetworkRoute {
  uint16_t local_network_id = 0;
  uint16_t remote_network_id = 0;
  int32_t packet_overhead = 0;  // bytes
};

// One object in three roles: it hears round-trip times from the call statistics, is run
// periodically as a Module, and takes sent packets and transport feedback from the RTP side.
class SendSideCongestionController : public CallStatsObserver,
                                     public Module,
                                     public TransportFeedbackObserver {
 public:
  using Observer = SendSideCongestionControllerObserver;
  using PacketArrivedObserver = ::rtcore_qos::PacketArrivedObserver;

  ~SendSideCongestionController() override = default;

  virtual void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) = 0;
  virtual void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) = 0;
  // There is one slot. The BBR controller keeps the first observer and ignores others until
  // DeRegisterNetworkObserver, and it creates its controller on the first registration.
  virtual void RegisterNetworkObserver(Observer* observer) = 0;
  virtual void DeRegisterNetworkObserver() = 0;
  // Also one slot, but here a later observer replaces the earlier one.
  virtual void RegisterPacketArrivedObserver(PacketArrivedObserver* observer) = 0;
  virtual void DeRegisterPacketArrivedObserver() = 0;
  // The BBR controller ignores the call if the start or the maximum is -1.
  virtual void SetBweBitrates(int32_t min_bitrate_bps, int32_t start_bitrate_bps,
                              int32_t max_bitrate_bps) = 0;
  virtual void OnNetworkRouteChanged(const NetworkRoute& route, int32_t start_bitrate_bps,
                                     int32_t min_bitrate_bps, int32_t max_bitrate_bps) = 0;
  // False means there is no estimate yet, and the output is then left untouched.
  virtual bool AvailableBandwidth(uint32_t* bandwidth_bps) const = 0;
  virtual int64_t GetPacerQueuingDelayMs() const = 0;
  virtual int64_t GetFirstPacketTimeMs() const = 0;
  virtual PacedSender* GetPacer() = 0;
  virtual TransportFeedbackObserver* GetTransportFeedbackObserver() = 0;
  // What the RTP/RTCP modules' RTCP receivers report REMB/TMMBR bitrates and receiver reports to.
  virtual RtcpBandwidthObserver* GetBandwidthObserver() = 0;
  virtual rtcore::RateLimiter* GetRetransmissionRateLimiter() = 0;
  virtual void SetAllocatedSendBitrateLimits(int32_t min_send_bitrate_bps,
                                             int32_t max_padding_bitrate_bps) = 0;
  // A packet_id of -1 is ignored.
  virtual void OnSentPacket(const SentPacketInfo& sent_packet) = 0;
  virtual void ResetNetworkState() = 0;
  // The BBR controller writes all four outputs unconditionally, so none may be null.
  virtual void GetTwccNetInfo(int8_t* loss_percent, int64_t* rtt_ms, int64_t* last_lost_packets,
                              int64_t* last_expected_packets) = 0;
  // Not const because reading may expire the value; 0 means no recent REMB.
  virtual uint32_t GetRembBitrate() = 0;
  virtual void SetEngineMode(int mode) = 0;
  virtual std::vector<PacketFeedback> GetTransportFeedbackVector() const = 0;
  // GetFeedbackStatistics comes from TransportFeedbackObserver.
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_H_
