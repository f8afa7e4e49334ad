// The playout delay an RTP sender was asked to announce, and whether the extension must still be
// attached: it is, until a report block of the stream shows that the receiver got a packet past
// the last one that carried the current delay. Any thread: the encoder thread updates, the RTCP
// thread reports, the video sender reads.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_PLAYOUT_DELAY_STATE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_PLAYOUT_DELAY_STATE_H_

#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/sequence_number_unwrapper.h"

namespace rtcore_qos {
namespace rtcp {
class ReportBlock;
}

class PlayoutDelayState {
 public:
  // A bound of -1 leaves that bound as it is.
  void Update(uint32_t ssrc, const PlayoutDelay& delay, uint16_t sequence_number);
  void OnReportBlocks(const std::vector<rtcp::ReportBlock>& report_blocks);
  // Whether the extension must be attached; `delay` gets the bounds either way.
  bool DelayToSend(PlayoutDelay* delay) const;

 private:
  mutable rtc::CriticalSection crit_;
  int64_t highest_sequence_number_ = 0;
  bool send_ = false;
  uint32_t ssrc_ = 0;
  SequenceNumberUnwrapper unwrapper_;
  PlayoutDelay delay_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_PLAYOUT_DELAY_STATE_H_
