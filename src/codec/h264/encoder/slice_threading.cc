#include "codec/h264/encoder/slice_threading.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/task_manage.h"

namespace PikeEnc {
namespace {

constexpr char kThreadingTag[] = "SSliceThreading";
constexpr char kThreadCtxTag[] = "pThreadPEncCtx";
constexpr char kThreadBsTag[] = "pSmt->pThreadBsBuffer";

// The four per-thread condition variables, in creation order.
PikeCommon::PikeCondition* ThreadEvents(SSliceThreading* smt, int32_t t, int32_t kind) {
  PikeCommon::PikeCondition* kinds[4] = {smt->pSliceCodedEvent, smt->pReadySliceCodingEvent,
                                         smt->pUpdateMbListEvent, smt->pFinUpdateMbListEvent};
  return &kinds[kind][t];
}

}  // namespace

int32_t GetThreadSlice(SPikeEncoderContext* ctx, SSlice** slice, int32_t thread,
                       int32_t slice_index) {
  SDqLayer* layer = ctx->pCurDq;
  if (layer == nullptr || thread < 0 || thread >= MAX_THREADS_NUM) return ENC_RETURN_UNEXPECTED;
  SSliceThreadInfo& list = layer->sSliceBufferInfo[layer->bThreadSliceLists ? thread : 0];
  const int32_t index = layer->bThreadSliceLists ? list.iListUsed : slice_index;
  if (list.pSliceBuffer == nullptr || index < 0 || index >= list.iListCapacity) {
    return ENC_RETURN_UNEXPECTED;
  }
  SSlice* record = &list.pSliceBuffer[index];
  record->iSliceIdx = slice_index;
  record->iThreadIdx = thread;
  record->sSliceBs.iNalIndex = 0;
  AssignThreadBsBuffer(ctx, thread, record);
  *slice = record;
  return ENC_RETURN_SUCCESS;
}

void AssignThreadBsBuffer(SPikeEncoderContext* ctx, int32_t thread, SSlice* slice) {
  slice->sSliceBs.pBsBuffer = ctx->pSliceThreading->pThreadBsBuffer[thread];
  slice->sSliceBs.uiBsPos = 0;
}

int32_t WriteSliceBs(SPikeEncoderContext* ctx, SPikeSliceBs* slice_bs, int32_t /*slice_index*/,
                     int32_t* size) {
  if (slice_bs->iNalIndex > 2) return ENC_RETURN_SUCCESS;
  const int32_t room = slice_bs->uiSize - slice_bs->uiBsPos;
  const SDqLayer* layer = ctx->pCurDq;
  SNalUnitHeaderExt ext;
  ext.bIdrFlag = layer->bIdrFlag;
  ext.uiDependencyId = layer->uiDependencyId;
  ext.uiTemporalId = layer->uiTemporalId;
  ext.bDiscardableFlag = layer->bDiscardable;
  const bool keep_raw =
      ctx->pSvcParam->bSceneChangeT0 && ctx->pSvcParam->iRCMode == RC_BITRATE_MODE;
  *size = 0;
  for (int32_t i = 0; i < slice_bs->iNalIndex; ++i) {
    const SNalUnit& nal = slice_bs->sNalList[i];
    if (keep_raw && slice_bs->pBsRawNal != nullptr) {
      std::copy_n(nal.pRbsp, nal.iRbspSize, slice_bs->pBsRawNal);
      slice_bs->iRawNalSize = nal.iRbspSize;
    }
    int32_t written = 0;
    const int32_t result =
        EncodeNalUnit(&nal, &ext, room - *size, slice_bs->pBs + *size, &written);
    if (result != ENC_RETURN_SUCCESS) return result;
    slice_bs->iNalLen[i] = written;
    *size += written;
  }
  slice_bs->uiBsPos = *size;
  return ENC_RETURN_SUCCESS;
}

void OrEncoderError(SPikeEncoderContext* ctx, int32_t error) {
  SSliceThreading* smt = ctx->pSliceThreading;
  PikeCommon::PikeMutexLock(&smt->mutexEncoderError);
  ctx->iEncoderError |= error;
  PikeCommon::PikeMutexUnlock(&smt->mutexEncoderError);
}

int32_t GetLogicalCpuCount() {
  int32_t count = 1;
  if (PikeCommon::PikeQueryLogicalProcessInfo(&count) != 0 || count < 1) return 1;
  return count;
}

int32_t RequestMtResource(SPikeEncoderContext** holder, const SPikeSvcCodingParam* param,
                          int32_t bs_size, int32_t /*unused_size*/, bool /*dynamic_slicing*/) {
  if (holder == nullptr || param == nullptr || *holder == nullptr || bs_size <= 0) return 1;
  SPikeEncoderContext* ctx = *holder;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  const int32_t threads = std::min<int32_t>(param->iMultipleThreadIdc, MAX_THREADS_NUM);
  if (threads < 1) return 1;

  void* block = ma->PikeMalloc(sizeof(SSliceThreading), kThreadingTag);
  if (block == nullptr) return 1;
  SSliceThreading* smt = new (block) SSliceThreading();
  ctx->pSliceThreading = smt;
  smt->pThreadPEncCtx = static_cast<SSliceThreadPrivateData*>(
      ma->PikeMallocz(threads * sizeof(SSliceThreadPrivateData), kThreadCtxTag));
  if (smt->pThreadPEncCtx == nullptr) return 1;

  snprintf(smt->eventNamespace, sizeof(smt->eventNamespace), "%p%x", static_cast<void*>(ctx),
           static_cast<unsigned>(getpid()));
  for (int32_t t = 0; t < threads; ++t) {
    smt->pThreadPEncCtx[t] = {ctx, t, t};
    smt->pThreadHandles[t] = nullptr;
    for (int32_t kind = 0; kind < 4; ++kind) {
      PikeCommon::PikeEventOpen(ThreadEvents(smt, t, kind));
    }
    smt->iEventsOpen = t + 1;
  }
  PikeCommon::PikeEventOpen(&smt->pSliceCodedMasterEvent);
  smt->bMasterEventOpen = true;

  if (PikeCommon::PikeMutexInit(&smt->mutexSliceNumUpdate) != 0) return 1;
  smt->bSliceNumLockInit = true;

  ctx->pTaskManage = IPikeTaskManage::CreateTaskManager(ctx);
  if (ctx->pTaskManage == nullptr) return 1;
  // One buffer per pool thread (the pool may be shared and smaller), at most four.
  const int32_t buffers =
      std::clamp<int32_t>(ctx->pTaskManage->GetThreadPoolThreadNum(), 1, MAX_THREADS_NUM);
  for (int32_t t = 0; t < buffers; ++t) {
    smt->pThreadBsBuffer[t] = static_cast<uint8_t*>(ma->PikeMallocz(bs_size, kThreadBsTag));
    if (smt->pThreadBsBuffer[t] == nullptr) return 1;
  }

  PikeCommon::PikeMutex* later[3] = {&smt->mutexThreadBsBufferUsage, &smt->mutexEvent,
                                     &smt->mutexThreadSlcBuffReallocate};
  int32_t made = 0;
  while (made < 3 && PikeCommon::PikeMutexInit(later[made]) == 0) ++made;
  if (made < 3) {
    // The caller releases the encoder's memory on 1; undo the locks made here first.
    for (int32_t i = 0; i < made; ++i) PikeCommon::PikeMutexDestroy(later[i]);
    return 1;
  }
  smt->bLaterLocksInit = true;
  if (PikeCommon::PikeMutexInit(&smt->mutexEncoderError) != 0) return 1;
  smt->bErrorLockInit = true;
  return 0;
}

void ReleaseMtResource(SPikeEncoderContext** holder) {
  if (holder == nullptr || *holder == nullptr || (*holder)->pSliceThreading == nullptr) return;
  SPikeEncoderContext* ctx = *holder;
  SSliceThreading* smt = ctx->pSliceThreading;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  // First, so that no slice task runs while the locks and buffers go.
  delete ctx->pTaskManage;
  ctx->pTaskManage = nullptr;
  for (int32_t t = 0; t < smt->iEventsOpen; ++t) {
    for (int32_t kind = 0; kind < 4; ++kind) PikeCommon::PikeEventClose(ThreadEvents(smt, t, kind));
  }
  if (smt->bMasterEventOpen) PikeCommon::PikeEventClose(&smt->pSliceCodedMasterEvent);
  if (smt->bSliceNumLockInit) PikeCommon::PikeMutexDestroy(&smt->mutexSliceNumUpdate);
  if (smt->bLaterLocksInit) {
    PikeCommon::PikeMutexDestroy(&smt->mutexThreadBsBufferUsage);
    PikeCommon::PikeMutexDestroy(&smt->mutexThreadSlcBuffReallocate);
    PikeCommon::PikeMutexDestroy(&smt->mutexEvent);
  }
  if (smt->bErrorLockInit) PikeCommon::PikeMutexDestroy(&smt->mutexEncoderError);
  if (smt->pThreadPEncCtx != nullptr) ma->PikeFree(smt->pThreadPEncCtx, kThreadCtxTag);
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    if (smt->pThreadBsBuffer[t] != nullptr) ma->PikeFree(smt->pThreadBsBuffer[t], kThreadBsTag);
    smt->bThreadBsBufferUsage[t] = false;
  }
  smt->~SSliceThreading();
  ma->PikeFree(smt, kThreadingTag);
  ctx->pSliceThreading = nullptr;
}

}  // namespace PikeEnc
