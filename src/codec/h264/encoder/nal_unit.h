// NAL units of the encoder's output: NalUnitOpen/NalUnitClose mark where each NAL unit's RBSP
// starts and ends in a bitstream buffer written through the bit writer; EncodeNalUnit turns one
// RBSP into an Annex B NAL unit (start code, header with the SVC extension for prefix and
// coded-slice-extension units, emulation prevention). The output record belongs to the frame
// driver; slice threads keep the same list in their own slice buffer.
#ifndef CODEC_H264_ENCODER_NAL_UNIT_H_
#define CODEC_H264_ENCODER_NAL_UNIT_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"

namespace PikeEnc {

enum EPikeNalUnitType : int32_t {
  NAL_UNIT_UNSPEC_0 = 0,
  NAL_UNIT_CODED_SLICE = 1,
  NAL_UNIT_CODED_SLICE_IDR = 5,
  NAL_UNIT_SEI = 6,
  NAL_UNIT_SPS = 7,
  NAL_UNIT_PPS = 8,
  NAL_UNIT_AU_DELIMITER = 9,
  NAL_UNIT_FILLER_DATA = 12,
  NAL_UNIT_PREFIX = 14,
  NAL_UNIT_SUBSET_SPS = 15,
  NAL_UNIT_CODED_SLICE_EXT = 20,
  // Non-IDR slices of a frame after a PPS re-inserted for long-term-reference recovery under
  // the resolution-change PPS (outside H.264).
  NAL_UNIT_CODED_SLICE_PPS_INSERTED = 22,
};

enum EPikeNalRefIdc : int32_t {
  NRI_PRI_LOWEST = 0,
  NRI_PRI_LOW = 1,
  NRI_PRI_HIGH = 2,
  NRI_PRI_HIGHEST = 3,
};

// EncodeNalUnit results besides ENC_RETURN_SUCCESS.
constexpr int32_t kNalDestinationTooSmall = 1;
constexpr int32_t kNalNegativeSize = 4;

struct SNalUnit {
  uint8_t* pRbsp = nullptr;
  int32_t iRbspSize = 0;
  bool bInFrameBuffer = false;
  uint8_t uiRefIdc = 0;
  int32_t uiUnitType = 0;
  int32_t iRbspStart = 0;  // byte position of the RBSP in its buffer
};

// The SVC extension values of prefix and coded-slice-extension headers.
struct SNalUnitHeaderExt {
  bool bIdrFlag = false;
  uint8_t uiDependencyId = 0;
  uint8_t uiTemporalId = 0;
  bool bDiscardableFlag = false;
};

// The encoder's output: the bitstream buffer of RBSPs, its writer and the NAL list.
struct SPikeEncoderOutput {
  uint8_t* pBsBuffer = nullptr;
  int32_t uiSize = 0;
  SBitWriter sBsWrite;
  SNalUnit* sNalList = nullptr;
  int32_t* pNalLen = nullptr;
  int32_t iCountNals = 0;  // capacity of sNalList and pNalLen
  int32_t iNalIndex = 0;
  int32_t iLayerBsIndex = 0;
};

// Opens the next entry of a NAL list at the writer's byte position. Result 0, or
// ENC_RETURN_MEMOVERFLOWFOUND when the list is full (nothing changes).
int32_t NalUnitOpen(SPikeEncoderOutput* out, int32_t nal_type, int32_t nal_ref_idc);
// Closes the open entry: its size is the bytes written since it opened.
int32_t NalUnitClose(SPikeEncoderOutput* out);
// The same over a slice's own buffer, writer and list.
int32_t SliceNalUnitOpen(const SBitWriter* bs, SNalUnit* list, int32_t capacity, int32_t* nal_index,
                         int32_t nal_type, int32_t nal_ref_idc);
int32_t SliceNalUnitClose(const SBitWriter* bs, SNalUnit* list, int32_t capacity,
                          int32_t* nal_index);

// Writes nal as an Annex B unit into dst. Results: 0 (out_length = bytes written, start code
// included), kNalDestinationTooSmall when dst_capacity < 1.5 x (header + payload + 1), and
// kNalNegativeSize; on failure nothing is written.
int32_t EncodeNalUnit(const SNalUnit* nal, const SNalUnitHeaderExt* ext, int32_t dst_capacity,
                      uint8_t* dst, int32_t* out_length);

// The RBSP of a prefix NAL unit: empty with nal_ref_idc 0, else two zero flags and the
// trailing bits, flushed.
int32_t WritePrefixNalRbsp(SBitWriter* bs, int32_t nal_ref_idc, bool idr);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_NAL_UNIT_H_
