/*
 * Supplies the defaults and the locked state that media strategies inherit. The last payload and
 * the observer are read and written under crit_, with plain copies in and out.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_strategy.h"

#include <cstring>

namespace rtcore_qos {

RTPReceiverStrategy::RTPReceiverStrategy(RtpData* data_callback) : data_callback_(data_callback) {
  // PayloadUnion holds one media form at a time, so clearing its bytes gives a defined value to a
  // read that comes before the first set.
  std::memset(&last_payload_, 0, sizeof(last_payload_));
}

void RTPReceiverStrategy::CheckPayloadChanged(int8_t, PayloadUnion*, bool* should_discard) {
  *should_discard = false;
}

int32_t RTPReceiverStrategy::Energy(uint8_t[RTPHeader::kRtpCsrcSize]) const { return -1; }

void RTPReceiverStrategy::GetLastMediaSpecificPayload(PayloadUnion* payload) const {
  rtc::ScopedCriticalSection lock(&crit_);
  *payload = last_payload_;
}

void RTPReceiverStrategy::SetLastMediaSpecificPayload(const PayloadUnion& payload) {
  rtc::ScopedCriticalSection lock(&crit_);
  last_payload_ = payload;
}

void RTPReceiverStrategy::SetMediaExtensionObserver(MediaExtensionObserver* observer) {
  rtc::ScopedCriticalSection lock(&crit_);
  media_extension_observer_ = observer;
}

void RTPReceiverStrategy::NotifyMediaExtension(const RTPHeader& header) {
  MediaExtensionObserver* observer;
  {
    // Only the pointer is copied under the lock. The callback then runs with crit_ released, so an
    // observer must stay alive through a call already begun, even after being replaced.
    rtc::ScopedCriticalSection lock(&crit_);
    observer = media_extension_observer_;
  }
  if (observer && header.extension.hasMediaExtData) {
    observer->OnMediaExtension(header.extension.mediaExtData, kMediaExtensionType,
                               kMediaExtensionLength, header.ssrc);
  }
}

}  // namespace rtcore_qos
