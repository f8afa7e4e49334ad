// Turns a received datagram into an RTPHeader without building a packet object. Registration
// may run on another thread than parsing: the map is guarded and copied for each parse.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_PARSER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {

class RtpHeaderParser {
 public:
  // A parser with an empty extension map and the given FEC mode.
  static std::unique_ptr<RtpHeaderParser> Create(int fec_mode);

  virtual ~RtpHeaderParser() = default;
  // Clears `header` and fills it; false for a packet that is not a valid RTP header.
  virtual bool Parse(const uint8_t* packet, size_t length, RTPHeader* header) const = 0;
  virtual bool RegisterExtension(RTPExtensionType type, uint8_t id) = 0;
  virtual bool DeregisterExtension(RTPExtensionType type) = 0;
  // The registered id, 0 when none.
  virtual uint8_t GetExtensionId(RTPExtensionType type) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_PARSER_H_
