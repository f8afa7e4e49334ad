// A process thread without a thread of its own: the registered modules and the posted tasks
// run only inside RunPending, on the calling thread, when due on the given clock. Tests and
// fuzz targets use it where what runs must not depend on thread timing.
//
// The rules of ProcessThread hold: modules run with the lock held and must not register,
// deregister, wake up or post from inside Process; tasks run without it and may.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STEPPED_PROCESS_THREAD_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STEPPED_PROCESS_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "qos_client/zamo/rtcore/common_types/process_thread.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class SteppedProcessThread : public ProcessThread {
 public:
  // `clock` outlives the thread.
  explicit SteppedProcessThread(rtcore::Clock* clock);
  // Deletes the tasks still queued without running them.
  ~SteppedProcessThread() override;

  // Attaches every registered module; RunPending runs nothing before.
  void Start() override;
  // Detaches every module (they stay registered).
  void Stop() override;
  void WakeUp(Module* module) override;
  void PostTask(std::unique_ptr<rtc::QueuedTask> task) override;
  void RegisterModule(Module* module, const rtc::Location& from) override;
  void DeRegisterModule(Module* module) override;

  // One round while started: each module that is due or woken runs once, then the tasks
  // posted so far and those they post. Returns how many modules and tasks ran.
  size_t RunPending();

 private:
  struct ModuleCallback {
    Module* module;
    int64_t next_callback;  // ms; 0: not computed yet, -1: run at once
  };

  rtcore::Clock* const clock_;
  std::mutex lock_;  // guards modules_, queue_ and started_
  std::list<ModuleCallback> modules_;
  std::deque<std::unique_ptr<rtc::QueuedTask>> queue_;
  bool started_ = false;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STEPPED_PROCESS_THREAD_H_
