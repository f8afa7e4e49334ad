/*
 * Computes CRC-16/ARC a byte at a time from a 256-entry table built at compile time; passing a
 * result back in as `crc` continues the checksum over split data.
 */
#include "common/rtcore/rtc_base/crc16.h"

#include <array>

namespace rtc {
namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // 0xA001 is the polynomial 0x8005 bit-reversed, since bits are taken lowest first.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
static_assert(kCrc16Table[1] == 0xC0C1 && kCrc16Table[2] == 0xC181, "CRC-16/ARC table");

}  // namespace

uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, size_t length) {
  uint32_t c = crc;
  for (size_t i = 0; i < length; ++i) c = (c >> 8) ^ kCrc16Table[(c ^ bytes[i]) & 0xFF];
  return static_cast<uint16_t>(c);
}

}  // namespace rtc
