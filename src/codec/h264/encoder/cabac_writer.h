// CABAC entropy coding of slice data: the slice start (alignment ones, context states for the
// slice's model and QP, engine start), the macroblock writer with its syntax elements and
// residual blocks (4x4, DC and 8x8), the save, restore and bit-position operations the slice
// coder uses around an MB, and the CABAC slice end. Runs on the thread that codes the slice.
#ifndef CODEC_H264_ENCODER_CABAC_WRITER_H_
#define CODEC_H264_ENCODER_CABAC_WRITER_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeFuncPtrList;
struct SSlice;
struct SMB;
struct SMbCache;
struct SCabacEncoder;
struct SDynamicSlicingStack;

// Residual block categories (ctxBlockCat).
enum ECabacBlockCat : int32_t {
  kCabacLumaDc = 0,   // intra 16x16 DC, 16 levels
  kCabacLumaAc = 1,   // intra 16x16 AC, 15 levels
  kCabacLuma4x4 = 2,  // 16 levels
  kCabacChromaDc = 3,
  kCabacChromaAc = 4,
  kCabacLuma8x8 = 5,  // 64 levels, no coded_block_flag
};
// First context of significant_coeff_flag, last_significant_coeff_flag and
// coeff_abs_level_minus1 of each category; 8x8 blocks map their scan position through
// g_kuiCabacSigCtxInc8x8 and g_kuiCabacLastCtxInc8x8.
extern const int16_t g_kiCabacSigCtxBase[6];
extern const int16_t g_kiCabacLastCtxBase[6];
extern const int16_t g_kiCabacAbsCtxBase[6];
extern const uint8_t g_kuiCabacSigCtxInc8x8[63];
extern const uint8_t g_kuiCabacLastCtxInc8x8[63];

// The encoder's 4 x 52 x 481 initial states (model, QP, context). 0 or ENC_RETURN_MEMALLOCERR.
int32_t InitCabacContextTables(SPikeEncoderContext* ctx);
void FreeCabacContextTables(SPikeEncoderContext* ctx);

// cabac_alignment_one_bit through the slice's writer, then the states of the slice's model and
// QP and the engine at the writer's byte position.
void BeginCabacSliceData(SPikeEncoderContext* ctx, SSlice* slice);
// The current context states of the slice (481 bytes, layout of SCabacEncoder::uiStates).
uint8_t* CabacSliceContextStates(SSlice* slice);

// Writes one MB, with end_of_slice_flag = 0 before every MB but the slice's first. 0, or
// ENC_RETURN_VLCOVERFLOWFOUND when fewer than kMbReserveBytes stay free in the buffer (the slice
// coder then restores the state and grows the buffer or raises the QP), or ENC_RETURN_UNEXPECTED
// for an MB kind the slice cannot hold.
int32_t PikeWriteMbCabac(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb);
// One residual block: coded_block_flag (context increment cbf_inc; none for 8x8 blocks),
// significance map, levels and signs. With `ts_flag_coded` (luma 4x4 blocks of intra 4x4 and
// inter MBs when intra block copy is on) a coded block also carries its transform-skip flag, 0.
// `count` is the category's level count (16, 15, 16, 4, 15, 64); the category selects it.
// Returns whether the block has levels.
bool CabacWriteResidualBlock(SCabacEncoder* cabac, int32_t category, int32_t cbf_inc,
                             const int16_t* levels, int32_t count, bool ts_flag_coded = false);
// A transform-skip luma 4x4 block (levels in transform-skip scan order): coded_block_flag, the
// transform-skip flag 1, a significance flag per position, the magnitudes and the signs with the
// screen-content contexts.
void CabacWriteTransformSkipBlock(SCabacEncoder* cabac, int32_t cbf_inc, const int16_t* levels);
// Luma 4x4 block k (quadrant order) of the MB with the writer its transform-skip flag selects;
// `ibc` when intra block copy is on. The neighbours' counts come from the MB cache.
void CabacWriteLuma4x4Block(SCabacEncoder* cabac, const SMbCache* cache, const SMB* mb, bool ibc,
                            int32_t block);

void CabacSaveMbCodingState(SDynamicSlicingStack* stack, SSlice* slice, int32_t value);
int32_t CabacRestoreMbCodingState(SDynamicSlicingStack* stack, SSlice* slice);
int32_t CabacSliceBitPosition(SSlice* slice);
// end_of_slice_flag = 1 and the engine's last bytes; the slice's writer continues after them.
int32_t CabacWriteSliceDataEnd(SSlice* slice);

void SetupCabacFuncs(SPikeFuncPtrList* funcs);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_CABAC_WRITER_H_
