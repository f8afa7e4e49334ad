#include "codec/h264/encoder/md_helpers.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/motion_search_record.h"

namespace PikeEnc {

const uint8_t g_kuiMbCacheGrid[16] = {7, 8, 13, 14, 9, 10, 15, 16, 19, 20, 25, 26, 21, 22, 27, 28};
const uint8_t g_kuiScan4ToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
const uint8_t g_kuiSubPelIterations[8][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0},
                                             {0, 3, 1, 0}, {0, 2, 1, 1}, {0, 2, 1, 2},
                                             {0, 0, 2, 2}, {0, 0, 2, 2}};

namespace {

constexpr uint8_t kMvdLambda[kMvdCostRows] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,
    4, 5, 5, 6, 7, 7, 8, 9, 10, 11, 12, 13, 15, 16, 18, 20, 23, 25, 28, 31, 34, 38, 42, 47, 52, 58};

// Cache grid neighbours of grid entry g.
constexpr int32_t kGridLeft = -1;
constexpr int32_t kGridTop = -6;
constexpr int32_t kGridTopLeft = -7;

int32_t SignedExpGolombLength(int32_t v) {
  const uint32_t code = v > 0 ? 2u * static_cast<uint32_t>(v) - 1 : 2u * static_cast<uint32_t>(-v);
  int32_t bits = 0;
  while ((code + 1) >> (bits + 1)) ++bits;  // floor(log2(code + 1))
  return 2 * bits + 1;
}

// Inline, as the choice below: both run for every predictor, several times per MB.
inline int32_t Median(int32_t a, int32_t b, int32_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

SMVUnitXY MedianMv(SMVUnitXY a, SMVUnitXY b, SMVUnitXY c) {
  return {static_cast<int16_t>(Median(a.iMvX, b.iMvX, c.iMvX)),
          static_cast<int16_t>(Median(a.iMvY, b.iMvY, c.iMvY))};
}

// Chooses among the left, top and top-right neighbours (0, 1, 2; bits 0, 1, 2 of the masks) as
// MV prediction does: the left alone when only it is available, else the one neighbour that
// matches; -1 leaves the choice to the caller's fall-back (the median).
inline int32_t ChooseNeighbour(uint32_t available, uint32_t match) {
  if (available == 1) return 0;
  switch (match) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return -1;
  }
}

// Writes `mv` and `ref` over a W x H rectangle of 4x4 blocks (in 4x4 units) whose top-left
// block is scan block `block`: the cache grids and, given an MB, its raster MVs and the
// references of the 8x8 quadrants it covers. Every partition shape is such a rectangle.
template <int32_t W, int32_t H>
void Update(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv) {
  // One row of the rectangle, stored whole per row (a 4-wide row is a single 16-byte store).
  SMVUnitXY mv_row[W];
  int8_t ref_row[W];
  for (int32_t x = 0; x < W; ++x) {
    mv_row[x] = mv;
    ref_row[x] = ref;
  }
  const int32_t raster = g_kuiScan4ToRaster[block];
  const int32_t x0 = raster & 3;
  const int32_t y0 = raster >> 2;
  SMVUnitXY* grid_mvs = cache->sMvCache + 7 + 6 * y0 + x0;
  int8_t* grid_refs = cache->iRefIndexCache + 7 + 6 * y0 + x0;
#pragma GCC unroll 4
  for (int32_t y = 0; y < H; ++y) {
    std::memcpy(grid_mvs + 6 * y, mv_row, sizeof(mv_row));
    std::memcpy(grid_refs + 6 * y, ref_row, sizeof(ref_row));
  }
  if (mb == nullptr) return;
  SMVUnitXY* mvs = mb->sMv + 4 * y0 + x0;
#pragma GCC unroll 4
  for (int32_t y = 0; y < H; ++y) std::memcpy(mvs + 4 * y, mv_row, sizeof(mv_row));
  int8_t* quadrant_refs = mb->pRefIndex;
#pragma GCC unroll 2
  for (int32_t y = 0; y < H; y += 2) {
#pragma GCC unroll 2
    for (int32_t x = 0; x < W; x += 2) quadrant_refs[((y0 + y) >> 1) * 2 + ((x0 + x) >> 1)] = ref;
  }
}

}  // namespace

void AddCandidate(SSlice* slice, SMVUnitXY mv) {
  // The list has a fixed capacity; further candidates are dropped rather than written past it.
  if (slice->uiMvCandidateCount < kMaxMvCandidates)
    slice->sMvCandidates[slice->uiMvCandidateCount++] = mv;
}

int32_t MvdLambda(int32_t qp) { return kMvdLambda[std::clamp(qp, 0, kMvdCostRows - 1)]; }

void FillMvdCostTable(int16_t* table, int32_t row_length) {
  const int32_t centre = row_length / 2;  // 4R
  for (int32_t q = 0; q < kMvdCostRows; ++q) {
    int16_t* row = table + q * row_length + centre;
    for (int32_t v = -centre; v <= centre; ++v)
      row[v] = static_cast<int16_t>(kMvdLambda[q] * SignedExpGolombLength(v));
  }
}

bool MdIntraTextureGate(const SPikeEncoderContext* ctx, const uint8_t* src_mb, int32_t stride) {
  return ctx->pFuncList->pfAnalysisVaaInfoIntra(src_mb, stride) > 149;
}

void PredictNeighbourSad(const int8_t* ref_cache, const int32_t* sad_cache, int8_t ref,
                         int32_t* out) {
  const int8_t ref_left = ref_cache[6];
  const int8_t ref_top = ref_cache[1];
  int8_t ref_top_right = ref_cache[5];
  int32_t sad_top_right = sad_cache[kNbTopRight];
  if (ref_top_right == kRefNotAvailable) {
    ref_top_right = ref_cache[0];
    sad_top_right = sad_cache[kNbTopLeft];
  }
  const int32_t sads[3] = {sad_cache[kNbLeft], sad_cache[kNbTop], sad_top_right};
  const uint32_t available = (ref_left != kRefNotAvailable) | (ref_top != kRefNotAvailable) << 1 |
                             (ref_top_right != kRefNotAvailable) << 2;
  const uint32_t match = (ref_left == ref) | (ref_top == ref) << 1 | (ref_top_right == ref) << 2;
  const int32_t chosen = ChooseNeighbour(available, match);
  const int32_t x = chosen >= 0 ? sads[chosen] : Median(sads[0], sads[1], sads[2]);
  const int32_t y = x * 64;
  *out = (y - (y >> 3) + (y >> 5) + 32) >> 6;
}

void PredictSkipSad(const SPikeEncoderContext* ctx, const int8_t* ref_cache,
                    const uint8_t* skip_flags, const int32_t* skip_sads, int8_t ref, int32_t* out) {
  // Left, top, and top-right (top-left when the top-right is missing), spelt out.
  const bool top_right_missing = ref_cache[5] == kRefNotAvailable;
  const int32_t corner = top_right_missing ? kNbTopLeft : kNbTopRight;
  const int8_t ref_left = ref_cache[6];
  const int8_t ref_top = ref_cache[1];
  const int8_t ref_corner = ref_cache[top_right_missing ? 0 : 5];
  const bool skip_left = skip_flags[kNbLeft] != 0;
  const bool skip_top = skip_flags[kNbTop] != 0;
  const bool skip_corner = skip_flags[corner] != 0;
  const int32_t left = skip_left ? skip_sads[kNbLeft] : 0;
  const int32_t top = skip_top ? skip_sads[kNbTop] : 0;
  const int32_t other = skip_corner ? skip_sads[corner] : 0;
  const uint32_t available = (ref_left != kRefNotAvailable) | (ref_top != kRefNotAvailable) << 1 |
                             (ref_corner != kRefNotAvailable) << 2;
  // Only a neighbour skipped with the same reference matches.
  const uint32_t match = (skip_left && ref_left == ref) | (skip_top && ref_top == ref) << 1 |
                         (skip_corner && ref_corner == ref) << 2;
  switch (ChooseNeighbour(available, match)) {
    case 0:
      *out = left;
      return;
    case 1:
      *out = top;
      return;
    case 2:
      *out = other;
      return;
    default:
      break;
  }
  *out =
      ctx->pSvcParam->bMeExtraCandidates ? std::max({left, top, other}) : Median(left, top, other);
}

void PredictMv(const SMbCache* cache, int32_t block, int32_t width, int8_t ref, SMVUnitXY* out,
               SSlice* slice) {
  const int32_t g = g_kuiMbCacheGrid[block];
  int32_t top_right = g + kGridTop + width;
  if (cache->iRefIndexCache[top_right] == kRefNotAvailable) top_right = g + kGridTopLeft;
  const int32_t grid[3] = {g + kGridLeft, g + kGridTop, top_right};
  int8_t refs[3];
  SMVUnitXY mvs[3];
  for (int i = 0; i < 3; ++i) {
    refs[i] = cache->iRefIndexCache[grid[i]];
    mvs[i] = cache->sMvCache[grid[i]];
  }
  const bool collect = slice != nullptr && slice->bSccOptOn;
  if (slice != nullptr && slice->bIbcOn && ref == slice->iCurrentRefIdx) {
    // Searching the current picture: a neighbour with another reference suggests a vector
    // 16 pixels up and left. Predictors of the other references are the standard ones.
    for (int i = 0; i < 3; ++i)
      if (refs[i] != ref) mvs[i] = {-64, -64};
  }
  if (collect)
    for (const SMVUnitXY& mv : mvs) AddCandidate(slice, mv);

  const uint32_t available = (refs[0] != kRefNotAvailable) | (refs[1] != kRefNotAvailable) << 1 |
                             (refs[2] != kRefNotAvailable) << 2;
  const uint32_t match = (refs[0] == ref) | (refs[1] == ref) << 1 | (refs[2] == ref) << 2;
  const int32_t chosen = ChooseNeighbour(available, match);
  if (chosen >= 0) {
    *out = mvs[chosen];
    return;
  }
  *out = MedianMv(mvs[0], mvs[1], mvs[2]);
  if (collect) AddCandidate(slice, *out);
}

void PredictMv8x16(const SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY* out,
                   SSlice* slice) {
  const int32_t g = g_kuiMbCacheGrid[block];
  if (block == 0) {
    if (cache->iRefIndexCache[g + kGridLeft] == ref) {
      *out = cache->sMvCache[g + kGridLeft];
      return;
    }
  } else {
    const int32_t top_right = g + kGridTop + 2;
    const int8_t ref_top_right = cache->iRefIndexCache[top_right];
    if (ref_top_right == ref) {
      *out = cache->sMvCache[top_right];
      return;
    }
    if (ref_top_right == kRefNotAvailable && cache->iRefIndexCache[g + kGridTopLeft] == ref) {
      *out = cache->sMvCache[g + kGridTopLeft];
      return;
    }
  }
  PredictMv(cache, block, 2, ref, out, slice);
}

void PredictMv16x8(const SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY* out,
                   SSlice* slice) {
  const int32_t g = g_kuiMbCacheGrid[block];
  const int32_t neighbour = g + (block == 0 ? kGridTop : kGridLeft);
  if (cache->iRefIndexCache[neighbour] == ref) {
    *out = cache->sMvCache[neighbour];
    return;
  }
  PredictMv(cache, block, 4, ref, out, slice);
}

namespace {

// The 16x16 predictor for reference 0 when the left and top are available: only the one matching
// neighbour or the median decides. Out of line: most skip vectors stop at the zero rule.
__attribute__((noinline)) SMVUnitXY SkipMvFromNeighbours(const SMbCache* cache) {
  const int8_t* refs = cache->iRefIndexCache;
  const SMVUnitXY* mvs = cache->sMvCache;
  const int32_t corner = refs[5] == kRefNotAvailable ? 0 : 5;
  switch ((refs[6] == 0) | (refs[1] == 0) << 1 | (refs[corner] == 0) << 2) {
    case 1:
      return mvs[6];
    case 2:
      return mvs[1];
    case 4:
      return mvs[corner];
    default:
      return MedianMv(mvs[6], mvs[1], mvs[corner]);
  }
}

}  // namespace

void PredictSkipMv(const SMbCache* cache, SMVUnitXY* out) {
  const int8_t ref_left = cache->iRefIndexCache[6];
  const int8_t ref_top = cache->iRefIndexCache[1];
  const SMVUnitXY left = cache->sMvCache[6];
  const SMVUnitXY top = cache->sMvCache[1];
  const bool left_zero = ref_left == 0 && left.iMvX == 0 && left.iMvY == 0;
  const bool top_zero = ref_top == 0 && top.iMvX == 0 && top.iMvY == 0;
  if (ref_left == kRefNotAvailable || ref_top == kRefNotAvailable || left_zero || top_zero) {
    *out = {0, 0};
    return;
  }
  *out = SkipMvFromNeighbours(cache);
}

void UpdateMotion16x16(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<4, 4>(c, mb, k, r, mv);
}
void UpdateMotion16x8(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<4, 2>(c, mb, k, r, mv);
}
void UpdateMotion8x16(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<2, 4>(c, mb, k, r, mv);
}
void UpdateMotion8x8(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<2, 2>(c, mb, k, r, mv);
}
void UpdateMotion4x4(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<1, 1>(c, mb, k, r, mv);
}
void UpdateMotion8x4(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<2, 1>(c, mb, k, r, mv);
}
void UpdateMotion4x8(SMbCache* c, SMB* mb, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<1, 2>(c, mb, k, r, mv);
}
void CacheMotion16x8(SMbCache* c, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<4, 2>(c, nullptr, k, r, mv);
}
void CacheMotion8x16(SMbCache* c, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<2, 4>(c, nullptr, k, r, mv);
}
void CacheMotion8x8(SMbCache* c, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<2, 2>(c, nullptr, k, r, mv);
}
void CacheMotion4x4(SMbCache* c, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<1, 1>(c, nullptr, k, r, mv);
}
void CacheMotion8x4(SMbCache* c, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<2, 1>(c, nullptr, k, r, mv);
}
void CacheMotion4x8(SMbCache* c, int32_t k, int8_t r, SMVUnitXY mv) {
  Update<1, 2>(c, nullptr, k, r, mv);
}

void SplitLevels8x8ForCavlc(int16_t* blocks, const int16_t* levels, int8_t* flags) {
  static constexpr uint8_t kFlagPosition[4] = {0, 1, 4, 5};
  for (int k = 0; k < 4; ++k) {
    bool any = false;
    for (int i = 0; i < 16; ++i) {
      blocks[16 * k + i] = levels[k + 4 * i];
      any |= levels[k + 4 * i] != 0;
    }
    flags[kFlagPosition[k]] = any ? 1 : 0;
  }
}

namespace {

constexpr int32_t kBlockWidth[BLOCK_SIZE_ALL] = {16, 16, 8, 8, 4, 8, 4};
constexpr int32_t kBlockHeight[BLOCK_SIZE_ALL] = {16, 8, 16, 8, 4, 4, 8};

// Costs of quarter-pel positions of one block for the refinement.
class SubPelCoster {
 public:
  // Planes at the block: whole-pixel, horizontal, vertical and centre half-pel, each with its
  // stride.
  SubPelCoster(const SPikeFuncPtrList* funcs, const SMotionSearchRecord* record, int32_t src_stride,
               const uint8_t* const* planes, const int32_t plane_strides[4])
      : funcs_(funcs), record_(record), src_stride_(src_stride), planes_(planes) {
    for (int32_t i = 0; i < 4; ++i) strides_[i] = plane_strides[i];
  }

  int32_t MvCost(SMVUnitXY mv) const {
    return record_->pMvdCostRow[mv.iMvX - record_->sMvPred.iMvX] +
           record_->pMvdCostRow[mv.iMvY - record_->sMvPred.iMvY];
  }
  // Writes the block at `mv` relative to the planes to `dst`: copied from its plane, or the
  // average of its two.
  void Predict(SMVUnitXY mv, uint8_t* dst, int32_t dst_stride, PCopyFunc copy) const {
    const Sources s = At(mv);
    if (s.second == nullptr) {
      copy(dst, dst_stride, s.first, s.first_stride);
    } else {
      const int32_t type = record_->uiBlockType;
      funcs_->sMcFuncs.SampleAverage(dst, dst_stride, s.first, s.first_stride, s.second,
                                     s.second_stride, kBlockWidth[type], kBlockHeight[type]);
    }
  }
  // Distortion of the block at `mv` by `metric`. A block in one plane is costed in place, and
  // one between two planes without storing their average when the metric has an averaging
  // member. Inline: it runs for every position tried and is little more than its call.
  __attribute__((always_inline)) uint32_t Distortion(PSampleCostFunc metric, SMVUnitXY mv) {
    const Sources s = At(mv);
    if (s.second == nullptr)
      return metric(record_->pSrcBlock, src_stride_, s.first, s.first_stride);
    const int32_t type = record_->uiBlockType;
    const PSampleCostAvgFunc averaged = funcs_->pfSatdAvg[type];
    if (averaged != nullptr && metric == funcs_->pfSatd[type]) {
      return averaged(record_->pSrcBlock, src_stride_, s.first, s.first_stride, s.second,
                      s.second_stride);
    }
    funcs_->sMcFuncs.SampleAverage(scratch_, kScratchStride, s.first, s.first_stride, s.second,
                                   s.second_stride, kBlockWidth[type], kBlockHeight[type]);
    return metric(record_->pSrcBlock, src_stride_, scratch_, kScratchStride);
  }
  uint32_t Cost(PSampleCostFunc metric, SMVUnitXY mv) {
    return Distortion(metric, mv) + MvCost(mv);
  }

 private:
  // The one or two plane blocks a quarter-sample position averages; `second` null for one.
  struct Sources {
    const uint8_t* first;
    int32_t first_stride;
    const uint8_t* second;
    int32_t second_stride;
  };
  __attribute__((always_inline)) Sources At(SMVUnitXY mv) const {
    const int32_t fx = mv.iMvX & 3, fy = mv.iMvY & 3;
    const int32_t q = fy * 4 + fx;
    const int32_t p = PikeCommon::PlaneSelectFirst[q];
    const int32_t fs = strides_[p];
    const uint8_t* first = planes_[p] +
                           static_cast<intptr_t>((mv.iMvY >> 2) + (fy == 3 ? 1 : 0)) * fs +
                           (mv.iMvX >> 2);
    if ((q & 5) == 0) return {first, fs, nullptr, 0};
    const int32_t p2 = PikeCommon::PlaneSelectSecond[q];
    const int32_t ss = strides_[p2];
    const uint8_t* second =
        planes_[p2] + static_cast<intptr_t>(mv.iMvY >> 2) * ss + (mv.iMvX >> 2) + (fx == 3 ? 1 : 0);
    return {first, fs, second, ss};
  }

  static constexpr int32_t kScratchStride = 16;
  const SPikeFuncPtrList* funcs_;
  const SMotionSearchRecord* record_;
  int32_t src_stride_;
  const uint8_t* const* planes_;
  int32_t strides_[4];
  alignas(16) uint8_t scratch_[16 * kScratchStride];
};

SMVUnitXY Offset(SMVUnitXY mv, int32_t dx, int32_t dy) {
  return {static_cast<int16_t>(mv.iMvX + dx), static_cast<int16_t>(mv.iMvY + dy)};
}

// The refinement metric (the SATD array in P slices); SATD when none is chosen for the frame.
PSampleCostFunc RefineMetric(const SPikeFuncPtrList* funcs, int32_t type) {
  return funcs->pfMdRefineCostTable != nullptr ? funcs->pfMdRefineCostTable[type]
                                               : funcs->pfSatd[type];
}

// Up, down, left, right.
constexpr int32_t kStepX[4] = {0, 0, -1, 1};
constexpr int32_t kStepY[4] = {-1, 1, 0, 0};

}  // namespace

void RefineSubPelExtended(SSlice* slice, const SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                          int32_t src_stride, int32_t ref_stride, int32_t half_iterations,
                          int32_t quarter_iterations, bool final_cost_given) {
  const int32_t type = record->uiBlockType;
  const int32_t strides[4] = {ref_stride, ref_stride, ref_stride, ref_stride};
  SubPelCoster coster(funcs, record, src_stride, record->pRefPlanes, strides);
  const PSampleCostFunc sad = funcs->pfSad[type];
  const PSampleCostFunc satd = funcs->pfSatd[type];
  const bool keep_entry_cost = half_iterations == 0 && final_cost_given;

  SMVUnitXY centre = record->sMvBest;
  uint32_t cost = keep_entry_cost ? record->uiFinalCost : record->uiBestCost;

  if (half_iterations > 0 && record->pCodingParam->iSubPelRefine <= 2) {
    const SMVUnitXY pred = {static_cast<int16_t>(std::clamp<int32_t>(
                                record->sMvPred.iMvX, 4 * slice->sSearchWindowMin.iMvX,
                                4 * slice->sSearchWindowMax.iMvX)),
                            static_cast<int16_t>(std::clamp<int32_t>(
                                record->sMvPred.iMvY, 4 * slice->sSearchWindowMin.iMvY,
                                4 * slice->sSearchWindowMax.iMvY))};
    if (pred.iMvX != centre.iMvX || pred.iMvY != centre.iMvY) {
      const uint32_t pred_cost = coster.Cost(sad, pred);
      if (pred_cost < cost) {
        centre = pred;
        cost = pred_cost;
      }
    }
  }

  for (int32_t i = 0; i < half_iterations; ++i) {
    // Ties keep the centre, then the earlier position: cost x 64 + direction code.
    uint64_t best = static_cast<uint64_t>(cost) * 64;
    int32_t winner = -1;
    uint32_t winner_cost = cost;
    for (int32_t d = 0; d < 4; ++d) {
      const uint32_t c = coster.Cost(sad, Offset(centre, 2 * kStepX[d], 2 * kStepY[d]));
      const uint64_t key = static_cast<uint64_t>(c) * 64 + d + 1;
      if (key < best) {
        best = key;
        winner = d;
        winner_cost = c;
      }
    }
    if (winner < 0) break;
    centre = Offset(centre, 2 * kStepX[winner], 2 * kStepY[winner]);
    cost = winner_cost;
  }

  if (!keep_entry_cost) {
    const PSampleCostFunc metric = RefineMetric(funcs, type);
    const uint32_t distortion = coster.Distortion(metric, centre);
    cost = distortion + coster.MvCost(centre);
    record->uiSadPredOrSatd = distortion;
    record->uiFinalCost = cost;
  }

  int32_t came_from = -1;  // direction index of the position the centre came from
  for (int32_t i = 0; i < quarter_iterations; ++i) {
    int32_t winner = -1;
    uint32_t best = cost;
    for (int32_t d = 0; d < 4; ++d) {
      if (d == came_from) continue;
      const uint32_t c = coster.Cost(satd, Offset(centre, kStepX[d], kStepY[d]));
      if (c < best) {
        best = c;
        winner = d;
      }
    }
    if (winner < 0) break;
    centre = Offset(centre, kStepX[winner], kStepY[winner]);
    cost = best;
    came_from = winner ^ 1;  // up <-> down, left <-> right
  }

  record->sMvBest = centre;
  record->uiFinalCost = cost;
  record->uiSadPredOrSatd = cost - static_cast<uint32_t>(coster.MvCost(centre));
  record->pRefBest = record->pRefColocated + (centre.iMvX >> 2) + (centre.iMvY >> 2) * ref_stride;
}

namespace {

// The working half-sample planes of one block, interpolated only where the positions tried
// read them: a search from a whole-sample vector reads 17 of the 18 columns (rows) the planes
// hold around a 16-wide (high) block, and the centre plane only beside the half-sample winner.
class WorkingPlanes {
 public:
  // Samples x0..x1, y0..y1 relative to the block; empty while x0 > x1.
  struct Box {
    int32_t x0 = 1, y0 = 1, x1 = 0, y1 = 0;
    bool Empty() const { return x0 > x1; }
  };

  WorkingPlanes(const SPikeFuncPtrList* funcs, const uint8_t* ref_block, int32_t ref_stride,
                uint8_t* const planes[4], int32_t width, int32_t height)
      : funcs_(funcs),
        ref_block_(ref_block),
        ref_stride_(ref_stride),
        planes_(planes),
        width_(width),
        height_(height) {}

  // Interpolates what the blocks at `mvs` (relative to the planes' whole-sample position) read
  // and is not there yet. The whole-sample plane is the caller's.
  void Prepare(const SMVUnitXY* mvs, int32_t count) {
    Box need[4];
    for (int32_t i = 0; i < count; ++i) {
      const int32_t fx = mvs[i].iMvX & 3;
      const int32_t fy = mvs[i].iMvY & 3;
      const int32_t x = mvs[i].iMvX >> 2;
      const int32_t y = mvs[i].iMvY >> 2;
      const int32_t q = fy * 4 + fx;
      Add(&need[PikeCommon::PlaneSelectFirst[q]], x, y + (fy == 3 ? 1 : 0));
      if ((q & 5) != 0) Add(&need[PikeCommon::PlaneSelectSecond[q]], x + (fx == 3 ? 1 : 0), y);
    }
    for (int32_t plane = 1; plane < 4; ++plane) {
      const Box& done = done_[plane];
      const Box& box = need[plane];
      if (box.Empty() ||
          (box.x0 >= done.x0 && box.y0 >= done.y0 && box.x1 <= done.x1 && box.y1 <= done.y1)) {
        continue;
      }
      // Seldom (a start off the whole-sample grid): the earlier area is interpolated again.
      Interpolate(plane, done.Empty() ? box : Union(done, box));
    }
  }

  // Interpolates `box` of plane 1, 2 or 3 (horizontal, vertical, centre).
  void Interpolate(int32_t plane, const Box& box) {
    done_[plane] = box;
    const PikeCommon::PikeMcHalfpelFunc filter =
        plane == 1 ? funcs_->sMcFuncs.HalfpelHor
                   : (plane == 2 ? funcs_->sMcFuncs.HalfpelVer : funcs_->sMcFuncs.HalfpelCenter);
    filter(ref_block_ + box.y0 * ref_stride_ + box.x0, ref_stride_,
           planes_[plane] + box.y0 * kRefinePlaneStride + box.x0, kRefinePlaneStride,
           box.x1 - box.x0 + 1, box.y1 - box.y0 + 1);
  }

 private:
  static Box Union(const Box& a, const Box& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
  }
  // Adds the block at (x, y) to `box`; the planes reach one sample past the block on each side.
  void Add(Box* box, int32_t x, int32_t y) const {
    assert(x >= -1 && y >= -1 && x <= 1 && y <= 1);
    const Box block = {x, y, x + width_ - 1, y + height_ - 1};
    *box = box->Empty() ? block : Union(*box, block);
  }

  const SPikeFuncPtrList* funcs_;
  const uint8_t* ref_block_;
  int32_t ref_stride_;
  uint8_t* const* planes_;
  int32_t width_;
  int32_t height_;
  Box done_[4];
};

}  // namespace

namespace {

PCopyFunc CopyFor(const SPikeFuncPtrList* funcs, int32_t type) {
  switch (type) {
    case BLOCK_16x16:
      return funcs->pfCopy16x16Unaligned;
    case BLOCK_16x8:
      return funcs->pfCopy16x8;
    case BLOCK_8x16:
      return funcs->pfCopy8x16;
    case BLOCK_8x8:
      return funcs->pfCopy8x8;
    case BLOCK_4x4:
      return funcs->pfCopy4x4;
    case BLOCK_8x4:
      return funcs->pfCopy8x4;
    default:
      return funcs->pfCopy4x8;
  }
}

// The refinement from a whole-sample vector with working planes, the usual case: the areas each
// step reads are known, so the half-sample step costs its four blocks straight from the planes
// and no per-position set-up runs. Same positions, order and comparisons as the general path.
void RefineFromWholeSample(const SPikeFuncPtrList* funcs, uint8_t* out, int32_t out_stride,
                           SMotionSearchRecord* record, uint8_t* const planes[4], int32_t width,
                           int32_t height, int32_t src_stride, int32_t ref_stride,
                           bool satd_reuse, PSampleCostFunc metric, const uint8_t* ref_block) {
  const int32_t type = record->uiBlockType;
  const SMVUnitXY integer = record->sMvBest;
  // Positions are offsets (x, y) from the integer vector in quarter samples; the vector cost
  // rows are taken at its two components once.
  const int16_t* const cost_x = record->pMvdCostRow + (integer.iMvX - record->sMvPred.iMvX);
  const int16_t* const cost_y = record->pMvdCostRow + (integer.iMvY - record->sMvPred.iMvY);
  auto mv_cost = [&](int32_t x, int32_t y) {
    return static_cast<uint32_t>(cost_x[x] + cost_y[y]);
  };
  const uint8_t* const src = record->pSrcBlock;
  WorkingPlanes working(funcs, ref_block, ref_stride, planes, width, height);
  using Box = WorkingPlanes::Box;

  int32_t best_x = 0;
  int32_t best_y = 0;
  // The best block: in one plane, or (second not null) the average of two.
  const uint8_t* best_first = ref_block;
  int32_t best_first_stride = ref_stride;
  const uint8_t* best_second = nullptr;
  int32_t best_second_stride = 0;
  uint32_t best_cost =
      (satd_reuse ? record->uiSadPredOrSatd : metric(src, src_stride, ref_block, ref_stride)) +
      mv_cost(0, 0);

  // Half-sample step: up and down read the vertical plane from the row above, left and right
  // the horizontal plane from the column left of the block.
  working.Interpolate(1, Box{-1, 0, width - 1, height - 1});
  working.Interpolate(2, Box{0, -1, width - 1, height - 1});
  const uint8_t* const half[4] = {planes[2] - kRefinePlaneStride, planes[2], planes[1] - 1,
                                  planes[1]};
  // A 16x16 block has its four positions costed in one call.
  const bool satd16 = type == BLOCK_16x16 && metric == funcs->pfSatd[BLOCK_16x16];
  const bool four = satd16 && funcs->pfSatdFour16x16 != nullptr;
  uint32_t distortions[4];
  if (four) funcs->pfSatdFour16x16(src, src_stride, half, kRefinePlaneStride, distortions);
  for (int32_t d = 0; d < 4; ++d) {
    const int32_t x = 2 * kStepX[d];
    const int32_t y = 2 * kStepY[d];
    const uint32_t c =
        (four ? distortions[d] : metric(src, src_stride, half[d], kRefinePlaneStride)) +
        mv_cost(x, y);
    if (c < best_cost) {
      best_cost = c;
      best_x = x;
      best_y = y;
      best_first = half[d];
      best_first_stride = kRefinePlaneStride;
    }
  }

  // Quarter-sample step around the winner: each position is the average of the winner's block
  // and a neighbouring one. Beside a half-sample winner it reads the centre plane.
  const int32_t dx = best_x;
  const int32_t dy = best_y;
  constexpr int32_t ps = kRefinePlaneStride;
  const uint8_t* const whole = ref_block;
  const uint8_t* const hor = planes[1];
  const uint8_t* const ver = planes[2];
  const uint8_t* const mid = planes[3];
  // Up, down, left, right: the two blocks each position averages, in the order the planes are
  // taken for any quarter-sample vector.
  const uint8_t* first[4];
  const uint8_t* second[4];
  int32_t first_stride[4];
  int32_t second_stride[4];
  if (dx != 0) {
    const int32_t x0 = dx < 0 ? -1 : 0;  // the winner's column in the horizontal plane
    working.Interpolate(3, Box{x0, -1, x0 + width - 1, height - 1});
    const uint8_t* const h = hor + x0;
    const uint8_t* const firsts[4] = {h, h, h, h};
    const uint8_t* const seconds[4] = {mid + x0 - ps, mid + x0, whole + x0, whole + x0 + 1};
    for (int32_t d = 0; d < 4; ++d) {
      first[d] = firsts[d];
      first_stride[d] = ps;
      second[d] = seconds[d];
      second_stride[d] = d < 2 ? ps : ref_stride;
    }
  } else if (dy != 0) {
    const int32_t y0 = dy < 0 ? -1 : 0;  // the winner's row in the vertical plane
    working.Interpolate(3, Box{-1, y0, width - 1, y0 + height - 1});
    const uint8_t* const v = ver + y0 * ps;
    const uint8_t* const firsts[4] = {whole + y0 * ref_stride, whole + (y0 + 1) * ref_stride,
                                      mid - 1 + y0 * ps, mid + y0 * ps};
    for (int32_t d = 0; d < 4; ++d) {
      first[d] = firsts[d];
      first_stride[d] = d < 2 ? ref_stride : ps;
      second[d] = v;
      second_stride[d] = ps;
    }
  } else {
    const uint8_t* const firsts[4] = {whole, whole, hor - 1, hor};
    const uint8_t* const seconds[4] = {ver - ps, ver, whole, whole};
    for (int32_t d = 0; d < 4; ++d) {
      first[d] = firsts[d];
      first_stride[d] = d < 2 ? ref_stride : ps;
      second[d] = seconds[d];
      second_stride[d] = d < 2 ? ps : ref_stride;
    }
  }
  const PSampleCostAvgFunc averaged =
      funcs->pfSatdAvg[type] != nullptr && metric == funcs->pfSatd[type] ? funcs->pfSatdAvg[type]
                                                                         : nullptr;
  const bool four_averaged = satd16 && funcs->pfSatdAvgFour16x16 != nullptr;
  if (four_averaged) {
    funcs->pfSatdAvgFour16x16(src, src_stride, first, first_stride, second, second_stride,
                              distortions);
  }
  for (int32_t d = 0; d < 4; ++d) {
    const int32_t x = dx + kStepX[d];
    const int32_t y = dy + kStepY[d];
    uint32_t distortion;
    if (four_averaged) {
      distortion = distortions[d];
    } else if (averaged != nullptr) {
      distortion = averaged(src, src_stride, first[d], first_stride[d], second[d], second_stride[d]);
    } else {
      alignas(16) uint8_t scratch[16 * 16];
      funcs->sMcFuncs.SampleAverage(scratch, 16, first[d], first_stride[d], second[d],
                                    second_stride[d], kBlockWidth[type], kBlockHeight[type]);
      distortion = metric(src, src_stride, scratch, 16);
    }
    const uint32_t c = distortion + mv_cost(x, y);
    if (c < best_cost) {
      best_cost = c;
      best_x = x;
      best_y = y;
      best_first = first[d];
      best_first_stride = first_stride[d];
      best_second = second[d];
      best_second_stride = second_stride[d];
    }
  }
  record->sMvBest = Offset(integer, best_x, best_y);
  record->uiFinalCost = best_cost;

  if (best_second == nullptr) {
    CopyFor(funcs, type)(out, out_stride, best_first, best_first_stride);
  } else {
    funcs->sMcFuncs.SampleAverage(out, out_stride, best_first, best_first_stride, best_second,
                                  best_second_stride, kBlockWidth[type], kBlockHeight[type]);
  }
}

}  // namespace

void SetRefinePlanes(uint8_t* planes[4], const SMbCache* cache, int32_t offset) {
  for (int i = 0; i < 4; ++i)
    planes[i] = cache->pBufferInterPredMe + i * kRefinePlaneSize + offset + kRefinePlaneStride + 1;
}

void RefineSubPelPlain(const SPikeEncoderContext* ctx, uint8_t* out, int32_t out_stride,
                       SMotionSearchRecord* record, uint8_t* const planes[4], int32_t width,
                       int32_t height, int32_t src_stride, int32_t ref_stride, bool satd_reuse) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const int32_t type = record->uiBlockType;
  const PSampleCostFunc metric = RefineMetric(funcs, type);
  const SMVUnitXY integer = record->sMvBest;
  const uint8_t* ref_block =
      record->pRefColocated + (integer.iMvX >> 2) + (integer.iMvY >> 2) * ref_stride;

  // The four planes: the reference's own at the co-located block, or the reference itself and
  // three half-sample planes interpolated here around the block at the integer vector (one
  // sample before and after it in each direction).
  const bool has_planes = record->pRefPlanes[1] != nullptr;
  const bool copy_current = record->bRefIsCurrent && ctx->pSvcParam->bEnableIBC;
  if (!copy_current && !has_planes && (integer.iMvX & 3) == 0 && (integer.iMvY & 3) == 0) {
    RefineFromWholeSample(funcs, out, out_stride, record, planes, width, height, src_stride,
                          ref_stride, satd_reuse, metric, ref_block);
    return;
  }
  const uint8_t* const* plane_set = record->pRefPlanes;
  int32_t strides[4] = {ref_stride, ref_stride, ref_stride, ref_stride};
  SMVUnitXY base = {0, 0};  // vector at which the planes sit
  // A block copied from the current picture keeps its integer vector: no half-pel plane is built
  // (their filters would read past the slice, into pixels other slice threads write).
  const uint8_t* const whole_plane[4] = {record->pRefColocated, nullptr, nullptr, nullptr};
  const uint8_t* const working_set[4] = {ref_block, planes[1], planes[2], planes[3]};
  WorkingPlanes working(funcs, ref_block, ref_stride, planes, width, height);
  const bool interpolate = !copy_current && !has_planes;
  if (copy_current) {
    plane_set = whole_plane;
  } else if (interpolate) {
    plane_set = working_set;
    for (int32_t i = 1; i < 4; ++i) strides[i] = kRefinePlaneStride;
    base = {static_cast<int16_t>(integer.iMvX & ~3), static_cast<int16_t>(integer.iMvY & ~3)};
  }
  SubPelCoster coster(funcs, record, src_stride, plane_set, strides);
  // The working planes are interpolated for a set of positions before they are costed. From a
  // whole-sample start the areas are known: the half-sample steps read the horizontal plane from
  // one column left of the block and the vertical one from one row above; the quarter steps
  // around a half-sample winner read the centre plane beside it; around the start, nothing new.
  const bool whole_start = (integer.iMvX & 3) == 0 && (integer.iMvY & 3) == 0;
  auto prepare = [&](const SMVUnitXY* mvs, int32_t count, int32_t pass, SMVUnitXY centre) {
    if (!interpolate) return;
    if (whole_start) {
      if (pass < 0) return;  // the start itself reads the whole-sample plane alone
      using Box = WorkingPlanes::Box;
      const int32_t dx = centre.iMvX - base.iMvX;
      const int32_t dy = centre.iMvY - base.iMvY;
      if (pass == 0) {
        working.Interpolate(1, Box{-1, 0, width - 1, height - 1});
        working.Interpolate(2, Box{0, -1, width - 1, height - 1});
      } else if (dx != 0) {
        const int32_t x0 = dx < 0 ? -1 : 0;
        working.Interpolate(3, Box{x0, -1, x0 + width - 1, height - 1});
      } else if (dy != 0) {
        const int32_t y0 = dy < 0 ? -1 : 0;
        working.Interpolate(3, Box{-1, y0, width - 1, y0 + height - 1});
      }
      return;
    }
    SMVUnitXY relative[4];
    for (int32_t i = 0; i < count; ++i) relative[i] = Offset(mvs[i], -base.iMvX, -base.iMvY);
    working.Prepare(relative, count);
  };
  auto distortion = [&](SMVUnitXY mv) __attribute__((always_inline)) {
    return coster.Distortion(metric, Offset(mv, -base.iMvX, -base.iMvY));
  };

  SMVUnitXY best = integer;
  if (!satd_reuse) prepare(&integer, 1, -1, integer);
  uint32_t best_cost =
      (satd_reuse ? record->uiSadPredOrSatd : distortion(integer)) + coster.MvCost(integer);
  if (!copy_current) {
    // Half-pel positions around the integer vector, then quarter-pel around the best of them.
    for (int pass = 0; pass < 2; ++pass) {
      const SMVUnitXY centre = best;
      const int32_t step = pass == 0 ? 2 : 1;
      SMVUnitXY mvs[4];
      for (int32_t d = 0; d < 4; ++d) mvs[d] = Offset(centre, step * kStepX[d], step * kStepY[d]);
      prepare(mvs, 4, pass, centre);
      for (int32_t d = 0; d < 4; ++d) {
        const SMVUnitXY mv = mvs[d];
        const uint32_t c = distortion(mv) + coster.MvCost(mv);
        if (c < best_cost) {
          best_cost = c;
          best = mv;
        }
      }
    }
  }
  record->sMvBest = best;
  record->uiFinalCost = best_cost;

  const PCopyFunc copy[BLOCK_SIZE_ALL] = {funcs->pfCopy16x16Unaligned,
                                          funcs->pfCopy16x8,
                                          funcs->pfCopy8x16,
                                          funcs->pfCopy8x8,
                                          funcs->pfCopy4x4,
                                          funcs->pfCopy8x4,
                                          funcs->pfCopy4x8};
  if (best.iMvX == integer.iMvX && best.iMvY == integer.iMvY) {
    copy[type](out, out_stride, ref_block, ref_stride);
  } else {
    coster.Predict(Offset(best, -base.iMvX, -base.iMvY), out, out_stride, copy[type]);
  }
}

}  // namespace PikeEnc
