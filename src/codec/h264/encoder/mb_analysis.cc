/*
 * Prepares what the encoder needs to know about a macroblock before choosing its mode. Load copies
 * motion vectors, reference indices and costs of the four neighbours into the border of a cache
 * grid six entries wide, where row 0 lies above the macroblock and column 0 to its left. Separate
 * kernels measure how uneven the source or its four 8x8 SADs are, and one spreads a motion vector
 * over 16 blocks. The two setup functions put these into the function table; the neighbour loader
 * has its own, as it depends on background detection and not on the CPU.
 */
#include "codec/h264/encoder/mb_analysis.h"

#include <cstring>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/x86/block_copy.h"
#include "codec/h264/encoder/x86/vaa_intra.h"

namespace PikeEnc {
namespace {

constexpr SMVUnitXY kZeroMv = {0, 0};

// Cost, skip flag and skip cost of the left or top neighbour (`slot` in the SAD caches).
void LoadCosts(SMbCache* cache, int32_t slot, const SMB* neighbour, int32_t mb_offset,
               bool background) {
  cache->iSadCost[slot] = *neighbour->pSadCost;
  const bool skipped = (neighbour->uiMbType & MB_TYPE_SKIP) != 0 && !background;
  cache->uiNeighborSkip[slot] = skipped ? 1 : 0;
  // mb_offset is negative, so pEncSad has to point at the current macroblock's entry within a
  // per-macroblock array.
  cache->iSadCostSkip[slot] = skipped ? cache->pEncSad[mb_offset] : 0;
}

// Used for left and top neighbours that are missing or not inter, and for both corners in every
// case, so no costs stay behind from an earlier load.
void ClearCosts(SMbCache* cache, int32_t slot) {
  cache->iSadCost[slot] = 0;
  cache->uiNeighborSkip[slot] = 0;
  cache->iSadCostSkip[slot] = 0;
}

__attribute__((always_inline)) inline void Load(SMbCache* cache, const SMB* mb, int32_t mb_width,
                                                const int8_t* background_flag) {
  const uint8_t avail = mb->uiNeighborAvail;
  auto inter = [](const SMB* n) { return (n->uiMbType & kMbTypeInterMask) != 0; };
  // A skipped neighbour flagged as background does not count as skipped.
  auto background = [&](int32_t offset) {
    // Flags are indexed relative to the current macroblock, like pEncSad; a null pointer means
    // that nothing counts as background.
    return background_flag != nullptr && background_flag[offset] != 0;
  };

  // The availability bit is tested first because mb - 1 need not be a usable neighbour at an edge.
  if ((avail & LEFT_MB_POS) && inter(mb - 1)) {
    const SMB* left = mb - 1;
    // Blocks 3, 7, 11 and 15, the right column in raster order, go to entries 6, 12, 18 and 24.
    for (int y = 0; y < 4; ++y) cache->sMvCache[6 * (1 + y)] = left->sMv[4 * y + 3];
    // There is one reference per 8x8 quadrant, so each of the two right-hand ones covers two rows
    // of the cache.
    cache->iRefIndexCache[6] = cache->iRefIndexCache[12] = left->pRefIndex[1];
    cache->iRefIndexCache[18] = cache->iRefIndexCache[24] = left->pRefIndex[3];
    LoadCosts(cache, kNbLeft, left, -1, background(-1));
  } else {
    for (int y = 0; y < 4; ++y) cache->sMvCache[6 * (1 + y)] = kZeroMv;
    // The vector is zero either way; the reference index keeps an intra neighbour apart from a
    // missing one.
    const int8_t ref = (avail & LEFT_MB_POS) ? kRefIntra : kRefNotAvailable;
    cache->iRefIndexCache[6] = cache->iRefIndexCache[12] = ref;
    cache->iRefIndexCache[18] = cache->iRefIndexCache[24] = ref;
    ClearCosts(cache, kNbLeft);
  }

  if ((avail & TOP_MB_POS) && inter(mb - mb_width)) {
    const SMB* top = mb - mb_width;
    std::memcpy(cache->sMvCache + 1, top->sMv + 12, 4 * sizeof(SMVUnitXY));  // its bottom row
    cache->iRefIndexCache[1] = cache->iRefIndexCache[2] = top->pRefIndex[2];
    cache->iRefIndexCache[3] = cache->iRefIndexCache[4] = top->pRefIndex[3];
    LoadCosts(cache, kNbTop, top, -mb_width, background(-mb_width));
  } else {
    for (int x = 0; x < 4; ++x) cache->sMvCache[1 + x] = kZeroMv;
    // memset works here because the reference entries are single bytes, so a negative marker keeps
    // its value.
    std::memset(cache->iRefIndexCache + 1, (avail & TOP_MB_POS) ? kRefIntra : kRefNotAvailable, 4);
    ClearCosts(cache, kNbTop);
  }

  // Corners: MVs and references only.
  const SMB* top_left = mb - mb_width - 1;
  if ((avail & TOPLEFT_MB_POS) && inter(top_left)) {
    // The block touching the current macroblock is the bottom-right one here, and the bottom-left
    // one (12) for the top-right neighbour.
    cache->sMvCache[0] = top_left->sMv[15];
    cache->iRefIndexCache[0] = top_left->pRefIndex[3];
  } else {
    cache->sMvCache[0] = kZeroMv;
    cache->iRefIndexCache[0] = (avail & TOPLEFT_MB_POS) ? kRefIntra : kRefNotAvailable;
  }
  ClearCosts(cache, kNbTopLeft);
  const SMB* top_right = mb - mb_width + 1;
  if ((avail & TOPRIGHT_MB_POS) && inter(top_right)) {
    cache->sMvCache[5] = top_right->sMv[12];
    cache->iRefIndexCache[5] = top_right->pRefIndex[2];
  } else {
    cache->sMvCache[5] = kZeroMv;
    cache->iRefIndexCache[5] = (avail & TOPRIGHT_MB_POS) ? kRefIntra : kRefNotAvailable;
  }
  ClearCosts(cache, kNbTopRight);

  // Right of the MB and the two inner top-right positions of blocks coded before them.
  SMVUnitXY* mvs = cache->sMvCache;
  // In the grid, the top-right of entry i is i - 5. Entries 9 and 21 serve blocks 14 and 26, which
  // precede them in coding order; 11, 17 and 23 serve the right column at 16, 22 and 28.
  mvs[9] = mvs[11] = mvs[17] = mvs[21] = mvs[23] = kZeroMv;
  int8_t* refs = cache->iRefIndexCache;
  refs[9] = refs[11] = refs[17] = refs[21] = refs[23] = kRefNotAvailable;
}

}  // namespace

// Takes the flag array only to share a signature with the variant below, and ignores it.
void LoadNeighbourMotion(SMbCache* cache, const SMB* mb, int32_t mb_width, const int8_t*) {
  Load(cache, mb, mb_width, nullptr);
}

void LoadNeighbourMotionBgd(SMbCache* cache, const SMB* mb, int32_t mb_width,
                            const int8_t* background_flag) {
  Load(cache, mb, mb_width, background_flag);
}

// The low half holds the first component and the high half the second, both signed: 0xFFFC0008
// becomes {8, -4}.
void UpdateMbMv_c(SMVUnitXY* mvs, uint32_t packed_mv) {
  const SMVUnitXY mv = {static_cast<int16_t>(packed_mv & 0xFFFF),
                        static_cast<int16_t>(packed_mv >> 16)};
  for (int i = 0; i < 16; ++i) mvs[i] = mv;
}

// Returns 16 times the variance of the sixteen 4x4 block means, so texture inside a block does not
// count. Eight means of 100 and eight of 110 give 176800 - (1680 * 1680 >> 4) = 400; a flat
// macroblock gives 0.
uint32_t AnalysisVaaInfoIntra_c(const uint8_t* src, int32_t stride) {
  uint32_t sum = 0;
  uint32_t square_sum = 0;
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      uint32_t block = 0;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) block += src[(4 * by + y) * stride + 4 * bx + x];
      const uint32_t mean = block >> 4;
      sum += mean;
      square_sum += mean * mean;
    }
  return square_sum - ((sum * sum) >> 4);
}

// Returns one bit per quadrant whose SAD exceeds the average, with quadrant 0 in bit 3. SADs
// {1280, 0, 0, 0} give per-pixel differences of 15, -5, -5 and -5, a sum of squares of 300 and the
// mask 8.
uint8_t MdInterAnalysisVaaInfo_c(const int32_t* sad8x8) {
  const int32_t total = sad8x8[0] + sad8x8[1] + sad8x8[2] + sad8x8[3];
  const int32_t t = total >> 8;
  uint32_t variance = 0;
  for (int k = 0; k < 4; ++k) {
    const int32_t d = (sad8x8[k] >> 6) - t;
    variance += static_cast<uint32_t>(d * d);
  }
  // Nearly even SADs yield 15. The comparison below cannot produce that value, since four numbers
  // cannot all exceed their mean.
  if (variance < 20) return 15;
  const int32_t mean = total >> 2;
  return static_cast<uint8_t>((sad8x8[0] > mean ? 8 : 0) | (sad8x8[1] > mean ? 4 : 0) |
                              (sad8x8[2] > mean ? 2 : 0) | (sad8x8[3] > mean ? 1 : 0));
}

void SetupNeighbourMotionFunc(SPikeFuncPtrList* funcs, bool background_detection) {
  funcs->pfLoadNeighbourMotion =
      background_detection ? LoadNeighbourMotionBgd : LoadNeighbourMotion;
}

// Later blocks overwrite earlier choices, so the tests must stay in ascending order for the most
// capable version to win. The quadrant mask keeps its C version throughout, and
// pfLoadNeighbourMotion is left to SetupNeighbourMotionFunc.
void SetupMbAnalysisFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  funcs->pfAnalysisVaaInfoIntra = AnalysisVaaInfoIntra_c;
  funcs->pfInterVaaQuadrantMask = MdInterAnalysisVaaInfo_c;
  funcs->pfUpdateMbMv = UpdateMbMv_c;
  if (cpu_flags & PikeCommon::kCpuSse2) {
    funcs->pfAnalysisVaaInfoIntra = PikeCommon::AnalysisVaaInfoIntra_sse2;
    funcs->pfUpdateMbMv = PikeCommon::UpdateMbMv_sse2;
  }
  if (cpu_flags & PikeCommon::kCpuSsse3) {
    funcs->pfAnalysisVaaInfoIntra = PikeCommon::AnalysisVaaInfoIntra_ssse3;
  }
  if (cpu_flags & PikeCommon::kCpuAvx2) {
    funcs->pfAnalysisVaaInfoIntra = PikeCommon::AnalysisVaaInfoIntra_avx2;
  }
}

}  // namespace PikeEnc
