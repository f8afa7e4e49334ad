#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"

namespace rtcore_qos {

RtpFeedback* NullObjectRtpFeedback() {
  // Never destroyed, so receivers that outlive static destruction still hold a valid sink.
  static NullRtpFeedback* const null_feedback = new NullRtpFeedback();
  return null_feedback;
}

}  // namespace rtcore_qos
