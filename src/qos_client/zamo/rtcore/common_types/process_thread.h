// A named worker thread that drives periodic modules: each registered Module says how long
// until it wants to run, and the thread calls its Process when that time has come, sleeping
// on an event in between. Posted tasks run on the same thread.
//
// Any thread may register, deregister, wake up or post. Modules run with the thread's lock
// held, so a module must not call RegisterModule, DeRegisterModule, WakeUp or PostTask of its
// own thread from inside Process; tasks run without the lock and may.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PROCESS_THREAD_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PROCESS_THREAD_H_

#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/task_queue.h"

namespace rtcore_qos {

class ProcessThread;

class Module {
 public:
  // Milliseconds until Process should run; 0 or less: at once.
  virtual int64_t TimeUntilNextProcess() = 0;
  virtual void Process() = 0;
  // The thread the module is attached to, or null when it is detached.
  virtual void ProcessThreadAttached(ProcessThread* /*process_thread*/) {}

 protected:
  virtual ~Module() = default;
};

class ProcessThread {
 public:
  // A stopped thread named `thread_name` (the text must outlive it).
  static std::unique_ptr<ProcessThread> Create(const char* thread_name);

  virtual ~ProcessThread() = default;

  // Attaches every registered module, then starts the thread; nothing when it runs.
  virtual void Start() = 0;
  // Stops and joins the thread, then detaches every module (they stay registered); nothing
  // when it does not run.
  virtual void Stop() = 0;
  // Runs `module` in the next round.
  virtual void WakeUp(Module* module) = 0;
  virtual void PostTask(std::unique_ptr<rtc::QueuedTask> task) = 0;
  // A module registered twice gets two entries.
  virtual void RegisterModule(Module* module, const rtc::Location& from) = 0;
  // Removes every entry of `module` and detaches it.
  virtual void DeRegisterModule(Module* module) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PROCESS_THREAD_H_
