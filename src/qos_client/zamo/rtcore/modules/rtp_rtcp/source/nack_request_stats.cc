/*
 * Counts each request and, separately, those newer than the highest number so far; the first one
 * is always unique.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack_request_stats.h"

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {

void NackRequestStats::ReportRequest(uint16_t sequence_number) {
  if (requests_ == 0 || IsNewerSequenceNumber(sequence_number, max_sequence_number_)) {
    max_sequence_number_ = sequence_number;
    ++unique_requests_;
  }
  ++requests_;
}

}  // namespace rtcore_qos
