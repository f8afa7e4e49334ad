/*
 * Packs bit fields into a byte buffer through a 32-bit word filled from the top. A write that
 * leaves room in the word only updates it; one that fills it stores four bytes and starts the next
 * word with the leftover bits. The Exp-Golomb and trailing-bit helpers build on these writes and
 * pass their errors on. A stream must end with BsFlush, or its last pending bits never reach the
 * buffer.
 */
#include "codec/h264/encoder/bit_writer.h"

#include <cstring>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

// Stores the full pending word; false when its four bytes would pass the end.
bool StoreWord(SBitWriter* bs) {
  if (bs->pBufEnd - bs->pBufCur < 4) {
    bs->bOverflow = true;
    return false;
  }
  // Most significant byte first: one byte-swapped store on little-endian hosts.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint32_t w = __builtin_bswap32(bs->uiPendingBits);
#else
  const uint32_t w = bs->uiPendingBits;
#endif
  memcpy(bs->pBufCur, &w, sizeof(w));
  bs->pBufCur += 4;
  bs->uiPendingBits = 0;
  bs->iFreeBits = 32;
  return true;
}

}  // namespace

void BsInit(SBitWriter* bs, uint8_t* buffer, int32_t size) {
  bs->pBufStart = buffer;
  bs->pBufCur = buffer;
  bs->pBufEnd = buffer + (size > 0 ? size : 0);
  bs->uiPendingBits = 0;
  bs->iFreeBits = 32;
  bs->bOverflow = false;
}

int32_t BsWriteBitsStore(SBitWriter* bs, int32_t n, uint32_t value) {
  if (bs->bOverflow) return ENC_RETURN_MEMOVERFLOWFOUND;
  if (n <= 0) return ENC_RETURN_SUCCESS;
  if (n < 32) value &= (1u << n) - 1;
  if (n < bs->iFreeBits) {
    bs->iFreeBits -= n;
    bs->uiPendingBits |= value << bs->iFreeBits;
    return ENC_RETURN_SUCCESS;
  }
  // Fill the word with the high bits, store it, keep the rest.
  const int32_t rest = n - bs->iFreeBits;
  bs->uiPendingBits |= rest < 32 ? value >> rest : 0;
  const uint32_t saved_bits = bs->uiPendingBits;
  const int32_t saved_free = bs->iFreeBits;
  bs->iFreeBits = 0;
  if (!StoreWord(bs)) {
    bs->uiPendingBits = saved_bits;
    // The old free count keeps BsGetBitPos at the position before the failed write.
    bs->iFreeBits = saved_free;
    return ENC_RETURN_MEMOVERFLOWFOUND;
  }
  if (rest > 0) {
    bs->iFreeBits = 32 - rest;
    bs->uiPendingBits = (value & ((1u << rest) - 1)) << bs->iFreeBits;
  }
  return ENC_RETURN_SUCCESS;
}

int32_t BsWriteOneBit(SBitWriter* bs, uint32_t bit) { return BsWriteBits(bs, 1, bit & 1); }

int32_t BsWriteUELong(SBitWriter* bs, uint32_t value) {
  // codeNum + 1 written in 2 * len - 1 bits: len - 1 zeros, then len bits of codeNum + 1.
  const uint64_t code = static_cast<uint64_t>(value) + 1;
  // For value 0xFFFF, code is 0x10000 and len 17: 16 zeros, then 17 bits, 33 in all.
  const int32_t len = 64 - __builtin_clzll(code);
  int32_t ret = BsWriteBits(bs, len - 1, 0);
  if (ret == ENC_RETURN_SUCCESS && len > 32) ret = BsWriteBits(bs, len - 32, 0);
  if (ret == ENC_RETURN_SUCCESS) {
    ret = BsWriteBits(bs, len > 32 ? 32 : len, static_cast<uint32_t>(code));
  }
  return ret;
}

int32_t BsRbspTrailingBits(SBitWriter* bs) {
  const int32_t ret = BsWriteOneBit(bs, 1);
  if (ret != ENC_RETURN_SUCCESS) return ret;
  // The free count modulo 8 is the distance to the byte boundary: 19 free bits need 3 zeros, and 0
  // writes nothing.
  return BsWriteBits(bs, bs->iFreeBits & 7, 0);
}

int32_t BsFlush(SBitWriter* bs) {
  if (bs->bOverflow) return ENC_RETURN_MEMOVERFLOWFOUND;
  // Rounded up, so 9 pending bits take 2 bytes, the unused low bits going out as zeros.
  const int32_t filled = (32 - bs->iFreeBits + 7) >> 3;
  if (bs->pBufEnd - bs->pBufCur < filled) {
    bs->bOverflow = true;
    return ENC_RETURN_MEMOVERFLOWFOUND;
  }
  for (int32_t i = 0; i < filled; ++i) {
    bs->pBufCur[i] = static_cast<uint8_t>(bs->uiPendingBits >> (24 - 8 * i));
  }
  bs->pBufCur += filled;
  bs->uiPendingBits = 0;
  bs->iFreeBits = 32;
  return ENC_RETURN_SUCCESS;
}

bool BsIsByteAligned(const SBitWriter* bs) { return (bs->iFreeBits & 7) == 0; }

}  // namespace PikeEnc
