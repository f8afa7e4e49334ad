// RTCP source description (packet type 202), CNAME items only, up to 31 chunks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SDES_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SDES_H_

#include <string>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Sdes : public RtcpPacket {
 public:
  struct Chunk {
    uint32_t ssrc = 0;
    std::string cname;
  };
  static constexpr uint8_t kPacketType = 202;
  static constexpr size_t kMaxNumberOfChunks = 0x1f;
  static constexpr size_t kMaxCnameLength = 255;

  // False (warning) for a malformed packet; the chunks stay as they were. Chunks without a
  // CNAME are dropped.
  bool Parse(const CommonHeader& packet);
  // False (warning) with 31 chunks present or a CNAME longer than 255 bytes.
  bool AddCName(uint32_t ssrc, const std::string& cname);
  const std::vector<Chunk>& chunks() const { return chunks_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<Chunk> chunks_;
  size_t block_length_ = kHeaderLength;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SDES_H_
