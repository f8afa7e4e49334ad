/*
 * Keeps the announced delay bounds and a flag that says they still need sending. A changed bound
 * raises the flag and records the unwrapped number of its packet; a later report for the same
 * stream lowers it. One lock covers all of this state.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/playout_delay_state.h"

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"

namespace rtcore_qos {

void PlayoutDelayState::Update(uint32_t ssrc, const PlayoutDelay& delay, uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t unwrapped = unwrapper_.Unwrap(sequence_number);
  unwrapper_.UpdateLast(unwrapped);
  if (delay.min_ms >= 0 && delay.min_ms != delay_.min_ms) {
    delay_.min_ms = delay.min_ms;
    send_ = true;
    highest_sequence_number_ = unwrapped;
  }
  if (delay.max_ms >= 0 && delay.max_ms != delay_.max_ms) {
    delay_.max_ms = delay.max_ms;
    send_ = true;
    highest_sequence_number_ = unwrapped;
  }
  ssrc_ = ssrc;
}

void PlayoutDelayState::OnReportBlocks(const std::vector<rtcp::ReportBlock>& report_blocks) {
  rtc::ScopedCriticalSection lock(&crit_);
  for (const rtcp::ReportBlock& block : report_blocks) {
    // Strictly greater: a change recorded at 65535 is still sent after a report of 65535 and stops
    // at 65536.
    if (send_ && block.source_ssrc() == ssrc_ &&
        block.extended_high_seq_num() > highest_sequence_number_) {
      send_ = false;
    }
  }
}

bool PlayoutDelayState::DelayToSend(PlayoutDelay* delay) const {
  rtc::ScopedCriticalSection lock(&crit_);
  *delay = delay_;
  return send_;
}

}  // namespace rtcore_qos
