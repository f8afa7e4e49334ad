// Builders shared by the Reed-Solomon FEC tests: media packets with the picture-id-for-FEC
// extension and the receive-side view of a repair packet.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FEC_TEST_HELPERS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FEC_TEST_HELPERS_H_

#include <cstring>
#include <random>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_internal.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"

namespace rtcore_qos {
namespace rs_test {

constexpr uint32_t kSsrc = 0x5EED0001;
constexpr uint8_t kPicIdExtensionId = 5;
constexpr int kMediaPt = 98;
constexpr int kRsfecPt = 120;

// A video packet with the picture-id-for-FEC extension (tid `tid`) and `payload` random bytes.
inline std::vector<uint8_t> VideoPacket(uint16_t seq, size_t payload, uint32_t seed,
                                        bool marker = false, uint8_t tid = 0) {
  std::vector<uint8_t> p(12 + 16 + payload);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kMediaPt);
  WriteBe16(p.data() + 2, seq);
  WriteBe32(p.data() + 4, 9000u * seed);
  WriteBe32(p.data() + 8, kSsrc);
  PictureIdForFecInfo info;
  info.picture_id = static_cast<uint16_t>(seed & 0x7FFF);
  info.temporal_id_present = 1;
  info.temporal_id = tid;
  info.ref_delta_present = 1;
  info.ref_pic_id_delta = 1;
  p[0] = 0x90;
  const size_t block = rs_internal::WriteExtensionBlock(kPicIdExtensionId, info, 0, p.data() + 12);
  p.resize(12 + block + payload);
  std::mt19937 rng(seed);
  for (size_t b = 12 + block; b < p.size(); ++b) p[b] = static_cast<uint8_t>(rng());
  return p;
}

inline rtc::scoped_refptr<RsForwardErrorCorrection::Packet> ToPacket(
    const std::vector<uint8_t>& bytes) {
  rtc::scoped_refptr<RsForwardErrorCorrection::Packet> p(new RsForwardErrorCorrection::Packet());
  p->length = static_cast<uint16_t>(bytes.size());
  memcpy(p->data, bytes.data(), bytes.size());
  return p;
}

constexpr int kRedPt = 121;

// A repair packet as a RED carrier sends it: a 12-byte header with the RED payload type and
// the carrier's number, the RED byte, then the repair packet from its repair header on with
// sn_base relative to the carrier. `repair_header_offset` is where the repair header starts.
inline std::vector<uint8_t> WrapRepairInRed(const RsForwardErrorCorrection::Packet& repair,
                                            size_t repair_header_offset, uint16_t carrier_seq) {
  std::vector<uint8_t> out(repair.data, repair.data + 12);
  out[0] = 0x80;
  out[1] = kRedPt;
  WriteBe16(out.data() + 2, carrier_seq);
  out.push_back(kRsfecPt);
  out.insert(out.end(), repair.data + repair_header_offset, repair.data + repair.length);
  const uint16_t sn_base = ReadBe16(out.data() + 13 + 2);
  WriteBe16(out.data() + 13 + 2, static_cast<uint16_t>(carrier_seq - sn_base));
  return out;
}

// A media packet in RED: its header with the RED payload type, the RED byte, its payload.
inline std::vector<uint8_t> WrapMediaInRed(const std::vector<uint8_t>& media, size_t header) {
  std::vector<uint8_t> out(media.begin(), media.begin() + header);
  out[1] = static_cast<uint8_t>((media[1] & 0x80) | kRedPt);
  out.push_back(static_cast<uint8_t>(media[1] & 0x7F));
  out.insert(out.end(), media.begin() + header, media.end());
  return out;
}

}  // namespace rs_test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FEC_TEST_HELPERS_H_
