// Bit-level reader and writer over a caller's bytes, most significant bit first, with the
// Exponential-Golomb codes of H.264 syntax. Neither owns its bytes. Reads and writes that do
// not fit return false and leave the position where it was. Each object belongs to the code
// that made it.
#ifndef COMMON_RTCORE_RTC_BASE_BIT_BUFFER_H_
#define COMMON_RTCORE_RTC_BASE_BIT_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace rtc {

class BitBuffer {
 public:
  BitBuffer(const uint8_t* bytes, size_t byte_count);

  BitBuffer(const BitBuffer&) = delete;
  BitBuffer& operator=(const BitBuffer&) = delete;

  uint64_t RemainingBitCount() const;

  // At most 32 bits, first bit most significant; Peek does not move.
  bool PeekBits(uint32_t* val, size_t bit_count);
  bool ReadBits(uint32_t* val, size_t bit_count);
  bool ReadUInt8(uint8_t* val);
  bool ConsumeBits(size_t bit_count);
  bool ConsumeBytes(size_t byte_count);

  bool ReadExponentialGolomb(uint32_t* val);
  bool ReadSignedExponentialGolomb(int32_t* val);
  // Also reports the length of the code in bits.
  bool ReadExponentialGolombWithBitCount(uint32_t* val, uint32_t* bit_count);

  // False for a bit offset above 7 or a place past the end.
  bool Seek(size_t byte_offset, size_t bit_offset);
  // Both pointers are required (fatal check otherwise).
  void GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset);

 protected:
  const uint8_t* const bytes_;
  const size_t byte_count_;
  size_t byte_offset_ = 0;
  size_t bit_offset_ = 0;  // 0-7, from the most significant bit
};

class BitWriter : public BitBuffer {
 public:
  BitWriter(uint8_t* bytes, size_t byte_count);

  // The low `bit_count` (1-64) bits of `val`, most significant first. Bits of the first and
  // last byte outside the written range keep their values.
  bool WriteBits(uint64_t val, size_t bit_count);
  // False for 0xFFFFFFFF, whose code would need 65 bits.
  bool WriteExponentialGolomb(uint32_t val);

 private:
  uint8_t* const writable_bytes_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_BIT_BUFFER_H_
