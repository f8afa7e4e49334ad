// The ProcessThread: a platform thread that loops over the registered modules and posted
// tasks, sleeping until the earliest module is due (at most 60 s) or until woken.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PROCESS_THREAD_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PROCESS_THREAD_IMPL_H_

#include <deque>
#include <list>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/platform_thread.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"

namespace rtcore_qos {

class ProcessThreadImpl : public ProcessThread {
 public:
  // The longest sleep without a due module.
  static constexpr int64_t kMaxWaitMs = 60000;

  explicit ProcessThreadImpl(const char* thread_name);
  // Stops the thread when it still runs, then deletes the tasks still queued.
  ~ProcessThreadImpl() override;

  void Start() override;
  void Stop() override;
  void WakeUp(Module* module) override;
  void PostTask(std::unique_ptr<rtc::QueuedTask> task) override;
  void RegisterModule(Module* module, const rtc::Location& from) override;
  void DeRegisterModule(Module* module) override;

 private:
  struct ModuleCallback {
    Module* module;
    int64_t next_callback;  // ms; 0: not computed yet, -1: run at once
    rtc::Location location;
  };

  static bool Run(void* obj);
  bool Process();

  rtc::CriticalSection lock_;  // guards modules_, queue_ and stop_
  rtc::Event wake_up_{false, false};
  std::unique_ptr<rtc::PlatformThread> thread_;  // between Start and Stop
  std::list<ModuleCallback> modules_;
  std::deque<std::unique_ptr<rtc::QueuedTask>> queue_;
  bool stop_ = false;
  const char* const thread_name_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PROCESS_THREAD_IMPL_H_
