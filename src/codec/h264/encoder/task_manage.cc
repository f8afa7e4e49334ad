/*
 * Builds task lists for each spatial layer, hands a layer's tasks to the shared pool and blocks
 * the calling thread until the number still to report falls to zero. Init joins the pool and fills
 * the lists. For each layer ExecuteTaskList must come before ExecuteTasks, because it records the
 * layer whose lists the latter uses. Reports arrive through OnTaskExecuted or OnTaskCancelled, and
 * m_iWaitTaskNum, guarded by the event mutex, ties them to the waiting thread.
 */
#include "codec/h264/encoder/task_manage.h"

#include <algorithm>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/pike_thread_pool.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/slice_encoding_task.h"
#include "codec/h264/encoder/slice_threading.h"

namespace PikeEnc {

IPikeTaskManage* IPikeTaskManage::CreateTaskManager(SPikeEncoderContext* ctx) {
  if (ctx == nullptr) return nullptr;
  CPikeTaskManageBase* manager = new (std::nothrow) CPikeTaskManageBase();
  if (manager == nullptr) return nullptr;
  if (manager->Init(ctx) != 0) {
    // Init may have stopped with some lists missing and the pool reference already taken; Uninit
    // accepts null lists and a null pool, so it undoes any partial set-up.
    manager->Uninit();
    delete manager;
    return nullptr;
  }
  return manager;
}

// The event and mutex are opened here rather than in Init, so the destructor can close them even
// when Init failed or never ran.
CPikeTaskManageBase::CPikeTaskManageBase() {
  PikeCommon::PikeEventOpen(&m_hTaskEvent);
  PikeCommon::PikeMutexInit(&m_hEventMutex);
}

CPikeTaskManageBase::~CPikeTaskManageBase() {
  // Uninit leaves null pointers and zero counts behind, so this call does nothing after an
  // explicit one.
  Uninit();
  PikeCommon::PikeEventClose(&m_hTaskEvent);
  PikeCommon::PikeMutexDestroy(&m_hEventMutex);
}

int32_t CPikeTaskManageBase::Init(SPikeEncoderContext* ctx) {
  m_pEncCtx = ctx;
  m_iThreadNum = ctx->pSvcParam->iMultipleThreadIdc;
  // The count is requested before the reference is taken, since a pool that is already referenced
  // keeps its size. A refusal is only logged, and the manager then shares the existing threads.
  const int32_t set = PikeCommon::CPikeThreadPool::SetThreadNum(m_iThreadNum);
  m_pThreadPool = PikeCommon::CPikeThreadPool::AddReference();
  if (set != 0) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogWarning,
                        "Set Thread Num to %d did not succeed, current thread num in use: %d",
                        m_iThreadNum, PikeCommon::CPikeThreadPool::GetThreadNum());
  }
  if (m_pThreadPool == nullptr) return 1;
  int32_t result = 0;
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    for (int32_t kind = 0; kind < kTaskTypeNum; ++kind) {
      m_cTaskList[kind][d] = new (std::nothrow) TaskList();
      if (m_cTaskList[kind][d] == nullptr) return 1;
    }
    // Both lists of the layer must exist by now, because AddTask uses them without a null check.
    // One failed layer makes the whole Init fail.
    result |= CreateTasks(ctx, d);
  }
  return result;
}

int32_t CPikeTaskManageBase::CreateTasks(SPikeEncoderContext* ctx, int32_t did) {
  const SSpatialLayerSetting& layer = ctx->pSvcParam->sSpatialLayers[did];
  const bool size_limited = layer.sSliceArgument.uiSliceMode == SM_SIZELIMITED_SLICE;
  // Size-limited slicing gets one task per active thread instead of one per configured slice: with
  // 4 active threads there are 4 tasks, whatever uiSliceNum says.
  const int32_t count =
      size_limited ? ctx->iActiveThreadsNum : static_cast<int32_t>(layer.sSliceArgument.uiSliceNum);
  m_iTaskNum[did] = count;
  for (int32_t i = 0; i < count; ++i) {
    if (!AddTask(kUpdateMbMap, did, new (std::nothrow) CPikeUpdateMbMapTask(this, ctx, i))) {
      return 1;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    PikeCommon::IPikeTask* task;
    if (size_limited) {
      task = new (std::nothrow) CPikeConstrainedSizeSlicingEncodingTask(this, ctx, i);
    } else if (ctx->pSvcParam->bUseLoadBalancing) {
      task = new (std::nothrow) CPikeLoadBalancingSlicingEncodingTask(this, ctx, i);
    } else {
      task = new (std::nothrow) CPikeSliceEncodingTask(this, ctx, i);
    }
    if (!AddTask(kSliceEncoding, did, task)) return 1;
  }
  return 0;
}

bool CPikeTaskManageBase::AddTask(int32_t kind, int32_t did, PikeCommon::IPikeTask* task) {
  if (m_cTaskList[kind][did]->AddUnlessPresent(task)) return true;
  delete task;
  return false;
}

int32_t CPikeTaskManageBase::ExecuteTaskList(int32_t did) {
  // Set before the early return, so ExecuteTasks works on the right layer even when the map has
  // not changed.
  m_iCurDid = did;
  if (!m_pEncCtx->pCurDq->bMbMapChanged) return 0;
  return ExecuteList(m_cTaskList[kUpdateMbMap][did], m_iTaskNum[did]);
}

int32_t CPikeTaskManageBase::ExecuteTasks(int32_t kind) {
  return ExecuteList(m_cTaskList[kind][m_iCurDid], m_iTaskNum[m_iCurDid]);
}

int32_t CPikeTaskManageBase::ExecuteList(TaskList* list, int32_t count) {
  if (list == nullptr || count <= 0) return 0;
  // Wait only for the listed tasks, and count a refused one as reported: a task that was never
  // queued never reports, and the wait would not end.
  const int32_t listed = std::min(count, list->size());
  PikeCommon::PikeMutexLock(&m_hEventMutex);
  // The count must be in place before the first task is queued: a worker may report while the loop
  // is still queueing, and a later store would overwrite that report.
  m_iWaitTaskNum = listed;
  PikeCommon::PikeMutexUnlock(&m_hEventMutex);
  int32_t result = 0;
  for (int32_t i = 0; i < listed; ++i) {
    if (m_pThreadPool->QueueTask(list->at(i)) != 0) {
      result = ENC_RETURN_UNEXPECTED;
      // Reports in place of the refused task, which lowers the count and marks the frame as
      // failed; the loop goes on with the other tasks.
      OnTaskCancelled();
    }
  }
  if (listed > 0) PikeCommon::PikeEventWait(&m_hTaskEvent, &m_hEventMutex, &m_iWaitTaskNum);
  // With a count of 8 but 5 tasks listed, the 5 are queued and waited for, and the call still
  // returns an error because three slices had no task.
  return listed < count ? ENC_RETURN_UNEXPECTED : result;
}

int32_t CPikeTaskManageBase::GetThreadPoolThreadNum() {
  return PikeCommon::CPikeThreadPool::GetThreadNum();
}

int32_t CPikeTaskManageBase::OnTaskExecuted() {
  // Only the event mutex is taken: the waiter may destroy this manager as soon as the count
  // reaches 0, and the worker must not touch a second lock of it after that.
  PikeCommon::PikeEventSignal(&m_hTaskEvent, &m_hEventMutex, &m_iWaitTaskNum);
  return 0;
}

int32_t CPikeTaskManageBase::OnTaskCancelled() {
  // A dropped task's slice was never coded, so its frame has failed.
  if (m_pEncCtx != nullptr && m_pEncCtx->pSliceThreading != nullptr) {
    // The error is recorded before the report below, since the waiting thread may read the frame's
    // result or destroy the manager once the count reaches 0.
    OrEncoderError(m_pEncCtx, ENC_RETURN_UNEXPECTED);
  }
  return OnTaskExecuted();
}

// Deletes the tasks but keeps the empty lists, which Uninit frees. Must not run while a task is
// queued or running; the blocking wait in ExecuteList ensures that between calls.
void CPikeTaskManageBase::DestroyTasks() {
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    for (int32_t kind = 0; kind < kTaskTypeNum; ++kind) {
      TaskList* list = m_cTaskList[kind][d];
      while (list != nullptr && !list->empty()) delete list->pop_front();
    }
    m_iTaskNum[d] = 0;
  }
}

void CPikeTaskManageBase::Uninit() {
  DestroyTasks();
  if (m_pThreadPool != nullptr) {
    m_pThreadPool->RemoveInstance();
    m_pThreadPool = nullptr;
  }
  for (auto& lists : m_cTaskList) {
    for (TaskList*& list : lists) {
      delete list;
      list = nullptr;
    }
  }
}

}  // namespace PikeEnc
