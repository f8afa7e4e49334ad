#include "plugins/loas_writer.h"

#include <cstring>

namespace aac_loas {
namespace {

constexpr uint32_t kSyncWord = 0x2B7;
constexpr int32_t kSyncHeaderBytes = 3;  // sync word and length
constexpr int32_t kMaxAscBits = 8 * 64;
// StreamMuxConfig without its AudioSpecificConfig: useSameStreamMux, audioMuxVersion,
// allStreamsSameTimeFraming, numSubFrames (6), numProgram (4), numLayer (3), frameLengthType
// (3), latmBufferFullness (8), otherDataPresent, crcCheckPresent.
constexpr int32_t kMuxConfigBits = 1 + 1 + 1 + 6 + 4 + 3 + 3 + 8 + 1 + 1;
constexpr uint32_t kBufferFullnessVariableRate = 0xFF;

// MSB-first bit writer over a buffer the caller sized.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  void PutBytes(const uint8_t* data, int32_t count, int32_t bits_of_last = 8) {
    for (int32_t i = 0; i < count; ++i) {
      const int bits = i + 1 == count ? bits_of_last : 8;
      Put(static_cast<uint32_t>(data[i]) >> (8 - bits), bits);
    }
  }
  // Pads with zero bits to the next byte; returns the bytes written.
  int32_t Align() {
    while (bit_ != 0) PutBit(0);
    return byte_;
  }

 private:
  void PutBit(uint32_t bit) {
    if (bit_ == 0) out_[byte_] = 0;
    out_[byte_] = static_cast<uint8_t>(out_[byte_] | (bit << (7 - bit_)));
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
  }

  uint8_t* const out_;
  int32_t byte_ = 0;
  int bit_ = 0;
};

// MuxSlotLengthBytes: as many 255 bytes as fit, then the remainder (which may be 0).
int32_t SlotLengthBytes(int32_t unit_bytes) { return unit_bytes / 255 + 1; }

int32_t MuxElementBytes(int32_t asc_bits, int32_t unit_bytes) {
  const int64_t bits = kMuxConfigBits + asc_bits + 8 * int64_t{SlotLengthBytes(unit_bytes)} +
                       8 * int64_t{unit_bytes};
  const int64_t bytes = (bits + 7) / 8;
  return bytes > kMaxMuxElementBytes ? kMaxMuxElementBytes + 1 : static_cast<int32_t>(bytes);
}

}  // namespace

int32_t LoasFrameBytes(int32_t asc_bits, int32_t unit_bytes) {
  return kSyncHeaderBytes + MuxElementBytes(asc_bits, unit_bytes);
}

int32_t WriteLoasFrame(const uint8_t* asc, int32_t asc_bits, const uint8_t* unit,
                       int32_t unit_bytes, uint8_t* out, int32_t capacity) {
  if (!asc || asc_bits <= 0 || asc_bits > kMaxAscBits || unit_bytes < 0 ||
      (unit_bytes > 0 && !unit) || !out) {
    return -1;
  }
  const int32_t element = MuxElementBytes(asc_bits, unit_bytes);
  // The length field has 13 bits, and the caller's buffer is not written past.
  if (element > kMaxMuxElementBytes || kSyncHeaderBytes + element > capacity) return -1;

  BitWriter w(out);
  w.Put(kSyncWord, 11);
  w.Put(static_cast<uint32_t>(element), 13);
  // AudioMuxElement(1) with a StreamMuxConfig of its own.
  w.Put(0, 1);  // useSameStreamMux
  w.Put(0, 1);  // audioMuxVersion
  w.Put(1, 1);  // allStreamsSameTimeFraming
  w.Put(0, 6);  // numSubFrames: one
  w.Put(0, 4);  // numProgram: one
  w.Put(0, 3);  // numLayer: one
  w.PutBytes(asc, (asc_bits + 7) / 8, asc_bits % 8 == 0 ? 8 : asc_bits % 8);
  w.Put(0, 3);  // frameLengthType: lengths in bytes, per frame
  w.Put(kBufferFullnessVariableRate, 8);
  w.Put(0, 1);  // otherDataPresent
  w.Put(0, 1);  // crcCheckPresent
  // PayloadLengthInfo, then PayloadMux.
  for (int32_t left = unit_bytes;; left -= 255) {
    w.Put(static_cast<uint32_t>(left >= 255 ? 255 : left), 8);
    if (left < 255) break;
  }
  w.PutBytes(unit, unit_bytes);
  const int32_t written = w.Align();
  return written == kSyncHeaderBytes + element ? written : -1;
}

}  // namespace aac_loas
