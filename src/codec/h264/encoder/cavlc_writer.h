// CAVLC entropy coding of the macroblock layer: the residual block writer (over the table's level
// and run extraction), the MB writer for the MB kinds the encoder makes (skip runs, intra 16x16 and
// 4x4 in I and P slices), the save, restore and bit-position operations the slice coder uses
// around an MB, and the CAVLC end of a slice. Bits go through the slice's bit writer. Called on
// the thread that codes the slice.
#ifndef CODEC_H264_ENCODER_CAVLC_WRITER_H_
#define CODEC_H264_ENCODER_CAVLC_WRITER_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeFuncPtrList;
struct SSlice;
struct SMB;

// Residual block categories of the coeff_token choice: nC of a block is its neighbours' mean,
// except for chroma DC, which has its own table.
constexpr int32_t kChromaDcNc = -1;

// Bytes that must stay free in a slice buffer after an MB.
constexpr int32_t kMbReserveBytes = 801;

// Writes one residual block; `highest_index` is 15, 14 or 3, `nc` the coeff_token context
// (kChromaDcNc for chroma DC). 0, or ENC_RETURN_VLCOVERFLOWFOUND when a level is beyond the
// escape code.
int32_t CavlcWriteResidualBlock(const SPikeFuncPtrList* funcs, const int16_t* levels,
                                int32_t highest_index, bool has_levels, int32_t nc, SBitWriter* bs);

// True when fewer than kMbReserveBytes stay free in the writer's buffer, or a store failed.
bool BsNearlyFull(const SBitWriter* bs);

// Standard numbers of the encoder's 16x16 and chroma prediction modes.
extern const uint8_t g_kuiI16StandardMode[7];
extern const uint8_t g_kuiChromaStandardMode[7];
// True unless the MB is P 8x8 with a quadrant split below 8x8 (no 8x8 transform then).
bool AllSubMbs8x8(const SMB* mb);

// Writes one MB (a skipped MB only extends the skip run). 0, or ENC_RETURN_VLCOVERFLOWFOUND when
// a block cannot be written or fewer than kMbReserveBytes stay free.
int32_t PikeWriteMbCavlc(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb);

// The coder state before an MB and a value of the caller's (the pending skip run); CABAC slices
// keep their engine in sCabac.
struct SDynamicSlicingStack {
  uint8_t* pBufCur = nullptr;
  uint32_t uiPendingBits = 0;
  int32_t iFreeBits = 0;
  uint8_t uiLastMbQp = 0;
  int32_t iValue = 0;
  SCabacSavedState sCabac;
  // The MB may be undone at a size-limited slice's boundary, whatever room the buffer has.
  bool bBoundaryUndo = true;
  // The CABAC save kept the engine; left out when the MB cannot be undone.
  bool bCabacSaved = false;
};
void CavlcSaveMbCodingState(SDynamicSlicingStack* stack, SSlice* slice, int32_t value);
int32_t CavlcRestoreMbCodingState(SDynamicSlicingStack* stack, SSlice* slice);
// Bits written into the slice's buffer.
int32_t CavlcSliceBitPosition(SSlice* slice);
// A 1 bit, zero bits to the byte boundary, and the pending word stored.
int32_t WriteSliceDataEnd(SSlice* slice);

// QPc of H.264 for clip(qp + offset, 0, 51); inline, as every macroblock sets it.
inline uint8_t ChromaQpOf(int32_t qp, int32_t chroma_qp_offset) {
  // QPc for QPi 30..51 (below 30 QPc = QPi).
  static constexpr uint8_t kChromaQpAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  const int32_t sum = qp + chroma_qp_offset;
  const int32_t qpi = sum < 0 ? 0 : (sum > 51 ? 51 : sum);
  return static_cast<uint8_t>(qpi < 30 ? qpi : kChromaQpAbove29[qpi - 30]);
}

// Installs the writer entries of the operation table for the entropy coder (CAVLC for mode 0,
// CABAC otherwise).
void SetupEntropyFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags, int32_t entropy_coding_mode);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_CAVLC_WRITER_H_
