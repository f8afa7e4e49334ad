// The ids a stream negotiated for its header-extension kinds: 16 types by id and 14 ids by
// type. A plain value owned by one stream and copied into packets and parsers.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_EXTENSION_MAP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_EXTENSION_MAP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {

struct RtpExtension {
  std::string uri;
  int id = 0;
};

class RtpHeaderExtensionMap {
 public:
  static constexpr int kMinId = 1;
  static constexpr int kMaxId = 15;  // accepted, though on the wire id 15 ends the block

  RtpHeaderExtensionMap();
  explicit RtpHeaderExtensionMap(const std::vector<RtpExtension>& extensions);

  // False (with a warning) for an unknown URI or an id that cannot take the kind.
  bool RegisterByUri(int id, const std::string& uri);
  // False for a type outside 1..13 or an id that cannot take it.
  bool RegisterByType(int id, RTPExtensionType type);
  // Always true.
  bool Deregister(RTPExtensionType type);

  RTPExtensionType GetType(int id) const;
  // 0 when the type is unregistered.
  uint8_t GetId(RTPExtensionType type) const;

  // Header-extension block size for the registered kinds among (type, value size); 0 for none.
  size_t TotalLengthInBytes(const std::vector<std::pair<RTPExtensionType, size_t>>& sizes) const;

 private:
  bool Register(int id, RTPExtensionType type, const char* uri);

  RTPExtensionType types_[kMaxId + 1];
  uint8_t ids_[kRtpExtensionNumberOfExtensions];
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_EXTENSION_MAP_H_
