// The encoder's big-endian bit writer. Bits gather left-aligned in a 32-bit word and are stored
// four bytes at a time, most significant byte first. Every store checks the buffer's end: a write
// that would pass it stores nothing, and the writer reports ENC_RETURN_MEMOVERFLOWFOUND until it
// is re-initialised, so a macroblock larger than the caller's margin cannot overrun the buffer.
// Not thread-safe: each writer belongs to the thread that codes into its buffer.
#ifndef CODEC_H264_ENCODER_BIT_WRITER_H_
#define CODEC_H264_ENCODER_BIT_WRITER_H_

#include <cstdint>

namespace PikeEnc {

struct SBitWriter {
  uint8_t* pBufStart = nullptr;
  uint8_t* pBufEnd = nullptr;
  uint8_t* pBufCur = nullptr;  // next byte to store
  uint32_t uiPendingBits = 0;  // bits not yet stored, left-aligned
  int32_t iFreeBits = 32;      // free bits in uiPendingBits
  bool bOverflow = false;      // a store would have passed pBufEnd
};

// Points the writer at size bytes from buffer, with an empty word.
void BsInit(SBitWriter* bs, uint8_t* buffer, int32_t size);
// Writes the low n bits of value (n 0..32). Results: 0, or ENC_RETURN_MEMOVERFLOWFOUND. Bits
// that fit the pending word are added here, inline; a write that fills the word (or fails) goes
// through BsWriteBitsStore, which takes the same arguments.
int32_t BsWriteBitsStore(SBitWriter* bs, int32_t n, uint32_t value);
inline int32_t BsWriteBits(SBitWriter* bs, int32_t n, uint32_t value) {
  if (n > 0 && n < bs->iFreeBits && !bs->bOverflow) {
    bs->iFreeBits -= n;
    bs->uiPendingBits |= (value & ((1u << n) - 1)) << bs->iFreeBits;
    return 0;
  }
  return BsWriteBitsStore(bs, n, value);
}
int32_t BsWriteOneBit(SBitWriter* bs, uint32_t bit);
// Unsigned and signed Exp-Golomb codes. A code of up to 31 bits (value below 0xFFFF) is its
// codeNum + 1 written in 2 * len - 1 bits, the len - 1 leading zeros included, in one write;
// longer codes go through BsWriteUELong.
int32_t BsWriteUELong(SBitWriter* bs, uint32_t value);
inline int32_t BsWriteUE(SBitWriter* bs, uint32_t value) {
  if (value < 0xFFFFu) {
    const uint32_t code = value + 1;
    return BsWriteBits(bs, 2 * (32 - __builtin_clz(code)) - 1, code);
  }
  return BsWriteUELong(bs, value);
}
inline int32_t BsWriteSE(SBitWriter* bs, int32_t value) {
  const int64_t v = value;
  return BsWriteUE(bs, static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}
// A 1 bit and zero bits to the byte boundary.
int32_t BsRbspTrailingBits(SBitWriter* bs);
// Stores the filled bytes of the pending word and restarts with an empty word.
int32_t BsFlush(SBitWriter* bs);
// Whole bytes written so far, the pending word's full bytes included (inline: the rate control
// asks for the position twice per MB).
inline int32_t BsGetBytePos(const SBitWriter* bs) {
  return (static_cast<int32_t>(bs->pBufCur - bs->pBufStart) * 8 - bs->iFreeBits + 32) >> 3;
}
inline int32_t BsGetBitPos(const SBitWriter* bs) {
  return static_cast<int32_t>(bs->pBufCur - bs->pBufStart) * 8 + 32 - bs->iFreeBits;
}
bool BsIsByteAligned(const SBitWriter* bs);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_BIT_WRITER_H_
