// Big-endian reads and writes of the unsigned widths RTP and RTCP use.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_BYTE_IO_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_BYTE_IO_H_

#include <cstdint>

namespace rtcore_qos {

// Works byte by byte, so p needs no alignment and the host byte order does not matter: 0x12, 0x34
// gives 0x1234.
inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadBe24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t ReadBe32(const uint8_t* p) {
  // The cast comes before the shift because a byte promoted to int could be shifted into the sign
  // bit.
  return static_cast<uint32_t>(p[0]) << 24 | ReadBe24(p + 1);
}
inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Drops the top 8 bits of v: 0x01020304 is written as 02 03 04. WriteBe32 relies on this.
inline void WriteBe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  WriteBe24(p + 1, v);
}

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_BYTE_IO_H_
