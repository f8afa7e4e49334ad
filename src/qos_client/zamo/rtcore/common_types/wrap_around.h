// Order of RTP sequence numbers and timestamps, which wrap around: `value` is newer than
// `prev` when it follows within half the range; at a distance of exactly half the range the
// larger number counts as newer.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_WRAP_AROUND_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_WRAP_AROUND_H_

#include <cstdint>

namespace rtcore_qos {

inline bool IsNewerSequenceNumber(uint16_t value, uint16_t prev) {
  const uint16_t diff = static_cast<uint16_t>(value - prev);
  return diff == 0x8000 ? value > prev : diff != 0 && diff < 0x8000;
}

inline bool IsNewerTimestamp(uint32_t value, uint32_t prev) {
  const uint32_t diff = value - prev;
  return diff == 0x80000000u ? value > prev : diff != 0 && diff < 0x80000000u;
}

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_WRAP_AROUND_H_
