/*
 * Searches screen content for matching blocks in stages of rising cost: a local descent, a line
 * search along the block's own row and column, then a lookup of positions with an equal pixel sum.
 * The stages share the motion search record, each improving its best vector and cost, and a stage
 * is skipped once the cost is under the early-stop threshold. SetupScreenSearchFuncs fills the
 * function table by CPU capability. SetupScreenBlockSearch then decides for each frame which
 * searches run, prepares the reference picture's thresholds or index and picks the counter update,
 * all before slices are searched.
 */
#include "codec/h264/encoder/screen_block_search.h"

#include <algorithm>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/motion_search_record.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/screen_mode_decision.h"
#include "codec/h264/encoder/x86/screen_feature.h"
#include "codec/h264/encoder/x86/screen_line_search.h"

namespace PikeEnc {
namespace {

// Compares a block with eight consecutive byte positions starting at ref, with one motion cost per
// position, and reports the winner as an index from 0 to 7.
typedef uint32_t (*PSadEightPositionsFunc)(const uint8_t* block, int32_t block_stride,
                                           const uint8_t* ref, int32_t ref_stride,
                                           const uint16_t* costs, int32_t* best_index);

// Columns of the transposed reference strip of the vertical line search.
constexpr int32_t kTransposeColumns = 1024;
// Frame complexity per MB above which the block-feature search is worth its index.
constexpr int64_t kFeatureSearchComplexity = 30;

// Without a storage the threshold is the maximum, so the search ends after the descent.
uint32_t EarlyStopCost(const SMotionSearchRecord* record) {
  const SScreenBlockFeatureStorage* storage = record->pRefFeatureStorage;
  return storage != nullptr ? storage->uiBlockEarlyStopCost[record->uiBlockType] : 0xFFFFFFFFu;
}

// The cross search after a descent, with the intra-block-copy gain bookkeeping.
void CrossStage(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                int32_t src_stride, int32_t ref_stride) {
  // Kept in the record because BlockFeatureSearch reads it later; the cross stage must therefore
  // run first.
  record->uiEarlyStopCost = EarlyStopCost(record);
  if (record->uiBestCost < record->uiEarlyStopCost) return;
  const bool ibc = record->pCodingParam != nullptr && record->pCodingParam->bEnableIBC;
  int32_t& gain = slice->iCrossSearchGain[record->bRefIsCurrent ? 1 : 0][record->uiBlockType];
  // Adding the cost before and subtracting it after leaves the improvement: 900 before and 700
  // after adds 200. The sum is kept per block type and by whether the reference is the current
  // picture.
  if (ibc) gain += static_cast<int32_t>(record->uiBestCost);
  CrossLineSearch(funcs, record, slice, src_stride, ref_stride);
  if (ibc) gain -= static_cast<int32_t>(record->uiBestCost);
}

// Takes the vector in quarter pixels. The table is indexed by the difference from the predictor,
// which may be negative, so pMvdCostRow has to point inside its table with entries on both sides.
uint32_t MvCost(const SMotionSearchRecord* record, int32_t qx, int32_t qy) {
  return static_cast<uint32_t>(record->pMvdCostRow[qx - record->sMvPred.iMvX] +
                               record->pMvdCostRow[qy - record->sMvPred.iMvY]);
}

bool IsEightPositionBlock(int32_t type) { return type == BLOCK_16x16 || type == BLOCK_8x8; }

// Tests the candidates from lower up to but not including upper along one axis, with the other
// component at zero. Batches of eight go through the SIMD kernel and the rest through the plain
// SAD. The vertical case transposes block and reference, so that moving down one row becomes
// moving right one byte and the same horizontal kernel serves both directions.
void LineSearchEight(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, int32_t src_stride,
                     int32_t ref_stride, int32_t lower, int32_t upper, bool vertical) {
  const int32_t type = record->uiBlockType;
  const int32_t n = type == BLOCK_16x16 ? 16 : 8;
  const auto eight = reinterpret_cast<PSadEightPositionsFunc>(n == 16 ? funcs->pfSadRow16Sse41
                                                                      : funcs->pfSadRow8Sse41);
  const int32_t count = upper - lower;
  // Reference rows (vertical) or columns (horizontal) that the candidates cover.
  const int32_t span = count + n - 1;
  // Transposition works on whole groups of n rows, so the vertical strip is rounded down. For n =
  // 16 and 40 candidates the span is 55 rows and the strip 48; candidates beyond it are left to
  // the scalar loop.
  const int32_t strip = vertical ? span / n * n : span;
  // Rows or columns one call of the kernel reads from its first position.
  const int32_t reach = n == 16 ? 24 : 16;
  // Bound the transposed strip by its scratch: a longer range would write past it.
  if (!IsEightPositionBlock(type) || eight == nullptr || count <= 0 ||
      (vertical && strip > kTransposeColumns)) {
    // The plain search takes over other block shapes, empty ranges, a missing kernel and strips
    // too long for the scratch buffer.
    AxisLineSearch_c(funcs, record, src_stride, ref_stride, lower, upper, vertical);
    return;
  }
  const int32_t other_pred = vertical ? record->sMvPred.iMvX : record->sMvPred.iMvY;
  const int32_t axis_pred = vertical ? record->sMvPred.iMvY : record->sMvPred.iMvX;
  // The component across the line is zero for all candidates, so its cost is computed once.
  const uint32_t other_cost = static_cast<uint32_t>(record->pMvdCostRow[0 - other_pred]);
  // The strip begins at the lowest candidate, so strip offset k stands for vector lower + k.
  const uint8_t* first = record->pRefColocated + (vertical ? lower * ref_stride : lower);

  // The kernels read 16 bytes of every block row: the block goes to a 16-wide copy (transposed
  // for the vertical search, as is the reference strip).
  alignas(16) uint8_t block[16 * 16] = {};
  alignas(16) uint8_t transposed[16 * kTransposeColumns];
  const uint8_t* ref = first;
  int32_t stride = ref_stride;
  if (vertical) {
    if (n == 16) {
      PikeCommon::TransposeBlock16x16_sse2(block, 16, record->pSrcBlock, src_stride);
      PikeCommon::TransposeBlockColumn16_sse2(transposed, kTransposeColumns, first, ref_stride,
                                              strip / n);
    } else {
      PikeCommon::TransposeBlock8x8_mmx(block, 16, record->pSrcBlock, src_stride);
      PikeCommon::TransposeBlockColumn8_mmx(transposed, kTransposeColumns, first, ref_stride,
                                            strip / n);
    }
    ref = transposed;
    stride = kTransposeColumns;
  } else {
    for (int32_t r = 0; r < n; ++r)
      std::copy_n(record->pSrcBlock + r * src_stride, n, block + 16 * r);
  }

  uint32_t best = 0xFFFFFFFF;
  int32_t best_v = lower;
  int32_t k = 0;
  // A batch needs eight remaining candidates and enough strip for the kernel's reads. With n = 16,
  // 40 candidates and a vertical strip of 48, batches start at 0, 8, 16 and 24, since 24 + 24 = 48
  // still fits; candidates 32 to 39 follow in the scalar loop.
  for (; k + 8 <= count && k + reach <= strip; k += 8) {
    alignas(16) uint16_t costs[8];
    for (int32_t j = 0; j < 8; ++j) {
      const uint32_t c =
          other_cost + static_cast<uint32_t>(record->pMvdCostRow[4 * (lower + k + j) - axis_pred]);
      // The kernel takes 16-bit costs, so larger ones are capped instead of wrapping to a small,
      // attractive value.
      costs[j] = static_cast<uint16_t>(std::min<uint32_t>(c, 0xFFFF));
    }
    int32_t index = 0;
    const uint32_t c = eight(block, 16, ref + k, stride, costs, &index);
    // The strict comparison keeps the earlier batch when costs tie.
    if (c < best) {
      best = c;
      best_v = lower + k + index;
    }
  }
  const PSampleCostFunc sad = funcs->pfSad[type];
  // Continues at the first candidate the kernel did not take. It reads the original, untransposed
  // pixels, so it does not depend on the strip's length.
  for (; k < count; ++k) {
    const int32_t v = lower + k;
    const uint8_t* at = record->pRefColocated + (vertical ? v * ref_stride : v);
    const uint32_t c = sad(record->pSrcBlock, src_stride, at, ref_stride) + other_cost +
                       static_cast<uint32_t>(record->pMvdCostRow[4 * v - axis_pred]);
    if (c < best) {
      best = c;
      best_v = v;
    }
  }
  // The record may already hold a better vector from the descent, so it changes only when the line
  // found something cheaper. Vector, reference pointer and cost are updated together because later
  // stages rely on all three agreeing.
  if (best < record->uiBestCost) {
    const int32_t x = vertical ? 0 : best_v;
    const int32_t y = vertical ? best_v : 0;
    record->sMvBest = {static_cast<int16_t>(x), static_cast<int16_t>(y)};
    record->pRefBest = record->pRefColocated + y * ref_stride + x;
    record->uiBestCost = best;
  }
}

}  // namespace

// The descent finds a nearby minimum first, and its cost decides whether the cross stage runs at
// all.
void ScreenSearchDiamond(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                         int32_t src_stride, int32_t ref_stride) {
  SmallDiamondSearch(funcs, record, slice, src_stride, ref_stride);
  CrossStage(funcs, record, slice, src_stride, ref_stride);
}

void ScreenSearchHexagon(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                         int32_t src_stride, int32_t ref_stride) {
  HexagonSquareSearch(funcs, record, slice, src_stride, ref_stride);
  CrossStage(funcs, record, slice, src_stride, ref_stride);
}

// The feature lookup comes last because it needs the early-stop cost stored by the cross stage and
// continues from the best cost found so far.
void ScreenSearchDiamondFeature(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                                int32_t src_stride, int32_t ref_stride) {
  ScreenSearchDiamond(funcs, record, slice, src_stride, ref_stride);
  BlockFeatureSearch(funcs, record, slice, src_stride, ref_stride);
}

void ScreenSearchHexagonFeature(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                                int32_t src_stride, int32_t ref_stride) {
  ScreenSearchHexagon(funcs, record, slice, src_stride, ref_stride);
  BlockFeatureSearch(funcs, record, slice, src_stride, ref_stride);
}

// Looks up the source block's pixel sum in the reference index and tries the positions listed
// there. Equal sums do not prove equal pixels, so each candidate is still checked by SAD. The loop
// takes the first match below the early-stop cost, otherwise the cheapest one in the bucket.
void BlockFeatureSearch(SPikeFuncPtrList* funcs, SMotionSearchRecord* record, SSlice* slice,
                        int32_t src_stride, int32_t ref_stride) {
  if (record->uiBestCost < record->uiEarlyStopCost) return;
  // With intra block copy the gain sum holds the cross-search gains instead.
  if (record->pCodingParam != nullptr && record->pCodingParam->bEnableIBC) return;
  // The starting cost is added here and the final cost subtracted on both later exits, so the
  // slice sum grows by exactly what this search saved. A new exit between them must subtract too.
  slice->uiFeatureGainSum += static_cast<int32_t>(record->uiBestCost);
  const SScreenBlockFeatureStorage* storage = record->pRefFeatureStorage;
  const int32_t type = record->uiBlockType;
  const auto single = reinterpret_cast<PSumOfSingleBlockFunc>(
      type == BLOCK_16x16 ? funcs->pfSumOf16x16SingleBlock : funcs->pfSumOf8x8SingleBlock);
  const PSampleCostFunc sad = funcs->pfSad[type];
  // A value past the storage's feature count (16x16 sums against 8x8 buckets) has no bucket.
  const int32_t f = single != nullptr ? single(record->pSrcBlock, src_stride) : -1;
  if (sad == nullptr || storage == nullptr || storage->pTimesOfFeatureValue == nullptr ||
      storage->pLocationOfFeature == nullptr || f < 0 || f >= storage->iFeatureValueCount) {
    // Nothing was searched, so the amount added above is taken back and the gain stays unchanged.
    slice->uiFeatureGainSum -= static_cast<int32_t>(record->uiBestCost);
    return;
  }
  const uint32_t count = std::min<uint32_t>(storage->pTimesOfFeatureValue[f], 0x7FFFFFFF);
  const uint16_t* entry = storage->pLocationOfFeature[f];
  // Bucket entries are absolute quarter-pixel positions, so the block's own position is scaled to
  // match. For a block at x = 64, qx is 256; an entry of 300 means a vector of 44 quarter pixels,
  // or 75 - 64 = 11 whole pixels.
  const int32_t qx = 4 * record->iPixelX;
  const int32_t qy = 4 * record->iPixelY;
  const SMVUnitXY min = slice->sSearchWindowMin;
  const SMVUnitXY max = slice->sSearchWindowMax;
  uint32_t best = record->uiBestCost;
  int32_t best_x = 0;
  int32_t best_y = 0;
  bool found = false;
  for (uint32_t i = 0; i < count; ++i, entry += 2) {
    const int32_t x = entry[0];
    const int32_t y = entry[1];
    // The cross search covered the block's own row and column.
    if (x == qx || y == qy) continue;
    // The window limits are whole-pixel vectors, inclusive at both ends. The index covers the
    // whole picture, so many entries can fall outside the window.
    if (x < qx + 4 * min.iMvX || x > qx + 4 * max.iMvX || y < qy + 4 * min.iMvY ||
        y > qy + 4 * max.iMvY) {
      continue;
    }
    const uint32_t mv_cost = MvCost(record, x - qx, y - qy);
    // SAD cannot be negative, so a vector whose cost alone reaches the best cannot win and the
    // pixel comparison is spared.
    if (mv_cost >= best) continue;
    const int32_t dx = (x >> 2) - record->iPixelX;
    const int32_t dy = (y >> 2) - record->iPixelY;
    const uint32_t cost = mv_cost + sad(record->pSrcBlock, src_stride,
                                        record->pRefColocated + dy * ref_stride + dx, ref_stride);
    if (cost >= best) continue;
    best = cost;
    best_x = dx;
    best_y = dy;
    found = true;
    // A match this good ends the walk, which matters for flat areas where one bucket can hold a
    // great many positions.
    if (cost < record->uiEarlyStopCost) break;
  }
  if (found) {
    record->sMvBest = {static_cast<int16_t>(best_x), static_cast<int16_t>(best_y)};
    record->pRefBest = record->pRefColocated + best_y * ref_stride + best_x;
    record->uiBestCost = best;
  }
  slice->uiFeatureGainSum -= static_cast<int32_t>(record->uiBestCost);
}

// This entry and the horizontal one do the same work: the direction comes from the vertical
// argument, not from the function chosen.
void AxisLineSearchVer_sse41(SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                             int32_t src_stride, int32_t ref_stride, int32_t lower, int32_t upper,
                             bool vertical) {
  LineSearchEight(funcs, record, src_stride, ref_stride, lower, upper, vertical);
}

void AxisLineSearchHor_sse41(SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                             int32_t src_stride, int32_t ref_stride, int32_t lower, int32_t upper,
                             bool vertical) {
  LineSearchEight(funcs, record, src_stride, ref_stride, lower, upper, vertical);
}

// Installs the portable kernels first, then overwrites them with SSE2 and SSE4.1 versions where
// the CPU has them, so the order of the blocks decides which version stays. Entries stored as
// PGenericFunc must be cast back to their exact kernel type before a call, as
// BuildBlockFeatureIndex does.
void SetupScreenSearchFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  funcs->pfInitializeHashforFeature = reinterpret_cast<PGenericFunc>(InitializeHashforFeature_c);
  funcs->pfFillQpelLocationByFeatureValue =
      reinterpret_cast<PGenericFunc>(FillQpelLocationByFeatureValue_c);
  funcs->pfSumOf8x8BlockOfFrame = reinterpret_cast<PGenericFunc>(SumOf8x8BlockOfFrame_c);
  funcs->pfSumOf16x16BlockOfFrame = reinterpret_cast<PGenericFunc>(SumOf16x16BlockOfFrame_c);
  funcs->pfSumOf8x8SingleBlock = reinterpret_cast<PGenericFunc>(SumOf8x8SingleBlock_c);
  funcs->pfSumOf16x16SingleBlock = reinterpret_cast<PGenericFunc>(SumOf16x16SingleBlock_c);
  funcs->pfLineSearchA = AxisLineSearch_c;
  funcs->pfLineSearchB = AxisLineSearch_c;
  using namespace PikeCommon;  // the x86 kernels
  if (cpu_flags & kCpuSse2) {
    funcs->pfInitializeHashforFeature =
        reinterpret_cast<PGenericFunc>(InitializeHashforFeature_sse2);
    funcs->pfFillQpelLocationByFeatureValue =
        reinterpret_cast<PGenericFunc>(FillQpelLocationByFeatureValue_sse2);
    funcs->pfSumOf8x8BlockOfFrame = reinterpret_cast<PGenericFunc>(SumOf8x8BlockOfFrame_sse2);
    funcs->pfSumOf16x16BlockOfFrame = reinterpret_cast<PGenericFunc>(SumOf16x16BlockOfFrame_sse2);
    funcs->pfSumOf8x8SingleBlock = reinterpret_cast<PGenericFunc>(SumOf8x8SingleBlock_sse2);
    funcs->pfSumOf16x16SingleBlock = reinterpret_cast<PGenericFunc>(SumOf16x16SingleBlock_sse2);
  }
  if (cpu_flags & kCpuSse41) {
    // The eight-position kernels are installed together with the line searches that use them.
    funcs->pfSadRow8Sse41 = reinterpret_cast<PGenericFunc>(SadEightPositions8x8_sse41);
    funcs->pfSadRow16Sse41 = reinterpret_cast<PGenericFunc>(SadEightPositions16x16_sse41);
    funcs->pfLineSearchA = AxisLineSearchVer_sse41;
    funcs->pfLineSearchB = AxisLineSearchHor_sse41;
    funcs->pfSumOf8x8BlockOfFrame = reinterpret_cast<PGenericFunc>(SumOf8x8BlockOfFrame_sse4);
    funcs->pfSumOf16x16BlockOfFrame = reinterpret_cast<PGenericFunc>(SumOf16x16BlockOfFrame_sse4);
  }
}

// Runs once the frame's slice type and reference are known and before its slices are coded. Basic
// search methods are installed first, then the feature variants replace some of them if the
// decision below allows it. The early returns therefore leave the basic setup in place.
void SetupScreenBlockSearch(SPikeEncoderContext* ctx) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SDqLayer* layer = ctx->pCurDq;
  SFeatureSearchPreparation* record = layer->pFeatureSearchPreparation;
  const bool p_slice = ctx->eSliceType == P_SLICE;
  const bool hexagon = param->iMeMethod == 8;
  // The default leaves the counter alone; it is replaced at the end only if the search is on.
  funcs->pfBlockSearchFrameUpdate = BlockSearchFrameUpdateNone;
  if ((p_slice || param->bEnableIBC) && param->iComplexityMode == 0) {
    funcs->pfMdInterRefine = MdChoosePartitionsOnScreen;
  }
  // I slices are searched too with intra block copy (against the current picture).
  if (p_slice || param->bEnableIBC) {
    // An I slice's reference is the picture being coded; set here, before slice threads read it.
    if (!p_slice) layer->pRefPic = layer->pDecPic;
    funcs->pfSearchMethodBySize[BLOCK_16x16] = hexagon ? ScreenSearchHexagon : ScreenSearchDiamond;
    const DudoZE::VpScrollInfo* scroll =
        ctx->pVaa != nullptr ? &ctx->pVaa->sScrollDetectInfo : nullptr;
    const bool scrolled = scroll != nullptr && scroll->bScrollDetectFlag &&
                          (scroll->iScrollMvX != 0 || scroll->iScrollMvY != 0);
    // A null entry means no scroll vector is tried; a detected scroll of (0, 0) counts as none.
    funcs->pfApplyScrollMv = scrolled ? MdSetScrollMv : nullptr;
    // 8x8 blocks found unchanged, in place or at the scrolled place, take that vector at once.
    funcs->pfBlockMotionSearch[1] = ZeroVectorSearch;
    funcs->pfBlockMotionSearch[2] = ScrollVectorSearch;
    funcs->pfMdSceneChangeSkip = param->bEnableSceneChangeDetect ? MdSceneChangeSkip : nullptr;
  }
  if (record == nullptr) return;
  // The reconstruction's content is about to change: its index no longer describes it.
  SScreenBlockFeatureStorage* recon_storage =
      ctx->pReconPic != nullptr ? ctx->pReconPic->pScreenBlockFeatureStorage : nullptr;
  if (recon_storage != nullptr) recon_storage->bFeaturesReady = false;
  if (!p_slice && !param->bEnableIBC) {
    // Without intra block copy an I slice resets the record.
    record->bFeatureSearchOn = true;
    // The same starting values as in CreateFeatureSearchPreparation, so the P frames that follow
    // get a fresh trial.
    record->iFeatureSearchCounter = 2;
    return;
  }
  // Intra block copy in an I slice searches the current reconstruction.
  SPicture* ref = p_slice ? ctx->pRefPic : ctx->pReconPic;
  if (ref == nullptr) return;
  const int64_t mbs = std::max<int64_t>(1, int64_t{layer->iMbWidth} * layer->iMbHeight);
  const SVaaFrameInfo* vaa = ctx->pVaa;
  int64_t complexity = vaa != nullptr ? vaa->iFrameComplexityScreen / mbs : 0;
  // Raises the figure above the limit of 30, so a long-term reference passes the complexity tests
  // below whatever was measured.
  if (p_slice && ref->bIsLongRef && complexity <= kFeatureSearchComplexity) complexity = 60;
  const bool scroll = vaa != nullptr && vaa->sScrollDetectInfo.bScrollDetectFlag;
  const SPikeSvcRc& rc = ctx->pPikeSvcRc[std::max(0, param->iSpatialLayerNum - 1)];
  // Mostly still or straight motion clears the latch even if diagonal motion is also above 10
  // percent, since it is tested first. When neither condition holds, the latch keeps its state
  // from earlier frames.
  if (rc.iStillMbPercent > 90 || rc.iStraightMvPercent > 10) {
    record->bMotionLatch = false;
  } else if (rc.iDiagonalMvPercent > 10) {
    record->bMotionLatch = true;
  }
  bool on;
  if (param->bEnableIBC && p_slice && !record->bMotionLatch) {
    on = true;
  } else if (param->bEnableIBC) {
    on = (record->iFeatureSearchCounter != 0 || scroll) &&
         (!p_slice || complexity > kFeatureSearchComplexity);
  } else {
    on = scroll || (record->iFeatureSearchCounter != 0 && complexity > kFeatureSearchComplexity);
  }
  record->bFeatureSearchOn = on;
  SScreenBlockFeatureStorage* storage = ref->pScreenBlockFeatureStorage;
  record->pRefFeatureStorage = storage;
  if (storage == nullptr) return;
  // With intra block copy only the thresholds are prepared and no index is built, because
  // BlockFeatureSearch returns early in that mode. The thresholds still control the cross stage.
  if (param->bEnableIBC && !p_slice) {
    SetBlockSearchThresholds(ref, storage);
  } else if (param->bEnableIBC) {
    if (on) {
      SetBlockSearchThresholds(ref, storage);
      // The reconstruction gets thresholds too, since blocks of a P slice may also refer to the
      // current picture.
      if (recon_storage != nullptr) SetBlockSearchThresholds(ctx->pReconPic, recon_storage);
    } else {
      DisableBlockSearchThresholds(storage);
      if (recon_storage != nullptr) DisableBlockSearchThresholds(recon_storage);
    }
  } else if (on && !storage->bFeaturesReady) {
    // A reference already indexed for an earlier frame is reused as it stands. The build also sets
    // the thresholds.
    BuildBlockFeatureIndex(funcs, ref, record->pFeatureOfBlock, storage);
  }
  // Has to follow the threshold setup above, which would otherwise overwrite the disabled values.
  if (param->iEncSpeedupIdx >= 2) {
    DisableBlockSearchThresholds(storage);
    if (recon_storage != nullptr) DisableBlockSearchThresholds(recon_storage);
  }
  // Without intra block copy the lookup needs a finished index of 8x8 sums, because it is
  // installed for 8x8 blocks and 16x16 sums would not correspond to them.
  if (param->bEnableIBC || (on && storage->bFeaturesReady && !storage->bBlock16x16)) {
    const PSearchMethodFunc feature =
        hexagon ? ScreenSearchHexagonFeature : ScreenSearchDiamondFeature;
    funcs->pfSearchMethodBySize[BLOCK_8x8] = feature;
    if (param->bSccOpt) {
      // The small shapes use the diamond descent even when the hexagon method is selected.
      funcs->pfSearchMethodBySize[BLOCK_4x4] = ScreenSearchDiamondFeature;
      funcs->pfSearchMethodBySize[BLOCK_8x4] = ScreenSearchDiamondFeature;
      funcs->pfSearchMethodBySize[BLOCK_4x8] = ScreenSearchDiamondFeature;
    }
  }
  // Only frames that searched adjust the counter. A frame with the search off measured no gain,
  // and counting it would push the counter towards 0 without evidence.
  if (on) {
    funcs->pfBlockSearchFrameUpdate =
        param->bEnableIBC ? UpdateFeatureSearchCounterIbc : UpdateFeatureSearchCounter;
  }
}

}  // namespace PikeEnc
