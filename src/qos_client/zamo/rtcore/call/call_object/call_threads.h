// Where a call takes its worker queue, its process threads and its FEC thread from. The
// default makes real threads. SteppedCallThreads makes ones without a thread that run only
// when their owner steps them, so that tests and fuzz targets do not depend on thread timing.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_CALL_OBJECT_CALL_THREADS_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_CALL_OBJECT_CALL_THREADS_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc {
class TaskQueue;
class Thread;
}  // namespace rtc
namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class ProcessThread;
class SteppedProcessThread;

class CallThreads {
 public:
  // The one that makes real threads; lives for the whole process.
  static CallThreads* Default();

  virtual ~CallThreads() = default;
  // A stopped process thread; `name` outlives it.
  virtual std::unique_ptr<ProcessThread> CreateProcessThread(const char* name) = 0;
  virtual std::unique_ptr<rtc::TaskQueue> CreateTaskQueue(const char* name) = 0;
  // The stopped thread on which the video send streams code their FEC; null: each stream
  // codes on a thread of its own.
  virtual std::unique_ptr<rtc::Thread> CreateFecThread() = 0;
};

// Process threads and task queues on `clock` that run only inside RunPending. No FEC thread.
// Outlives the calls it served; RunPending only while they live.
class SteppedCallThreads : public CallThreads {
 public:
  explicit SteppedCallThreads(rtcore::Clock* clock);
  ~SteppedCallThreads() override;

  std::unique_ptr<ProcessThread> CreateProcessThread(const char* name) override;
  std::unique_ptr<rtc::TaskQueue> CreateTaskQueue(const char* name) override;
  std::unique_ptr<rtc::Thread> CreateFecThread() override;

  // One round of every process thread made so far, then what is ready or due on every queue,
  // in the order they were made. Returns how many modules and tasks ran.
  size_t RunPending();

 private:
  rtcore::Clock* const clock_;
  std::mutex mutex_;  // guards the two lists
  std::vector<SteppedProcessThread*> process_threads_;
  std::vector<rtc::TaskQueue*> queues_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_CALL_OBJECT_CALL_THREADS_H_
