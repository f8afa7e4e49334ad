/*
 * Chooses which earlier reconstruction each frame of an H.264 layer predicts from, and keeps the
 * encoder's reference lists in step with what the decoder holds. BuildRefList fills pRefList0,
 * DecideMarking puts memory-management operations into the slice headers, PikeUpdateRefSyntax adds
 * the reordering and marking flags, and UpdateRefList files the finished picture in the lists.
 * PikeUpdateRefSyntax depends on the two before it and must run before UpdateRefList clears the
 * mark flag. Receiver feedback is first stored in the layer's SLTRState, and a later frame of
 * temporal layer 0 acts on it. The screen strategies reuse this scheme, but the lossless one keeps
 * its frames in fixed long-term slots instead of a short-term list.
 */
#include "codec/h264/encoder/reference_strategy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/isvc_encoder.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/screen_block_feature.h"

namespace PikeEnc {
namespace {

using PikeCommon::kPikeLogDebug;
using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogInfo;
using PikeCommon::kPikeLogWarning;
using PikeCommon::PikeLog;

// Clearing bUsedAsRef is what hands the buffer back to PickNextReconBuffer, and the negative iPoc
// makes BuildRefList skip it. The picture is not taken out of any list here, so a caller has to
// drop its own pointers too, or a list would keep naming a buffer that is about to be overwritten.
void ResetPicture(SPicture* pic) {
  pic->iPoc = pic->iFrameNum = pic->iMarkFrameNum = pic->iLongTermPicNum = -1;
  pic->uiSpatialId = pic->uiTemporalId = 255;
  pic->uiRecieveConfirmed = RECIEVE_RESET;
  pic->bUsedAsRef = pic->bIsLongRef = pic->bSubPelReady = false;
}

// log2_max_frame_num of a layer's active SPS (the subset SPS of a scalable enhancement layer).
int32_t Log2MaxFrameNum(const SPikeEncoderContext* ctx, int32_t did) {
  const int32_t sps_id = ctx->pDqIdcMap[did].iSpsId;
  if (did > 0 && !ctx->pSvcParam->bSimulcastAVC) {
    return ctx->pSubsetArray[sps_id].sSps.iLog2FrameNumRange;
  }
  return ctx->pSpsArray[sps_id].iLog2FrameNumRange;
}

// Frame numbers a and b name the same frame modulo `max`.
bool FrameNumEqual(int32_t a, int32_t b, int32_t max) {
  // One operand may have run past the cycle, as when a distance was added to it: with max 16, a =
  // 18 and b = 2 are equal because b + max - a is 0. Only a single wrap is recognised.
  return a == b || std::abs(a + max - b) == 0 || std::abs(b + max - a) == 0;
}

// x was coded after y in a cycle of `range` frame numbers (within half a cycle).
bool FrameNumAfter(int32_t x, int32_t y, int32_t range) {
  // With range 16, x = 2 comes after y = 14 because 14 - 2 = 12 exceeds 8. Equal numbers are not
  // "after". At exactly half a cycle the larger number wins: 10 is after 2, but 2 is not after 10.
  return (x - y > 0 && x - y <= range / 2) || y - x > range / 2;
}

// The distance from an earlier frame number to a later one, wrapped by `max`.
int32_t FrameNumDistance(int32_t later, int32_t earlier, int32_t max) {
  // With max 16, going from 14 to 2 gives -12 + 16 = 4. One wrap is added at most, so both numbers
  // must already lie in the range 0 to max - 1.
  const int32_t d = later - earlier;
  return d < 0 ? d + max : d;
}

// Frames between the picture that mode 1 marks and the current one.
int32_t MarkDistance(const SPikeSvcCodingParam* param) {
  // A group of 8 gives 4 and a group of 4 gives 2, while groups of up to 3 give 1. DecideMarking
  // uses the same distance to pick the short-term picture it unmarks, so a change here alters the
  // operations sent to the decoder as well.
  return param->uiGopSize > 3 ? static_cast<int32_t>(param->uiGopSize / 2) : 1;
}

// Compacts in place and keeps the order, which matters because the list runs from newest to
// oldest. The freed tail is set to null so that no stale pointer stays behind the count. A picture
// that is not in the list leaves it unchanged.
void EraseFromShortList(SRefList* list, const SPicture* pic) {
  int32_t n = 0;
  for (int32_t i = 0; i < list->uiShortTermCount; ++i) {
    if (list->pShortTermList[i] != pic) list->pShortTermList[n++] = list->pShortTermList[i];
  }
  for (int32_t i = n; i < list->uiShortTermCount; ++i) list->pShortTermList[i] = nullptr;
  list->uiShortTermCount = static_cast<uint8_t>(n);
}

bool InShortList(const SRefList* list, const SPicture* pic) {
  return std::find(list->pShortTermList, list->pShortTermList + list->uiShortTermCount, pic) !=
         list->pShortTermList + list->uiShortTermCount;
}

bool InLongList(const SRefList* list, const SPicture* pic) {
  return std::find(list->pLongRefList, list->pLongRefList + list->uiLongRefCount, pic) !=
         list->pLongRefList + list->uiLongRefCount;
}

// Takes the picture at `index` out of the long-term list and resets it, unless it is still a
// short-term picture (a mark just made): the next frame may still predict from it (the decoder
// holds it as long-term), and the short-term list lets it go at the next temporal-layer-0 frame.
// Resetting it would leave the next P frame without a reference.
void RemoveLongTerm(SRefList* list, int32_t index) {
  // The index must be below uiLongRefCount. Later entries move down by one, so a caller that
  // removes several pictures in one pass has to walk from the end to visit each of them.
  SPicture* pic = list->pLongRefList[index];
  for (int32_t i = index; i + 1 < list->uiLongRefCount; ++i) {
    list->pLongRefList[i] = list->pLongRefList[i + 1];
  }
  list->pLongRefList[--list->uiLongRefCount] = nullptr;
  if (!InShortList(list, pic)) ResetPicture(pic);
}

// MarkShortTermAsLtr inserts at the front, so in its lists the first hit is the most recently
// marked picture that counts as received. An IDR is confirmed at the moment it is marked, which
// gives recovery something to use before any feedback has arrived. Null means that no confirmed
// picture is left.
SPicture* FirstConfirmedLtr(const SRefList* list) {
  for (int32_t i = 0; i < list->uiLongRefCount; ++i) {
    SPicture* pic = list->pLongRefList[i];
    if (pic != nullptr && pic->uiRecieveConfirmed == RECIEVE_SUCCESS) return pic;
  }
  return nullptr;
}

// A frame of temporal layer 0 answering a recovery request (or, in initiative mode, marking)
// predicts from a confirmed long-term picture alone.
bool PredictsFromLtr(const SPikeEncoderContext* ctx, int32_t did, int32_t temporal_id) {
  const SLTRState& ltr = ctx->pLtr[did];
  return ctx->pSvcParam->bEnableLongTermReference && temporal_id == 0 &&
         (ltr.bRecoveryRequested || (ctx->pSvcParam->bEncInitiativeLTR && ltr.bMarkCurAsLtr));
}

// Every slice header of the current layer.
template <typename Fn>
void ForEachSliceHeader(SDqLayer* layer, Fn fn) {
  // Goes through the full capacity of each thread's buffer, not just the slices in use, so every
  // header gets the same values whichever thread later codes a slice. The slices of one picture
  // must agree on reference marking, or the decoder's lists would depend on which slice it reads.
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    const SSliceThreadInfo& info = layer->sSliceBufferInfo[t];
    for (int32_t i = 0; i < info.iListCapacity && info.pSliceBuffer != nullptr; ++i) {
      fn(info.pSliceBuffer[i].sSliceHeader);
    }
  }
}

// Borders and half-pel planes of the reconstruction just coded.
void PrepareReference(SPikeEncoderContext* ctx, SPicture* rec) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx->uiDependencyId];
  // Only the top layer of several is never referenced: with one temporal layer every frame is
  // in the "highest" layer and must still be padded, or vectors into the margin would read
  // other samples than the decoder's.
  const bool top_layer =
      state.iHighestTemporalId > 0 && ctx->uiTemporalId == state.iHighestTemporalId;
  // A recon dump pads the top temporal layer as well, although no frame predicts from it. The
  // half-pel planes below get no such exception, because only motion search on a reference would
  // read them.
  if (!top_layer || param->bDumpRecon) {
    const SPikeFuncPtrList* funcs = ctx->pFuncList;
    const SDqLayer* layer = ctx->pCurDq;
    PikeCommon::ExpandReferencingPicture(rec->pData, 16 * layer->iMbWidth, 16 * layer->iMbHeight,
                                         rec->iLineSize, funcs->sExpandPicFunc.LumaExpander,
                                         &funcs->sExpandPicFunc.ChromaExpanders);
  }
  if (param->iSubPelRefine > 1 && !top_layer && rec->pSubPelBuf != nullptr &&
      ctx->pScratchBuf != nullptr) {
    ExpandRefPicSubPel(ctx, rec);
    rec->bSubPelReady = true;
  }
}

// The screen pre-processing's reference choice of this frame (or its scene long-term choice) and
// the picture's long-term key; -1 and null without a choice.
int32_t ScreenRefChoice(const SPikeEncoderContext* ctx, bool scene_ltr, SPicture** out) {
  *out = nullptr;
  // The cast yields null when the layer runs with a different pre-processor, and that case is
  // reported like a frame without a choice. The index and the source picture come from one call;
  // the lossless strategy uses the index, the plain screen strategy uses the picture.
  const auto* screen = dynamic_cast<const CPikePreProcessScreen*>(ctx->pVPP);
  if (screen == nullptr || ctx->pVaa == nullptr || !ctx->pVaa->bScreenRefSelected) return -1;
  return screen->GetScreenRefPicture(0, scene_ltr, out);
}

}  // namespace

// Zeroing leaves bMarkAllowed false and the success count at 0 until UpdateRefList files the IDR
// and opens marking again. The frame numbers are then set to -1 because 0 is a real frame number
// and would look like feedback about the IDR itself.
void ResetLtrState(SLTRState* ltr) {
  memset(ltr, 0, sizeof(*ltr));
  ltr->uiLtrMarkState = LTR_MARK_STATE_NO_FEEDBACK;
  ltr->iLtrMarkFbFrameNum = -1;
  ltr->iLastCorFrameNumDec = -1;
  ltr->iCurFrameNumInDec = -1;
}

void CPikeReference_TemporalLayer::PickNextReconBuffer() {
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  // One buffer more than the number of reference frames, so that the frame being coded has a place
  // of its own while every reference is still held.
  const int32_t pool = ctx_->pSvcParam->iNumRefFrame + 1;
  SPicture* next = nullptr;
  for (int32_t i = 0; i < pool && next == nullptr; ++i) {
    if (list->pRef[i] != nullptr && !list->pRef[i]->bUsedAsRef) next = list->pRef[i];
  }
  // All in use: the oldest short-term picture is reused, never a long-term one (the decoder
  // still holds it for recovery).
  for (int32_t i = list->uiShortTermCount - 1; i >= 0 && next == nullptr; --i) {
    if (InLongList(list, list->pShortTermList[i])) continue;
    next = list->pShortTermList[i];
    // The picture leaves the list before its buffer is reused; otherwise BuildRefList could hand
    // the frame its own reconstruction buffer as the reference.
    EraseFromShortList(list, next);
    ResetPicture(next);
  }
  if (next == nullptr) next = list->pRef[0];
  // The half-pel planes still belong to the previous content of the buffer. The flag stays false
  // until PrepareReference has rebuilt them for the new frame.
  next->bSubPelReady = false;
  list->pNextRecBuffer = next;
  ctx_->pReconPic = next;
}

bool CPikeReference_TemporalLayer::BuildRefList(int32_t /*poc*/) {
  ctx_->iNumRef0 = 0;
  for (SPicture*& ref : ctx_->pRefList0) ref = nullptr;
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  if (ctx_->eSliceType == I_SLICE) {
    for (SPicture* pic : list->pRef) {
      if (pic != nullptr && pic != ctx_->pReconPic) ResetPicture(pic);
    }
    for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
      list->pShortTermList[i] = nullptr;
      list->pLongRefList[i] = nullptr;
    }
    list->uiShortTermCount = 0;
    list->uiLongRefCount = 0;
    for (int32_t& fn : list->iLtrFrameNumInDec) fn = -1;
    // Drops any feedback or recovery request that belongs to the time before the IDR. It also
    // takes iCurLtrIdx back to 0, so the IDR is marked with long-term index 0, the index a decoder
    // gives to an IDR that is kept as long-term.
    if (ctx_->pLtr != nullptr) ResetLtrState(&ctx_->pLtr[ctx_->uiDependencyId]);
    return true;
  }
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx_->uiDependencyId];
  // Without a confirmed long-term picture (all deleted since the request) the frame predicts
  // as usual: failing the list would lose the frame and force an IDR the receiver may not allow.
  SPicture* const ltr_ref = LtrReferenceForRecovery(ctx_, ctx_->uiDependencyId, ctx_->uiTemporalId);
  if (ltr_ref != nullptr) {
    ctx_->pLtr[ctx_->uiDependencyId].iLastRecoverFrameNum = state.iFrameNum;
    PikeLog(LogOf(&ctx_->sLogCtx), kPikeLogInfo,
            "PikeBuildRefList pRef is LTR! iLastRecoverFrameNum = %d, pRef iFrameNum = %d,LTR "
            "number = %d,",
            state.iFrameNum, ltr_ref->iFrameNum, list->uiLongRefCount);
    ctx_->pRefList0[0] = ltr_ref;
    // With iNumRefFrame at 0 the count becomes 0, and the method reports failure although a
    // long-term picture was found.
    ctx_->iNumRef0 = static_cast<uint8_t>(std::min<int32_t>(1, param->iNumRefFrame));
    return ctx_->iNumRef0 > 0;
  }
  for (int32_t i = 0; i < list->uiShortTermCount; ++i) {
    SPicture* pic = list->pShortTermList[i];
    // The list is ordered newest first, so the first picture that passes is the closest one in
    // time. The temporal test keeps layers droppable: a frame of layer 1 passes over a picture of
    // layer 2, because a receiver may have discarded layer 2.
    if (pic == nullptr || !pic->bUsedAsRef || pic->iPoc < 0 ||
        pic->uiTemporalId > ctx_->uiTemporalId) {
      continue;
    }
    PikeLog(LogOf(&ctx_->sLogCtx), PikeCommon::kPikeLogDetail,
            "PikeBuildRefList pCtx->uiTemporalId = %d,pRef->iFrameNum = %d, delta "
            "frameNum=%d, pRef->uiTemporalId = %d",
            ctx_->uiTemporalId, pic->iFrameNum, state.iFrameNum - pic->iFrameNum,
            pic->uiTemporalId);
    ctx_->pRefList0[0] = pic;
    ctx_->iNumRef0 = 1;
    break;
  }
  ctx_->iNumRef0 = static_cast<uint8_t>(std::min<int32_t>(ctx_->iNumRef0, param->iNumRefFrame));
  return ctx_->iNumRef0 > 0;
}

// Stamps the reconstruction, puts it at the front of the short-term list, does the long-term
// bookkeeping, and finally trims the short-term list. Marking works on the list entry that was
// just inserted, and trimming looks at the long-term list that marking has just changed, so this
// order cannot be swapped.
bool CPikeReference_TemporalLayer::UpdateRefList() {
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  SPicture* rec = ctx_->pReconPic;
  if (list == nullptr || rec == nullptr || list->pRef[0] == nullptr) return false;
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx_->uiDependencyId];
  PrepareReference(ctx_, rec);
  rec->bUsedAsRef = true;
  rec->bIsLongRef = false;
  rec->uiRecieveConfirmed = 0;
  rec->iFrameNum = state.iFrameNum;
  rec->iMarkFrameNum = state.iFrameNum;
  rec->iPoc = state.iPoc;
  rec->uiTemporalId = ctx_->uiTemporalId;
  rec->uiSpatialId = ctx_->uiDependencyId;
  // The array has MAX_REF_PIC_COUNT + 1 entries. Limiting the count before the shift lets the
  // oldest entry of a full list fall off the end instead of being written past the array.
  const int32_t count = std::min<int32_t>(list->uiShortTermCount, MAX_REF_PIC_COUNT);
  for (int32_t i = count; i > 0; --i) list->pShortTermList[i] = list->pShortTermList[i - 1];
  list->pShortTermList[0] = rec;
  list->uiShortTermCount = static_cast<uint8_t>(count + 1);

  SLTRState* ltr = &ctx_->pLtr[ctx_->uiDependencyId];
  const bool t0 = ctx_->uiTemporalId == 0;
  if (param->bEnableLongTermReference && ctx_->eSliceType == I_SLICE) {
    MarkShortTermAsLtr(list, ltr);
    // The index moves on after the IDR has been marked, so the next mark takes a different slot
    // and does not push the IDR out of the decoder.
    ltr->iCurLtrIdx = (ltr->iCurLtrIdx + 1) % LTR_INDEX_COUNT;
    // The IDR counts as the first success. That keeps a later failed mark from forcing another
    // IDR, since HandleMarkingFeedback asks for one only while this count is 0.
    ltr->iLTRMarkSuccessNum = 1;
    ltr->bMarkAllowed = true;
    ltr->iFramesSinceLtrMark = 0;
    // A starting value in frames, used until feedback gives a measured one. CheckLongTermValidity
    // waits for twice the delay, so an unconfirmed mark first gets 30 frames.
    ltr->iLtrMarkFbDelay = 15;
  } else if (param->bEnableLongTermReference && t0) {
    // The new mark enters the list first, then feedback may confirm or remove pictures, and the
    // validity check goes last so that it sees the updated confirmations and frame numbers.
    MarkShortTermAsLtr(list, ltr);
    HandleMarkingFeedback(list, ltr);
    CheckLongTermValidity(list, ltr);
    // Both flags are valid for one frame of temporal layer 0. DecideMarking leaves the mark flag
    // alone on higher layers and relies on it being false by then; if it stayed set, those frames
    // would send marking operations too.
    ltr->bRecoveryRequested = false;
    ltr->bMarkCurAsLtr = false;
    ++ltr->iFramesSinceLtrMark;
  }
  if (ctx_->eSliceType == P_SLICE && t0) {
    // Later frames predict from this one or from long-term pictures only. A long-term picture
    // leaves the short-term list but stays in the long-term one.
    const bool keep_newest = rec->uiTemporalId == 0 && rec->iFrameNum == state.iFrameNum;
    // Index 0 is the frame just coded and stays. With frame numbers 12, 11 and 10 in the list, 11
    // and 10 leave, and their buffers become free unless the long-term list still holds them.
    for (int32_t i = list->uiShortTermCount - 1; i >= (keep_newest ? 1 : 0); --i) {
      SPicture* pic = list->pShortTermList[i];
      list->pShortTermList[i] = nullptr;
      if (!InLongList(list, pic)) ResetPicture(pic);
    }
    list->uiShortTermCount = keep_newest ? 1 : 0;
  }
  return true;
}

// Marks the IDR itself or, when DecideMarking has set the flag, the newest short-term picture,
// which is the current frame at this point. In mode 1 it marks the picture MarkDistance frames
// back instead. DecideMarking refuses a frame number that is already in the long-term list, and an
// IDR starts with an empty list, so a picture does not enter twice.
void CPikeReference_TemporalLayer::MarkShortTermAsLtr(SRefList* list, SLTRState* ltr) {
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const int32_t cur = param->sLayerInternals[ctx_->uiDependencyId].iFrameNum;
  const int32_t max_frame_num = 1 << Log2MaxFrameNum(ctx_, ctx_->uiDependencyId);
  const bool idr = ctx_->eSliceType == I_SLICE;
  if (list->uiShortTermCount == 0 || (!idr && !ltr->bMarkCurAsLtr)) return;
  int32_t index = 0;
  if (!idr && ltr->iMarkMode == 1) {
    const int32_t d = MarkDistance(param);
    for (int32_t i = 0; i < list->uiShortTermCount; ++i) {
      // The sum may pass the end of the cycle. With a distance of 4, a cycle of 16 and the current
      // frame at 2, picture 14 gives 18, which FrameNumEqual accepts as 2.
      if (FrameNumEqual(list->pShortTermList[i]->iFrameNum + d, cur, max_frame_num)) {
        index = i;
        break;
      }
    }
  }
  SPicture* pic = list->pShortTermList[index];
  if (idr) pic->uiRecieveConfirmed = RECIEVE_SUCCESS;
  pic->bIsLongRef = true;
  pic->iLongTermPicNum = ltr->iCurLtrIdx;
  // This is the number of the frame that carries the mark, which in mode 1 differs from the
  // picture's own number. If that frame is lost, the decoder has the picture but not the mark, so
  // CheckLongTermValidity looks at both numbers.
  pic->iMarkFrameNum = cur;
  // Remembers which frame number each long-term index stands for in the decoder. DecideMarking
  // reads it so that it does not send a short-term unmark for a picture that is no longer
  // short-term there.
  list->iLtrFrameNumInDec[ltr->iCurLtrIdx % LTR_INDEX_COUNT] = pic->iFrameNum;
  PikeLog(LogOf(&ctx_->sLogCtx), kPikeLogInfo,
          "encoder LTR mark mode =%d, Mark STR index %d as LTR (FrameNum=%d, MarkFrameNum=%d)",
          ltr->iMarkMode, index, pic->iFrameNum, pic->iMarkFrameNum);
  // The decoder holds the marked picture (an IDR too) as long-term from now on, so it joins the
  // long-term list at once; it stays the newest short-term picture until the next frame of
  // temporal layer 0.
  const int32_t count = std::min<int32_t>(list->uiLongRefCount, MAX_REF_PIC_COUNT);
  for (int32_t i = count; i > 0; --i) list->pLongRefList[i] = list->pLongRefList[i - 1];
  list->pLongRefList[0] = pic;
  list->uiLongRefCount = static_cast<uint8_t>(count + 1);
  // At least one picture may stay, even with iLTRRefNum at 0. With a limit of 2, a third mark
  // drops the last entry, which is the oldest mark.
  if (list->uiLongRefCount > std::max(param->iLTRRefNum, 1)) {
    RemoveLongTerm(list, list->uiLongRefCount - 1);
  }
}

// Acts on the feedback stored by ApplyLtrMarkingFeedback. A success confirms the named picture and
// removes older ones, and a failure removes the named picture. In initiative mode the encoder
// waits for no receiver and confirms its newest unconfirmed mark by itself.
void CPikeReference_TemporalLayer::HandleMarkingFeedback(SRefList* list, SLTRState* ltr) {
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  PikeCommon::PikeLogContext* log = LogOf(&ctx_->sLogCtx);
  SLayerParamInternal& state = ctx_->pSvcParam->sLayerInternals[ctx_->uiDependencyId];
  const int32_t cur = state.iFrameNum;
  const int32_t max_frame_num = 1 << Log2MaxFrameNum(ctx_, ctx_->uiDependencyId);
  const bool initiative = param->bEncInitiativeLTR;
  if (ltr->uiLtrMarkState == LTR_MARK_STATE_SUCCESS || initiative) {
    PikeLog(log, kPikeLogInfo,
            "pLtr->uiLtrMarkState = %d, pLtr.iCurLtrIdx = %d , pLtr->iLtrMarkFbFrameNum = %d "
            ",pCtx->iFrameNum = %d ",
            ltr->uiLtrMarkState, ltr->iCurLtrIdx, ltr->iLtrMarkFbFrameNum, cur);
    for (int32_t i = 0; i < list->uiLongRefCount; ++i) {
      PikeLog(log, kPikeLogInfo,
              "pLongRefList[%d]->iFrameNum=%d, pLongRefList[%d]->uiRecieveConfirmed=%d", i,
              list->pLongRefList[i]->iFrameNum, i, list->pLongRefList[i]->uiRecieveConfirmed);
    }
    SPicture* match = nullptr;
    for (int32_t i = 0; i < list->uiLongRefCount && match == nullptr; ++i) {
      SPicture* pic = list->pLongRefList[i];
      if (initiative ? pic->uiRecieveConfirmed == RECIEVE_UNKNOWN
                     : pic->iFrameNum == ltr->iLtrMarkFbFrameNum) {
        match = pic;
      }
    }
    if (match != nullptr && match->uiRecieveConfirmed == RECIEVE_UNKNOWN) {
      match->uiRecieveConfirmed = RECIEVE_SUCCESS;
      // Setting the last correct and the current decoder frame to the same number makes the lost
      // window in CheckLongTermValidity empty, because no frame can be after that number and not
      // after it at once.
      ltr->iLastRecoverFrameNum = ltr->iLtrMarkFbFrameNum;
      ltr->iLastCorFrameNumDec = ltr->iLtrMarkFbFrameNum;
      ltr->iCurFrameNumInDec = ltr->iLtrMarkFbFrameNum;
      // Walks from the end because RemoveLongTerm moves later entries down; going forward would
      // step over the neighbour of each removed picture.
      for (int32_t i = list->uiLongRefCount - 1; i >= 0; --i) {
        SPicture* pic = list->pLongRefList[i];
        if (pic == match || pic->iLongTermPicNum == ltr->iCurLtrIdx) continue;
        PikeLog(log, kPikeLogInfo,
                "LTR poc=%d confirmed; remove other LTR after confirmed one! LTR poc=%d removed ",
                match->iPoc, pic->iPoc);
        RemoveLongTerm(list, i);
      }
      // Once the count is above 1, DecideMarking no longer forces the frame that answers a
      // recovery request to be marked.
      ltr->iLTRMarkSuccessNum = std::min(ltr->iLTRMarkSuccessNum + 1, LTR_MAX_MARK_SUCCESS_NUM);
      // The next mark uses another index, so the picture just confirmed stays in the decoder while
      // the new one waits for its own confirmation.
      ltr->iCurLtrIdx = (ltr->iCurLtrIdx + 1) % LTR_INDEX_COUNT;
      ltr->iMarkMode = 0;
      ltr->bMarkAllowed = true;
    } else if (match != nullptr) {
      PikeLog(log, kPikeLogWarning, "iLtrMarkFbFrameNum=%d is confirmed before!",
              ltr->iLtrMarkFbFrameNum);
    } else if (!initiative) {
      const int32_t old_delay = ltr->iLtrMarkFbDelay;
      const int32_t old_success = ltr->iLTRMarkSuccessNum;
      // The picture was dropped before its feedback came, so the assumed delay was too short. With
      // the current frame at 3, feedback for 13 and a cycle of 16, the delay becomes 6, and later
      // unconfirmed marks are kept for 12 frames.
      ltr->iLtrMarkFbDelay = FrameNumDistance(cur, ltr->iLtrMarkFbFrameNum, max_frame_num);
      ltr->iLTRMarkSuccessNum = std::min(ltr->iLTRMarkSuccessNum + 1, LTR_MAX_MARK_SUCCESS_NUM);
      PikeLog(log, kPikeLogWarning,
              "iLtrMarkFbFrameNum=%d is deleted too early, currently frameNum=%d, "
              "pLtr->iLtrMarkFbDelay=%d, iLTRMarkSuccessNum=%d, so update iLtrMarkFbDelay=%d, "
              "iLTRMarkSuccessNum=%d",
              ltr->iLtrMarkFbFrameNum, cur, old_delay, old_success, ltr->iLtrMarkFbDelay,
              ltr->iLTRMarkSuccessNum);
    }
    // The feedback is used up here. Left in place, it would be applied again at the next frame of
    // temporal layer 0.
    ltr->uiLtrMarkState = LTR_MARK_STATE_NO_FEEDBACK;
  } else if (ltr->uiLtrMarkState == LTR_MARK_STATE_FAILED) {
    for (int32_t i = 0; i < list->uiLongRefCount; ++i) {
      if (list->pLongRefList[i]->iFrameNum == ltr->iLtrMarkFbFrameNum) {
        RemoveLongTerm(list, i);
        break;
      }
    }
    ltr->uiLtrMarkState = LTR_MARK_STATE_NO_FEEDBACK;
    ltr->bMarkAllowed = true;
    // Without a single successful mark there is no picture both sides are known to hold, so an IDR
    // is requested.
    if (ltr->iLTRMarkSuccessNum == 0) state.bEncCurFrmAsIdrFlag = true;
  }
}

// Removes long-term pictures the decoder probably does not have: those coded in the stretch it
// lost, those whose mark was sent in that stretch, and those left unconfirmed for too long. Each
// removal opens marking again, and an empty list asks for an IDR, since a recovery request could
// not be answered otherwise.
void CPikeReference_TemporalLayer::CheckLongTermValidity(SRefList* list, SLTRState* ltr) {
  PikeCommon::PikeLogContext* log = LogOf(&ctx_->sLogCtx);
  SLayerParamInternal& state = ctx_->pSvcParam->sLayerInternals[ctx_->uiDependencyId];
  const int32_t log2 = Log2MaxFrameNum(ctx_, ctx_->uiDependencyId);
  const int32_t h = 1 << log2;
  const int32_t cur = state.iFrameNum;
  const int32_t last_cor = ltr->iLastCorFrameNumDec;
  const int32_t cur_in_dec = ltr->iCurFrameNumInDec;
  // In the window the decoder lost: after its last correct frame, not after its current one.
  auto in_lost_window = [&](int32_t fn) {
    // With a cycle of 16, the last correct frame at 14 and the decoder's current frame at 2, the
    // window holds 15, 0, 1 and 2. Frame 14 is outside because it arrived, and 3 is outside
    // because the decoder has not reached it.
    return fn <= h && last_cor <= h && FrameNumAfter(fn, last_cor, h) &&
           (cur_in_dec > h || !FrameNumAfter(fn, cur_in_dec, h));
  };
  for (int32_t i = 0; i < LTR_INDEX_COUNT && i < list->uiLongRefCount; ++i) {
    const SPicture* pic = list->pLongRefList[i];
    const bool confirmed = pic->uiRecieveConfirmed == RECIEVE_SUCCESS;
    bool remove = false;
    if (in_lost_window(pic->iFrameNum)) {
      if (confirmed) PikeLog(log, kPikeLogError, "is uiRecieveConfirmed LTR invalid ???");
      PikeLog(log, kPikeLogWarning,
              "LTR ,invalid LTR delete ,long_term_idx = %d , iFrameNum =%d, "
              "pLtr->iLastCorFrameNumDec=%d, pLtr->iCurFrameNumInDec=%d ",
              pic->iLongTermPicNum, pic->iFrameNum, last_cor, cur_in_dec);
      remove = true;
    } else if (in_lost_window(pic->iMarkFrameNum) && ltr->uiLtrMarkState == 1) {
      if (confirmed) PikeLog(log, kPikeLogError, "is uiRecieveConfirmed LTR invalid ???");
      PikeLog(log, kPikeLogWarning,
              "LTR ,iMarkFrameNum invalid LTR delete ,long_term_idx = %d , iMarkFrameNum =%d, "
              "iLastCorFrameNumDec=%d, iCurFrameNumInDec=%d ",
              pic->iLongTermPicNum, pic->iMarkFrameNum, last_cor, cur_in_dec);
      remove = true;
    } else if (log2 != 31 && cur <= h && !confirmed) {
      // Twice the feedback delay is allowed for a confirmation. A mark sent at frame 250 with a
      // delay of 15 and a cycle of 256 gives (250 + 30) % 256 = 24, so it is dropped from frame 25
      // on.
      const int32_t t = (pic->iMarkFrameNum + 2 * ltr->iLtrMarkFbDelay) % h;
      if (FrameNumAfter(cur, t, h)) {
        PikeLog(log, kPikeLogInfo,
                "LTR ,too long not confirmed, invalid LTR delete ,ltrPOC=%d, long_term_idx = %d , "
                "iMarkFrameNum =%d, pLtr->iLtrMarkFbDelay=%d, iLastCorFrameNumDec=%d, "
                "iCurFrameNumInDec=%d ",
                pic->iPoc, pic->iLongTermPicNum, pic->iMarkFrameNum, ltr->iLtrMarkFbDelay, last_cor,
                cur_in_dec);
        remove = true;
      }
    }
    if (!remove) continue;
    RemoveLongTerm(list, i);
    ltr->bMarkAllowed = true;
    if (list->uiLongRefCount == 0) state.bEncCurFrmAsIdrFlag = true;
  }
}

// Decides whether this frame marks a long-term picture and writes the matching operations into the
// slice headers. UpdateRefList later repeats the mark on the encoder's own lists, driven by
// bMarkCurAsLtr, iMarkMode and iCurLtrIdx, so these must not change between the two calls.
void CPikeReference_TemporalLayer::DecideMarking() {
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const int32_t did = ctx_->uiDependencyId;
  SLTRState* ltr = &ctx_->pLtr[did];
  SRefList* list = ctx_->ppRefPicListExt[did];
  PikeCommon::PikeLogContext* log = LogOf(&ctx_->sLogCtx);
  const int32_t cur = param->sLayerInternals[did].iFrameNum;
  const int32_t max_frame_num = 1 << Log2MaxFrameNum(ctx_, did);
  const int32_t period = static_cast<int32_t>(param->iLtrMarkPeriod);
  const int32_t d = MarkDistance(param);
  const bool t0 = ctx_->uiTemporalId == 0;
  const bool ltr_on = param->bEnableLongTermReference;
  // A frame answering a recovery request predicts from a picture the receiver holds, which makes
  // it a good long-term candidate. While few marks have succeeded, it is marked even though
  // marking is closed or the period has not passed.
  if (ltr->iLTRMarkSuccessNum <= 1 && (!ltr->bMarkAllowed || ltr->iFramesSinceLtrMark <= period) &&
      ctx_->eSliceType == P_SLICE && ltr_on && ltr->bRecoveryRequested && t0) {
    // Unconfirmed pictures are given up only if a confirmed one remains; otherwise the list could
    // end up empty with nothing left to recover from.
    if (FirstConfirmedLtr(list) != nullptr) {
      for (int32_t i = list->uiLongRefCount - 1; i >= 0; --i) {
        const SPicture* pic = list->pLongRefList[i];
        if (pic->uiRecieveConfirmed == RECIEVE_SUCCESS) continue;
        PikeLog(log, kPikeLogWarning,
                "LTR ,delete the previous non-confirmed ltr to mark current ltr-rec frame as ltr, "
                "invalid LTR delete ,ltrPOC=%d, ltrFrameNum =%d, pLtr->iLtrMarkFbDelay=%d, "
                "curFn=%d",
                pic->iPoc, pic->iFrameNum, ltr->iLtrMarkFbDelay, cur);
        RemoveLongTerm(list, i);
      }
    }
    PikeLog(log, kPikeLogWarning,
            "current frame is ltr-rec frame, iLTRMarkSuccessNum=%d, current frame must be marked "
            "as ltr",
            ltr->iLTRMarkSuccessNum);
    ltr->bMarkAllowed = true;
    // One more than the period, so that the regular test further down passes for this very frame.
    ltr->iFramesSinceLtrMark = period + 1;
  }
  if (ltr_on && ltr->bMarkAllowed && t0) {
    // The frame number that would become long-term: the current one, or in mode 1 the one d frames
    // back. With the current frame at 2, d = 4 and a cycle of 16, that is 14.
    const int32_t mark_fn = ltr->iMarkMode == 1 ? (cur - d + max_frame_num) % max_frame_num : cur;
    bool free = true;
    for (int32_t i = 0; i < list->uiLongRefCount; ++i) {
      if (FrameNumEqual(list->pLongRefList[i]->iFrameNum, mark_fn, max_frame_num)) free = false;
    }
    // The counter goes up once per frame of temporal layer 0, the marking frame included. With a
    // period of 30, the next regular mark therefore comes 31 such frames later at the earliest.
    if (ltr->iFramesSinceLtrMark > period && free) {
      ltr->bMarkCurAsLtr = true;
      // Closes marking so that one mark is outstanding at a time. Feedback, a removal in
      // CheckLongTermValidity, an IDR or the forced case above opens it again.
      ltr->bMarkAllowed = false;
      ltr->iFramesSinceLtrMark = 0;
      for (int32_t& idx : ltr->iLtrIdxByTid) idx = ltr->iCurLtrIdx;
    } else {
      ltr->bMarkCurAsLtr = false;
    }
  }
  SRefPicMarking marking;
  if (ltr_on && ltr->bMarkCurAsLtr) {
    int32_t n = 0;
    if (ltr->iMarkMode == 1) {
      marking.sMmcoRef[n].iMmcoType = MMCO_SHORT2LONG;
      marking.sMmcoRef[n].iDiffOfPicNum = d;
      marking.sMmcoRef[n++].iLongTermFrameIdx = ltr->iCurLtrIdx;
      PikeLog(log, kPikeLogInfo,
              "mmco 3: Mark a STR as LTR, ltrIdx=%d, curFn=%d, diffFn=%d, so the ltrFn=%d",
              ltr->iCurLtrIdx, cur, d, (cur - d + max_frame_num) % max_frame_num);
    } else {
      // This has to come before the operation that assigns the index. After an IDR kept as
      // long-term, the decoder accepts index 0 only, and a higher one is invalid until the maximum
      // has been raised.
      marking.sMmcoRef[n].iMmcoType = MMCO_SET_MAX_LONG;
      marking.sMmcoRef[n++].iMaxLongTermFrameIdx = LTR_INDEX_COUNT - 1;
      // Unmarking frees the decoder a slot for the new long-term picture, but only a short-term
      // picture can be unmarked: a long-term one there (the IDR, or a mark just made) would
      // make the operation invalid for the decoder.
      const int32_t unmark_fn = (cur - d + max_frame_num) % max_frame_num;
      // Frame numbers restart at an IDR, so with d = 4 and the current frame at 2 there may be no
      // picture four frames back, and nothing is unmarked.
      if (cur >= d && unmark_fn != list->iLtrFrameNumInDec[0] &&
          unmark_fn != list->iLtrFrameNumInDec[1]) {
        marking.sMmcoRef[n].iMmcoType = MMCO_SHORT2UNUSED;
        marking.sMmcoRef[n++].iDiffOfPicNum = d;
      }
      marking.sMmcoRef[n].iMmcoType = MMCO_LONG;
      marking.sMmcoRef[n++].iLongTermFrameIdx = ltr->iCurLtrIdx;
      PikeLog(log, kPikeLogInfo, "mmco 6: Mark a cur pic as LTR, ltrIdx=%d, curFn=%d, curPoc=%d",
              ltr->iCurLtrIdx, cur, param->sLayerInternals[did].iPoc);
    }
    marking.sMmcoRef[n++].iMmcoType = MMCO_END;
    marking.uiMmcoCount = n;
  }
  // Written even when the frame marks nothing, because the headers are reused and would otherwise
  // keep the operations of an earlier frame. The flags that tell the decoder to read them are set
  // in PikeUpdateRefSyntax.
  ForEachSliceHeader(ctx_->pCurDq, [&](SSliceHeader& h) {
    std::copy(std::begin(marking.sMmcoRef), std::end(marking.sMmcoRef), h.sRefMarking.sMmcoRef);
    h.sRefMarking.uiMmcoCount = marking.uiMmcoCount;
  });
}

// Tells the decoder which picture is first in the reference list and whether the marking
// operations apply. It reads pRefList0 from BuildRefList and bMarkCurAsLtr from DecideMarking, so
// both have to be settled for this frame.
void PikeUpdateRefSyntax(SPikeEncoderContext* ctx, int32_t /*poc*/, int32_t frame_type) {
  SDqLayer* layer = ctx->pCurDq;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx->uiDependencyId];
  const SPicture* ref = ctx->iNumRef0 > 0 ? ctx->pRefList0[0] : nullptr;
  const int32_t max_frame_num = 1 << layer->sLayerSps->iLog2FrameNumRange;
  int32_t abs_diff = 0;
  if (ref != nullptr) {
    // The syntax carries the difference minus one: frame 5 predicting from frame 4 sends 0. After
    // a wrap, frame 1 predicting from 15 in a cycle of 16 gives -15, which becomes 1, a real
    // distance of 2.
    abs_diff = state.iFrameNum - ref->iFrameNum - 1;
    if (abs_diff < 0) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogInfo,
                          "PikeUpdateRefSyntax():::uiAbsDiffPicNumMinus1:%d", abs_diff);
      abs_diff += max_frame_num;
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogInfo,
                          "PikeUpdateRefSyntax():::uiAbsDiffPicNumMinus1< 0, update as:%d",
                          abs_diff);
    }
  }
  const SLTRState* ltr = ctx->pLtr != nullptr ? &ctx->pLtr[ctx->uiDependencyId] : nullptr;
  const bool lossless_screen = param->iUsageType == SCREEN_CONTENT_REAL_TIME &&
                               param->bIsLosslessLink && !param->bEncInitiativeLTR;
  ForEachSliceHeader(layer, [&](SSliceHeader& h) {
    h.uiRefCount = ctx->iNumRef0;
    SReorderingSyntax* entries = h.sRefReordering.sEntries;
    int32_t n = 0;
    if (ref != nullptr) {
      // A picture that was just marked may still be in the encoder's short-term list, but the
      // decoder already holds it as long-term. It must be addressed by its long-term index, since
      // a frame number difference would no longer find it.
      if (ref->bIsLongRef && param->bEnableLongTermReference) {
        entries[n].uiReorderingOfPicNumsIdc = 2;
        entries[n++].iLongTermPicNum = static_cast<uint32_t>(ref->iLongTermPicNum);
      } else {
        entries[n].uiReorderingOfPicNumsIdc = 0;
        entries[n++].uiAbsDiffPicNumMinus1 = static_cast<uint32_t>(abs_diff);
      }
    }
    // The value 3 ends the reordering commands. It is written without a reference too, so entries
    // left from an earlier frame are not read.
    entries[n].uiReorderingOfPicNumsIdc = 3;
    SRefPicMarking& m = h.sRefMarking;
    if (frame_type == videoFrameTypeIDR) {
      m.bNoOutputOfPriorPicsFlag = false;
      // Makes the decoder keep the IDR as a long-term picture, matching the mark UpdateRefList
      // puts on it under the same setting.
      m.bLongTermRefFlag = param->bEnableLongTermReference;
    } else if (param->bEnableLongTermReference) {
      // In the lossless screen case every frame carries operations from its own DecideMarking.
      // Elsewhere the flag is set only for a frame that marks; with it false, the decoder manages
      // short-term pictures by its sliding window.
      m.bAdaptiveRefPicMarkingModeFlag =
          lossless_screen ? true : (ltr != nullptr && ltr->bMarkCurAsLtr);
    } else {
      m.bAdaptiveRefPicMarkingModeFlag = false;
    }
  });
}

SPicture* LtrReferenceForRecovery(const SPikeEncoderContext* ctx, int32_t did,
                                  int32_t temporal_id) {
  return PredictsFromLtr(ctx, did, temporal_id) ? FirstConfirmedLtr(ctx->ppRefPicListExt[did])
                                                : nullptr;
}

namespace {

// A pending IDR is never cancelled here: a receiver that allows none leaves the flag as it is.
void RequestIdr(SLayerParamInternal* state, bool allowed) {
  if (allowed) state->bEncCurFrmAsIdrFlag = true;
}

// A frame number a receiver may name: -1 (none) or below MaxFrameNum.
bool ValidFeedbackFrameNum(int32_t frame_num, int32_t max_frame_num) {
  return frame_num >= -1 && frame_num < max_frame_num;
}

// pic_parameter_set_id in the slice headers of layer `did`.
int32_t CurrentPpsId(const SPikeEncoderContext* ctx, int32_t did) {
  // Looks at the first slice of the first thread, which stands for the layer, and returns 0 before
  // a parameter set is attached. The strategy's shift is added so that the result can be compared
  // with the id a receiver names.
  const SSliceThreadInfo& info = ctx->ppDqLayerList[did]->sSliceBufferInfo[0];
  if (info.pSliceBuffer == nullptr || info.pSliceBuffer[0].sSliceHeader.pPps == nullptr) return 0;
  const int32_t id = static_cast<int32_t>(info.pSliceBuffer[0].sSliceHeader.pPps->iIdOfPps);
  const IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  return strategy != nullptr ? id + strategy->PpsIdShift(id) : id;
}

}  // namespace

// Returns 0 for null input or a layer that is not running, and 1 for everything else, including
// requests that are ignored. A request ends in one of three ways: it is dropped, it asks for an
// IDR if the receiver allows one, or it sets bRecoveryRequested for a later frame of temporal
// layer 0.
int32_t FilterLTRRecoveryRequest(SPikeEncoderContext* ctx, const SLTRRecoverRequest* request) {
  if (ctx == nullptr || request == nullptr) return 0;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  PikeLog(log, kPikeLogDebug, "FilterLTRRecoveryRequest(), pLTRRecoverRequest->bIDRFrameAllowed=%d",
          request->bIDRFrameAllowed);
  const int32_t did = request->iLayerId;
  const bool layer_ok = did >= 0 && did < param->iSpatialLayerNum;
  // Requests come from remote receivers: only a recovery request for a running layer naming
  // frame numbers of the stream may steer the encoder.
  if (!layer_ok || request->uiFeedbackType != LTR_RECOVERY_REQUEST ||
      !ValidFeedbackFrameNum(request->iLastCorrectFrameNum, 1 << Log2MaxFrameNum(ctx, did)) ||
      !ValidFeedbackFrameNum(request->iCurrentFrameNum, 1 << Log2MaxFrameNum(ctx, did))) {
    PikeLog(log, kPikeLogWarning,
            "FilterLTRRecoveryRequest(), request ignored: feedback_type = %u, layer = %d, "
            "last correct frame num = %d, current frame num = %d",
            request->uiFeedbackType, did, request->iLastCorrectFrameNum, request->iCurrentFrameNum);
    return layer_ok ? 1 : 0;
  }
  // Without long-term pictures an IDR is the only way to recover, and it is requested for every
  // spatial layer, not just the one named.
  if (!param->bEnableLongTermReference) {
    for (int32_t d = 0; d < param->iSpatialLayerNum; ++d) {
      RequestIdr(&param->sLayerInternals[d], request->bIDRFrameAllowed);
    }
    return 1;
  }
  SLayerParamInternal& state = param->sLayerInternals[did];
  // The receiver refers to a different IDR than the current one, so its frame numbers say nothing
  // about the pictures held now, and a long-term reference cannot be relied on.
  if (request->uiIDRPicId != state.uiIdrPicId) {
    PikeLog(log, kPikeLogWarning,
            "pRequest->uiIDRPicId != pParamInternal->uiIdrPicId, pRequest->uiIDRPicId=%d, "
            "pParamInternal->uiIdrPicId=%d, force to encode IDR frame?=%d",
            request->uiIDRPicId, state.uiIdrPicId, request->bIDRFrameAllowed);
    RequestIdr(&state, request->bIDRFrameAllowed);
    return 1;
  }
  if (request->iLastCorrectFrameNum == -1) {
    RequestIdr(&state, request->bIDRFrameAllowed);
    PikeLog(log, kPikeLogError,
            "Receive LTR recovery pRequest, pRequest->iLastCorrectFrameNum == -1, but "
            "pRequest->uiIDRPicId == pParamInternal->uiIdrPicId, force to encode I frame");
    return 1;
  }
  if (request->iLastCorrectFrameNum != 1 || request->iCurrentFrameNum != 0) {
    PikeLog(log, kPikeLogError,
            "Receive invalid LTR recovery pRequest, pRequest->iLastCorrectFrameNum=%d, "
            "pRequest->iCurrentFrameNum=%d, ignored! ",
            request->iLastCorrectFrameNum, request->iCurrentFrameNum);
    PikeLog(log, kPikeLogInfo,
            "Receive LTR recovery pRequest,feedback_type = %d ,uiIdrPicId = %d , "
            "current_frame_num = %d , last correct frame num = %d",
            request->uiFeedbackType, request->uiIDRPicId, request->iCurrentFrameNum,
            request->iLastCorrectFrameNum);
    return 1;
  }
  if (param->bEnableRCC) {
    const int32_t pps_id = CurrentPpsId(ctx, did);
    // The receiver is exactly one parameter set behind, with wrap: a request naming MAX_PPS_COUNT
    // - 1 matches the current id 0. Inserting the parameter set is enough, and the request goes on
    // to the long-term answer. A larger gap needs an IDR, while equal ids need nothing here.
    if (pps_id == (request->uiPPSId + 1) % MAX_PPS_COUNT) {
      PikeLog(log, kPikeLogWarning,
              "pCtx->iCurPpsId == (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, pRequest->uiPPSId=%d, "
              "pCtx->iCurPpsId=%d, insert pps!",
              request->uiPPSId, pps_id);
      ctx->iPpsInsertState = 2;
    } else if (pps_id != request->uiPPSId) {
      RequestIdr(&state, request->bIDRFrameAllowed);
      PikeLog(log, kPikeLogWarning,
              "pCtx->iCurPpsId != (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, pRequest->uiPPSId=%d, "
              "pCtx->iCurPpsId=%d, force to encode idr?=%d!",
              request->uiPPSId, pps_id, request->bIDRFrameAllowed);
      return 1;
    }
  }
  PikeLog(log, kPikeLogInfo,
          "Receive valid LTR recovery pRequest, pRequest->iCurrentFrameNum==0 && "
          "pRequest->iLastCorrectFrameNum==1: indicate long time no decodable frame in decoder!");
  // Only a confirmed long-term picture can answer: the receiver may lack the others.
  if (FirstConfirmedLtr(ctx->ppRefPicListExt[did]) != nullptr) {
    // Only sets the flag. BuildRefList of the next frame of temporal layer 0 picks the confirmed
    // picture, and UpdateRefList clears the flag once that frame is coded.
    ctx->pLtr[did].bRecoveryRequested = true;
  } else {
    PikeLog(log, kPikeLogWarning,
            "Receive valid LTR recovery pRequest, but pRefList->uiLongRefCount==0, force to "
            "encode IDR=%d",
            request->bIDRFrameAllowed);
    RequestIdr(&state, request->bIDRFrameAllowed);
    ctx->iPpsInsertState = 0;
  }
  return 1;
}

// Stores the feedback without touching the lists; HandleMarkingFeedback applies it when a frame of
// temporal layer 0 is filed. There is room for one result per layer, so a newer one replaces an
// older one that has not been applied yet.
void ApplyLtrMarkingFeedback(SPikeEncoderContext* ctx, const SLTRMarkingFeedback* feedback) {
  if (ctx == nullptr || feedback == nullptr) return;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t did = feedback->iLayerId;
  if (did < 0 || did >= param->iSpatialLayerNum || !param->bEnableLongTermReference) return;
  const SLayerParamInternal& state = param->sLayerInternals[did];
  const int32_t max_frame_num = 1 << Log2MaxFrameNum(ctx, did);
  const bool type_ok = feedback->uiFeedbackType == LTR_MARK_STATE_SUCCESS ||
                       feedback->uiFeedbackType == LTR_MARK_STATE_FAILED;
  // A frame number outside the stream's range would match no picture, and would make the
  // feedback delay (and with it the time a mark waits to be confirmed) meaningless.
  if (!type_ok || feedback->iLTRFrameNum < 0 || feedback->iLTRFrameNum >= max_frame_num) {
    PikeLog(log, kPikeLogWarning,
            "ApplyLtrMarkingFeedback(), feedback ignored: feedback_type = %u, layer = %d, "
            "LTR_frame_num = %d",
            feedback->uiFeedbackType, did, feedback->iLTRFrameNum);
    return;
  }
  // Frame numbers start again at every IDR, so late feedback from before it could match an
  // unrelated new picture and confirm or delete the wrong one.
  if (feedback->uiIDRPicId != state.uiIdrPicId) {
    PikeLog(log, kPikeLogInfo,
            "Receive LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , LTR_frame_num = "
            "%d , cur_idr_pic_id = %d",
            feedback->uiFeedbackType, feedback->uiIDRPicId, feedback->iLTRFrameNum,
            state.uiIdrPicId);
    return;
  }
  SLTRState* ltr = &ctx->pLtr[did];
  ltr->uiLtrMarkState = static_cast<int32_t>(feedback->uiFeedbackType);
  ltr->iLtrMarkFbFrameNum = feedback->iLTRFrameNum;
  // The measured round trip in frames: feedback for frame 12 arriving at frame 20 gives 8, and
  // CheckLongTermValidity then allows 16 frames for a confirmation.
  ltr->iLtrMarkFbDelay = FrameNumDistance(state.iFrameNum, feedback->iLTRFrameNum, max_frame_num);
  PikeLog(log, kPikeLogInfo,
          "Receive valid LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , "
          "LTR_frame_num = %d , cur_idr_pic_id = %d, pLtr->iLtrMarkFbDelay=%d",
          feedback->uiFeedbackType, feedback->uiIDRPicId, feedback->iLTRFrameNum, state.uiIdrPicId,
          ltr->iLtrMarkFbDelay);
}

// Brings the pre-processor's data in line with the references BuildRefList has chosen. A picture
// is prepared again only if its frame number is not the one prepared last or its block features
// are not ready.
void CPikeReference_Screen::AfterListBuilt() {
  auto* screen = dynamic_cast<CPikePreProcessScreen*>(ctx_->pVPP);
  if (screen == nullptr) return;
  for (int32_t i = 0; i < ctx_->iNumRef0; ++i) {
    SPicture* ref = ctx_->pRefList0[i];
    if (ref == nullptr || (ctx_->pSvcParam->bSccOpt && ref == ctx_->pReconPic)) continue;
    // Frame numbers start again at every IDR: a picture whose index is not ready is prepared
    // whatever its number.
    const SScreenBlockFeatureStorage* storage = ref->pScreenBlockFeatureStorage;
    if (ref->iFrameNum != screen->prepared_ref_frame_num() ||
        (storage != nullptr && !storage->bFeaturesReady)) {
      screen->PrepareScreenReference(ctx_, ref);
    }
  }
}

// Lets the base class build the list and then replaces its entry with the picture the screen
// analysis prefers. When there is no choice, or no short-term picture matches it, the newest
// usable picture picked by the base class stays.
bool CPikeReference_Screen::BuildRefList(int32_t poc) {
  if (!CPikeReference_TemporalLayer::BuildRefList(poc) || ctx_->eSliceType != P_SLICE) {
    return ctx_->eSliceType == I_SLICE || ctx_->iNumRef0 > 0;
  }
  // The answer to a recovery request must stay the confirmed long-term picture. The screen choice
  // may be a frame the receiver never got.
  if (LtrReferenceForRecovery(ctx_, ctx_->uiDependencyId, ctx_->uiTemporalId) != nullptr) {
    return true;
  }
  SPicture* chosen = nullptr;
  ScreenRefChoice(ctx_, false, &chosen);
  if (chosen == nullptr) return true;
  // The choice is a source picture; the reference is the reconstruction of the same frame.
  const SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  for (int32_t i = 0; i < list->uiShortTermCount; ++i) {
    SPicture* pic = list->pShortTermList[i];
    // Source and reconstruction are separate pictures, so they are matched by frame number. The
    // usability and temporal tests repeat those of the base class, as the choice must not bring in
    // a picture that a dropped layer would take away.
    if (pic != nullptr && pic->bUsedAsRef && pic->iPoc >= 0 &&
        pic->uiTemporalId <= ctx_->uiTemporalId && pic->iFrameNum == chosen->iFrameNum) {
      ctx_->pRefList0[0] = pic;
      break;
    }
  }
  return true;
}

namespace {

// Long-term slots of the lossless strategy: iNumRefFrame - 1 of them, at least one.
int32_t LosslessSlotCount(const SPikeSvcCodingParam* param) {
  // Four reference frames give 3 slots, and one reference frame still gives 1. The pool holds
  // iNumRefFrame + 1 buffers, so with every slot filled a buffer remains for the frame being
  // coded.
  return std::clamp<int32_t>(param->iNumRefFrame - 1, 1, MAX_REF_PIC_COUNT);
}

// Counts the binary digits of the value, not the bits that are set: 4 gives 3, 5 gives 3 and 0
// gives 0.
int32_t BitCount(uint32_t v) {
  int32_t bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

// The slot a frame that is no scene long-term reference overwrites: the first empty one, else
// that of the oldest picture of the highest temporal layer still holding two or more.
int32_t SlotToOverwrite(const SRefList* list, int32_t slots, int32_t cur_fn, int32_t max_fn,
                        PikeCommon::PikeLogContext* log) {
  int32_t per_tid[MAX_TEMPORAL_LAYER_NUM] = {};
  for (int32_t i = 0; i < slots; ++i) {
    const SPicture* pic = list->pLongRefList[i];
    if (pic == nullptr) return i;
    if (pic->uiTemporalId < MAX_TEMPORAL_LAYER_NUM) ++per_tid[pic->uiTemporalId];
  }
  // Slots with temporal ids 0, 1, 1 and 2 lead to layer 1, so one picture of that layer survives
  // and the single one of layer 2 is left alone. If no higher layer holds two, the search ends at
  // layer 0 and its oldest picture goes.
  int32_t tid = MAX_TEMPORAL_LAYER_NUM - 1;
  while (tid > 0 && per_tid[tid] < 2) --tid;
  int32_t slot = 0;
  int32_t oldest = -1;
  for (int32_t i = 0; i < slots; ++i) {
    const SPicture* pic = list->pLongRefList[i];
    if (pic->uiTemporalId != tid) continue;
    if (pic->iFrameNum > 0x3FFFFFFF) {
      PikeLog(log, kPikeLogError, "PikeMarkPicScreen, Invalid Frame Number");
      break;
    }
    const int32_t distance = FrameNumDistance(cur_fn, pic->iFrameNum, max_fn);
    if (distance > oldest) {
      oldest = distance;
      slot = i;
    }
  }
  return slot;
}

}  // namespace

// Gives every frame a long-term slot and tells the decoder about it. The chosen index goes into
// the slice headers and into iLtrIdxByTid, from which UpdateRefList takes the same slot, so both
// sides replace the same picture.
void CPikeReference_LosslessWithLtr::DecideMarking() {
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const int32_t did = ctx_->uiDependencyId;
  SLTRState* ltr = &ctx_->pLtr[did];
  const int32_t tid = std::min<int32_t>(ctx_->uiTemporalId, MAX_TEMPORAL_LAYER_NUM - 1);
  const int32_t slots = LosslessSlotCount(param);
  int32_t index = tid;
  if (param->bEnableLongTermReference) {
    // With 4 reference frames and a group of 4, BitCount(2) is 2 and k is 0, which leaves one
    // scene slot. A group of 1 gives k = 2 and three slots, and a group of 8 gives k = -1 and
    // none.
    const int32_t k = param->iNumRefFrame - BitCount(param->uiGopSize / 2) - 2;
    // Scene long-term references cycle through k + 1 slots: none without one (k < 0).
    if (k < 0 || tid != 0 || !ctx_->bMarkSceneLtr) {
      ltr->bMarkCurAsLtr = false;
      const int32_t max_fn = 1 << Log2MaxFrameNum(ctx_, did);
      index = SlotToOverwrite(ctx_->ppRefPicListExt[did], slots,
                              param->sLayerInternals[did].iFrameNum, max_fn, LogOf(&ctx_->sLogCtx));
    } else {
      ltr->bMarkCurAsLtr = true;
      ltr->iFramesSinceLtrMark = 0;
      // The counter starts at 1 after an IDR, which itself sits in slot 0. With three scene slots
      // the next scene references go to 1, 2 and then 0, so the IDR is the last to be replaced.
      index = ltr->iSceneLtrCounter % std::min(k + 1, slots);
      ++ltr->iSceneLtrCounter;
    }
  }
  for (int32_t t = tid; t < MAX_TEMPORAL_LAYER_NUM; ++t) ltr->iLtrIdxByTid[t] = index;
  SRefPicMarking marking;
  if (param->bEnableLongTermReference) {
    // Sent with every frame, because the assignment after it may use any index up to slots - 1,
    // and an IDR leaves the decoder accepting index 0 only.
    marking.sMmcoRef[0].iMmcoType = MMCO_SET_MAX_LONG;
    marking.sMmcoRef[0].iMaxLongTermFrameIdx = slots - 1;
    marking.sMmcoRef[1].iMmcoType = MMCO_LONG;
    marking.sMmcoRef[1].iLongTermFrameIdx = index;
    marking.sMmcoRef[2].iMmcoType = MMCO_END;
    marking.uiMmcoCount = 3;
  }
  ForEachSliceHeader(ctx_->pCurDq, [&](SSliceHeader& h) {
    std::copy(std::begin(marking.sMmcoRef), std::end(marking.sMmcoRef), h.sRefMarking.sMmcoRef);
    h.sRefMarking.uiMmcoCount = marking.uiMmcoCount;
  });
}

bool CPikeReference_LosslessWithLtr::BuildRefList(int32_t poc) {
  if (ctx_->eSliceType == I_SLICE) return CPikeReference_TemporalLayer::BuildRefList(poc);
  ctx_->iNumRef0 = 0;
  for (SPicture*& ref : ctx_->pRefList0) ref = nullptr;
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  PikeCommon::PikeLogContext* log = LogOf(&ctx_->sLogCtx);
  const int32_t cur_fn = param->sLayerInternals[ctx_->uiDependencyId].iFrameNum;
  const bool scene = ctx_->bMarkSceneLtr;
  SPicture* chosen = nullptr;
  const int32_t index = ScreenRefChoice(ctx_, scene, &chosen);
  SPicture* ref = nullptr;
  // The slot comes from the source pool: bound it by the list before use.
  if (index < 0 || index > param->iLTRRefNum || index > MAX_REF_PIC_COUNT) {
    // Goes over the whole array instead of uiLongRefCount, which counts filled slots and not the
    // last position: an empty slot may lie before a filled one.
    for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
      SPicture* pic = list->pLongRefList[i];
      // The search accepts layer 0 or a layer strictly below the current one. A frame of layer 2
      // may use layers 0 and 1, and a frame of layer 0 still finds its references through the
      // first part of the test.
      if (pic == nullptr || !pic->bUsedAsRef || pic->iFrameNum < 0 ||
          (pic->uiTemporalId != 0 && pic->uiTemporalId >= ctx_->uiTemporalId)) {
        continue;
      }
      if (ref == nullptr || FrameNumAfter(pic->iFrameNum, ref->iFrameNum,
                                          1 << Log2MaxFrameNum(ctx_, ctx_->uiDependencyId))) {
        ref = pic;
      }
    }
    if (ref != nullptr) {
      PikeLog(log, kPikeLogInfo,
              "PikeBuildRefListScreen(), ref !current iFrameNum = %d, ref iFrameNum = %d,LTR "
              "number = %d",
              cur_fn, ref->iFrameNum, list->uiLongRefCount);
    }
  } else {
    SPicture* pic = list->pLongRefList[index];
    // A frame that is to become a scene reference may predict from scene references only. If the
    // chosen slot fails these tests, the list stays empty and the method returns false.
    if (pic != nullptr && pic->bUsedAsRef && pic->bIsLongRef &&
        pic->uiTemporalId <= ctx_->uiTemporalId && (!scene || pic->bIsSceneLTR)) {
      ref = pic;
      PikeLog(log, kPikeLogInfo,
              "PikeBuildRefListScreen(), current iFrameNum = %d, current Tid = %d, ref iFrameNum = "
              "%d, ref uiTemporalId = %d, ref is Scene LTR = %d, LTR count = %d,iNumRef = %d",
              cur_fn, ctx_->uiTemporalId, pic->iFrameNum, pic->uiTemporalId, pic->bIsSceneLTR,
              list->uiLongRefCount, 1);
    }
  }
  if (ref != nullptr) {
    ctx_->pRefList0[0] = ref;
    ctx_->iNumRef0 = 1;
  }
  PikeLog(log, kPikeLogDebug, "PikeBuildRefListScreen(), CurrentFramePoc=%d, isLTR=%d", poc,
          ctx_->pLtr[ctx_->uiDependencyId].bMarkCurAsLtr);
  for (int32_t i = 0; i < LosslessSlotCount(param); ++i) {
    const SPicture* pic = list->pLongRefList[i];
    if (pic == nullptr) {
      PikeLog(log, kPikeLogDebug, "PikeBuildRefListScreen()\tRefLot[%d]: NULL", i);
      continue;
    }
    PikeLog(log, kPikeLogDebug,
            "PikeBuildRefListScreen()\tRefLot[%d]: iPoc=%d, iPictureType=%d, bUsedAsRef=%d, "
            "bIsLongRef=%d, bIsSceneLTR=%d, uiTemporalId=%d, iFrameNum=%d, iMarkFrameNum=%d, "
            "iLongTermPicNum=%d, uiRecieveConfirmed=%d",
            i, pic->iPoc, pic->iPictureType, pic->bUsedAsRef, pic->bIsLongRef, pic->bIsSceneLTR,
            pic->uiTemporalId, pic->iFrameNum, pic->iMarkFrameNum, pic->iLongTermPicNum,
            pic->uiRecieveConfirmed);
  }
  ctx_->iNumRef0 = static_cast<uint8_t>(std::min<int32_t>(ctx_->iNumRef0, param->iNumRefFrame));
  return ctx_->iNumRef0 > 0;
}

// Stores the picture in the long-term slot that DecideMarking announced; the short-term list is
// not used by this strategy. The picture's old slot holder is released for reuse in the same step.
bool CPikeReference_LosslessWithLtr::UpdateRefList() {
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  SPicture* rec = ctx_->pReconPic;
  if (list == nullptr || rec == nullptr || list->pRef[0] == nullptr) return false;
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx_->uiDependencyId];
  SLTRState* ltr = &ctx_->pLtr[ctx_->uiDependencyId];
  const bool idr = ctx_->eSliceType == I_SLICE;
  const int32_t tid = std::min<int32_t>(ctx_->uiTemporalId, MAX_TEMPORAL_LAYER_NUM - 1);
  // An IDR marked long-term holds long-term frame index 0 in the decoder.
  const int32_t slot = idr ? 0 : ltr->iLtrIdxByTid[tid];
  PrepareReference(ctx_, rec);
  rec->uiTemporalId = ctx_->uiTemporalId;
  rec->uiSpatialId = ctx_->uiDependencyId;
  rec->iFrameNum = rec->iMarkFrameNum = state.iFrameNum;
  rec->iPoc = state.iPoc;
  rec->bUsedAsRef = true;
  rec->bIsLongRef = true;
  // An IDR counts as a scene reference too, so the first scene frame after it has a picture to
  // predict from.
  rec->bIsSceneLTR = ltr->bMarkCurAsLtr || (idr && param->bEnableLongTermReference);
  rec->iLongTermPicNum = slot;
  rec->uiRecieveConfirmed = RECIEVE_SUCCESS;  // a lossless link delivers every frame
  SPicture*& held = list->pLongRefList[slot];
  if (held == nullptr) {
    ++list->uiLongRefCount;
  } else if (held != rec) {
    ResetPicture(held);  // the decoder dropped it for the new picture of the slot
  }
  held = rec;
  if (idr) {
    // All temporal layers point at slot 0, where the IDR now sits, until the next DecideMarking
    // assigns new slots.
    for (int32_t& idx : ltr->iLtrIdxByTid) idx = 0;
    ltr->iCurLtrIdx = 1;
    ltr->iSceneLtrCounter = 1;
    ltr->iFramesSinceLtrMark = 0;
  } else {
    // Every frame predicts from a long-term picture here: a recovery request needs no answer.
    ltr->bRecoveryRequested = false;
    ltr->bMarkCurAsLtr = false;
    ++ltr->iFramesSinceLtrMark;
  }
  return true;
}

// Returns null when the allocation fails, so the result has to be tested before use, and the
// caller owns the object. Initiative mode rules out the lossless strategy, just as
// PikeUpdateRefSyntax excludes it when it sets the marking flag for every frame.
IPikeReferenceStrategy* MakeReferenceStrategy(SPikeEncoderContext* ctx, int32_t usage_type,
                                              bool lossless_ltr) {
  if (usage_type != SCREEN_CONTENT_REAL_TIME) {
    return new (std::nothrow) CPikeReference_TemporalLayer(ctx);
  }
  if (lossless_ltr && !ctx->pSvcParam->bEncInitiativeLTR) {
    return new (std::nothrow) CPikeReference_LosslessWithLtr(ctx);
  }
  return new (std::nothrow) CPikeReference_Screen(ctx);
}

}  // namespace PikeEnc
