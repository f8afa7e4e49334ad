/*
 * Builds the shared send side once and lets the `enable_bbr` switch decide, at each call, whether
 * the getters hand out the congestion controller and its parts or null. The switch gates only the
 * getters: the controller is constructed either way, and a pointer handed out earlier stays valid
 * after the switch changes.
 */
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"

#include "common/rtc_records/qiv_global_config.h"

namespace rtcore_qos {
namespace {
bool BbrEnabled() {
  return QivGlobalConfig::qos_config.enable_bbr.load(std::memory_order_relaxed) == 1;
}
}  // namespace

// The congestion controller receives the address of router_, so router_ must stay declared before
// send_side_cc_.
RtpTransportControllerSend::RtpTransportControllerSend(rtcore::Clock* clock,
                                                       RtcEventLog* event_log,
                                                       int32_t start_bitrate_bps,
                                                       int32_t min_bitrate_bps,
                                                       int32_t max_bitrate_bps,
                                                       EngineConfig* config, int protocol_version)
    : router_(config, clock),
      send_side_cc_(clock, event_log, &router_, start_bitrate_bps, min_bitrate_bps,
                    max_bitrate_bps, config, protocol_version) {}

SendSideCongestionController* RtpTransportControllerSend::send_side_cc() {
  return BbrEnabled() ? &send_side_cc_ : nullptr;
}

TransportFeedbackObserver* RtpTransportControllerSend::transport_feedback_observer() {
  return BbrEnabled() ? send_side_cc_.GetTransportFeedbackObserver() : nullptr;
}

RtpPacketSender* RtpTransportControllerSend::packet_sender() {
  return BbrEnabled() ? send_side_cc_.GetPacer() : nullptr;
}

}  // namespace rtcore_qos
