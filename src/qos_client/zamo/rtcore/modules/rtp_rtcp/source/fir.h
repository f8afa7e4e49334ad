// Full intra request (PSFB format 4): one (SSRC, command sequence number) per request.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FIR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FIR_H_

#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Fir : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 4;
  struct Request {
    uint32_t ssrc = 0;
    uint8_t seq_nr = 0;
  };

  // False (warning) for a payload below 16 bytes or not a multiple of 8.
  bool Parse(const CommonHeader& packet);
  void AddRequest(uint32_t ssrc, uint8_t seq_num) { items_.push_back({ssrc, seq_num}); }
  const std::vector<Request>& requests() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  static constexpr size_t kFciLength = 8;
  std::vector<Request> items_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FIR_H_
