// Bit reader and writer used by the H.264 parameter-set parsers and the VUI rewriter: most
// significant bit first, with the unsigned and signed Exp-Golomb codes of H.264 syntax. A
// read or write that does not fit returns false and leaves the position where it was.
// Neither class owns its bytes.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_BIT_IO_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_BIT_IO_H_

#include <cstddef>
#include <cstdint>

namespace rtcore {

class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t byte_count);

  uint64_t RemainingBitCount() const;
  bool PeekBits(uint32_t* val, size_t bit_count);
  bool ReadBits(uint32_t* val, size_t bit_count);
  bool ReadUInt8(uint8_t* val);
  bool ConsumeBits(size_t bit_count);
  bool ReadExponentialGolomb(uint32_t* val);
  bool ReadSignedExponentialGolomb(int32_t* val);
  bool Seek(size_t byte_offset, size_t bit_offset);
  void GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) const;

 private:
  const uint8_t* bytes_;
  size_t byte_count_;
  size_t byte_offset_ = 0;
  size_t bit_offset_ = 0;
};

class BitWriter {
 public:
  BitWriter(uint8_t* bytes, size_t byte_count);

  uint64_t RemainingBitCount() const;
  // Low `bit_count` (1 to 64) bits of `val`, most significant first; other bits of a
  // partly written byte keep their values.
  bool WriteBits(uint64_t val, size_t bit_count);
  bool WriteExponentialGolomb(uint32_t val);
  bool Seek(size_t byte_offset, size_t bit_offset);
  void GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) const;

 private:
  uint8_t* bytes_;
  size_t byte_count_;
  size_t byte_offset_ = 0;
  size_t bit_offset_ = 0;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_BIT_IO_H_
