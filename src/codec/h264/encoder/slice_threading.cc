#include "codec/h264/encoder/slice_threading.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/cpu_id.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/slice_segment.h"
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
    const int32_t result = EncodeNalUnit(&nal, &ext, room - *size, slice_bs->pBs + *size, &written);
    if (result != ENC_RETURN_SUCCESS) return result;
    slice_bs->iNalLen[i] = written;
    *size += written;
  }
  slice_bs->uiBsPos = *size;
  return ENC_RETURN_SUCCESS;
}

int32_t InitAllSlicesInThread(SPikeEncoderContext* ctx) {
  SDqLayer* layer = ctx->pCurDq;
  for (int32_t i = 0; i < layer->iMaxSliceNum; ++i) {
    if (layer->ppSliceInLayer[i] == nullptr) return ENC_RETURN_UNEXPECTED;
    layer->ppSliceInLayer[i]->iSliceIdx = -1;
  }
  const int32_t threads = std::min<int32_t>(ctx->iActiveThreadsNum, MAX_THREADS_NUM);
  for (int32_t t = 0; t < threads; ++t) layer->sSliceBufferInfo[t].iListUsed = 0;
  return ENC_RETURN_SUCCESS;
}

int32_t JoinThreadSlicesBs(SPikeEncoderContext* ctx, SLayerBitstreamInfo* layer_info,
                           int32_t slice_num) {
  SDqLayer* layer = ctx->pCurDq;
  layer_info->iNalCount = 0;
  int32_t joined = 0;
  for (int32_t i = 0; i < slice_num; ++i) {
    const SPikeSliceBs& bs = layer->ppSliceInLayer[i]->sSliceBs;
    if (bs.uiBsPos == 0) continue;
    std::copy_n(bs.pBs, bs.uiBsPos, ctx->pFrameBs + ctx->iPosBsBuffer);
    ctx->iPosBsBuffer += bs.uiBsPos;
    std::copy_n(bs.iNalLen, bs.iNalIndex, layer_info->pNalLengthInByte + layer_info->iNalCount);
    layer_info->iNalCount += bs.iNalIndex;
    joined += bs.uiBsPos;
  }
  return joined;
}

void UpdateSliceSpeedRatio(SDqLayer* layer) {
  const int32_t n = std::min(layer->sSliceEncCtx.iSliceNumInFrame, MAX_SLICES_NUM);
  if (n <= 0) return;
  PikeCommon::PikeEmms();
  uint32_t speed[MAX_SLICES_NUM];
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const SSlice* slice = layer->ppSliceInLayer[i];
    const uint32_t mbs = static_cast<uint32_t>(slice->iCountMbNumInSlice) * 100;
    const uint32_t t = slice->uiSliceConsumeTime;
    speed[i] = t == 0 ? mbs : (mbs + t / 2) / t;
    sum += static_cast<int32_t>(speed[i]);
  }
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(speed[i]);
    layer->ppSliceInLayer[i]->iSliceComplexityRatio =
        sum == 0 ? d * 100 : (sum / 2 + d * 100) / sum;
  }
}

namespace {

// The root mean square of the slices' shares of the coding time against an even share; the
// last slice is left out of the sum (its share follows from the others).
bool LayerUnbalanced(const SDqLayer* judged, int32_t n) {
  if (judged->ppSliceInLayer == nullptr || n <= 0) return false;
  uint32_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (judged->ppSliceInLayer[i] == nullptr) return false;
    total += judged->ppSliceInLayer[i]->uiSliceConsumeTime;
  }
  if (total == 0) return false;
  PikeCommon::PikeEmms();
  const float even = 1.0f / static_cast<float>(n);
  float error = 0.0f;
  for (int32_t i = 0; i + 1 < n; ++i) {
    const float share = static_cast<float>(judged->ppSliceInLayer[i]->uiSliceConsumeTime) /
                        static_cast<float>(total);
    error += (share - even) * (share - even);
  }
  const float rmse = std::sqrt(error / static_cast<float>(n));
  const float threshold = n == 1 ? 1.0f : n <= 3 ? 0.020001f : n <= 7 ? 0.021501f : 0.032001f;
  return rmse > threshold;
}

}  // namespace

bool JudgeBaseLayerLoadBalance(SPikeEncoderContext* ctx) {
  ctx->pCurDq = ctx->ppDqLayerList[0];
  SDqLayer* layer = ctx->pCurDq;
  if (!LayerUnbalanced(layer, layer->sSliceEncCtx.iSliceNumInFrame)) return false;
  DynamicAdjustSlicing(ctx, layer, 0);
  return true;
}

bool JudgeLayerLoadBalance(SPikeEncoderContext* ctx, int32_t did) {
  SDqLayer* layer = ctx->pCurDq;
  const SDqLayer* judged = layer;
  if (did > 0 && layer->pRefLayer != nullptr) {
    const SSliceSetting& below = ctx->pSvcParam->sSpatialLayers[did - 1].sSliceArgument;
    if (below.uiSliceMode == SM_FIXEDSLCNUM_SLICE &&
        ctx->pSvcParam->iMultipleThreadIdc >= static_cast<int32_t>(below.uiSliceNum)) {
      judged = ctx->ppDqLayerList[did - 1];
    }
  }
  if (!LayerUnbalanced(judged, layer->sSliceEncCtx.iSliceNumInFrame)) return false;
  DynamicAdjustSlicing(ctx, layer, did);
  return true;
}

void DynamicAdjustSlicing(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did) {
  const int32_t n = layer->sSliceEncCtx.iSliceNumInFrame;
  const int32_t total = layer->sSliceEncCtx.iMbNumInFrame;
  const bool rc_on = ctx->pSvcParam->iRCMode != RC_OFF_MODE;
  int32_t unit = layer->iMbWidth;
  if (rc_on) {
    unit = ctx->pPikeSvcRc[did].iNumMbInEachGom;
    if (unit <= 0) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogError,
                          "[MT] DynamicAdjustSlicing(), invalid iNumMbInEachGom= %d from RC, "
                          "iDid= %d, iCountNumMb= %d",
                          unit, did, total);
      return;
    }
    if (unit * n >= total) return;
  }
  if (n < 2 || (n & 1) != 0 || n > MAX_SLICES_NUM) return;
  PikeCommon::PikeEmms();
  int32_t counts[MAX_SLICES_NUM];
  int32_t remaining = total;
  int32_t most = total - (n - 1) * unit;
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t share = (total * layer->ppSliceInLayer[i]->iSliceComplexityRatio + 50) / 100;
    if (rc_on) share -= share % unit;
    const int32_t count = share < unit ? unit : std::min(share, most);
    if (count >= remaining) return;  // nothing would be left for the later slices
    counts[i] = count;
    remaining -= count;
    most = remaining - (n - 2 - i) * unit;
  }
  counts[n - 1] = remaining;
  layer->bMbMapChanged = AdjustMbMapByCounts(layer, counts) == 0;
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
