// Collects the media packets of a video stream into protection groups, asks the XOR coder for
// parity packets at frame ends and wraps each parity packet in RED. No lock of its own: the
// video sender calls it under its FEC lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_GENERATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_GENERATOR_H_

#include <list>
#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fec_protection_params.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/forward_error_correction.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/red_packet.h"

namespace rtcore_qos {

class UlpfecGenerator {
 public:
  UlpfecGenerator();
  virtual ~UlpfecGenerator();

  // Takes effect at the start of the next group.
  void SetFecParameters(const FecProtectionParams& params);
  // 0, or the coder's result when the packet ends a group that is encoded.
  virtual int AddRtpPacketAndGenerateFec(const uint8_t* data_buffer, size_t payload_length,
                                         size_t rtp_header_length);
  size_t NumAvailableFecPackets() const { return generated_fec_packets_.size(); }
  // Wraps every waiting parity packet in RED (numbers from `first_seq_num` on) and starts a
  // new group.
  std::vector<std::unique_ptr<RedPacket>> GetUlpfecPacketsAsRed(int red_payload_type,
                                                                int ulpfec_payload_type,
                                                                uint16_t first_seq_num,
                                                                size_t rtp_header_length);
  size_t MaxPacketOverhead() const { return ForwardErrorCorrection::MaxPacketOverhead(); }

 private:
  bool ExcessOverheadBelowMax() const;
  bool MinimumMediaPacketsReached() const;
  void ResetState();

  std::unique_ptr<ForwardErrorCorrection> fec_;
  ForwardErrorCorrection::PacketList media_packets_;
  std::list<ForwardErrorCorrection::Packet*> generated_fec_packets_;
  int num_protected_frames_ = 0;
  int min_num_media_packets_ = 1;
  FecProtectionParams params_;
  FecProtectionParams new_params_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_GENERATOR_H_
