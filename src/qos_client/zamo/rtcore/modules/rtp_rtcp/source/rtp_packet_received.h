// A received RTP packet with its arrival data; converts into an RTPHeader.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_RECEIVED_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_RECEIVED_H_

#include <cstdint>

#include "common/rtcore/rtc_base/ntp_time.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet.h"

namespace rtcore_qos {

// The arrival data lies beside the packet bytes and is filled through the setters; GetHeader reads
// none of it, so a caller that needs it must keep the packet or copy the values.
class RtpPacketReceived : public rtp::Packet {
 public:
  // The FEC mode comes first here but second in the base constructor. With the default null map,
  // extension ids can be given their types later through IdentifyExtensions.
  explicit RtpPacketReceived(int fec_mode = 0, const RtpHeaderExtensionMap* map = nullptr)
      : Packet(map, fec_mode) {}

  // Header fields, CSRCs and every extension value the packet carries.
  void GetHeader(RTPHeader* header) const;

  rtcore::NtpTime capture_ntp_time() const { return capture_time_; }
  void set_capture_ntp_time(rtcore::NtpTime time) { capture_time_ = time; }
  int64_t arrival_time_ms() const { return arrival_time_ms_; }
  void set_arrival_time_ms(int64_t time) { arrival_time_ms_ = time; }
  int payload_type_frequency() const { return payload_type_frequency_; }
  void set_payload_type_frequency(int hz) { payload_type_frequency_ = hz; }
  bool recovered() const { return recovered_; }
  void set_recovered(bool recovered) { recovered_ = recovered; }

 private:
  rtcore::NtpTime capture_time_;
  // Stays 0 until set, so an unset time can't be told from a real 0.
  int64_t arrival_time_ms_ = 0;
  int payload_type_frequency_ = 0;
  bool recovered_ = false;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_RECEIVED_H_
