/*
 * Finds the motion vector of one block: start positions are measured, a whole-pixel descent runs
 * from the cheapest, and the result is refined below a pixel or given its final cost.
 * BlockMotionSearch drives these stages in that order, and the SMotionSearchRecord carries their
 * shared state. When a descent begins, sMvBest, pRefBest and uiBestCost must describe the same
 * position. sMvBest counts whole pixels up to the end of the descent and quarter pixels from then
 * on. Descents and cost hooks are called through SPikeFuncPtrList, so that table must be filled
 * first, part of it by SetupMotionSearchFuncs.
 */
#include "codec/h264/encoder/motion_search.h"

#include <algorithm>

#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/motion_search_record.h"
#include "codec/h264/encoder/screen_block_search.h"

namespace PikeEnc {
namespace {

// Both tables are indexed by uiBlockType. The entries from 4 on are 4x4, 8x4 and 4x8, the group
// that the type >= BLOCK_4x4 tests further down pick out.
constexpr int32_t kBlockWidth[BLOCK_SIZE_ALL] = {16, 16, 8, 8, 4, 8, 4};
constexpr int32_t kBlockHeight[BLOCK_SIZE_ALL] = {16, 8, 16, 8, 4, 4, 8};

constexpr int32_t kDiamondIterations = 16;
constexpr int32_t kHexagonIterations = 15;
constexpr int32_t kHexagonLookAheads = 4;  // probes beyond this many in a row end the search

// Costs that keep invalid intra-block-copy positions from winning.
constexpr uint32_t kDiamondInvalid = 0x3FFFFFFF;
// The invalid costs are smaller than kNoMotionCost, so they lose to a measured cost but would beat
// a centre that has no valid position. The descents therefore return before probing in that case.
constexpr uint32_t kHexagonInvalid = 0x0FFFFFFE;
constexpr uint32_t kSquareInvalid = 0x07FFFFFF;

SMVUnitXY Mv(int32_t x, int32_t y) { return {static_cast<int16_t>(x), static_cast<int16_t>(y)}; }
bool Equal(SMVUnitXY a, SMVUnitXY b) { return a.iMvX == b.iMvX && a.iMvY == b.iMvY; }
bool IsZero(SMVUnitXY v) { return v.iMvX == 0 && v.iMvY == 0; }

// The reference is the current picture and the slice searches it.
bool IbcActive(const SMotionSearchRecord* record, const SSlice* slice) {
  return slice->bIbcOn && record->bRefIsCurrent;
}
// A whole-pixel block vector whose 16x16 area lies above the MB, or left of it and not lower.
bool IsValidIbcVector(int32_t x, int32_t y) { return y < -15 || (x < -15 && y <= 0); }

void Window(const SMotionSearchRecord* record, const SSlice* slice, SMVUnitXY* min,
            SMVUnitXY* max) {
  // Both windows are in whole pixels. Block vectors into the current picture get their own limits.
  const bool ibc = IbcActive(record, slice);
  *min = ibc ? slice->sIbcWindowMin : slice->sSearchWindowMin;
  *max = ibc ? slice->sIbcWindowMax : slice->sSearchWindowMax;
}
bool InWindow(SMVUnitXY v, SMVUnitXY min, SMVUnitXY max) {
  // The upper bounds are exclusive here, while Clamp may return max itself. A start clamped onto
  // max is still measured, but the diamond takes no step from it.
  return v.iMvX >= min.iMvX && v.iMvX < max.iMvX && v.iMvY >= min.iMvY && v.iMvY < max.iMvY;
}

// MV cost of a quarter-pel vector against the record's predictor.
uint32_t MvCost(const SMotionSearchRecord* record, int32_t qx, int32_t qy) {
  // The difference can be negative, so pMvdCostRow must point into the middle of its table. With
  // qx = 8 and a predictor of 5 the entry read is 3; with qx = 2 it is -3.
  return static_cast<uint32_t>(record->pMvdCostRow[qx - record->sMvPred.iMvX] +
                               record->pMvdCostRow[qy - record->sMvPred.iMvY]);
}

// Cost of the whole-pixel position (x, y). Inline: little more than its kernel call.
__attribute__((always_inline)) inline uint32_t IntegerCost(PSampleCostFunc sad, const SMotionSearchRecord* record, int32_t x, int32_t y,
                     int32_t src_stride, int32_t ref_stride) {
  return sad(record->pSrcBlock, src_stride, record->pRefColocated + y * ref_stride + x,
             ref_stride) +
         MvCost(record, 4 * x, 4 * y);
}

// Rounds a quarter-pel vector to whole pixels.
SMVUnitXY RoundToPixel(SMVUnitXY v) { return Mv((v.iMvX + 2) >> 2, (v.iMvY + 2) >> 2); }

inline SMVUnitXY Clamp(SMVUnitXY v, int32_t scale, SMVUnitXY min, SMVUnitXY max) {
  // Scale is 4 for quarter-pel vectors and 1 for whole-pixel ones, since the window is in pixels.
  // A limit of -3 clamps a quarter-pel component at -12.
  return Mv(std::clamp<int32_t>(v.iMvX, scale * min.iMvX, scale * max.iMvX),
            std::clamp<int32_t>(v.iMvY, scale * min.iMvY, scale * max.iMvY));
}

void StoreCentre(SMotionSearchRecord* record, SMVUnitXY centre, const uint8_t* ref, uint32_t cost) {
  record->sMvBest = centre;
  record->pRefBest = ref;
  record->uiBestCost = cost;
  record->uiFinalCost = cost;
}

// The result of the predictor stage: a whole-pixel position and its cost, plus the quarter-pel
// winner (cost kNoQpel when there is none).
constexpr uint32_t kNoQpel = 0xFFFFFFFF;
struct PredictorResult {
  SMVUnitXY f;
  uint32_t f_cost;
  SMVUnitXY q;
  uint32_t q_cost;
};

// Measures the clamped predictor, then the candidates, at quarter-pel precision and keeps the
// cheapest as q. It then derives f, the whole-pixel start of the descent, from q or from the zero
// vector. The caller can return to q later if the descent finds nothing cheaper.
PredictorResult QuarterPelPredictors(SPikeFuncPtrList* funcs, const SMotionSearchRecord* record,
                                     const SSlice* slice, uint32_t count, SMVUnitXY min,
                                     SMVUnitXY max, int32_t src_stride, int32_t ref_stride) {
  const int32_t type = record->uiBlockType;
  const PSampleCostFunc sad = funcs->pfSad[type];
  // Sized for the largest block, 16x16. RefFromPlanes receives the address of the stride, so the
  // stride is read back after the call and used with the block it returned.
  alignas(16) uint8_t scratch[16 * 16];
  auto cost_of = [&](SMVUnitXY v) {
    intptr_t stride = 16;
    const uint8_t* block =
        funcs->sMcFuncs.RefFromPlanes(scratch, &stride, record->pRefPlanes, ref_stride, v.iMvX,
                                      v.iMvY, kBlockWidth[type], kBlockHeight[type], nullptr);
    return sad(record->pSrcBlock, src_stride, block, static_cast<int32_t>(stride)) +
           MvCost(record, v.iMvX, v.iMvY);
  };
  const SMVUnitXY p = Clamp(record->sMvPred, 4, min, max);
  const uint32_t p_cost = cost_of(p);
  SMVUnitXY q = p;
  uint32_t q_cost = p_cost;
  for (uint32_t i = 0; i < count; ++i) {
    const SMVUnitXY c = slice->sMvCandidates[i];
    // Zero candidates are skipped because the zero vector gets its own check below. A candidate
    // that turns into p only by clamping is measured again, but its equal cost cannot replace p.
    if (Equal(c, p) || IsZero(c)) continue;
    const SMVUnitXY clamped = Clamp(c, 4, min, max);
    const uint32_t cost = cost_of(clamped);
    if (cost < q_cost) {
      q = clamped;
      q_cost = cost;
    }
  }
  // If q is already on a whole pixel, rounding is exact and its cost is reused. Otherwise the
  // rounded position has a cost of its own: q = (5, 8) gives f = (1, 2), which is measured as (4,
  // 8). Rounding cannot leave the window, whose limits are multiples of 4 in quarter pixels.
  PredictorResult r{RoundToPixel(q), q_cost, q, q_cost};
  if ((q.iMvX & 3) != 0 || (q.iMvY & 3) != 0) {
    r.f_cost = IntegerCost(sad, record, r.f.iMvX, r.f.iMvY, src_stride, ref_stride);
  }
  // A zero predictor was measured first, so p_cost is reused as the cost of (0, 0). Suppose p
  // costs 500, q = (2, 0) costs 480 and its rounding (1, 0) costs 520: f goes back to (0, 0) at
  // 500 while q stays at 480.
  if (IsZero(p)) {
    if (p_cost < r.f_cost) {
      r.f = Mv(0, 0);
      r.f_cost = p_cost;
    }
  } else if (!IsZero(r.f)) {
    const uint32_t zero = IntegerCost(sad, record, 0, 0, src_stride, ref_stride);
    if (zero < r.f_cost) {
      r.f = Mv(0, 0);
      r.f_cost = zero;
    }
  }
  return r;
}

// Measures the rounded predictor and candidates without half-pel planes. In intra block copy,
// invalid positions are passed over; if none is valid, f_cost stays kNoMotionCost and f must not
// be used as a position. The kNoQpel cost ensures that the caller never picks q.
PredictorResult WholePelPredictors(SPikeFuncPtrList* funcs, const SMotionSearchRecord* record,
                                   const SSlice* slice, uint32_t count, SMVUnitXY min,
                                   SMVUnitXY max, int32_t src_stride, int32_t ref_stride) {
  const PSampleCostFunc sad = funcs->pfSad[record->uiBlockType];
  const bool ibc = IbcActive(record, slice);
  const SMVUnitXY start = Clamp(RoundToPixel(record->sMvPred), 1, min, max);
  PredictorResult r{start, kNoMotionCost, Mv(0, 0), kNoQpel};
  if (!ibc || IsValidIbcVector(start.iMvX, start.iMvY)) {
    r.f_cost = IntegerCost(sad, record, start.iMvX, start.iMvY, src_stride, ref_stride);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const SMVUnitXY c = Clamp(RoundToPixel(slice->sMvCandidates[i]), 1, min, max);
    if (Equal(c, start) || (ibc && !IsValidIbcVector(c.iMvX, c.iMvY))) continue;
    const uint32_t cost = IntegerCost(sad, record, c.iMvX, c.iMvY, src_stride, ref_stride);
    if (cost < r.f_cost) {
      r.f = c;
      r.f_cost = cost;
    }
  }
  return r;
}

uint32_t PackWindow(SMVUnitXY v) {
  // The cast to uint16_t stops the sign bits of a negative x from spilling into the y half: (-3,
  // 2) packs to 0x0002FFFD. UnpackWindow restores the signs through int16_t.
  return static_cast<uint16_t>(v.iMvX) |
         (static_cast<uint32_t>(static_cast<uint16_t>(v.iMvY)) << 16);
}
SMVUnitXY UnpackWindow(uint32_t packed) {
  return Mv(static_cast<int16_t>(packed & 0xFFFF), static_cast<int16_t>(packed >> 16));
}

}  // namespace

int32_t BlockMotionSearch(SPikeFuncPtrList* funcs, SDqLayer* layer, SMotionSearchRecord* record,
                          SSlice* slice) {
  const SPikeSvcCodingParam* param = record->pCodingParam;
  const int32_t type = record->uiBlockType;
  const int32_t src_stride = layer->iEncStride[0];
  const int32_t ref_stride = layer->iCsStride[0];
  const bool ibc = IbcActive(record, slice);
  SMVUnitXY min;
  SMVUnitXY max;
  Window(record, slice, &min, &max);
  uint32_t count = std::min<uint32_t>(slice->uiMvCandidateCount, kMaxMvCandidates);
  // Despite its name this flag lowers the candidate limit to 4. It also makes the descent below
  // unconditional.
  if (param->bMeExtraCandidates) count = std::min<uint32_t>(count, 4);

  // The quarter-pel stage needs the reference's half-pel planes.
  const bool quarter = !ibc && param->iSubPelRefine >= 3 && record->pRefPlanes[1] != nullptr;
  PredictorResult r =
      quarter ? QuarterPelPredictors(funcs, record, slice, count, min, max, src_stride, ref_stride)
              : WholePelPredictors(funcs, record, slice, count, min, max, src_stride, ref_stride);

  // The candidate check and the final-cost hook are empty outside screen content and the SATD
  // setting: compared here rather than called on every search.
  if (!record->bScreenOpt && funcs->pfTryCandidateMv != TryCandidateMvNone) {
    int32_t cost = 0;
    if (funcs->pfTryCandidateMv(funcs->pfSad[type], record, PackWindow(min), PackWindow(max),
                                src_stride, ref_stride, &cost) &&
        static_cast<uint32_t>(cost) < r.f_cost) {
      // The scroll vector is in whole pixels like r.f, so it is adopted without conversion. The
      // quarter-pel winner in r.q is left alone and still competes later.
      r.f = record->sMvScroll;
      r.f_cost = static_cast<uint32_t>(cost);
    }
  }

  record->sMvBest = r.f;
  // A null pRefBest records that no valid position was found. The descents and the final stage
  // test for it, so it has to agree with the kNoMotionCost marker.
  record->pRefBest = r.f_cost == kNoMotionCost
                         ? nullptr
                         : record->pRefColocated + r.f.iMvY * ref_stride + r.f.iMvX;
  record->uiBestCost = r.f_cost;
  // On entry uiSadPredOrSatd acts as a threshold: with 900, a start costing 850 skips the descent
  // and one costing 900 runs it. The final stage may overwrite the field with a SATD, so it needs
  // a fresh value before the next search.
  if (param->bMeExtraCandidates || record->uiBestCost >= record->uiSadPredOrSatd) {
    funcs->pfSearchMethodBySize[type](funcs, record, slice, src_stride, ref_stride);
  }
  // The conversion has to wait until here because the descents take and leave whole pixels, while
  // the final SATD cost and the sub-pel refinement work in quarter pixels.
  record->sMvBest = Mv(4 * record->sMvBest.iMvX, 4 * record->sMvBest.iMvY);
  // Copied here because the descent may have been skipped, and because the line searches lower
  // uiBestCost without touching uiFinalCost.
  record->uiFinalCost = record->uiBestCost;

  // Clamped so that it can index g_kuiSubPelIterations, whatever the parameter holds.
  const int32_t refine = std::clamp(param->iSubPelRefine, 1, 7);
  if (refine < 2 || !record->bQpelRefine || ibc || record->pRefPlanes[1] == nullptr ||
      record->pRefBest == nullptr) {
    if (record->pRefBest == nullptr) {
      record->uiFinalCost = kNoMotionCost;
      record->uiSadPredOrSatd = kNoMotionCost;
    } else if (funcs->pfFinalSatdCost != KeepFinalSadCost) {
      funcs->pfFinalSatdCost(funcs->pfSatd[type], record, src_stride, ref_stride);
    }
  } else {
    // If the descent ended at 700 but the quarter-pel winner cost 680, refinement starts from that
    // winner. After the whole-pel stage q_cost is the largest uint32_t, so this test fails.
    if (r.q_cost < record->uiBestCost) {
      record->sMvBest = r.q;
      record->uiBestCost = record->uiFinalCost = r.q_cost;
    }
    RefineSubPelExtended(slice, funcs, record, src_stride, ref_stride,
                         g_kuiSubPelIterations[refine][2], g_kuiSubPelIterations[refine][3], false);
    // The shift floors, so pRefBest is the whole pixel at or before the vector on each axis: a
    // component of -1 gives pixel -1 with a fraction of 3 quarters.
    record->pRefBest = record->pRefColocated + (record->sMvBest.iMvY >> 2) * ref_stride +
                       (record->sMvBest.iMvX >> 2);
  }
  return static_cast<int32_t>(record->uiFinalCost);
}

// Prices the zero vector without searching. The SAD reads pRefBest, which is not set here, so the
// caller must already have pointed it at the colocated block. The return value is the SATD cost or
// the SAD cost, depending on the installed hook.
int32_t ZeroVectorSearch(SPikeFuncPtrList* funcs, SDqLayer* layer, SMotionSearchRecord* record,
                         SSlice* /*slice*/) {
  const int32_t type = record->uiBlockType;
  const int32_t src_stride = layer->iEncStride[0];
  const int32_t ref_stride = layer->iCsStride[0];
  record->sMvBest = Mv(0, 0);
  record->uiBestCost = record->uiFinalCost =
      funcs->pfSad[type](record->pSrcBlock, src_stride, record->pRefBest, ref_stride) +
      MvCost(record, 0, 0);
  funcs->pfFinalSatdCost(funcs->pfSatd[type], record, src_stride, ref_stride);
  return static_cast<int32_t>(record->uiFinalCost);
}

int32_t ScrollVectorSearch(SPikeFuncPtrList* funcs, SDqLayer* layer, SMotionSearchRecord* record,
                           SSlice* /*slice*/) {
  const int32_t type = record->uiBlockType;
  const int32_t src_stride = layer->iEncStride[0];
  const int32_t ref_stride = layer->iCsStride[0];
  const SMVUnitXY v = record->sMvScroll;
  // The vector is in whole pixels and is used unchecked, so the caller must make sure the
  // reference has samples there. pRefBest and sMvBest are both set before the hook runs, because
  // ComputeFinalSatdCost reads them.
  record->pRefBest = record->pRefColocated + v.iMvY * ref_stride + v.iMvX;
  record->uiBestCost = record->uiFinalCost =
      IntegerCost(funcs->pfSad[type], record, v.iMvX, v.iMvY, src_stride, ref_stride);
  record->sMvBest = Mv(4 * v.iMvX, 4 * v.iMvY);
  funcs->pfFinalSatdCost(funcs->pfSatd[type], record, src_stride, ref_stride);
  return static_cast<int32_t>(record->uiFinalCost);
}

// Moves the centre one pixel at a time to its cheapest direct neighbour until none is strictly
// cheaper. The vector, reference pointer, cost and both cost-row pointers move in step in locals
// and reach the record only at the end.
void SmallDiamondSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                        int32_t src_stride, int32_t ref_stride) {
  if (record->pRefBest == nullptr && slice->bIbcOn) return;
  // This order must match the order in which pfSadFour writes its four SADs and in which c is
  // filled, since the winning index selects the step.
  static constexpr int32_t kDx[4] = {0, 0, -1, 1};  // up, down, left, right
  static constexpr int32_t kDy[4] = {-1, 1, 0, 0};
  const bool ibc = IbcActive(record, slice);
  SMVUnitXY min;
  SMVUnitXY max;
  Window(record, slice, &min, &max);
  // Read once: the kernel call would otherwise reload them from the record at every step.
  const PikeCommon::PikeBlockSadNeighboursFunc sad_four = funcs->pfSadFour[record->uiBlockType];
  const uint8_t* const src = record->pSrcBlock;
  // The MV cost rows of the centre's column and row: a step moves one of them by 4 entries.
  const int16_t* cost_col = record->pMvdCostRow + 4 * record->sMvBest.iMvX - record->sMvPred.iMvX;
  const int16_t* cost_row = record->pMvdCostRow + 4 * record->sMvBest.iMvY - record->sMvPred.iMvY;
  SMVUnitXY centre = record->sMvBest;
  const uint8_t* ref = record->pRefBest;
  uint32_t cost = record->uiBestCost;
  // Only the centre is tested, so a step may land one pixel outside and the walk then ends there.
  // With a minimum of -3, the step from -3 to -4 is taken and no kernel call follows.
  for (int32_t i = 0; i < kDiamondIterations && InWindow(centre, min, max); ++i) {
    uint32_t sads[4];
    sad_four(src, src_stride, ref, ref_stride, sads);
    // Up and down share the centre column's MV cost, left and right its row's.
    const uint32_t cost_x = static_cast<uint32_t>(cost_col[0]);
    const uint32_t cost_y = static_cast<uint32_t>(cost_row[0]);
    // Offsets are 4 because the cost row is in quarter pixels: one pixel right of x is entry +4
    // from x's entry.
    uint32_t c[4] = {sads[0] + cost_x + static_cast<uint32_t>(cost_row[-4]),
                     sads[1] + cost_x + static_cast<uint32_t>(cost_row[4]),
                     sads[2] + cost_y + static_cast<uint32_t>(cost_col[-4]),
                     sads[3] + cost_y + static_cast<uint32_t>(cost_col[4])};
    if (ibc) {
      const int32_t x = centre.iMvX;
      const int32_t y = centre.iMvY;
      if (y - 1 < min.iMvY) c[0] = kDiamondInvalid;
      // Validity is tested only for down and right, since moving up or left keeps a valid block
      // vector valid. From (-16, 0), down gives y = 1 and right gives x = -15, and both are
      // rejected.
      if (!IsValidIbcVector(x, y + 1)) c[1] = kDiamondInvalid;
      if (!IsValidIbcVector(x + 1, y)) c[3] = kDiamondInvalid;
    }
    // Cost above the direction's index: one minimum picks the cheapest step, the first of equals.
    const uint64_t best = std::min(
        std::min(static_cast<uint64_t>(c[0]) << 2, (static_cast<uint64_t>(c[1]) << 2) | 1),
        std::min((static_cast<uint64_t>(c[2]) << 2) | 2, (static_cast<uint64_t>(c[3]) << 2) | 3));
    // Costs {1000, 900, 900, 1000} give 900 * 4 + 1 = 3601 as the minimum, which unpacks to cost
    // 900 and index 1, down. Stopping on equality makes the cost fall at every step, so the walk
    // cannot circle.
    if ((best >> 2) >= cost) break;
    const int32_t winner = static_cast<int32_t>(best & 3);
    centre = Mv(centre.iMvX + kDx[winner], centre.iMvY + kDy[winner]);
    cost_col += 4 * kDx[winner];
    cost_row += 4 * kDy[winner];
    ref += kDx[winner] + kDy[winner] * ref_stride;
    cost = static_cast<uint32_t>(best >> 2);
  }
  StoreCentre(record, centre, ref, cost);
}

// Walks a hexagon of radius two towards lower costs, then checks the eight pixels around the
// result. The kernels take no source stride: the block comes from pSrcCopy16 and src_stride is
// unused.
void HexagonSquareSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                         int32_t /*src_stride*/, int32_t ref_stride) {
  if (record->pRefBest == nullptr && slice->bIbcOn) return;
  // The ring (its first two points repeated) and the ring index that follows a winning point.
  static constexpr int32_t kHx[8] = {-1, -2, -1, 1, 2, 1, -1, -2};
  static constexpr int32_t kHy[8] = {-2, 0, 2, 2, 0, -2, -2, 0};
  // Here d is the ring index just before the direction of travel, so d, d + 1 and d + 2 are that
  // direction and its two neighbours, the only points the previous ring has not covered. If point
  // 5 wins, d becomes 4 and the next three are 4, 5 and 6. Since d reaches 5, the ring needs eight
  // entries.
  static constexpr int32_t kNext[8] = {5, 0, 1, 2, 3, 4, 5, 0};
  const int32_t type = record->uiBlockType;
  const bool ibc = IbcActive(record, slice);
  SMVUnitXY min;
  SMVUnitXY max;
  Window(record, slice, &min, &max);
  const uint8_t* src = record->pSrcCopy16;
  SMVUnitXY best = record->sMvBest;
  uint32_t best_cost = record->uiBestCost;

  // Costs of three ring points around `probe`, packed as cost x 8 + point index (1..3).
  auto measure3 = [&](SMVUnitXY probe, const int32_t* idx, uint64_t* keys) {
    const uint8_t* at = record->pRefColocated + probe.iMvY * ref_stride + probe.iMvX;
    uint32_t sads[4];  // the three-candidate kernels also write slot 3
    funcs->pfSadX3[type](src, at + kHy[idx[0]] * ref_stride + kHx[idx[0]],
                         at + kHy[idx[1]] * ref_stride + kHx[idx[1]],
                         at + kHy[idx[2]] * ref_stride + kHx[idx[2]], ref_stride, sads);
    for (int32_t k = 0; k < 3; ++k) {
      const int32_t x = probe.iMvX + kHx[idx[k]];
      const int32_t y = probe.iMvY + kHy[idx[k]];
      uint32_t c = sads[k] + MvCost(record, 4 * x, 4 * y);
      if (ibc && !IsValidIbcVector(x, y)) c = kHexagonInvalid;
      // The index starts at 1 so that a tie loses to the centre, whose key has index 0: at cost
      // 500 the centre is 4000 and the first point 4001.
      keys[k] = static_cast<uint64_t>(c) * 8 + k + 1;
    }
  };

  // First ring: the six points around the centre.
  uint64_t ring[6];
  // Points 1 to 6 cover the whole ring, as point 6 repeats point 0. Slot i of ring therefore holds
  // point i + 1.
  const int32_t first_half[3] = {1, 2, 3};
  const int32_t second_half[3] = {4, 5, 6};
  measure3(best, first_half, ring);
  measure3(best, second_half, ring + 3);
  uint64_t winner_key = static_cast<uint64_t>(best_cost) * 8;
  int32_t d = -1;
  for (int32_t i = 0; i < 6; ++i) {
    // Re-pack with the ring position so that ties go to the earlier point.
    const uint64_t key = (ring[i] >> 3) * 8 + i + 1;
    if (key < winner_key) {
      winner_key = key;
      d = i;
    }
  }
  // If no ring point is cheaper, the walk is skipped and only the square is tried around the
  // original centre.
  if (d >= 0) {
    best = Mv(best.iMvX + kHx[d + 1], best.iMvY + kHy[d + 1]);
    best_cost = static_cast<uint32_t>(winner_key >> 3);
    // The probe is where the ring is measured, and best is the cheapest position so far. They part
    // while looking ahead, and the window test applies to best alone.
    SMVUnitXY probe = best;
    int32_t look_ahead = 0;
    for (int32_t i = 0; i < kHexagonIterations && InWindow(best, min, max); ++i) {
      const int32_t idx[3] = {d, d + 1, d + 2};
      uint64_t keys[3];
      measure3(probe, idx, keys);
      uint64_t top = static_cast<uint64_t>(best_cost) * 8;
      int32_t k_win = 0;
      for (int32_t k = 0; k < 3; ++k) {
        if (keys[k] < top) {
          top = keys[k];
          k_win = k + 1;
        }
      }
      if (k_win > 0) {
        // The winner's ring index is d + k_win - 1. Best jumps straight to it, passing over any
        // look-ahead positions in between.
        probe = Mv(probe.iMvX + kHx[d + k_win - 1], probe.iMvY + kHy[d + k_win - 1]);
        best = probe;
        best_cost = static_cast<uint32_t>(top >> 3);
        d = kNext[d + k_win - 1];
        look_ahead = 0;
      } else {
        // The counter is tested before it is raised, so five misses in a row each move the probe
        // on and the sixth ends the walk. A cheaper point resets it to 0.
        if (look_ahead > kHexagonLookAheads) break;
        probe = Mv(probe.iMvX + kHx[d + 1], probe.iMvY + kHy[d + 1]);
        ++look_ahead;
      }
    }
  }

  // Square refinement around the best: cost x 16 + index, centre 0.
  static constexpr int32_t kSx[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  static constexpr int32_t kSy[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  const uint8_t* at = record->pRefColocated + best.iMvY * ref_stride + best.iMvX;
  uint64_t top = static_cast<uint64_t>(best_cost) * 16;
  int32_t s_win = -1;
  // Best stays fixed until both halves are measured. The indices run from 1 to 8, which needs four
  // bits and hence the factor 16.
  for (int32_t half = 0; half < 2; ++half) {
    const int32_t* dx = kSx + 4 * half;
    const int32_t* dy = kSy + 4 * half;
    uint32_t sads[4];
    funcs->pfSadX4[type](src, at + dy[0] * ref_stride + dx[0], at + dy[1] * ref_stride + dx[1],
                         at + dy[2] * ref_stride + dx[2], at + dy[3] * ref_stride + dx[3],
                         ref_stride, sads);
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t x = best.iMvX + dx[k];
      const int32_t y = best.iMvY + dy[k];
      uint32_t c = sads[k] + MvCost(record, 4 * x, 4 * y);
      if (ibc && !IsValidIbcVector(x, y)) c = kSquareInvalid;
      const uint64_t key = static_cast<uint64_t>(c) * 16 + 4 * half + k + 1;
      if (key < top) {
        top = key;
        s_win = 4 * half + k;
      }
    }
  }
  if (s_win >= 0) {
    best = Mv(best.iMvX + kSx[s_win], best.iMvY + kSy[s_win]);
    best_cost = static_cast<uint32_t>(top >> 4);
  }
  StoreCentre(record, best, record->pRefColocated + best.iMvY * ref_stride + best.iMvX, best_cost);
}

// Measures every position of one row or column and keeps the cheapest, the lowest coordinate among
// equals. The record is compared once, after the scan.
void AxisLineSearch_c(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, int32_t src_stride,
                      int32_t ref_stride, int32_t lower, int32_t upper, bool vertical) {
  const int32_t type = record->uiBlockType;
  const PSampleCostFunc sad = funcs->pfSad[type];
  const bool small = type >= BLOCK_4x4 && record->bScreenOpt;
  // Only small blocks with bScreenOpt scan the line through the current best position. For the
  // others the line passes through 0 on the fixed axis.
  const int32_t other = small ? (vertical ? record->sMvBest.iMvX : record->sMvBest.iMvY) : 0;
  const int32_t other_pred = vertical ? record->sMvPred.iMvX : record->sMvPred.iMvY;
  const int32_t axis_pred = vertical ? record->sMvPred.iMvY : record->sMvPred.iMvX;
  const uint32_t other_cost = static_cast<uint32_t>(record->pMvdCostRow[0 - other_pred]);
  // With an empty range this value survives, and the comparison after the loop then leaves the
  // record unchanged.
  uint32_t best = 0xFFFFFFFF;
  int32_t best_v = lower;
  for (int32_t v = lower; v < upper; ++v) {
    const int32_t x = vertical ? other : v;
    const int32_t y = vertical ? v : other;
    const uint32_t c =
        sad(record->pSrcBlock, src_stride, record->pRefColocated + y * ref_stride + x, ref_stride) +
        other_cost + static_cast<uint32_t>(record->pMvdCostRow[4 * v - axis_pred]);
    if (c < best) {
      best = c;
      best_v = v;
    }
  }
  if (best < record->uiBestCost) {
    const int32_t x = vertical ? other : best_v;
    const int32_t y = vertical ? best_v : other;
    record->sMvBest = Mv(x, y);
    record->pRefBest = record->pRefColocated + y * ref_stride + x;
    record->uiBestCost = best;
  }
}

void CrossLineSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                     int32_t src_stride, int32_t ref_stride) {
  const bool ibc = IbcActive(record, slice);
  SMVUnitXY min;
  SMVUnitXY max;
  Window(record, slice, &min, &max);
  const bool narrow = record->uiBlockType >= BLOCK_4x4 && record->bScreenOpt && slice->bIbcOn;
  // Intra block copy keeps to positions entirely above (then left of) the MB.
  int32_t lower = min.iMvY;
  // The line functions treat upper as exclusive. With the fixed coordinate at 0, this limit keeps
  // every scanned row valid for block copy, and the one at -16 for columns does the same to the
  // left.
  int32_t upper = ibc ? std::min<int32_t>(max.iMvY, -16) : max.iMvY;
  if (narrow) {
    // The reach is a quarter of the window's extent on each side. A window from -64 to 64 gives r
    // = 32, so a best y of 10 scans from -22 up to but not including 42.
    const int16_t r = static_cast<int16_t>((max.iMvY - min.iMvY) >> 2);
    lower = std::max<int32_t>(min.iMvY, record->sMvBest.iMvY - r);
    upper = std::min<int32_t>(max.iMvY, record->sMvBest.iMvY + r);
  }
  funcs->pfLineSearchA(funcs, record, src_stride, ref_stride, lower, upper, true);
  lower = min.iMvX;
  upper = ibc ? std::min<int32_t>(max.iMvX, -16) : max.iMvX;
  if (narrow) {
    const int16_t r = static_cast<int16_t>((max.iMvX - min.iMvX) >> 2);
    lower = std::max<int32_t>(min.iMvX, record->sMvBest.iMvX - r);
    upper = std::min<int32_t>(max.iMvX, record->sMvBest.iMvX + r);
  }
  // The vertical scan must come first: this test uses the cost it left, and for small blocks the
  // horizontal line runs through the row it found.
  if (record->uiBestCost < record->uiEarlyStopCost) return;
  funcs->pfLineSearchB(funcs, record, src_stride, ref_stride, lower, upper, false);
}

bool TryScrollCandidateMv(PSampleCostFunc sad, SMotionSearchRecord* record, uint32_t window_min,
                          uint32_t window_max, int32_t src_stride, int32_t ref_stride,
                          int32_t* cost) {
  const SMVUnitXY v = record->sMvScroll;
  // The vector is checked against the window before IntegerCost reads the reference there. On
  // every false return, cost is left unwritten.
  if (record->uiBlockType == BLOCK_16x16 || IsZero(v) ||
      !InWindow(v, UnpackWindow(window_min), UnpackWindow(window_max))) {
    return false;
  }
  const uint32_t c = IntegerCost(sad, record, v.iMvX, v.iMvY, src_stride, ref_stride);
  if (c >= record->uiBestCost) return false;
  *cost = static_cast<int32_t>(c);
  return true;
}

// Its address also serves as a marker: BlockMotionSearch compares the pointer with it to avoid the
// call, so the table must hold this very function when no check is wanted.
bool TryCandidateMvNone(PSampleCostFunc, SMotionSearchRecord*, uint32_t, uint32_t, int32_t, int32_t,
                        int32_t*) {
  return false;
}

void ComputeFinalSatdCost(PSampleCostFunc satd, SMotionSearchRecord* record, int32_t src_stride,
                          int32_t ref_stride) {
  const uint32_t s = satd(record->pSrcBlock, src_stride, record->pRefBest, ref_stride);
  // The SATD is stored without the MV cost, which only uiFinalCost includes. sMvBest must already
  // be in quarter pixels, because it is used here without scaling; uiBestCost keeps its SAD-based
  // value.
  record->uiSadPredOrSatd = s;
  record->uiFinalCost = s + MvCost(record, record->sMvBest.iMvX, record->sMvBest.iMvY);
}

// Leaves uiFinalCost as the caller set it, so callers must store the SAD-based cost before
// invoking the hook. BlockMotionSearch recognises this function by address and skips the call.
void KeepFinalSadCost(PSampleCostFunc, SMotionSearchRecord*, int32_t, int32_t) {}

void BlockSearchFrameUpdateNone(SDqLayer*) {}

// Without screen content, cpu_flags is unused and members not assigned here, such as
// pfLineSearchA, keep what they held, so the table should arrive initialised.
void SetupMotionSearchFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags, bool screen) {
  funcs->pfBlockSearchFrameUpdate = BlockSearchFrameUpdateNone;
  if (!screen) {
    funcs->pfTryCandidateMv = TryCandidateMvNone;
    funcs->pfSumOf8x8BlockOfFrame = nullptr;
    funcs->pfSumOf16x16BlockOfFrame = nullptr;
    funcs->pfSumOf8x8SingleBlock = nullptr;
    funcs->pfSumOf16x16SingleBlock = nullptr;
    return;
  }
  funcs->pfTryCandidateMv = TryScrollCandidateMv;
  // Called last, so its assignments take precedence over those made above.
  SetupScreenSearchFuncs(funcs, cpu_flags);
}

}  // namespace PikeEnc
