// Telephone events (RFC 4733) waiting for the audio RTP sender, oldest first, at most 20.
// Any thread may call: the API thread pushes while the sending thread pops.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_SEND_EVENT_QUEUE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_SEND_EVENT_QUEUE_H_

#include <cstdint>
#include <deque>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

class AudioSendEventQueue {
 public:
  struct Event {
    uint16_t duration_ms = 0;
    uint8_t payload_type = 0;
    uint8_t key = 0;
    uint8_t level = 0;
  };
  static constexpr size_t kMaxEvents = 20;

  // False (queue unchanged) when 20 events are already queued.
  bool Push(const Event& event);
  // False when the queue is empty.
  bool Pop(Event* event);
  bool HasPending() const;

 private:
  mutable rtc::CriticalSection crit_;
  std::deque<Event> events_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_SEND_EVENT_QUEUE_H_
