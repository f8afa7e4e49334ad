#include "codec/h264/encoder/cabac_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeEnc {

namespace {

constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

constexpr SCabacStateTables MakeStateTables() {
  SCabacStateTables t{};
  for (int32_t s = 0; s < 128; ++s) {
    const int32_t p = s >> 1;
    for (int32_t q = 0; q < 4; ++q) t.uiRangeLps[s][q] = kRangeLps[p][q];
    t.uiNextMps[s] = static_cast<uint8_t>(p < 62 ? s + 2 : s);
    // State 0: the most probable symbol flips.
    t.uiNextLps[s] = static_cast<uint8_t>(
        p == 0 ? s ^ 1 : (PikeCommon::kCabacTransIdxLps[p] << 1) | (s & 1));
  }
  for (int32_t i = 0; i < 32; ++i) {
    int32_t shift = 0;
    for (int32_t r = i == 0 ? 4 : i << 3; r < 256; r <<= 1) ++shift;
    t.uiRenormShift[i] = static_cast<uint8_t>(shift);
  }
  return t;
}

}  // namespace

const uint8_t (&g_kuiCabacRangeLps)[64][4] = kRangeLps;
const uint8_t (&g_kuiCabacTransIdxLps)[64] = PikeCommon::kCabacTransIdxLps;
constexpr SCabacStateTables g_kCabacStateTables = MakeStateTables();

namespace {

uint64_t LowMask(int32_t bits) { return (uint64_t{1} << bits) - 1; }

// A carry out of uiLow: add 1 to the bytes already written, back to the buffer start.
void PropagateCarry(SCabacEncoder* cabac) {
  SBitWriter* bs = cabac->pBs;
  for (uint8_t* p = bs->pBufCur - 1; p >= bs->pBufStart; --p) {
    if (++*p != 0) break;
  }
}

void PutByte(SCabacEncoder* cabac, uint8_t byte) {
  SBitWriter* bs = cabac->pBs;
  if (bs->pBufCur >= bs->pBufEnd) {
    bs->bOverflow = true;
    return;
  }
  *bs->pBufCur++ = byte;
}

// Applies the pending shift and resolves a carry, so that iLowBits holds the valid bits.
void SettleLow(SCabacEncoder* cabac) {
  cabac->uiLow <<= cabac->iRenormPending;
  cabac->iLowBits += cabac->iRenormPending;
  cabac->iRenormPending = 0;
  if ((cabac->uiLow >> cabac->iLowBits) & 1) {
    PropagateCarry(cabac);
    cabac->uiLow &= LowMask(cabac->iLowBits);
  }
}

// Makes room for a bin that adds to uiLow: at most 48 valid bits before it.
void PrepareLow(SCabacEncoder* cabac) {
  if (cabac->iLowBits + cabac->iRenormPending > 48) {
    CabacFlushBytes(cabac);
  } else {
    cabac->uiLow <<= cabac->iRenormPending;
    cabac->iLowBits += cabac->iRenormPending;
    cabac->iRenormPending = 0;
  }
}

}  // namespace

uint8_t CabacInitState(int32_t m, int32_t n, int32_t qp) {
  const int32_t pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
  return static_cast<uint8_t>(pre <= 63 ? (63 - pre) << 1 : ((pre - 64) << 1) | 1);
}

void CabacEncoderInit(SCabacEncoder* cabac, SBitWriter* bs) {
  cabac->uiLow = 0;
  cabac->iLowBits = 9;
  cabac->iRenormPending = 0;
  cabac->uiRange = 510;
  cabac->pBs = bs;
}

void CabacEncodeTerminateOne(SCabacEncoder* cabac) {
  PrepareLow(cabac);
  cabac->uiLow += cabac->uiRange;
  // The range becomes 2 and is renormalised by 7.
  cabac->uiLow <<= 7;
  cabac->iLowBits += 7;
  cabac->uiRange = 256;
}

void CabacEncodeExpGolombBypass(SCabacEncoder* cabac, int32_t k, uint32_t value) {
  while (value >= (1u << k)) {
    CabacEncodeBypass(cabac, 1);
    value -= 1u << k;
    ++k;
  }
  CabacEncodeBypass(cabac, 0);
  while (k-- > 0) CabacEncodeBypass(cabac, (value >> k) & 1);
}

void CabacFlushBytes(SCabacEncoder* cabac) {
  SettleLow(cabac);
  // Bits above the 9 that later bins add to are final but for a carry: their whole bytes go out
  // at once, as many as the buffer holds (the overflow flag marks the rest lost). Local copies,
  // so that the byte stores do not make the compiler reload the engine's fields.
  const int32_t bytes = (cabac->iLowBits - 9) >> 3;
  if (bytes <= 0) return;
  SBitWriter* bs = cabac->pBs;
  uint8_t* out = bs->pBufCur;
  const int32_t fit =
      static_cast<int32_t>(std::clamp<ptrdiff_t>(bs->pBufEnd - out, 0, bytes));
  const uint64_t low = cabac->uiLow;
  int32_t bits = cabac->iLowBits;
  for (int32_t i = 0; i < fit; ++i) {
    bits -= 8;
    out[i] = static_cast<uint8_t>(low >> bits);
  }
  bs->pBufCur = out + fit;
  if (fit < bytes) bs->bOverflow = true;
  cabac->iLowBits -= 8 * bytes;
  cabac->uiLow = low & LowMask(cabac->iLowBits);
}

void CabacFinish(SCabacEncoder* cabac) {
  CabacEncodeTerminate(cabac, 1);
  SettleLow(cabac);
  // The last written bit is the stop bit at position 7; the bits below it are dropped.
  cabac->uiLow = (cabac->uiLow | 0x80) & ~uint64_t{0x7F};
  while (cabac->iLowBits > 7) {
    cabac->iLowBits -= 8;
    PutByte(cabac, static_cast<uint8_t>(cabac->uiLow >> cabac->iLowBits));
    cabac->uiLow &= LowMask(cabac->iLowBits);
  }
  cabac->uiLow = 0;
  cabac->iLowBits = 9;
}

void CabacSaveState(SCabacSavedState* saved, const SCabacEncoder* cabac) {
  saved->sEngine = *cabac;
  const SBitWriter* bs = cabac->pBs;
  const uint8_t* p = bs->pBufCur;
  while (p > bs->pBufStart && p[-1] == 0xFF) --p;
  if (p > bs->pBufStart) --p;
  saved->iBufPos = static_cast<int32_t>(bs->pBufCur - bs->pBufStart);
  saved->iCarryPos = static_cast<int32_t>(p - bs->pBufStart);
  saved->uiCarryByte = p < bs->pBufCur ? *p : 0;
}

void CabacRestoreState(const SCabacSavedState* saved, SCabacEncoder* cabac) {
  SBitWriter* bs = saved->sEngine.pBs;
  *cabac = saved->sEngine;
  if (saved->iCarryPos < saved->iBufPos) {
    bs->pBufStart[saved->iCarryPos] = saved->uiCarryByte;
    std::fill(bs->pBufStart + saved->iCarryPos + 1, bs->pBufStart + saved->iBufPos, uint8_t{0xFF});
  }
  bs->pBufCur = bs->pBufStart + saved->iBufPos;
  bs->bOverflow = false;
}

}  // namespace PikeEnc
