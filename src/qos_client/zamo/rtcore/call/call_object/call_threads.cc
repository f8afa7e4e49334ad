/*
 * Hands a call its process threads, task queues and FEC thread from one of two suppliers. The real
 * supplier just builds the objects; the stepped one builds them on a given clock and also notes a
 * raw pointer to each under a mutex, so that RunPending can drive them. The caller owns what it
 * gets, and no entry is taken out of the lists again.
 */
#include "qos_client/zamo/rtcore/call/call_object/call_threads.h"

#include <utility>

#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/thread.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/stepped_process_thread.h"

namespace rtcore_qos {
namespace {

class RealCallThreads : public CallThreads {
 public:
  std::unique_ptr<ProcessThread> CreateProcessThread(const char* name) override {
    return ProcessThread::Create(name);
  }
  std::unique_ptr<rtc::TaskQueue> CreateTaskQueue(const char* name) override {
    return std::make_unique<rtc::TaskQueue>(name);
  }
  std::unique_ptr<rtc::Thread> CreateFecThread() override {
    return std::make_unique<rtc::Thread>();
  }
};

}  // namespace

CallThreads* CallThreads::Default() {
  // Allocated once and not deleted, so no destructor runs at process exit while others still hold
  // the pointer. The language makes this first initialisation thread-safe.
  static RealCallThreads* const threads = new RealCallThreads();
  return threads;
}

SteppedCallThreads::SteppedCallThreads(rtcore::Clock* clock) : clock_(clock) {}

SteppedCallThreads::~SteppedCallThreads() = default;

std::unique_ptr<ProcessThread> SteppedCallThreads::CreateProcessThread(const char* /*name*/) {
  auto thread = std::make_unique<SteppedProcessThread>(clock_);
  std::lock_guard<std::mutex> lock(mutex_);
  process_threads_.push_back(thread.get());
  return thread;
}

std::unique_ptr<rtc::TaskQueue> SteppedCallThreads::CreateTaskQueue(const char* name) {
  std::unique_ptr<rtc::TaskQueue> queue = rtc::TaskQueue::CreateStepped(name, clock_);
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.push_back(queue.get());
  return queue;
}

std::unique_ptr<rtc::Thread> SteppedCallThreads::CreateFecThread() { return nullptr; }

size_t SteppedCallThreads::RunPending() {
  std::vector<SteppedProcessThread*> process_threads;
  std::vector<rtc::TaskQueue*> queues;
  {
    // Work runs on copies, with the mutex free: a task that creates another thread or queue would
    // otherwise block on a mutex its own thread holds. What it creates waits for the next call.
    std::lock_guard<std::mutex> lock(mutex_);
    process_threads = process_threads_;
    queues = queues_;
  }
  size_t ran = 0;
  for (SteppedProcessThread* thread : process_threads) ran += thread->RunPending();
  for (rtc::TaskQueue* queue : queues) ran += queue->RunPending();
  return ran;
}

}  // namespace rtcore_qos
