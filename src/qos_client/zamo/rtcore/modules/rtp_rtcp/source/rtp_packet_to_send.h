// An RTP packet on its way out, with what the senders and the pacer note about it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_TO_SEND_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_TO_SEND_H_

#include <cstdint>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet.h"

namespace rtcore_qos {

class RtpPacketToSend : public rtp::Packet {
 public:
  static constexpr uint32_t kKeyFrame = 3;
  static constexpr uint32_t kDeltaFrame = 4;

  RtpPacketToSend(const RtpHeaderExtensionMap* extensions, int fec_mode)
      : Packet(extensions, fec_mode) {}
  RtpPacketToSend(const RtpHeaderExtensionMap* extensions, size_t capacity, int fec_mode)
      : Packet(extensions, capacity, fec_mode) {}

  uint8_t fec_packet_count() const { return fec_packet_count_; }
  void set_fec_packet_count(uint8_t count) { fec_packet_count_ = count; }
  uint32_t frame_type() const { return frame_type_; }
  void set_frame_type(uint32_t type) { frame_type_ = type; }
  int temporal_layer_id() const { return temporal_layer_id_; }
  void set_temporal_layer_id(int id) { temporal_layer_id_ = id; }
  bool drop_eligible() const { return drop_eligible_; }
  void set_drop_eligible(bool eligible) { drop_eligible_ = eligible; }
  int64_t capture_time_ms() const { return capture_time_ms_; }
  void set_capture_time_ms(int64_t time) { capture_time_ms_ = time; }
  bool is_ltr_recovery() const { return is_ltr_recovery_; }
  void set_is_ltr_recovery(bool ltr) { is_ltr_recovery_ = ltr; }
  // Audio RED: 0 one 20 ms frame as primary, 1 three frames packed into one packet.
  int build_type() const { return build_type_; }
  void set_build_type(int type) { build_type_ = type; }
  // Audio RED: redundant frames carried in front of the primary.
  int red_count_in_packet() const { return red_count_in_packet_; }
  void set_red_count_in_packet(int count) { red_count_in_packet_ = count; }

 private:
  uint8_t fec_packet_count_ = 0;
  uint32_t frame_type_ = 0;
  int temporal_layer_id_ = -1;
  bool drop_eligible_ = false;
  int64_t capture_time_ms_ = 0;
  bool is_ltr_recovery_ = false;
  int build_type_ = 0;
  int red_count_in_packet_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_TO_SEND_H_
