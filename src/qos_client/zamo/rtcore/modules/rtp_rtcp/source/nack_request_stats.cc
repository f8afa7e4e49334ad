#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack_request_stats.h"

namespace rtcore_qos {

void NackRequestStats::ReportRequest(uint16_t sequence_number) {
  const uint16_t diff = static_cast<uint16_t>(sequence_number - max_sequence_number_);
  const bool newer =
      diff == 0x8000 ? sequence_number > max_sequence_number_ : diff != 0 && diff < 0x8000;
  if (requests_ == 0 || newer) {
    max_sequence_number_ = sequence_number;
    ++unique_requests_;
  }
  ++requests_;
}

}  // namespace rtcore_qos
