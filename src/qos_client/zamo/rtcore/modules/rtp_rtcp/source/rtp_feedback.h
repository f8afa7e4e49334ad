// What an RTP receiver tells its owner about the incoming stream, and the process-wide
// object that stands in when the owner gives none.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FEEDBACK_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FEEDBACK_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class RtpFeedback {
 public:
  virtual ~RtpFeedback() = default;
  // -1 on failure.
  virtual int32_t OnInitializeDecoder(int8_t payload_type, const char payload_name[32],
                                      int frequency, size_t channels, uint32_t rate) = 0;
  virtual void OnIncomingSSRCChanged(uint32_t ssrc) = 0;
  virtual void OnIncomingCSRCChanged(uint32_t csrc, bool added) = 0;
};

class NullRtpFeedback : public RtpFeedback {
 public:
  int32_t OnInitializeDecoder(int8_t, const char[32], int, size_t, uint32_t) override { return 0; }
  void OnIncomingSSRCChanged(uint32_t) override {}
  void OnIncomingCSRCChanged(uint32_t, bool) override {}
};

// Created on first use and never destroyed.
RtpFeedback* NullObjectRtpFeedback();

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FEEDBACK_H_
