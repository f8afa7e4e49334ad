// Counts of the NACK requests sent or received: all of them, and the unique ones (numbers newer
// than the largest requested so far).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_NACK_REQUEST_STATS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_NACK_REQUEST_STATS_H_

#include <cstdint>

namespace rtcore_qos {

class NackRequestStats {
 public:
  void ReportRequest(uint16_t sequence_number);
  uint16_t max_requested_sequence_number() const { return max_sequence_number_; }
  uint32_t requests() const { return requests_; }
  uint32_t unique_requests() const { return unique_requests_; }

 private:
  uint16_t max_sequence_number_ = 0;
  uint32_t requests_ = 0;
  uint32_t unique_requests_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_NACK_REQUEST_STATS_H_
