/*
 * Bounded FIFO whose three methods share one lock: Push appends at the back, Pop takes from the
 * front, and a full or empty queue is reported at once instead of waiting.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_send_event_queue.h"

namespace rtcore_qos {

bool AudioSendEventQueue::Push(const Event& event) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (events_.size() >= kMaxEvents) return false;
  events_.push_back(event);
  return true;
}

bool AudioSendEventQueue::Pop(Event* event) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (events_.empty()) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

bool AudioSendEventQueue::HasPending() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return !events_.empty();
}

}  // namespace rtcore_qos
