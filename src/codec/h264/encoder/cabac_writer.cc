#include "codec/h264/encoder/cabac_writer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/param_sets.h"

namespace PikeEnc {

const int16_t g_kiCabacSigCtxBase[6] = {105, 120, 134, 149, 152, 402};
const int16_t g_kiCabacLastCtxBase[6] = {166, 181, 195, 210, 213, 417};
const int16_t g_kiCabacAbsCtxBase[6] = {227, 237, 247, 257, 266, 426};

const uint8_t g_kuiCabacSigCtxInc8x8[63] = {
    0,  1,  2, 3, 4, 5,  5,  4,  4,  3, 3, 4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
    3,  6,  7, 7, 7, 8,  9,  10, 9,  8, 7, 7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
    14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9,  11, 12, 13, 11, 14, 10, 12,
};
const uint8_t g_kuiCabacLastCtxInc8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

namespace {

// Context indices of the macroblock-layer syntax elements.
constexpr int32_t kCtxMbTypeI = 3;
constexpr int32_t kCtxMbSkip = 11;
constexpr int32_t kCtxMbTypePPrefix = 14;
constexpr int32_t kCtxMbTypePSuffix = 17;
constexpr int32_t kCtxSubMbTypeP = 21;
constexpr int32_t kCtxMvd[2] = {40, 47};
constexpr int32_t kCtxRefIdx = 54;
constexpr int32_t kCtxQpDelta = 60;
constexpr int32_t kCtxChromaPredMode = 64;
constexpr int32_t kCtxPrevIntraPredFlag = 68;
constexpr int32_t kCtxRemIntraPred = 69;
constexpr int32_t kCtxCbpLuma = 73;
constexpr int32_t kCtxCbpChroma = 77;
constexpr int32_t kCtxCodedBlockFlag = 85;
constexpr int32_t kCtxTransform8x8 = 399;
constexpr int32_t kCbfCategoryOffset[5] = {0, 4, 8, 12, 16};

// Screen-content extension: the transform-skip flag, the sign of a transform-skip level, the
// significance flags (position 0 at 463, later positions 462 + the non-zero count of two earlier
// positions), the greater-than-one bin and the magnitude bins 466..478.
constexpr int32_t kCtxTransformSkipFlag = 460;
constexpr int32_t kCtxTransformSkipSign = 461;
constexpr int32_t kCtxTransformSkipSig = 462;
constexpr int32_t kCtxTransformSkipSigFirst = 463;
constexpr int32_t kCtxTransformSkipGt1 = 465;
constexpr int32_t kCtxTransformSkipLevel = 466;
// Magnitude bins with their own context; larger magnitudes continue in order-2 Exp-Golomb.
constexpr uint32_t kTransformSkipLevelBins = 13;
// The two earlier positions whose levels select the significance context of positions 1..15.
constexpr uint8_t kTransformSkipSigNeighbours[15][2] = {
    {0, 0}, {0, 1}, {1, 2}, {2, 3}, {1, 3},   {3, 5},   {5, 6},  {3, 4},
    {4, 8}, {8, 9}, {6, 8}, {6, 7}, {11, 12}, {10, 11}, {13, 14}};

// Bits of SMB::uiCbfDc.
constexpr uint8_t kCbfLumaDc = 1;
constexpr uint8_t kCbfChromaDc[2] = {2, 4};

bool IsIntra(const SMB* mb) {
  return mb->uiMbType == MB_TYPE_INTRA4x4 || mb->uiMbType == MB_TYPE_INTRA16x16;
}

// The MB's left and top neighbours when they are in the slice, else null.
struct SNeighbours {
  const SMB* left;
  const SMB* top;
};
SNeighbours NeighboursOf(const SPikeEncoderContext* ctx, const SMB* mb) {
  const int32_t width = ctx->pCurDq->iMbWidth;
  return {(mb->uiNeighborAvail & LEFT_MB_POS) != 0 ? mb - 1 : nullptr,
          (mb->uiNeighborAvail & TOP_MB_POS) != 0 ? mb - width : nullptr};
}

// Unary code of value: bins with first_ctx, then later_ctx (cMax 0: no limit).
void WriteUnary(SCabacEncoder* c, uint32_t value, int32_t first_ctx, int32_t second_ctx,
                int32_t later_ctx) {
  CabacEncodeDecision(c, first_ctx, value != 0);
  if (value == 0) return;
  for (uint32_t i = 1; i < value; ++i) CabacEncodeDecision(c, i == 1 ? second_ctx : later_ctx, 1);
  CabacEncodeDecision(c, value == 1 ? second_ctx : later_ctx, 0);
}

// The bins of an intra 16x16 mb_type after its prefix: terminate 0, luma pattern, chroma pattern
// and the prediction mode; contexts of the I or P table.
void WriteI16x16Type(SCabacEncoder* c, const SMB* mb, int32_t base, bool p_suffix) {
  const uint32_t chroma = mb->uiCbp >> 4;
  const uint32_t mode = g_kuiI16StandardMode[mb->uiI16PredMode];
  CabacEncodeTerminate(c, 0);
  CabacEncodeDecision(c, base + (p_suffix ? 1 : 3), (mb->uiCbp & 0x0F) != 0);
  CabacEncodeDecision(c, base + (p_suffix ? 2 : 4), chroma != 0);
  if (chroma != 0) CabacEncodeDecision(c, base + (p_suffix ? 2 : 5), chroma == 2);
  CabacEncodeDecision(c, base + (p_suffix ? 3 : 6), mode >> 1);
  CabacEncodeDecision(c, base + (p_suffix ? 3 : 7), mode & 1);
}

void WriteMbType(SCabacEncoder* c, const SNeighbours& nb, const SMB* mb, bool i_slice) {
  if (i_slice) {
    const int32_t inc = (nb.left != nullptr && nb.left->uiMbType != MB_TYPE_INTRA4x4) +
                        (nb.top != nullptr && nb.top->uiMbType != MB_TYPE_INTRA4x4);
    CabacEncodeDecision(c, kCtxMbTypeI + inc, mb->uiMbType != MB_TYPE_INTRA4x4);
    if (mb->uiMbType == MB_TYPE_INTRA16x16) WriteI16x16Type(c, mb, kCtxMbTypeI, false);
    return;
  }
  if (IsIntra(mb)) {
    CabacEncodeDecision(c, kCtxMbTypePPrefix, 1);
    CabacEncodeDecision(c, kCtxMbTypePSuffix, mb->uiMbType != MB_TYPE_INTRA4x4);
    if (mb->uiMbType == MB_TYPE_INTRA16x16) WriteI16x16Type(c, mb, kCtxMbTypePSuffix, true);
    return;
  }
  // P_L0_16x16 000, P_L0_L0_16x8 011, P_L0_L0_8x16 010, P_8x8 001.
  CabacEncodeDecision(c, kCtxMbTypePPrefix, 0);
  switch (mb->uiMbType) {
    case MB_TYPE_16x16:
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 1, 0);
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 2, 0);
      break;
    case MB_TYPE_16x8:
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 1, 1);
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 3, 1);
      break;
    case MB_TYPE_8x16:
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 1, 1);
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 3, 0);
      break;
    default:
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 1, 0);
      CabacEncodeDecision(c, kCtxMbTypePPrefix + 2, 1);
      // sub_mb_type: 8x8 1, 8x4 00, 4x8 011, 4x4 010.
      for (const uint8_t t : mb->uiSubMbType) {
        CabacEncodeDecision(c, kCtxSubMbTypeP, t == SUB_MB_TYPE_8x8);
        if (t == SUB_MB_TYPE_8x8) continue;
        CabacEncodeDecision(c, kCtxSubMbTypeP + 1, t != SUB_MB_TYPE_8x4);
        if (t != SUB_MB_TYPE_8x4) CabacEncodeDecision(c, kCtxSubMbTypeP + 2, t == SUB_MB_TYPE_4x8);
      }
      break;
  }
}

// Whether the reference index at the 4x4 block (x, y) is above 0; x or y of -1 names the left or
// top MB, and MBs outside the slice, skipped and intra MBs count as 0.
bool RefAboveZero(const SNeighbours& nb, const SMB* mb, int32_t x, int32_t y) {
  const SMB* owner = mb;
  if (x < 0) {
    owner = nb.left;
    x = 3;
  } else if (y < 0) {
    owner = nb.top;
    y = 3;
  }
  if (owner == nullptr || owner->uiMbType == MB_TYPE_SKIP || IsIntra(owner)) return false;
  return owner->pRefIndex[(y >> 1) * 2 + (x >> 1)] > 0;
}

void WriteRefIdx(SCabacEncoder* c, const SNeighbours& nb, const SMB* mb, int32_t x, int32_t y) {
  const int32_t inc = RefAboveZero(nb, mb, x - 1, y) + 2 * RefAboveZero(nb, mb, x, y - 1);
  const int8_t ref = mb->pRefIndex[(y >> 1) * 2 + (x >> 1)];
  WriteUnary(c, static_cast<uint32_t>(std::max<int8_t>(ref, 0)), kCtxRefIdx + inc, kCtxRefIdx + 4,
             kCtxRefIdx + 5);
}

// The stored |mvd| of component comp at block (x, y), neighbours as in RefAboveZero.
int32_t MvdAbs(const SNeighbours& nb, const SMB* mb, int32_t x, int32_t y, int32_t comp) {
  const SMB* owner = mb;
  if (x < 0) {
    owner = nb.left;
    x = 3;
  } else if (y < 0) {
    owner = nb.top;
    y = 3;
  }
  return owner == nullptr ? 0 : owner->uiMvdAbs[4 * y + x][comp];
}

void WriteMvdComponent(SCabacEncoder* c, int32_t comp, int32_t value, int32_t sum) {
  const int32_t base = kCtxMvd[comp];
  const uint32_t abs_value = static_cast<uint32_t>(std::abs(value));
  const int32_t inc = sum < 3 ? 0 : (sum > 32 ? 2 : 1);
  CabacEncodeDecision(c, base + inc, abs_value != 0);
  if (abs_value == 0) return;
  // Prefix: truncated unary up to 9, contexts 3, 4, 5, 6, 6, ...
  const uint32_t prefix = std::min(abs_value, 9u);
  for (uint32_t i = 1; i < prefix; ++i) CabacEncodeDecision(c, base + std::min(i + 2, 6u), 1);
  if (prefix < 9) {
    CabacEncodeDecision(c, base + std::min(prefix + 2, 6u), 0);
  } else {
    CabacEncodeExpGolombBypass(c, 3, abs_value - 9);
  }
  CabacEncodeBypass(c, value < 0);
}

// mvd of the partition whose top-left block is (x, y) and size w x h blocks; `slot` indexes the
// MB cache's predictors.
// A difference towards the current picture (reference index `current_ref`; -1: none) is coded in
// whole pixels, and kept for the neighbours at quarter-pixel scale.
void WriteMvd(SCabacEncoder* c, const SNeighbours& nb, SMB* mb, const SMbCache* cache, int32_t x,
              int32_t y, int32_t w, int32_t h, int32_t slot, int32_t current_ref) {
  const int32_t raster = 4 * y + x;
  int32_t mvd[2] = {mb->sMv[raster].iMvX - cache->sMbMvp[slot].iMvX,
                    mb->sMv[raster].iMvY - cache->sMbMvp[slot].iMvY};
  const bool whole = mb->pRefIndex[(y >> 1) * 2 + (x >> 1)] == current_ref;
  uint8_t stored[2];
  for (int32_t comp = 0; comp < 2; ++comp) {
    const int32_t sum = MvdAbs(nb, mb, x - 1, y, comp) + MvdAbs(nb, mb, x, y - 1, comp);
    if (whole) mvd[comp] >>= 2;
    WriteMvdComponent(c, comp, mvd[comp], sum);
    const int32_t scale = whole ? 4 : 1;
    stored[comp] = static_cast<uint8_t>(std::min(scale * std::abs(mvd[comp]), 127));
  }
  // Both components of a row of w blocks at once: w pairs of bytes.
  uint8_t row[8];
  for (int32_t i = 0; i < 4; ++i) std::memcpy(row + 2 * i, stored, 2);
  for (int32_t j = 0; j < h; ++j) {
    uint8_t* dst = mb->uiMvdAbs[4 * (y + j) + x];
    if (w == 4) {
      std::memcpy(dst, row, 8);
    } else if (w == 2) {
      std::memcpy(dst, row, 4);
    } else {
      std::memcpy(dst, row, 2);
    }
  }
}

// `refs`: ref_idx is written; `current_ref`: the index that names the current picture, or -1.
void WriteInterPrediction(SCabacEncoder* c, const SNeighbours& nb, SMB* mb, const SMbCache* cache,
                          bool refs, int32_t current_ref) {
  switch (mb->uiMbType) {
    case MB_TYPE_16x16:
      if (refs) WriteRefIdx(c, nb, mb, 0, 0);
      WriteMvd(c, nb, mb, cache, 0, 0, 4, 4, 0, current_ref);
      return;
    case MB_TYPE_16x8:
      if (refs) {
        WriteRefIdx(c, nb, mb, 0, 0);
        WriteRefIdx(c, nb, mb, 0, 2);
      }
      WriteMvd(c, nb, mb, cache, 0, 0, 4, 2, 0, current_ref);
      WriteMvd(c, nb, mb, cache, 0, 2, 4, 2, 1, current_ref);
      return;
    case MB_TYPE_8x16:
      if (refs) {
        WriteRefIdx(c, nb, mb, 0, 0);
        WriteRefIdx(c, nb, mb, 2, 0);
      }
      WriteMvd(c, nb, mb, cache, 0, 0, 2, 4, 0, current_ref);
      WriteMvd(c, nb, mb, cache, 2, 0, 2, 4, 1, current_ref);
      return;
    default:
      break;
  }
  if (refs) {
    for (int32_t q = 0; q < 4; ++q) WriteRefIdx(c, nb, mb, (q & 1) * 2, (q >> 1) * 2);
  }
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t x = (q & 1) * 2;
    const int32_t y = (q >> 1) * 2;
    const int32_t origin = 4 * y + x;
    switch (mb->uiSubMbType[q]) {
      case SUB_MB_TYPE_8x4:
        WriteMvd(c, nb, mb, cache, x, y, 2, 1, origin, current_ref);
        WriteMvd(c, nb, mb, cache, x, y + 1, 2, 1, origin + 4, current_ref);
        break;
      case SUB_MB_TYPE_4x8:
        WriteMvd(c, nb, mb, cache, x, y, 1, 2, origin, current_ref);
        WriteMvd(c, nb, mb, cache, x + 1, y, 1, 2, origin + 1, current_ref);
        break;
      case SUB_MB_TYPE_4x4:
        for (const int32_t r : {0, 1, 4, 5}) {
          WriteMvd(c, nb, mb, cache, x + (r & 1), y + (r >> 2), 1, 1, origin + r, current_ref);
        }
        break;
      default:
        WriteMvd(c, nb, mb, cache, x, y, 2, 2, origin, current_ref);
        break;
    }
  }
}

void WriteIntraPredModes(SCabacEncoder* c, const SNeighbours& nb, const SMB* mb,
                         const SMbCache* cache) {
  if (mb->uiMbType == MB_TYPE_INTRA4x4) {
    for (int32_t k = 0; k < 16; ++k) {
      const bool prev = cache->pPrevIntra4x4PredModeFlag[k];
      CabacEncodeDecision(c, kCtxPrevIntraPredFlag, prev);
      if (prev) continue;
      const int32_t rem = cache->pRemIntra4x4PredModeFlag[k];
      for (int32_t b = 0; b < 3; ++b) CabacEncodeDecision(c, kCtxRemIntraPred, (rem >> b) & 1);
    }
  }
  auto counts = [](const SMB* n) {
    return n != nullptr && IsIntra(n) && g_kuiChromaStandardMode[n->uiChromaPredMode] != 0;
  };
  const uint32_t mode = g_kuiChromaStandardMode[mb->uiChromaPredMode];
  const int32_t inc = counts(nb.left) + counts(nb.top);
  CabacEncodeDecision(c, kCtxChromaPredMode + inc, mode != 0);
  if (mode == 0) return;
  CabacEncodeDecision(c, kCtxChromaPredMode + 3, mode != 1);
  if (mode != 1) CabacEncodeDecision(c, kCtxChromaPredMode + 3, mode != 2);
}

void WriteCodedBlockPattern(SCabacEncoder* c, const SNeighbours& nb, const SMB* mb) {
  const uint32_t cbp = mb->uiCbp;
  // A neighbour quadrant counts when it has no levels (a skipped MB's never do).
  auto luma_zero = [](const SMB* n, int32_t b8) {
    if (n == nullptr) return false;
    if (n->uiMbType == MB_TYPE_SKIP) return true;
    // An intra 16x16 MB codes all four quadrants or none.
    const uint32_t luma = n->uiMbType == MB_TYPE_INTRA16x16 && (n->uiCbp & 0x0F) != 0
                              ? 0x0Fu
                              : static_cast<uint32_t>(n->uiCbp & 0x0F);
    return ((luma >> b8) & 1) == 0;
  };
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    const bool a = (b8 & 1) != 0 ? ((cbp >> (b8 - 1)) & 1) == 0 : luma_zero(nb.left, b8 + 1);
    const bool b = b8 >= 2 ? ((cbp >> (b8 - 2)) & 1) == 0 : luma_zero(nb.top, b8 + 2);
    CabacEncodeDecision(c, kCtxCbpLuma + a + 2 * b, (cbp >> b8) & 1);
  }
  auto chroma = [](const SMB* n) {
    return n == nullptr || n->uiMbType == MB_TYPE_SKIP ? 0u : static_cast<uint32_t>(n->uiCbp >> 4);
  };
  const uint32_t own = cbp >> 4;
  const uint32_t left = chroma(nb.left);
  const uint32_t top = chroma(nb.top);
  CabacEncodeDecision(c, kCtxCbpChroma + (left != 0) + 2 * (top != 0), own != 0);
  if (own != 0) CabacEncodeDecision(c, kCtxCbpChroma + 4 + (left == 2) + 2 * (top == 2), own == 2);
}

void WriteTransform8x8Flag(SCabacEncoder* c, const SNeighbours& nb, const SMB* mb) {
  const int32_t inc = (nb.left != nullptr && nb.left->bTransform8x8Flag) +
                      (nb.top != nullptr && nb.top->bTransform8x8Flag);
  CabacEncodeDecision(c, kCtxTransform8x8 + inc, mb->bTransform8x8Flag);
}

void WriteQpDelta(SCabacEncoder* c, int32_t delta) {
  // QP arithmetic wraps modulo 52: keep the delta in its range [-26, 25].
  if (delta < -26) delta += 52;
  if (delta > 25) delta -= 52;
  const uint32_t mapped = static_cast<uint32_t>(delta > 0 ? 2 * delta - 1 : -2 * delta);
  WriteUnary(c, mapped, kCtxQpDelta + (c->bLastQpDeltaNonZero ? 1 : 0), kCtxQpDelta + 2,
             kCtxQpDelta + 3);
  c->bLastQpDeltaNonZero = delta != 0;
}

// coded_block_flag increment of a 4x4 block at cache position pos from the neighbours' counts
// (-1 outside the slice: 1 for intra MBs, 0 for inter ones).
int32_t CbfInc4x4(const int8_t* nz, int32_t pos, bool intra) {
  auto term = [intra](int8_t count) { return count < 0 ? intra : count > 0; };
  return term(nz[pos - 1]) + 2 * term(nz[pos - 8]);
}

// The same for a DC block: the neighbour's DC flag when it has that DC block.
int32_t CbfIncDc(const SNeighbours& nb, bool intra, uint8_t bit, bool chroma) {
  auto term = [&](const SMB* n) -> int32_t {
    if (n == nullptr) return intra;
    const bool has_block = chroma ? n->uiMbType != MB_TYPE_SKIP && (n->uiCbp >> 4) != 0
                                  : n->uiMbType == MB_TYPE_INTRA16x16;
    return has_block && (n->uiCbfDc & bit) != 0;
  };
  return term(nb.left) + 2 * term(nb.top);
}

// Index of the last non-zero of kCount levels, -1 for none: four levels at a time (one 64-bit
// word, level k of the four at bits 16k..16k+15 on a little-endian machine), the highest
// non-zero bit of the first non-zero word giving its level; the first kCount % 4 one by one.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "levels are read as 64-bit words");
template <int32_t kCount>
int32_t LastLevel(const int16_t* levels) {
  int32_t last = kCount - 1;
  for (; last >= 3; last -= 4) {
    uint64_t four;
    std::memcpy(&four, levels + last - 3, sizeof(four));
    if (four != 0) return last - 3 + (63 - __builtin_clzll(four)) / 16;
  }
  while (last >= 0 && levels[last] == 0) --last;
  return last;
}

void WriteResidual(SCabacEncoder* c, const SNeighbours& nb, SMB* mb, const SMbCache* cache,
                   bool ibc) {
  const int16_t* dct = cache->pDct;
  const int8_t* nz = cache->iNonZeroCoeffCount;
  const uint8_t cbp = mb->uiCbp;
  const bool intra = IsIntra(mb);
  mb->uiCbfDc = 0;
  if (mb->uiMbType == MB_TYPE_INTRA16x16) {
    const int16_t* dc = dct + kDctLumaDcOffset;
    if (CabacWriteResidualBlock(c, kCabacLumaDc, CbfIncDc(nb, true, kCbfLumaDc, false), dc, 16)) {
      mb->uiCbfDc |= kCbfLumaDc;
    }
    if (cbp & 0x0F) {
      for (int32_t k = 0; k < 16; ++k) {
        CabacWriteResidualBlock(c, kCabacLumaAc, CbfInc4x4(nz, g_kuiNzCacheLuma[k], true),
                                dct + 16 * k, 15);
      }
    }
  } else {
    for (int32_t q = 0; q < 4; ++q) {
      if ((cbp & (1 << q)) == 0) continue;
      if (mb->bTransform8x8Flag) {
        CabacWriteResidualBlock(c, kCabacLuma8x8, 0, dct + 64 * q, 64);
        continue;
      }
      for (int32_t k = 4 * q; k < 4 * q + 4; ++k) CabacWriteLuma4x4Block(c, cache, mb, ibc, k);
    }
  }
  const int32_t chroma = cbp >> 4;
  if (chroma == 0) return;
  for (int32_t plane = 0; plane < 2; ++plane) {
    const int16_t* dc = dct + kDctChromaDcOffset + 4 * plane;
    if (CabacWriteResidualBlock(c, kCabacChromaDc, CbfIncDc(nb, intra, kCbfChromaDc[plane], true),
                                dc, 4)) {
      mb->uiCbfDc |= kCbfChromaDc[plane];
    }
  }
  if (chroma != 2) return;
  for (int32_t b = 0; b < 8; ++b) {
    CabacWriteResidualBlock(c, kCabacChromaAc, CbfInc4x4(nz, g_kuiNzCacheChroma[b], intra),
                            dct + kDctChromaAcOffset + 16 * b, 15);
  }
}

void ClearMvd(SMB* mb) { memset(mb->uiMvdAbs, 0, sizeof(mb->uiMvdAbs)); }

int32_t ReserveResult(const SSlice* slice) {
  return BsNearlyFull(slice->pSliceWriter) ? ENC_RETURN_VLCOVERFLOWFOUND : ENC_RETURN_SUCCESS;
}

}  // namespace

namespace {

// The block writer with its category and level count known at compile time, so that the
// last-level search unrolls and the position contexts of the 4x4 and AC blocks need no table.
template <int32_t kCategory, int32_t kCount>
bool WriteResidualBlockOf(SCabacEncoder* c, int32_t cbf_inc, const int16_t* levels,
                          bool ts_flag_coded) {
  const int32_t last = LastLevel<kCount>(levels);
  if (kCategory != kCabacLuma8x8) {
    CabacEncodeDecision(c, kCtxCodedBlockFlag + kCbfCategoryOffset[kCategory] + cbf_inc,
                        last >= 0);
  }
  if (last < 0) return false;
  if (ts_flag_coded) CabacEncodeDecision(c, kCtxTransformSkipFlag, 0);
  // Context of each position of the significance map, by category: the position itself, capped
  // at 2 for chroma DC, from the tables for 8x8 blocks.
  auto sig_inc = [](int32_t i) -> int32_t {
    if (kCategory == kCabacLuma8x8) return g_kuiCabacSigCtxInc8x8[i];
    return kCategory == kCabacChromaDc ? std::min(i, 2) : i;
  };
  auto last_inc = [](int32_t i) -> int32_t {
    if (kCategory == kCabacLuma8x8) return g_kuiCabacLastCtxInc8x8[i];
    return kCategory == kCabacChromaDc ? std::min(i, 2) : i;
  };
  const int32_t sig_base = g_kiCabacSigCtxBase[kCategory];
  const int32_t last_base = g_kiCabacLastCtxBase[kCategory];
  // The map stops at the last level; at kCount - 1 it is implied.
  const int32_t end = std::min(last, kCount - 2);
  for (int32_t i = 0; i <= end; ++i) {
    const bool sig = levels[i] != 0;
    CabacEncodeDecision(c, sig_base + sig_inc(i), sig);
    if (sig) CabacEncodeDecision(c, last_base + last_inc(i), i == last);
  }
  const int32_t abs_base = g_kiCabacAbsCtxBase[kCategory];
  constexpr int32_t kMaxGt1Inc = kCategory == kCabacChromaDc ? 3 : 4;
  int32_t eq1 = 0;
  int32_t gt1 = 0;
  for (int32_t i = last; i >= 0; --i) {
    if (levels[i] == 0) continue;
    const uint32_t minus1 = static_cast<uint32_t>(std::abs(levels[i])) - 1;
    CabacEncodeDecision(c, abs_base + (gt1 != 0 ? 0 : std::min(4, 1 + eq1)), minus1 != 0);
    if (minus1 != 0) {
      const int32_t ctx = abs_base + 5 + std::min(kMaxGt1Inc, gt1);
      const uint32_t prefix = std::min(minus1, 14u);
      for (uint32_t b = 1; b < prefix; ++b) CabacEncodeDecision(c, ctx, 1);
      if (prefix < 14) {
        CabacEncodeDecision(c, ctx, 0);
      } else {
        CabacEncodeExpGolombBypass(c, 0, minus1 - 14);
      }
      ++gt1;
    } else {
      ++eq1;
    }
    CabacEncodeBypass(c, levels[i] < 0);
  }
  return true;
}

}  // namespace

bool CabacWriteResidualBlock(SCabacEncoder* c, int32_t category, int32_t cbf_inc,
                             const int16_t* levels, int32_t count, bool ts_flag_coded) {
  (void)count;  // the category's count
  switch (category) {
    case kCabacLumaDc:
      return WriteResidualBlockOf<kCabacLumaDc, 16>(c, cbf_inc, levels, ts_flag_coded);
    case kCabacLumaAc:
      return WriteResidualBlockOf<kCabacLumaAc, 15>(c, cbf_inc, levels, ts_flag_coded);
    case kCabacLuma4x4:
      return WriteResidualBlockOf<kCabacLuma4x4, 16>(c, cbf_inc, levels, ts_flag_coded);
    case kCabacChromaDc:
      return WriteResidualBlockOf<kCabacChromaDc, 4>(c, cbf_inc, levels, ts_flag_coded);
    case kCabacChromaAc:
      return WriteResidualBlockOf<kCabacChromaAc, 15>(c, cbf_inc, levels, ts_flag_coded);
    default:
      return WriteResidualBlockOf<kCabacLuma8x8, 64>(c, cbf_inc, levels, ts_flag_coded);
  }
}

void CabacWriteTransformSkipBlock(SCabacEncoder* c, int32_t cbf_inc, const int16_t* levels) {
  const int32_t last = LastLevel<16>(levels);
  CabacEncodeDecision(c, kCtxCodedBlockFlag + kCbfCategoryOffset[kCabacLuma4x4] + cbf_inc,
                      last >= 0);
  if (last < 0) return;
  CabacEncodeDecision(c, kCtxTransformSkipFlag, 1);
  bool any_before = false;
  for (int32_t j = 0; j < 16; ++j) {
    const bool sig = levels[j] != 0;
    // A block with levels has one at the last position when none came before it.
    if (j == 15 && !any_before) break;
    int32_t ctx = kCtxTransformSkipSigFirst;
    if (j > 0) {
      const uint8_t* pair = kTransformSkipSigNeighbours[j - 1];
      ctx = kCtxTransformSkipSig + (levels[pair[0]] != 0) + (levels[pair[1]] != 0);
    }
    CabacEncodeDecision(c, ctx, sig);
    any_before |= sig;
  }
  for (int32_t i = last; i >= 0; --i) {
    if (levels[i] == 0) continue;
    const uint32_t a = static_cast<uint32_t>(std::abs(levels[i]));
    CabacEncodeDecision(c, kCtxTransformSkipGt1, a > 1);
    if (a > 1) {
      const uint32_t ones = std::min(a - 2, kTransformSkipLevelBins);
      for (uint32_t b = 0; b < ones; ++b) CabacEncodeDecision(c, kCtxTransformSkipLevel + b, 1);
      if (a - 2 < kTransformSkipLevelBins) {
        CabacEncodeDecision(c, kCtxTransformSkipLevel + (a - 2), 0);
      } else {
        CabacEncodeExpGolombBypass(c, 2, a - 2 - kTransformSkipLevelBins);
      }
    }
    CabacEncodeDecision(c, kCtxTransformSkipSign, levels[i] < 0);
  }
}

void CabacWriteLuma4x4Block(SCabacEncoder* c, const SMbCache* cache, const SMB* mb, bool ibc,
                            int32_t block) {
  const int32_t inc = CbfInc4x4(cache->iNonZeroCoeffCount, g_kuiNzCacheLuma[block], IsIntra(mb));
  const int16_t* levels = cache->pDct + 16 * block;
  if (ibc && mb->uiTransformSkip[block] != 0) {
    CabacWriteTransformSkipBlock(c, inc, levels);
  } else {
    CabacWriteResidualBlock(c, kCabacLuma4x4, inc, levels, 16, ibc);
  }
}

void BeginCabacSliceData(SPikeEncoderContext* ctx, SSlice* slice) {
  SBitWriter* bs = slice->pSliceWriter;
  while (!BsIsByteAligned(bs)) BsWriteOneBit(bs, 1);
  BsFlush(bs);
  const SSliceHeader& h = slice->sSliceHeader;
  const int32_t model =
      h.eSliceType == I_SLICE ? 0 : static_cast<int32_t>(slice->uiCabacInitIdc) + 1;
  const int32_t qp = std::clamp(h.pPps->iPicInitQp + h.iSliceQpDelta, 0, kCabacQpCount - 1);
  SCabacEncoder* cabac = &slice->sCabacCtx;
  memcpy(cabac->uiStates, ctx->pCabacInitStates + (model * kCabacQpCount + qp) * kCabacContextCount,
         kCabacContextCount);
  CabacEncoderInit(cabac, bs);
  cabac->bLastQpDeltaNonZero = false;
}

uint8_t* CabacSliceContextStates(SSlice* slice) { return slice->sCabacCtx.uiStates; }

int32_t PikeWriteMbCabac(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb) {
  SCabacEncoder* c = &slice->sCabacCtx;
  const SMbCache* cache = &slice->sMbCacheInfo;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const bool i_slice = slice->sSliceHeader.eSliceType == I_SLICE;
  // Intra block copy: I slices carry P-slice MB syntax, whose inter MBs copy from the current
  // picture.
  const bool ibc = param->bEnableIBC;
  const bool inter_syntax = !i_slice || ibc;
  const SNeighbours nb = NeighboursOf(ctx, mb);
  if (mb->iMbXY != slice->sSliceHeader.iFirstMbInSlice) CabacEncodeTerminate(c, 0);
  if (inter_syntax) {
    auto counts = [](const SMB* n) { return n != nullptr && n->uiMbType != MB_TYPE_SKIP; };
    const int32_t inc = counts(nb.left) + counts(nb.top);
    CabacEncodeDecision(c, kCtxMbSkip + inc, mb->uiMbType == MB_TYPE_SKIP);
  }
  if (mb->uiMbType == MB_TYPE_SKIP) {
    if (!inter_syntax) return ENC_RETURN_UNEXPECTED;
    mb->uiLumaQp = slice->uiLastMbQp;
    mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, param->iChromaQpOffset);
    mb->uiCbfDc = 0;
    ClearMvd(mb);
    c->bLastQpDeltaNonZero = false;
    return ReserveResult(slice);
  }
  const bool intra = IsIntra(mb);
  if (!intra && (!inter_syntax || (mb->uiMbType & kMbTypeInterMask) == 0)) {
    return ENC_RETURN_UNEXPECTED;
  }
  WriteMbType(c, nb, mb, !inter_syntax);
  ClearMvd(mb);
  if (intra) {
    if (mb->uiMbType == MB_TYPE_INTRA4x4 && param->bEnableTransform8x8) {
      WriteTransform8x8Flag(c, nb, mb);
    }
    WriteIntraPredModes(c, nb, mb, cache);
  } else {
    // With intra block copy a P slice's index one past its references names the current
    // picture, so ref_idx is written with a single reference too; I slices write none.
    const int32_t active = slice->sSliceHeader.uiNumRefIdxL0Active;
    const bool refs = ibc ? !i_slice && active >= 1 : active > 1;
    const int32_t current_ref = !ibc ? -1 : (i_slice ? 0 : active);
    WriteInterPrediction(c, nb, mb, cache, refs, current_ref);
  }
  if (mb->uiMbType != MB_TYPE_INTRA16x16) {
    WriteCodedBlockPattern(c, nb, mb);
    if (!intra) {
      if ((mb->uiCbp & 0x0F) != 0 && param->bEnableTransform8x8 && AllSubMbs8x8(mb)) {
        WriteTransform8x8Flag(c, nb, mb);
      } else {
        mb->bTransform8x8Flag = false;
      }
    }
    if (mb->uiCbp == 0) {
      // Without residual there is no mb_qp_delta: the MB keeps the predictor's QP.
      mb->uiLumaQp = slice->uiLastMbQp;
      mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, param->iChromaQpOffset);
      mb->uiCbfDc = 0;
      c->bLastQpDeltaNonZero = false;
      return ReserveResult(slice);
    }
  }
  WriteQpDelta(c, mb->uiLumaQp - slice->uiLastMbQp);
  slice->uiLastMbQp = mb->uiLumaQp;
  WriteResidual(c, nb, mb, cache, ibc);
  return ReserveResult(slice);
}

// Above what one MB's syntax can add to the buffer: a context-coded bin costs at most 6 bits, a
// bypass bin 1; 384 levels of at most 16 context-coded and 32 bypass bins come to 6 KB, the
// rest of the MB (types, motion, modes, QP delta, flags) to well under 1 KB.
constexpr int64_t kCabacMbBoundBytes = 16384;

void CabacSaveMbCodingState(SDynamicSlicingStack* stack, SSlice* slice, int32_t value) {
  // Outside a size-limited slice an MB is undone only when the buffer is nearly full after it:
  // with room for the largest MB above the reserve that cannot happen, and the engine's copy
  // (its context states above all) is left out.
  const SBitWriter* bs = slice->pSliceWriter;
  const int64_t free_bytes = bs->pBufEnd - bs->pBufStart - BsGetBytePos(bs);
  stack->bCabacSaved =
      stack->bBoundaryUndo || bs->bOverflow || free_bytes < kMbReserveBytes + kCabacMbBoundBytes;
  if (stack->bCabacSaved) CabacSaveState(&stack->sCabac, &slice->sCabacCtx);
  stack->pBufCur = slice->pSliceWriter->pBufCur;
  stack->uiLastMbQp = slice->uiLastMbQp;
  stack->iValue = value;
}

int32_t CabacRestoreMbCodingState(SDynamicSlicingStack* stack, SSlice* slice) {
  // Only an MB whose save kept the engine is undone (see the save).
  assert(stack->bCabacSaved);
  CabacRestoreState(&stack->sCabac, &slice->sCabacCtx);
  slice->uiLastMbQp = stack->uiLastMbQp;
  return stack->iValue;
}

int32_t CabacSliceBitPosition(SSlice* slice) { return CabacBitPosition(&slice->sCabacCtx); }

int32_t CabacWriteSliceDataEnd(SSlice* slice) {
  CabacFinish(&slice->sCabacCtx);
  return slice->pSliceWriter->bOverflow ? ENC_RETURN_MEMOVERFLOWFOUND : ENC_RETURN_SUCCESS;
}

void SetupCabacFuncs(SPikeFuncPtrList* funcs) {
  funcs->pfWriteMbSyntax = PikeWriteMbCabac;
  funcs->pfSliceBitPosition = CabacSliceBitPosition;
  funcs->pfSaveMbCodingState = CabacSaveMbCodingState;
  funcs->pfRestoreMbCodingState = CabacRestoreMbCodingState;
}

}  // namespace PikeEnc
