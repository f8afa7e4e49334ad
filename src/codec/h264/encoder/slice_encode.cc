#include "codec/h264/encoder/slice_encode.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/deblocking_filter.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/enhancement_decision.h"
#include "codec/h264/encoder/frame_bs_realloc.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/mode_decision.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/slice_threading.h"

namespace PikeEnc {
namespace {

// disable_deblocking_filter_idc written for the stored idc 0..6.
constexpr uint8_t kDeblockingIdcInStream[7] = {0, 1, 2, 0, 0, 2, 0};

// The highest MB QP that may still be raised by 2 after a CAVLC overflow.
constexpr int32_t kMaxRetryQp = 49;

// slice_header_restriction_flag of the subset SPS: the last SVC extension byte.
bool SliceHeaderRestricted(const SSubsetSpsRecord* subset) { return subset->uiSvcExt[3] != 0; }

}  // namespace

int32_t InitSliceMbRange(SDqLayer* layer, SSlice* slice, int32_t slice_index) {
  if (layer == nullptr || slice == nullptr || layer->pFirstMbIdxOfSlice == nullptr ||
      layer->pCountMbNumInSlice == nullptr) {
    return ENC_RETURN_UNEXPECTED;
  }
  slice->sSliceHeader.iFirstMbInSlice = layer->pFirstMbIdxOfSlice[slice_index];
  slice->iCountMbNumInSlice = layer->pCountMbNumInSlice[slice_index];
  return ENC_RETURN_SUCCESS;
}

void CopySliceHeaderCommon(SSlice* slice, const SSlice* first) {
  if (slice == nullptr || first == nullptr) return;
  slice->bExtensionNal = first->bExtensionNal;
  slice->sSliceHeader.iSpsId = first->sSliceHeader.iSpsId;
  slice->sSliceHeader.iPpsId = first->sSliceHeader.iPpsId;
  slice->sSliceHeader.pSps = first->sSliceHeader.pSps;
  slice->sSliceHeader.pPps = first->sSliceHeader.pPps;
}

void InitSliceHeader(SPikeEncoderContext* ctx, SDqLayer* layer, SSlice* slice) {
  SSliceHeader& h = slice->sSliceHeader;
  const SLayerParamInternal& state = ctx->pSvcParam->sLayerInternals[ctx->uiDependencyId];
  h.eSliceType = ctx->eSliceType;
  h.bStoreRefBasePic = false;
  h.iFrameNum = state.iFrameNum;
  h.uiIdrPicId = state.uiIdrPicId;
  h.iPicOrderCntLsb = ctx->pCodingPic != nullptr ? ctx->pCodingPic->iPoc : state.iPoc;
  if (ctx->eSliceType == P_SLICE || ctx->pSvcParam->bEnableIBC) {
    h.uiNumRefIdxL0Active = 1;
    h.bNumRefIdxActiveOverride = false;
    if (h.uiRefCount > 0 && h.pSps != nullptr && h.uiRefCount < h.pSps->iRefFrameCount) {
      h.bNumRefIdxActiveOverride = true;
      h.uiNumRefIdxL0Active = h.uiRefCount;
    }
  }
  const int32_t init_qp = h.pPps != nullptr ? h.pPps->iPicInitQp : 26;
  const int32_t delta = ctx->iGlobalQp - init_qp;
  if (ctx->iGlobalQp > 51 || delta < -26 || delta > 25) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogError,
                        "pEncCtx->iGlobalQp = %d, pCurSliceHeader->iSliceQpDelta = %d, "
                        "slice_qp_delta must be in range [-26, 25]\n",
                        ctx->iGlobalQp, delta);
  }
  // Clamp before writing: a QP outside 0..51 would make the slice undecodable. Stored only when
  // it changes: slice threads share the context and find it already clamped by the driver.
  const int32_t qp = std::clamp(ctx->iGlobalQp, 0, 51);
  if (qp != ctx->iGlobalQp) ctx->iGlobalQp = qp;
  h.iSliceQpDelta = static_cast<int8_t>(ctx->iGlobalQp - init_qp);
  h.uiDisableDeblockingFilterIdc = static_cast<uint8_t>(layer->iLoopFilterDisableIdc);
  h.iSliceAlphaC0Offset = static_cast<int8_t>(layer->iLoopFilterAlphaC0Offset);
  h.iSliceBetaOffset = static_cast<int8_t>(layer->iLoopFilterBetaOffset);
  slice->uiCabacInitIdc = ctx->pSvcParam->uiCabacInitIdc;
}

namespace {

// The header of an AVC slice, or with `subset` that of a coded slice extension without
// inter-layer prediction (same fields; the SVC ones follow the subset SPS's
// slice_header_restriction_flag).
void WriteSliceHeaderSyntax(SPikeEncoderContext* ctx, SBitWriter* bs, SDqLayer* layer,
                            SSlice* slice, IPikeParametersetStrategy* strategy,
                            const SSubsetSpsRecord* subset) {
  const SSliceHeader& h = slice->sSliceHeader;
  const SSpsRecord* sps = h.pSps;
  const SPpsRecord* pps = h.pPps;
  slice->iHeaderStartBits = BsGetBitPos(bs);
  BsWriteUE(bs, static_cast<uint32_t>(h.iFirstMbInSlice));
  BsWriteUE(bs, static_cast<uint32_t>(h.eSliceType));
  const int32_t pps_id = static_cast<int32_t>(pps->iIdOfPps);
  BsWriteUE(bs, static_cast<uint32_t>(pps_id + strategy->PpsIdShift(pps_id)));
  BsWriteBits(bs, sps->iLog2FrameNumRange, static_cast<uint32_t>(h.iFrameNum));
  if (layer->bIdrFlag) BsWriteUE(bs, h.uiIdrPicId);
  BsWriteBits(bs, sps->iLog2PocLsbRange, static_cast<uint32_t>(h.iPicOrderCntLsb));

  if (h.eSliceType == P_SLICE) {
    BsWriteOneBit(bs, h.bNumRefIdxActiveOverride ? 1 : 0);
    if (h.bNumRefIdxActiveOverride) {
      const int32_t active = std::min<int32_t>(h.uiNumRefIdxL0Active, 17);
      BsWriteUE(bs, active == 0 ? 0 : static_cast<uint32_t>(active - 1));
    }
  }
  if (!layer->bIdrFlag && h.eSliceType != I_SLICE) {
    BsWriteOneBit(bs, 1);
    for (const SReorderingSyntax& entry : h.sRefReordering.sEntries) {
      BsWriteUE(bs, entry.uiReorderingOfPicNumsIdc);
      if (entry.uiReorderingOfPicNumsIdc == 3) break;
      BsWriteUE(bs, entry.uiReorderingOfPicNumsIdc == 2 ? entry.iLongTermPicNum
                                                        : entry.uiAbsDiffPicNumMinus1);
    }
  }
  slice->iMarkingOffsetBits = BsGetBitPos(bs) - slice->iHeaderStartBits;
  if (layer->iNalRefIdc != 0) {
    const SRefPicMarking& m = h.sRefMarking;
    if (layer->bIdrFlag) {
      BsWriteOneBit(bs, m.bNoOutputOfPriorPicsFlag ? 1 : 0);
      BsWriteOneBit(bs, m.bLongTermRefFlag ? 1 : 0);
    } else {
      BsWriteOneBit(bs, m.bAdaptiveRefPicMarkingModeFlag ? 1 : 0);
      if (m.bAdaptiveRefPicMarkingModeFlag) {
        for (int32_t i = 0; i < m.uiMmcoCount && i < kMaxMmcoCount; ++i) {
          const SMmco& op = m.sMmcoRef[i];
          BsWriteUE(bs, static_cast<uint32_t>(op.iMmcoType));
          if (op.iMmcoType == 0) break;
          if (op.iMmcoType == 1 || op.iMmcoType == 3) {
            BsWriteUE(bs, static_cast<uint32_t>(op.iDiffOfPicNum - 1));
          }
          if (op.iMmcoType == 2) BsWriteUE(bs, static_cast<uint32_t>(op.iLongTermPicNum));
          if (op.iMmcoType == 3 || op.iMmcoType == 6) {
            BsWriteUE(bs, static_cast<uint32_t>(op.iLongTermFrameIdx));
          }
          if (op.iMmcoType == 4) BsWriteUE(bs, static_cast<uint32_t>(op.iMaxLongTermFrameIdx + 1));
        }
      }
    }
    // store_ref_base_pic_flag; with it 0 no base-picture marking follows.
    if (subset != nullptr && !SliceHeaderRestricted(subset)) {
      BsWriteOneBit(bs, h.bStoreRefBasePic ? 1 : 0);
    }
  }
  if (pps->bEntropyCodingModeFlag && h.eSliceType != I_SLICE) BsWriteUE(bs, slice->uiCabacInitIdc);
  BsWriteSE(bs, h.iSliceQpDelta);
  if (pps->bDeblockingFilterControlPresentFlag) {
    if (subset != nullptr) {
      // Scalable slices define all seven idc values.
      BsWriteUE(bs, h.uiDisableDeblockingFilterIdc);
    } else if (h.uiDisableDeblockingFilterIdc > 6) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogError,
                          "Invalid uiDisableDeblockingFilterIdc %d",
                          h.uiDisableDeblockingFilterIdc);
    } else {
      BsWriteUE(bs, kDeblockingIdcInStream[h.uiDisableDeblockingFilterIdc]);
    }
    if (h.uiDisableDeblockingFilterIdc != 1) {
      BsWriteSE(bs, h.iSliceAlphaC0Offset >> 1);
      BsWriteSE(bs, h.iSliceBetaOffset >> 1);
    }
  }
  if (subset != nullptr && !SliceHeaderRestricted(subset)) {
    BsWriteBits(bs, 4, 0);   // scan_idx_start
    BsWriteBits(bs, 4, 15);  // scan_idx_end
  }
  if (pps->bEntropyCodingModeFlag)
    slice->iSliceBitsTotal = BsGetBitPos(bs) - slice->iHeaderStartBits;
}

}  // namespace

void WriteSliceHeader(SPikeEncoderContext* ctx, SBitWriter* bs, SDqLayer* layer, SSlice* slice,
                      IPikeParametersetStrategy* strategy) {
  WriteSliceHeaderSyntax(ctx, bs, layer, slice, strategy, nullptr);
}

void WriteSliceHeaderExt(SPikeEncoderContext* ctx, SBitWriter* bs, SDqLayer* layer, SSlice* slice,
                         IPikeParametersetStrategy* strategy) {
  WriteSliceHeaderSyntax(ctx, bs, layer, slice, strategy, layer->sLayerSubsetSps);
}

namespace {

// The decision of a P-slice MB and what the entropy coder needs after it.
void DecideInterMb(SPikeEncoderContext* ctx, SSlice* slice, SModeDecision* md, SMB* mb) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  SDqLayer* layer = ctx->pCurDq;
  SMbCache* cache = &slice->sMbCacheInfo;
  md->pMvdCostRow =
      ctx->pMvdCostTable + mb->uiLumaQp * ctx->iMvdCostTableStride + ctx->iMvdCostTableSize;
  md->iPixelX = 16 * mb->iMbX;
  md->iPixelY = 16 * mb->iMbY;
  md->bScreenOptMb = ctx->pSvcParam->bSccOpt;
  for (int32_t& t : md->uiBlockStaticType) t = 0;
  funcs->pfMdMacroblock(ctx, md, cache, mb);
  MdStoreMbTypeAndSkipSad(layer->pDecPic, cache, mb, md);
  if (funcs->pfMdBackgroundUpdate != nullptr) {
    funcs->pfMdBackgroundUpdate(layer, mb, cache->bMbMvIsZero, cache->pRefPic->iPictureType,
                                cache->pRefPic);
  }
  if ((mb->uiMbType & kMbTypeInterMask) == 0) {
    // Intra MBs carry no motion for the neighbours' predictors and the deblocking filter.
    std::memset(mb->pRefIndex, kRefIntra, 4);
    for (int32_t i = 0; i < 16; ++i) mb->sMv[i] = {};
    return;
  }
  if (mb->uiMbType == MB_TYPE_SKIP) {
    mb->bTransform8x8Flag = false;
    return;
  }
  if (mb->bTransform8x8Flag && ctx->pSvcParam->iEntropyCodingModeFlag == 0) {
    // CAVLC codes an 8x8 block as four interleaved 4x4 blocks.
    for (int32_t q = 0; q < 4; ++q) {
      if ((mb->uiCbp & (1 << q)) == 0) continue;
      int16_t* levels = cache->pDct + 64 * q;
      int16_t split[64];
      int8_t flags[8];
      SplitLevels8x8ForCavlc(split, levels, flags);
      memcpy(levels, split, sizeof(split));
      for (int32_t b = 0; b < 4; ++b) {
        mb->pNonZeroCount[g_kuiQuadToRaster[4 * q + b]] =
            static_cast<int8_t>(funcs->pfCountNonZero(levels + 16 * b));
      }
    }
  }
}

// Decides, codes and writes one MB, retrying a CAVLC overflow at QP + 2 (after growing the
// output when the overflow was the buffer's). `stack` holds the state before it.
int32_t CodeMb(SPikeEncoderContext* ctx, SSlice* slice, SModeDecision* md, SMB* mb,
               SDynamicSlicingStack* stack, bool inter) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  SMbCache* cache = &slice->sMbCacheInfo;
  for (;;) {
    md->iMdLambda = MdLambda(mb->uiLumaQp);
    slice->bInModeDecision = true;
    if (inter) {
      DecideInterMb(ctx, slice, md, mb);
    } else {
      MdDecideIntraMb(ctx, md, mb, cache);
      if (funcs->pfMdBackgroundUpdate != nullptr) {
        funcs->pfMdBackgroundUpdate(ctx->pCurDq, mb, false, I_SLICE, nullptr);
      }
    }
    slice->bInModeDecision = false;
    CopyNonZeroCountToCache(mb, cache);
    const int32_t result = funcs->pfWriteMbSyntax(ctx, slice, mb);
    if (result != ENC_RETURN_VLCOVERFLOWFOUND) return result;
    const bool out_of_space = BsNearlyFull(slice->pSliceWriter);
    const int32_t skip_run = funcs->pfRestoreMbCodingState(stack, slice);
    if (inter) slice->iMbSkipRun = skip_run;
    mb->uiCbp = 0;
    if (out_of_space) {
      // The frame is larger than its budget: grow the buffer and write the MB again as it
      // is, rather than losing quality or failing the frame. The saved state moves along. A
      // slice on a slice thread grows its own thread buffer: the frame's is shared.
      const uint8_t* old_start = slice->pSliceWriter->pBufStart;
      const int32_t grown = slice->pSliceWriter == &ctx->pOut->sBsWrite
                                ? GrowOutputBsBuffer(ctx)
                                : GrowSliceThreadBs(ctx, slice);
      if (grown != 0) return ENC_RETURN_MEMALLOCERR;
      stack->pBufCur = slice->pSliceWriter->pBufStart + (stack->pBufCur - old_start);
      continue;
    }
    if (mb->uiLumaQp > kMaxRetryQp) return result;
    mb->uiLumaQp = static_cast<uint8_t>(mb->uiLumaQp + 2);
    mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, ctx->pSvcParam->iChromaQpOffset);
  }
}

// The MB loop of I and P slices; `dynamic` for size-limited slices.
int32_t CodeSliceMbs(SPikeEncoderContext* ctx, SSlice* slice, bool dynamic) {
  SDqLayer* layer = ctx->pCurDq;
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  // Intra block copy codes I slices with the inter decision against the current picture.
  const bool ibc = param->bEnableIBC && slice->bIbcSlice;
  const bool inter = ctx->eSliceType == P_SLICE || (ibc && !dynamic);
  SModeDecision md;
  md.pCodingParam = param;
  slice->uiFeatureGainSum = 0;
  slice->iStaticTypeSkipMbs[0] = slice->iStaticTypeSkipMbs[1] = 0;
  if (inter) {
    // The table is shared by slice threads: written only when it changes.
    const PMdMacroblockFunc decide = MdMacroblockOfLayer(ctx, layer);
    if (funcs->pfMdMacroblock != decide) funcs->pfMdMacroblock = decide;
    md.uiRefIdx = static_cast<int8_t>(slice->sSliceHeader.uiRefIndex);
    md.bUseSadCost = param->iComplexityMode == 0;
    md.bQpelRefine = true;  // no temporal-level limit on the extended refinement
    md.bTransform8x8Try = param->bEnableTransform8x8 && ctx->eSliceType == P_SLICE;
    slice->iMbSkipRun = 0;
  }
  const int32_t total_mbs = layer->iMbWidth * layer->iMbHeight;
  const int32_t first = slice->sSliceHeader.iFirstMbInSlice;
  const int32_t partition = slice->iSliceIdx % std::max<int32_t>(ctx->iActiveThreadsNum, 1);
  // CABAC counts a size-limited slice's bits from its start, header included.
  const bool cabac = slice->sSliceHeader.pPps->bEntropyCodingModeFlag;
  if (cabac) BeginCabacSliceData(ctx, slice);
  const int32_t start_bits = cabac ? 0 : funcs->pfSliceBitPosition(slice);
  int32_t index = first;
  int32_t last = first;
  bool moved = false;
  // Constructed once: every macroblock's save writes each field its restore reads (a CABAC save
  // leaves the engine out only when no undo can follow).
  SDynamicSlicingStack stack;
  stack.bBoundaryUndo = dynamic;
  // A single slice runs through the frame in raster order: its next MB is found here.
  const bool single_slice = layer->sSliceEncCtx.uiSliceMode == SM_SINGLE_SLICE;
  const int32_t frame_mbs = layer->sSliceEncCtx.iMbNumInFrame;
  // Only for the layer's single slice, which starts at MB 0.
  const bool row_deblocking = DeblocksRowsInSliceLoop(ctx);
  for (int32_t n = 0; n < total_mbs && index >= 0 && index < total_mbs; ++n) {
    SMB* mb = &layer->sMbDataP[index];
    funcs->pfSaveMbCodingState(&stack, slice, inter ? slice->iMbSkipRun : 0);
    if (funcs->pfRcMbInit != nullptr) funcs->pfRcMbInit(ctx, mb, slice);
    MdInitMbCache(ctx, mb, &slice->sMbCacheInfo, first);
    if (inter) MdInitInterMb(ctx, &slice->sMbCacheInfo, mb, first);
    const int32_t result = CodeMb(ctx, slice, &md, mb, &stack, inter);
    if (result != ENC_RETURN_SUCCESS) return result;
    if (ibc && !dynamic && (mb->uiMbType & kMbTypeInterMask) != 0 && mb->uiMbType != MB_TYPE_SKIP) {
      // What the cross search saved for the chosen partition size steers the next frame.
      const int32_t current = slice->sMbCacheInfo.pRefPic == layer->pDecPic ? 1 : 0;
      slice->uiFeatureGainSum +=
          slice->iCrossSearchGain[current][mb->uiMbType == MB_TYPE_16x16 ? BLOCK_16x16 : BLOCK_8x8];
    }
    if (dynamic && DynSlcJudgeSliceBoundaryStepBack(ctx, slice, mb, start_bits,
                                                    funcs->pfSliceBitPosition(slice))) {
      const int32_t skip_run = funcs->pfRestoreMbCodingState(&stack, slice);
      layer->LastCodedMbIdxOfPartition[partition] = index - 1;
      ++layer->SliceCountOfPartition[partition];
      if (!inter) {
        slice->iCountMbNumInSlice = index - first;
        return ENC_RETURN_SUCCESS;
      }
      slice->iMbSkipRun = skip_run;
      moved = true;
      break;
    }
    mb->uiSliceIdc = static_cast<uint16_t>(slice->iSliceIdx);
    if (inter) ReconstructInterMb(ctx, layer, &slice->sMbCacheInfo, mb);
    if (funcs->pfRcMbInfoUpdate != nullptr)
      funcs->pfRcMbInfoUpdate(ctx, mb, md.iLumaCostBest, slice);
    last = index;
    if (row_deblocking && mb->iMbX == layer->iMbWidth - 1) {
      // The row above is read by no MB still to come: its samples may now be filtered.
      if (mb->iMbY > 0) DeblockingPictureRows(layer, funcs, mb->iMbY - 1, mb->iMbY - 1);
      if (mb->iMbY == layer->iMbHeight - 1) DeblockingPictureRows(layer, funcs, mb->iMbY, mb->iMbY);
    }
    if (!single_slice) {
      index = GetNextMbInSlice(layer, index);
    } else {
      index = index + 1 < frame_mbs ? index + 1 : -1;
    }
  }
  if (inter && slice->iMbSkipRun > 0) {
    BsWriteUE(slice->pSliceWriter, static_cast<uint32_t>(slice->iMbSkipRun));
  }
  if (dynamic && !moved) {
    if (!inter) slice->iCountMbNumInSlice = last - first + 1;
    layer->LastCodedMbIdxOfPartition[partition] = last;
    ++layer->SliceCountOfPartition[partition];
  }
  return ENC_RETURN_SUCCESS;
}

}  // namespace

int32_t CodeIdrSliceMbs(SPikeEncoderContext* ctx, SSlice* slice) {
  return CodeSliceMbs(ctx, slice, false);
}

int32_t CodeIdrSliceMbsDynamic(SPikeEncoderContext* ctx, SSlice* slice) {
  return CodeSliceMbs(ctx, slice, true);
}

int32_t CodePSlice(SPikeEncoderContext* ctx, SSlice* slice) {
  return CodeSliceMbs(ctx, slice, false);
}

int32_t CodePSliceDynamic(SPikeEncoderContext* ctx, SSlice* slice) {
  return CodeSliceMbs(ctx, slice, true);
}

bool DynSlcJudgeSliceBoundaryStepBack(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb,
                                      int32_t start_bits, int32_t bits_now) {
  SDqLayer* layer = ctx->pCurDq;
  SSliceSegment* seg = &layer->sSliceEncCtx;
  const int32_t partition = slice->iSliceIdx % std::max<int32_t>(ctx->iActiveThreadsNum, 1);
  const int32_t end = layer->EndMbIdxOfPartition[partition];
  const int32_t index = mb->iMbXY;
  const uint32_t len = static_cast<uint32_t>((bits_now - start_bits + 7) >> 3);
  // A constraint below the margin never moves an MB (the subtraction wraps as unsigned).
  const uint32_t limit = seg->uiSliceSizeConstraint - 100u;
  // The first MB of the slice stays: it is tested first, since the map entry before it may be
  // another partition's, which that partition's thread is rewriting.
  if (index <= 0 || index == slice->sSliceHeader.iFirstMbInSlice ||
      seg->pOverallMbMap[index - 1] != seg->pOverallMbMap[index] || index >= end ||
      seg->uiSliceSizeConstraint < 100 || len <= limit) {
    return false;
  }
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogDetail,
                      "DynSlcJudgeSliceBoundaryStepBack: AddSliceBoundary: iCurMbIdx=%d, "
                      "uiLen=%d, iSliceIdx=%d",
                      index, len, slice->iSliceIdx);
  // The map and the neighbour information across partitions are shared between slice threads.
  SSliceThreading* smt = ctx->pSvcParam->iMultipleThreadIdc >= 2 ? ctx->pSliceThreading : nullptr;
  if (smt != nullptr) PikeCommon::PikeMutexLock(&smt->mutexSliceNumUpdate);
  AddSliceBoundary(ctx, slice, index, end);
  ++seg->iSliceNumInFrame;
  if (smt != nullptr) PikeCommon::PikeMutexUnlock(&smt->mutexSliceNumUpdate);
  return true;
}

void AddSliceBoundary(SPikeEncoderContext* ctx, SSlice* slice, int32_t index, int32_t end) {
  SDqLayer* layer = ctx->pCurDq;
  SSliceSegment* seg = &layer->sSliceEncCtx;
  const int32_t threads = std::max<int32_t>(ctx->iActiveThreadsNum, 1);
  const int32_t next_index = seg->pOverallMbMap[index] + threads;
  SSliceThreadInfo& list = layer->sSliceBufferInfo[threads <= 1 ? 0 : slice->iThreadIdx];
  SSlice* next =
      threads <= 1 ? &list.pSliceBuffer[next_index] : &list.pSliceBuffer[list.iListUsed + 1];
  next->bExtensionNal = layer->iNalType == 20;
  next->sSliceHeader = slice->sSliceHeader;
  next->sSliceHeader.iFirstMbInSlice = index;
  for (int32_t m = index; m <= end; ++m) seg->pOverallMbMap[m] = static_cast<uint16_t>(next_index);
  const int32_t width = layer->iMbWidth;
  const int32_t last = std::min(end, index + width - 1 + (index % width != 0 ? 1 : 0));
  for (int32_t m = index; m <= last; ++m) {
    UpdateMbNeighbourInfo(seg, &layer->sMbDataP[m], width, seg->pOverallMbMap[m]);
  }
}

namespace {

// Whether intra block copy and transform skip run in this slice: while the block-feature search
// is on, or when the record's previous coding chose transform skip often (which also gives the
// search more frames). Slice threads share the layer's record: its updates take the slice lock.
void DecideIbcSlice(SPikeEncoderContext* ctx, SDqLayer* layer, SSlice* slice) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SFeatureSearchPreparation* record = layer->pFeatureSearchPreparation;
  uint32_t ratio = static_cast<uint32_t>(slice->iBlockKindCount[1]) * 100u /
                   static_cast<uint32_t>(slice->iBlockKindCount[0] + 1);
  if (slice->sSliceHeader.eSliceType == I_SLICE) ratio *= 2;
  const bool fast = param->iEncSpeedupIdx != 0;
  // Transform skip is priced with the CABAC writers.
  const bool cabac = param->iEntropyCodingModeFlag != 0;
  SSliceThreading* smt = param->iMultipleThreadIdc >= 2 ? ctx->pSliceThreading : nullptr;
  if (smt != nullptr) PikeCommon::PikeMutexLock(&smt->mutexSliceNumUpdate);
  bool ibc = cabac && !fast && record != nullptr && record->bFeatureSearchOn;
  if (cabac && !fast && ratio >= 200) {
    if (record != nullptr && record->iFeatureSearchCounter <= 19) {
      record->iFeatureSearchCounter += ratio < 300 ? 8 : (ratio < 600 ? 15 : 20);
    }
    // Searches of other slice threads read the early-stop costs: they change only when this
    // slice codes alone.
    if (record != nullptr && !record->bFeatureSearchOn && smt == nullptr) {
      SPicture* ref = ctx->eSliceType == P_SLICE ? ctx->pRefPic : nullptr;
      if (ref != nullptr && ref->pScreenBlockFeatureStorage != nullptr) {
        SetBlockSearchThresholds(ref, ref->pScreenBlockFeatureStorage);
      }
      SPicture* recon = ctx->pReconPic;
      if (recon != nullptr && recon->pScreenBlockFeatureStorage != nullptr) {
        SetBlockSearchThresholds(recon, recon->pScreenBlockFeatureStorage);
      }
    }
    ibc = true;
  }
  slice->bIbcSlice = ibc;
  slice->iBlockKindCount[0] = ibc ? 0 : 1;
  slice->iBlockKindCount[1] = ibc ? 1 : 0;
  slice->uiFeatureGainSum = 0;
  if (record != nullptr && GetCurrentSliceNum(layer) == 1) {
    record->iIdleSliceCount = record->iFeatureSearchCounter == 0 ? record->iIdleSliceCount + 1 : 0;
    if (record->iIdleSliceCount >= 100) record->iFeatureSearchCounter = 2;
  }
  if (smt != nullptr) PikeCommon::PikeMutexUnlock(&smt->mutexSliceNumUpdate);
}

}  // namespace

int32_t CodeOneSlice(SPikeEncoderContext* ctx, SSlice* slice) {
  SDqLayer* layer = ctx->pCurDq;
  // Slice threads find it set by the frame driver and only read it.
  if (ctx->eSliceType == I_SLICE && !layer->bIdrFlag) layer->bIdrFlag = true;
  slice->iTemporalScaleShift = 0;
  slice->bIbcOn = ctx->pSvcParam->bEnableIBC;
  if (slice->bIbcOn) DecideIbcSlice(ctx, layer, slice);
  slice->bSccOptOn = ctx->pSvcParam->bSccOpt;
  InitSliceHeader(ctx, layer, slice);
  // The entropy coder names the current picture by this index as well.
  slice->iCurrentRefIdx = !slice->bIbcOn ? -1
                          : ctx->eSliceType == I_SLICE
                              ? 0
                              : static_cast<int8_t>(slice->sSliceHeader.uiNumRefIdxL0Active);
  const SPikeSvcRc& rc = ctx->pPikeSvcRc[ctx->uiDependencyId];
  if (rc.bSliceRcOn) {
    if (layer->sSliceEncCtx.uiSliceMode == SM_SIZELIMITED_SLICE) {
      // A size-limited slice may run to the end of its partition.
      const int32_t partition = slice->iSliceIdx % std::max<int32_t>(ctx->iActiveThreadsNum, 1);
      slice->iCountMbNumInSlice =
          layer->EndMbIdxOfPartition[partition] - slice->sSliceHeader.iFirstMbInSlice + 1;
    }
    RcInitSliceBudget(slice, rc.iBitsPerMbX100);
  }
  SBitWriter* bs = slice->pSliceWriter;
  if (slice->bExtensionNal) {
    WriteSliceHeaderExt(ctx, bs, layer, slice, ctx->pFuncList->pParametersetStrategy);
  } else {
    WriteSliceHeader(ctx, bs, layer, slice, ctx->pFuncList->pParametersetStrategy);
  }
  slice->uiLastMbQp = static_cast<uint8_t>(slice->sSliceHeader.pPps->iPicInitQp +
                                           slice->sSliceHeader.iSliceQpDelta);
  const bool dynamic = layer->sSliceEncCtx.uiSliceMode == SM_SIZELIMITED_SLICE;
  int32_t result;
  if (ctx->eSliceType == P_SLICE) {
    result = dynamic ? CodePSliceDynamic(ctx, slice) : CodePSlice(ctx, slice);
  } else {
    result = dynamic ? CodeIdrSliceMbsDynamic(ctx, slice) : CodeIdrSliceMbs(ctx, slice);
  }
  if (result != ENC_RETURN_SUCCESS) return result;
  if (slice->sSliceHeader.pPps->bEntropyCodingModeFlag) return CabacWriteSliceDataEnd(slice);
  slice->iSliceBitsTotal = BsGetBitPos(bs) - slice->iHeaderStartBits + 1;
  return WriteSliceDataEnd(slice);
}

}  // namespace PikeEnc
