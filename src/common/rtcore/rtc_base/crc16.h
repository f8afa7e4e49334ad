// CRC-16/ARC (reflected, polynomial 0xA001) over bytes; protects the Reed-Solomon FEC packets.
#ifndef COMMON_RTCORE_RTC_BASE_CRC16_H_
#define COMMON_RTCORE_RTC_BASE_CRC16_H_

#include <cstddef>
#include <cstdint>

namespace rtc {

// Continues `crc` over `length` bytes; the caller chooses the start value and keeps the result.
uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, size_t length);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_CRC16_H_
