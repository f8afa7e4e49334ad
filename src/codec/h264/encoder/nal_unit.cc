#include "codec/h264/encoder/nal_unit.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

constexpr int32_t kShortHeaderLength = 4;  // start code and one header byte
constexpr int32_t kSvcHeaderLength = 7;    // and the three SVC extension bytes

void OpenEntry(SNalUnit* nal, const SBitWriter* bs, int32_t nal_type, int32_t nal_ref_idc) {
  const int32_t pos = BsGetBytePos(bs);
  nal->uiUnitType = nal_type;
  nal->uiRefIdc = static_cast<uint8_t>(nal_ref_idc);
  nal->pRbsp = bs->pBufStart + pos;
  nal->iRbspStart = pos;
  nal->iRbspSize = 0;
  nal->bInFrameBuffer = false;
}

}  // namespace

int32_t NalUnitOpen(SPikeEncoderOutput* out, int32_t nal_type, int32_t nal_ref_idc) {
  return SliceNalUnitOpen(&out->sBsWrite, out->sNalList, out->iCountNals, &out->iNalIndex, nal_type,
                          nal_ref_idc);
}

int32_t NalUnitClose(SPikeEncoderOutput* out) {
  return SliceNalUnitClose(&out->sBsWrite, out->sNalList, out->iCountNals, &out->iNalIndex);
}

int32_t SliceNalUnitOpen(const SBitWriter* bs, SNalUnit* list, int32_t capacity, int32_t* nal_index,
                         int32_t nal_type, int32_t nal_ref_idc) {
  // A full list would make the entry land past its end.
  if (*nal_index < 0 || *nal_index >= capacity) return ENC_RETURN_MEMOVERFLOWFOUND;
  OpenEntry(&list[*nal_index], bs, nal_type, nal_ref_idc);
  return ENC_RETURN_SUCCESS;
}

int32_t SliceNalUnitClose(const SBitWriter* bs, SNalUnit* list, int32_t capacity,
                          int32_t* nal_index) {
  if (*nal_index < 0 || *nal_index >= capacity) return ENC_RETURN_MEMOVERFLOWFOUND;
  SNalUnit* nal = &list[*nal_index];
  nal->iRbspSize = BsGetBytePos(bs) - nal->iRbspStart;
  ++*nal_index;
  return ENC_RETURN_SUCCESS;
}

int32_t EncodeNalUnit(const SNalUnit* nal, const SNalUnitHeaderExt* ext, int32_t dst_capacity,
                      uint8_t* dst, int32_t* out_length) {
  const int32_t type = nal->uiUnitType;
  const bool svc = type == NAL_UNIT_PREFIX || type == NAL_UNIT_CODED_SLICE_EXT;
  const int32_t header = svc ? kSvcHeaderLength : kShortHeaderLength;
  const int32_t size = nal->iRbspSize;
  if (size < 0) return kNalNegativeSize;
  // Emulation prevention adds at most one byte per two payload bytes.
  const int64_t needed = 3 * (static_cast<int64_t>(header) + size + 1) / 2;
  if (dst_capacity < needed) return kNalDestinationTooSmall;

  uint8_t* p = dst;
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  *p++ = 1;
  *p++ = static_cast<uint8_t>((nal->uiRefIdc << 5) | (type & 0x1f));
  if (svc) {
    *p++ = static_cast<uint8_t>(0x80 | (ext->bIdrFlag ? 0x40 : 0));
    *p++ = static_cast<uint8_t>(0x80 | ((ext->uiDependencyId & 7) << 4));
    *p++ = static_cast<uint8_t>(((ext->uiTemporalId & 7) << 5) |
                                (ext->bDiscardableFlag ? 0x08 : 0) | 7);
  }
  const uint8_t* src = nal->pRbsp;
  int32_t zeros = 0;  // zero bytes just copied (0, 1 or 2)
  int32_t i = 0;
  while (i < size) {
    // Eight bytes without a zero byte, entered after fewer than two zeros, need no escape (an
    // escape needs two zeros right before it) and leave no zeros: copied as one word.
    if (zeros < 2 && size - i >= 8) {
      uint64_t word;
      std::memcpy(&word, src + i, sizeof(word));
      if (((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) == 0) {
        std::memcpy(p, &word, sizeof(word));
        p += 8;
        i += 8;
        zeros = 0;
        continue;
      }
    }
    // Otherwise up to the next word boundary byte by byte.
    const int32_t end = std::min(size, i + 8);
    for (; i < end; ++i) {
      const uint8_t b = src[i];
      if (zeros == 2 && b <= 3) {
        *p++ = 3;
        zeros = 0;
      }
      *p++ = b;
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }
  *out_length = static_cast<int32_t>(p - dst);
  return ENC_RETURN_SUCCESS;
}

int32_t WritePrefixNalRbsp(SBitWriter* bs, int32_t nal_ref_idc, bool /*idr*/) {
  if (nal_ref_idc <= 0) return ENC_RETURN_SUCCESS;
  int32_t ret = BsWriteOneBit(bs, 0);                         // store_ref_base_pic_flag
  if (ret == ENC_RETURN_SUCCESS) ret = BsWriteOneBit(bs, 0);  // additional_prefix_nal_unit_ext
  if (ret == ENC_RETURN_SUCCESS) ret = BsRbspTrailingBits(bs);
  if (ret == ENC_RETURN_SUCCESS) ret = BsFlush(bs);
  return ret;
}

}  // namespace PikeEnc
