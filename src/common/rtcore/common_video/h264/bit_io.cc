/*
 * Reads and writes bit fields, most significant bit first, and Exp-Golomb codes in a byte buffer
 * that the caller owns and must keep alive. The position is a byte offset plus a bit offset of 0
 * to 7. In the reader, PeekBits extracts and ConsumeBits moves on; the other reads build on these
 * two. A read or write that reports failure leaves the position where it was.
 */
#include "common/rtcore/common_video/h264/bit_io.h"

#include "common/rtcore/rtc_base/checks.h"

namespace rtcore {

BitReader::BitReader(const uint8_t* bytes, size_t byte_count)
    : bytes_(bytes), byte_count_(byte_count) {}

uint64_t BitReader::RemainingBitCount() const {
  return (static_cast<uint64_t>(byte_count_) - byte_offset_) * 8 - bit_offset_;
}

bool BitReader::PeekBits(uint32_t* val, size_t bit_count) {
  if (!val || bit_count > 32 || RemainingBitCount() < bit_count) return false;
  if (bit_count == 0) {
    *val = 0;
    return true;
  }
  // Gather up to five bytes, then cut the requested bits out of the 64-bit window.
  uint64_t window = 0;
  // At bit offset 6, reading 5 bits needs (6 + 5 + 7) / 8 = 2 bytes, and the window then drops 16
  // - 6 - 5 = 5 low bits. The worst case, 7 + 32 bits, takes five bytes.
  size_t needed = (bit_offset_ + bit_count + 7) / 8;
  for (size_t i = 0; i < needed; ++i) window = (window << 8) | bytes_[byte_offset_ + i];
  size_t total = needed * 8;
  window >>= total - bit_offset_ - bit_count;
  *val = static_cast<uint32_t>(window & ((uint64_t{1} << bit_count) - 1));
  return true;
}

bool BitReader::ReadBits(uint32_t* val, size_t bit_count) {
  return PeekBits(val, bit_count) && ConsumeBits(bit_count);
}

bool BitReader::ReadUInt8(uint8_t* val) {
  uint32_t v = 0;
  if (!ReadBits(&v, 8)) return false;
  *val = static_cast<uint8_t>(v);
  return true;
}

bool BitReader::ConsumeBits(size_t bit_count) {
  if (RemainingBitCount() < bit_count) return false;
  // Uses the old bit offset, so it must precede the next line: 6 + 5 bits moves one byte on, to
  // bit 3.
  byte_offset_ += (bit_offset_ + bit_count) / 8;
  bit_offset_ = (bit_offset_ + bit_count) % 8;
  return true;
}

bool BitReader::ReadExponentialGolomb(uint32_t* val) {
  if (!val) return false;
  size_t original_byte = byte_offset_;
  size_t original_bit = bit_offset_;
  size_t zeros = 0;
  uint32_t bit = 0;
  // Stops in front of the first 1 bit, which belongs to the value. For 00101 it skips two zeros,
  // reads 101 = 5 and returns 4. More than 31 zeros would need over 32 value bits and fails.
  while (PeekBits(&bit, 1) && bit == 0 && zeros <= 31) {
    ConsumeBits(1);
    ++zeros;
  }
  uint32_t value = 0;
  if (zeros > 31 || !ReadBits(&value, zeros + 1)) {
    // Undoes the skipped zeros; the saved position came from this reader, so Seek accepts it.
    RTC_CHECK(Seek(original_byte, original_bit))
        << "Seek(original_byte_offset, original_bit_offset)";
    return false;
  }
  *val = value - 1;
  return true;
}

bool BitReader::ReadSignedExponentialGolomb(int32_t* val) {
  uint32_t k = 0;
  if (!ReadExponentialGolomb(&k)) return false;
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 give 1, -1, 2, -2.
  if (k & 1) {
    *val = static_cast<int32_t>((static_cast<uint64_t>(k) + 1) / 2);
  } else {
    *val = -static_cast<int32_t>(k / 2);
  }
  return true;
}

bool BitReader::Seek(size_t byte_offset, size_t bit_offset) {
  // The end of the buffer is a valid position, but only at bit 0.
  if (bit_offset > 7 || byte_offset > byte_count_ ||
      (byte_offset == byte_count_ && bit_offset != 0)) {
    return false;
  }
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}

void BitReader::GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) const {
  RTC_CHECK(out_byte_offset != nullptr);
  RTC_CHECK(out_bit_offset != nullptr);
  *out_byte_offset = byte_offset_;
  *out_bit_offset = bit_offset_;
}

BitWriter::BitWriter(uint8_t* bytes, size_t byte_count) : bytes_(bytes), byte_count_(byte_count) {}

uint64_t BitWriter::RemainingBitCount() const {
  return (static_cast<uint64_t>(byte_count_) - byte_offset_) * 8 - bit_offset_;
}

bool BitWriter::WriteBits(uint64_t val, size_t bit_count) {
  // Zero bits are refused, unlike in PeekBits, because the shift below would then be by 64, which
  // is undefined.
  if (bit_count == 0 || bit_count > 64 || RemainingBitCount() < bit_count) return false;
  // Left-align the bits to write.
  uint64_t bits = val << (64 - bit_count);
  size_t left = bit_count;
  size_t byte = byte_offset_;
  size_t offset = bit_offset_;
  // Each pass fills one byte as far as it can and keeps the bits around the field. Five bits at
  // offset 6 go in as two under mask 0x03, then three under mask 0xE0.
  while (left > 0) {
    size_t room = 8 - offset;
    size_t take = left < room ? left : room;
    uint8_t chunk = static_cast<uint8_t>(bits >> (64 - take));
    uint8_t shift = static_cast<uint8_t>(room - take);
    uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    bytes_[byte] = static_cast<uint8_t>((bytes_[byte] & ~mask) | (chunk << shift));
    bits = take < 64 ? bits << take : 0;
    left -= take;
    offset += take;
    if (offset == 8) {
      offset = 0;
      ++byte;
    }
  }
  byte_offset_ = byte;
  bit_offset_ = offset;
  return true;
}

bool BitWriter::WriteExponentialGolomb(uint32_t val) {
  // Adding one would give 33 significant bits, more than ReadExponentialGolomb accepts.
  if (val == 0xFFFFFFFFu) return false;
  uint64_t v = static_cast<uint64_t>(val) + 1;
  size_t significant = 0;
  for (uint64_t t = v; t; t >>= 1) ++significant;
  // The zero prefix comes from the high bits of v: 4 becomes 5 = 101, written in 5 bits as 00101.
  // The longest code takes 63 bits.
  return WriteBits(v, 2 * significant - 1);
}

// Moves the position only; later writes replace the bits found there.
bool BitWriter::Seek(size_t byte_offset, size_t bit_offset) {
  if (bit_offset > 7 || byte_offset > byte_count_ ||
      (byte_offset == byte_count_ && bit_offset != 0)) {
    return false;
  }
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}

void BitWriter::GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) const {
  RTC_CHECK(out_byte_offset != nullptr);
  RTC_CHECK(out_bit_offset != nullptr);
  *out_byte_offset = byte_offset_;
  *out_bit_offset = bit_offset_;
}

}  // namespace rtcore
