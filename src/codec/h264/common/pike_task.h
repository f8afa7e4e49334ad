// The interfaces through which tasks, task threads and their owners talk.
#ifndef CODEC_H264_COMMON_PIKE_TASK_H_
#define CODEC_H264_COMMON_PIKE_TASK_H_

#include <cstdint>

namespace PikeCommon {

class CPikeTaskThread;

// Told about one task: after it was performed, or when it was discarded while waiting.
class IPikeTaskSink {
 public:
  virtual int32_t OnTaskDone() = 0;
  virtual int32_t OnTaskDropped() = 0;

 protected:
  ~IPikeTaskSink() = default;
};

// One unit of work for a task thread; the thread ignores Perform's result.
class IPikeTask {
 public:
  virtual ~IPikeTask() = default;
  virtual int32_t Perform() = 0;

  IPikeTaskSink* sink = nullptr;  // may be null
};

// Told by a task thread around each task it performs (the task may be null).
class IPikeTaskThreadSink {
 public:
  virtual int32_t OnTaskBegin(CPikeTaskThread* thread, IPikeTask* task) = 0;
  virtual int32_t OnTaskEnd(CPikeTaskThread* thread, IPikeTask* task) = 0;

 protected:
  ~IPikeTaskThreadSink() = default;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_TASK_H_
