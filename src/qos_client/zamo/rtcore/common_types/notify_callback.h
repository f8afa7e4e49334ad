// What the real-time stack tells the server through the QoS engine: screen-content (scc) and
// RTCP-based rate-control (rcc) notifications for a track, and reports of the real sequence
// numbers received. The engine implements it; the implementation moves the work to the call's
// worker queue, so any thread may call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_NOTIFY_CALLBACK_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_NOTIFY_CALLBACK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace rtcore_qos {

// One run of received real sequence numbers.
struct RealSnElement {
  uint16_t count = 0;  // real sequence numbers received in the run
  uint32_t value = 0;  // the first in the high 16 bits, the last in the low 16 bits
};

class NotifyCallback {
 public:
  virtual ~NotifyCallback() = default;
  virtual void NotifyCallbackScc(const std::string& text, uint8_t need_ack, uint32_t ssrc) = 0;
  virtual void NotifyCallbackRcc(const std::string& text, uint8_t need_ack, uint32_t ssrc) = 0;
  // `text` is not used by the engine.
  virtual void NotifyCallbackRealSn(const std::string& text, uint8_t need_ack, uint32_t ssrc,
                                    const std::vector<RealSnElement>& elements) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_NOTIFY_CALLBACK_H_
