/*
 * Reads and writes bit fields at a position held as a byte offset plus a bit offset. Reads go
 * through PeekBits and then ConsumeBits, which moves the position only once the size has been
 * checked. The Exp-Golomb readers build on these and step back with Seek when a code is cut short
 * or too long. BitWriter shares the same position, so writing advances it just as reading does.
 */
#include "common/rtcore/rtc_base/bit_buffer.h"

#include "common/rtcore/rtc_base/checks.h"

namespace rtc {
namespace {

// The bits [bit_offset, bit_offset + count) of `byte` as a right-aligned value.
uint8_t BitsOfByte(uint8_t byte, size_t bit_offset, size_t count) {
  // The cast drops the bits before the range: for 0xB4, offset 2 and count 3, shifted is 0xD0 and
  // the result is 6. The range must lie within the byte.
  const uint8_t shifted = static_cast<uint8_t>(byte << bit_offset);
  return static_cast<uint8_t>(shifted >> (8 - count));
}

// Number of significant bits of a non-zero value.
int SignificantBits(uint64_t value) {
  int bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

}  // namespace

BitBuffer::BitBuffer(const uint8_t* bytes, size_t byte_count)
    : bytes_(bytes), byte_count_(byte_count) {}

uint64_t BitBuffer::RemainingBitCount() const {
  // Cannot go below zero: ConsumeBits and Seek keep the bit offset at 0 when the byte offset
  // reaches the end.
  return (static_cast<uint64_t>(byte_count_) - byte_offset_) * 8 - bit_offset_;
}

bool BitBuffer::PeekBits(uint32_t* val, size_t bit_count) {
  if (val == nullptr || bit_count > 32 || bit_count > RemainingBitCount()) return false;
  // Handled before any byte is touched, since at the end of the buffer there is none to read.
  if (bit_count == 0) {
    *val = 0;
    return true;
  }
  const uint8_t* bytes = bytes_ + byte_offset_;
  const size_t first = 8 - bit_offset_;
  if (bit_count <= first) {
    *val = BitsOfByte(*bytes, bit_offset_, bit_count);
    return true;
  }
  // Takes the rest of the current byte, then whole bytes, then the top of the last: 16 bits from
  // bit offset 3 are read as 5, 8 and 3.
  uint64_t bits = BitsOfByte(*bytes++, bit_offset_, first);
  size_t left = bit_count - first;
  while (left >= 8) {
    bits = (bits << 8) | *bytes++;
    left -= 8;
  }
  if (left > 0) bits = (bits << left) | BitsOfByte(*bytes, 0, left);
  *val = static_cast<uint32_t>(bits);
  return true;
}

bool BitBuffer::ReadBits(uint32_t* val, size_t bit_count) {
  return PeekBits(val, bit_count) && ConsumeBits(bit_count);
}

bool BitBuffer::ReadUInt8(uint8_t* val) {
  uint32_t bits = 0;
  if (!ReadBits(&bits, 8)) return false;
  *val = static_cast<uint8_t>(bits);
  return true;
}

bool BitBuffer::ConsumeBits(size_t bit_count) {
  if (bit_count > RemainingBitCount()) return false;
  // From bit offset 6, consuming 5 bits gives 11, which is one byte further at bit 3.
  byte_offset_ += (bit_offset_ + bit_count) / 8;
  bit_offset_ = (bit_offset_ + bit_count) % 8;
  return true;
}

bool BitBuffer::ConsumeBytes(size_t byte_count) {
  // Refuse counts whose bit length would wrap around.
  if (byte_count > byte_count_) return false;
  return ConsumeBits(byte_count * 8);
}

bool BitBuffer::ReadExponentialGolomb(uint32_t* val) {
  uint32_t ignored = 0;
  return ReadExponentialGolombWithBitCount(val, &ignored);
}

bool BitBuffer::ReadExponentialGolombWithBitCount(uint32_t* val, uint32_t* bit_count) {
  if (val == nullptr || bit_count == nullptr) return false;
  const size_t original_byte_offset = byte_offset_;
  const size_t original_bit_offset = bit_offset_;

  size_t zero_bits = 0;
  uint32_t bit = 0;
  // Counts the leading zeros but only peeks at the 1 bit, which belongs to the value read next.
  // For 00101 that is two zeros, then 101, so 5 - 1 = 4 with a length of 5 bits.
  while (PeekBits(&bit, 1) && bit == 0) {
    ConsumeBits(1);
    ++zero_bits;
    // With 31 zeros the value still fits the 32 bits ReadBits can return; one more zero makes the
    // code unreadable.
    if (zero_bits > 31) break;
  }
  uint32_t value = 0;
  if (zero_bits > 31 || !ReadBits(&value, zero_bits + 1)) {
    // Puts back the position from before the zeros were consumed; it was valid then, so the seek
    // succeeds.
    RTC_CHECK(Seek(original_byte_offset, original_bit_offset));
    return false;
  }
  *val = value - 1;
  *bit_count = static_cast<uint32_t>(2 * zero_bits + 1);
  return true;
}

bool BitBuffer::ReadSignedExponentialGolomb(int32_t* val) {
  uint32_t code = 0;
  if (!ReadExponentialGolomb(&code)) return false;
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2. The
  // largest code, 0xFFFFFFFE, gives -2147483647, so the result always fits.
  if (code & 1) {
    *val = static_cast<int32_t>(code / 2 + 1);
  } else {
    *val = -static_cast<int32_t>(code / 2);
  }
  return true;
}

bool BitBuffer::Seek(size_t byte_offset, size_t bit_offset) {
  if (bit_offset > 7 || byte_offset > byte_count_ ||
      (byte_offset == byte_count_ && bit_offset != 0)) {
    return false;
  }
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}

void BitBuffer::GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) {
  RTC_CHECK(out_byte_offset != nullptr);
  RTC_CHECK(out_bit_offset != nullptr);
  *out_byte_offset = byte_offset_;
  *out_bit_offset = bit_offset_;
}

// Both pointers name the same memory; the base class keeps only a const one, so writing needs its
// own.
BitWriter::BitWriter(uint8_t* bytes, size_t byte_count)
    : BitBuffer(bytes, byte_count), writable_bytes_(bytes) {}

bool BitWriter::WriteBits(uint64_t val, size_t bit_count) {
  // Zero bits are refused because the shift below would then be by 64, which is undefined.
  if (bit_count < 1 || bit_count > 64 || bit_count > RemainingBitCount()) return false;
  // The bits to write, at the top of 64.
  uint64_t bits = val << (64 - bit_count);
  uint8_t* byte = writable_bytes_ + byte_offset_;
  size_t left = bit_count;

  const size_t first = 8 - bit_offset_ < left ? 8 - bit_offset_ : left;
  // The low byte of the shifted 0xFF00 has its top `first` bits set: 3 gives 0xE0, which at bit
  // offset 5 becomes the mask 0x07.
  const uint8_t top_bits = static_cast<uint8_t>(0xFF00u >> first);
  const uint8_t first_mask = static_cast<uint8_t>(top_bits >> bit_offset_);
  const uint8_t first_bits = static_cast<uint8_t>((bits >> 56) >> bit_offset_);
  *byte = static_cast<uint8_t>((*byte & ~first_mask) | (first_bits & first_mask));
  ++byte;
  left -= first;
  bits = first < 64 ? bits << first : 0;

  while (left >= 8) {
    *byte++ = static_cast<uint8_t>(bits >> 56);
    bits <<= 8;
    left -= 8;
  }
  // The remaining bits go to the top of the last byte, and the mask keeps what follows them.
  if (left > 0) {
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> left);
    *byte = static_cast<uint8_t>((*byte & ~mask) | (static_cast<uint8_t>(bits >> 56) & mask));
  }
  return ConsumeBits(bit_count);
}

bool BitWriter::WriteExponentialGolomb(uint32_t val) {
  if (val == 0xFFFFFFFFu) return false;
  const uint64_t coded = static_cast<uint64_t>(val) + 1;
  // Asking for 2 * length - 1 bits makes WriteBits supply the leading zeros: 4 is coded as 5,
  // three bits long, and written as 00101.
  const int length = SignificantBits(coded);
  return WriteBits(coded, static_cast<size_t>(2 * length - 1));
}

}  // namespace rtc
