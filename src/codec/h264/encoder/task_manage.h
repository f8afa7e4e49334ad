// Runs the slices of a layer as tasks on the process-wide thread pool. The manager owns, per
// spatial layer, one slice task and one MB-map update task per slice (made once at Init and
// reused every frame), queues a layer's list and blocks the driver's thread until every queued
// task has reported back through the manager's sink. A task the pool drops fails the frame.
#ifndef CODEC_H264_ENCODER_TASK_MANAGE_H_
#define CODEC_H264_ENCODER_TASK_MANAGE_H_

#include <cstdint>

#include "codec/h264/common/pike_non_duplicated_list.h"
#include "codec/h264/common/pike_task.h"
#include "codec/h264/common/pike_thread_lib.h"
#include "codec/h264/encoder/isvc_encoder.h"

namespace PikeCommon {
class CPikeThreadPool;
}

namespace PikeEnc {

struct SPikeEncoderContext;

class IPikeTaskManage {
 public:
  enum ETaskType : int32_t { kSliceEncoding = 0, kUpdateMbMap = 1, kTaskTypeNum = 2 };

  virtual ~IPikeTaskManage() = default;
  virtual int32_t Init(SPikeEncoderContext* ctx) = 0;
  virtual void Uninit() = 0;
  // The MB-map update tasks of layer `did` when its map changed; makes `did` current.
  virtual int32_t ExecuteTaskList(int32_t did) = 0;
  // The tasks of `kind` of the current layer. Both return once every queued task reported.
  virtual int32_t ExecuteTasks(int32_t kind) = 0;
  virtual int32_t GetThreadPoolThreadNum() = 0;

  // A manager after a successful Init, else null.
  static IPikeTaskManage* CreateTaskManager(SPikeEncoderContext* ctx);
};

class CPikeTaskManageBase : public IPikeTaskManage, public PikeCommon::IPikeTaskSink {
 public:
  using TaskList = PikeCommon::CPikeNonDuplicatedList<PikeCommon::IPikeTask>;

  CPikeTaskManageBase();
  ~CPikeTaskManageBase() override;

  int32_t Init(SPikeEncoderContext* ctx) override;
  void Uninit() override;
  int32_t ExecuteTaskList(int32_t did) override;
  int32_t ExecuteTasks(int32_t kind) override;
  int32_t GetThreadPoolThreadNum() override;

  int32_t OnTaskExecuted();
  int32_t OnTaskCancelled();
  int32_t OnTaskDone() override { return OnTaskExecuted(); }
  int32_t OnTaskDropped() override { return OnTaskCancelled(); }

 protected:
  // Appends layer `did`'s tasks to its lists: 0, or 1 when an append fails.
  virtual int32_t CreateTasks(SPikeEncoderContext* ctx, int32_t did);
  // Takes ownership of `task`: false (and the task deleted) when it cannot be listed.
  bool AddTask(int32_t kind, int32_t did, PikeCommon::IPikeTask* task);
  void SetTaskNum(int32_t did, int32_t count) { m_iTaskNum[did] = count; }

 private:
  int32_t ExecuteList(TaskList* list, int32_t count);
  void DestroyTasks();

  SPikeEncoderContext* m_pEncCtx = nullptr;
  PikeCommon::CPikeThreadPool* m_pThreadPool = nullptr;
  TaskList* m_cTaskList[kTaskTypeNum][MAX_SPATIAL_LAYER_NUM] = {};
  int32_t m_iTaskNum[MAX_SPATIAL_LAYER_NUM] = {};
  int32_t m_iThreadNum = 0;
  // Tasks still to report; the event's counter, guarded by m_hEventMutex.
  int32_t m_iWaitTaskNum = 0;
  PikeCommon::PikeCondition m_hTaskEvent;
  PikeCommon::PikeMutex m_hEventMutex;
  int32_t m_iCurDid = 0;
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_TASK_MANAGE_H_
