// Hands each encoded frame of one published stream to its RTP/RTCP module with the RTP video
// header built from the codec-specific information. Inactive until SetActive(true), which
// also switches the modules' sending state. Thread-safe: one lock around both operations.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_SEND_STREAM_PAYLOAD_ROUTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_SEND_STREAM_PAYLOAD_ROUTER_H_

#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

struct CodecSpecificInfo;
class EncodedImage;
class RTPFragmentationHeader;
class RtpRtcp;

class PayloadRouter {
 public:
  struct Result {
    int error = 1;  // 0 sent, 1 not sent
    uint32_t frame_id = 0;
  };

  // The modules are not owned and must outlive the router.
  PayloadRouter(std::vector<RtpRtcp*> modules, int payload_type);
  ~PayloadRouter();

  PayloadRouter(const PayloadRouter&) = delete;
  PayloadRouter& operator=(const PayloadRouter&) = delete;

  void SetActive(bool active);
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* codec_info,
                        const RTPFragmentationHeader* fragmentation);

 private:
  rtc::CriticalSection lock_;
  bool active_ = false;
  const std::vector<RtpRtcp*> modules_;
  const int payload_type_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_SEND_STREAM_PAYLOAD_ROUTER_H_
