// Test helpers: a callback that keeps every delivered datagram, and writing and parsing one
// packet through the common header.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_TEST_HELPERS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_TEST_HELPERS_H_

#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class CollectingCallback : public RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    packets.emplace_back(data, data + length);
  }
  std::vector<std::vector<uint8_t>> packets;
};

// The wire bytes of `packet` written alone into a large buffer.
inline std::vector<uint8_t> Build(const RtcpPacket& packet) {
  std::vector<uint8_t> buffer(packet.BlockLength() + 4);
  CollectingCallback callback;
  if (!packet.BuildExternalBuffer(buffer.data(), buffer.size(), &callback) ||
      callback.packets.size() != 1) {
    return {};
  }
  return callback.packets[0];
}

// Parses `wire` as one packet of type T; false when the header or the body is refused.
template <typename T>
bool ParseAs(const std::vector<uint8_t>& wire, T* out) {
  CommonHeader header;
  return header.Parse(wire.data(), wire.size()) && out->Parse(header);
}

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_TEST_HELPERS_H_
