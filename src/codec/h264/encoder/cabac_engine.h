// The CABAC arithmetic coding engine of one slice: 481 context states (one byte each, the
// probability state index shifted left by one, or-ed with the most probable symbol), a 9-bit
// range and a 64-bit low register whose renormalisation is deferred until the next
// least-probable, bypass or flush step. Bytes go into the buffer of the slice's bit writer;
// every store checks the buffer's end, and a store that would pass it sets the writer's overflow
// flag (ENC_RETURN_MEMOVERFLOWFOUND from the writer from then on) and writes nothing. A carry out
// of the low register adds 1 to the bytes already written, back to the buffer start at most.
// Not thread-safe: each engine belongs to the thread that codes its slice.
#ifndef CODEC_H264_ENCODER_CABAC_ENGINE_H_
#define CODEC_H264_ENCODER_CABAC_ENGINE_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"

namespace PikeEnc {

// H.264 contexts 0..459 of frame-coded 4:2:0 slices, then those of the screen-content extension.
constexpr int32_t kCabacContextCount = 481;
constexpr int32_t kCabacModelCount = 4;  // I slices, then P slices with cabac_init_idc 0..2
constexpr int32_t kCabacQpCount = 52;

struct SCabacEncoder {
  uint64_t uiLow = 0;
  int32_t iLowBits = 9;        // valid bits of uiLow; bit iLowBits is the carry position
  int32_t iRenormPending = 0;  // shift applied to uiRange but not yet to uiLow
  uint32_t uiRange = 510;
  uint8_t uiStates[kCabacContextCount] = {};
  SBitWriter* pBs = nullptr;  // the slice's writer: buffer start, end and write pointer
  // The previous MB of the slice wrote a non-zero mb_qp_delta (its first bin's context); kept
  // here so that a restored MB takes it back too.
  bool bLastQpDeltaNonZero = false;
};

// The engine record and what a carry may still change in the bytes already written (the trailing
// run of 0xFF bytes and the byte before it), so that a restore undoes every byte written since.
// Positions count from the buffer start, so a buffer moved by a reallocation restores as well.
struct SCabacSavedState {
  SCabacEncoder sEngine;
  int32_t iBufPos = 0;
  int32_t iCarryPos = 0;    // first byte a carry may change
  uint8_t uiCarryByte = 0;  // its value (the bytes after it up to iBufPos are all 0xFF)
};

// (m, n) of every context for each model: H.264's values for 0..459, zero for the extension.
extern const int8_t g_kiCabacInitMn[kCabacModelCount][kCabacContextCount][2];
// State byte of one context at one QP: pre = clip(1, 126, ((m * qp) >> 4) + n).
uint8_t CabacInitState(int32_t m, int32_t n, int32_t qp);

// Starts the engine at the writer's current byte (the writer must be byte-aligned and flushed).
void CabacEncoderInit(SCabacEncoder* cabac, SBitWriter* bs);
inline void CabacEncodeLps(SCabacEncoder* cabac, uint8_t* state);
inline void CabacEncodeDecision(SCabacEncoder* cabac, int32_t ctx, uint32_t bin);
inline void CabacEncodeBypass(SCabacEncoder* cabac, uint32_t bin);
inline void CabacEncodeTerminate(SCabacEncoder* cabac, uint32_t bin);
// The terminate bin 1, the range already reduced by 2 (out of line: once per slice).
void CabacEncodeTerminateOne(SCabacEncoder* cabac);
// The k-th order Exp-Golomb code of value in bypass bins.
void CabacEncodeExpGolombBypass(SCabacEncoder* cabac, int32_t k, uint32_t value);
// Writes the whole bytes of uiLow that no later bin can change except by a carry.
void CabacFlushBytes(SCabacEncoder* cabac);
// end_of_slice_flag = 1 and the last bytes: the stop bit and zero bits to the byte boundary. The
// writer continues after the last byte.
void CabacFinish(SCabacEncoder* cabac);
// Bits written so far, counted from the writer's buffer start.
inline int32_t CabacBitPosition(const SCabacEncoder* cabac) {
  const SBitWriter* bs = cabac->pBs;
  return static_cast<int32_t>(bs->pBufCur - bs->pBufStart) * 8 + cabac->iLowBits - 9;
}
void CabacSaveState(SCabacSavedState* saved, const SCabacEncoder* cabac);
void CabacRestoreState(const SCabacSavedState* saved, SCabacEncoder* cabac);

extern const uint8_t (&g_kuiCabacRangeLps)[64][4];
extern const uint8_t (&g_kuiCabacTransIdxLps)[64];

// The engine's tables indexed by the state byte itself (state index and most probable symbol),
// so that a bin needs no shift or branch to find its range and next state.
struct SCabacStateTables {
  uint8_t uiRangeLps[128][4];  // by the range's bits 6..7
  uint8_t uiNextMps[128];
  uint8_t uiNextLps[128];
  // Renormalisation shift of a least-probable range, by range >> 3 (ranges 6..240; 2 belongs
  // to the terminate state only).
  uint8_t uiRenormShift[32];
};
extern const SCabacStateTables g_kCabacStateTables;

// Inline: with the most probable symbol in the same place, the least probable one is a few
// loads and adds; the byte output stays out of line.
inline void CabacEncodeLps(SCabacEncoder* cabac, uint8_t* state) {
  const uint32_t lps = g_kCabacStateTables.uiRangeLps[*state][(cabac->uiRange >> 6) & 3];
  // Room for the add: at most 48 valid bits before it.
  if (cabac->iLowBits + cabac->iRenormPending > 48) CabacFlushBytes(cabac);
  cabac->uiLow = (cabac->uiLow << cabac->iRenormPending) + (cabac->uiRange - lps);
  cabac->iLowBits += cabac->iRenormPending;
  const int32_t shift = g_kCabacStateTables.uiRenormShift[lps >> 3];
  cabac->uiRange = lps << shift;
  cabac->iRenormPending = shift;
  *state = g_kCabacStateTables.uiNextLps[*state];
}

inline void CabacEncodeDecision(SCabacEncoder* cabac, int32_t ctx, uint32_t bin) {
  uint8_t* state = &cabac->uiStates[ctx];
  if (bin != (*state & 1u)) {
    CabacEncodeLps(cabac, state);
    return;
  }
  cabac->uiRange -= g_kCabacStateTables.uiRangeLps[*state][(cabac->uiRange >> 6) & 3];
  *state = g_kCabacStateTables.uiNextMps[*state];
  if (cabac->uiRange < 256) {
    cabac->uiRange <<= 1;
    // Keep the pending shift small enough for the next step's add and carry.
    if (++cabac->iRenormPending + cabac->iLowBits > 60) CabacFlushBytes(cabac);
  }
}

// Inline: the bin 0 before every macroblock but a slice's first.
inline void CabacEncodeTerminate(SCabacEncoder* cabac, uint32_t bin) {
  cabac->uiRange -= 2;
  if (bin != 0) {
    CabacEncodeTerminateOne(cabac);
    return;
  }
  if (cabac->uiRange < 256) {
    cabac->uiRange <<= 1;
    if (++cabac->iRenormPending + cabac->iLowBits > 60) CabacFlushBytes(cabac);
  }
}

// Inline for the sign bins of the residual levels; the byte output stays out of line.
inline void CabacEncodeBypass(SCabacEncoder* cabac, uint32_t bin) {
  if (cabac->iLowBits + cabac->iRenormPending > 48) CabacFlushBytes(cabac);
  cabac->uiLow = (cabac->uiLow << (cabac->iRenormPending + 1)) + (bin != 0 ? cabac->uiRange : 0);
  cabac->iLowBits += cabac->iRenormPending + 1;
  cabac->iRenormPending = 0;
}

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_CABAC_ENGINE_H_
