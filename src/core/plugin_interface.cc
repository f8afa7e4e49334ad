/*
 * Gives each plugin its own queue, ties it to the core between Init and UnInit, and carries data
 * items to the receiving plugin. An item sent over a link is counted as output in the source's
 * monitor, then DeliverPluginData counts it as queued in the destination's monitor and either
 * posts it or processes it on the spot. A plugin has to be owned by a shared pointer before Init
 * or UnInit is called.
 */
#include "core/plugin_interface.h"

#include <sstream>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/core_task.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"

namespace avcore {

// The constructor passes its mode number straight to SerialTaskQueue, so the plugin constants must
// keep the same values as the queue's.
static_assert(kPluginThreadModeFixed == SerialTaskQueue::kThreadModeFixed, "same mode numbers");
static_assert(kPluginThreadModeNoThread == SerialTaskQueue::kThreadModeNoThread,
              "same mode numbers");

PluginInterface::PluginInterface(MicroCoreHandler* core, int32_t id, const std::string& name_prefix,
                                 const std::string& tag, std::shared_ptr<TaskQueueMonitor> monitor,
                                 int32_t queue_mode)
    : core_(core),
      name_(name_prefix + std::to_string(id)),
      tag_(tag),
      id_(id),
      queue_mode_(queue_mode) {
  // Plugins have no shared thread to hand their queue: any other mode would give a queue on
  // which every post fails.
  RTC_CHECK(queue_mode_ == kPluginThreadModeFixed || queue_mode_ == kPluginThreadModeNoThread)
      << "plugin " << name_ << ": thread mode " << queue_mode_ << " is not supported";
  // Built in the body, not in the initialiser list: task_queue_ is declared before queue_mode_, so
  // there it would be initialised first and read the mode before it is set. Here the mode has also
  // passed the check.
  task_queue_ = std::make_shared<SerialTaskQueue>(queue_mode_, name_ + "_tid", nullptr,
                                                  std::move(monitor));
  RTC_LOG(kLogInfo) << "create plugin=" << this << ", name=" << name_ << ", id=" << id_
                    << ", task.queue=" << task_queue_.get()
                    << ", task.queuue.tid=" << task_queue_->GetThreadName();
}

PluginInterface::~PluginInterface() {
  RTC_LOG(kLogInfo) << "Plugin destroy. plugin=" << this << ", name=" << name_ << ", id=" << id_;
}

// The default drops the item. DeliverPluginData ignores the result of DataProcess, so an override
// cannot report a failure to the sender through it.
int32_t PluginInterface::DataProcess(const std::shared_ptr<PluginData>&,
                                     const std::shared_ptr<PluginLinkInfo>&) {
  return 0;
}

int32_t PluginInterface::MsgProcess(const std::shared_ptr<PluginMsg>&) { return 0; }

std::shared_ptr<void> PluginInterface::QueryHandle() { return nullptr; }

int32_t PluginInterface::Init() {
  // The weak pointer is empty until a shared pointer owns the object, so calling this from a
  // constructor or on a stack object ends in the check below.
  std::shared_ptr<PluginInterface> self = weak_from_this().lock();
  RTC_CHECK(self) << "a plugin must be owned by a shared pointer";
  const int32_t result = core_ ? core_->RegisterPlugin(self) : kErrCoreEmptyPointer;
  // Records that Init has run, whatever the registration returned; callers learn of a failure from
  // the result alone.
  initialised_ = true;
  return result;
}

int32_t PluginInterface::UnInit() {
  std::shared_ptr<PluginInterface> self = weak_from_this().lock();
  RTC_CHECK(self) << "a plugin must be owned by a shared pointer";
  // Leaving the core comes before stopping the queue, so the plugin's links and id are withdrawn
  // while its queue still runs. A link object that someone kept then gets kErrCoreStopped from the
  // stopped queue.
  if (core_) core_->UnRegisterPlugin(self);
  task_queue_->Stop();
  uninitialised_ = true;
  RTC_LOG(kLogInfo) << "Plugin common UNinit success. plugin=" << this << ", name=" << name_
                    << ", id=" << id_;
  return kCoreOk;
}

std::string PluginInterface::GetDescription() const {
  std::ostringstream text;
  text << static_cast<const void*>(this) << "_" << name_ << "_" << id_;
  return text.str();
}

PluginLinkInfo::PluginLinkInfo(const std::shared_ptr<PluginInterface>& source,
                               const std::shared_ptr<PluginInterface>& destination,
                               std::shared_ptr<PluginLinkConfig> config)
    : destination_(destination), source_(source), config_(std::move(config)) {}

int32_t PluginLinkInfo::SendData(const std::shared_ptr<PluginData>& data) {
  if (!data) return kErrCoreEmptyPointer;
  // Both ends are locked for the whole call, so neither can be destroyed during delivery. If
  // either is gone, the call returns before anything is counted.
  std::shared_ptr<PluginInterface> destination = destination_.lock();
  std::shared_ptr<PluginInterface> source = source_.lock();
  if (!destination || !source) return kErrCoreStopped;

  // Counted before delivery, so an item the destination then refuses still shows as output.
  source->GetTaskQueue()->monitor()->IncDataOutput(IsVideoDataType(data->type) ? kTaskRowVideo
                                                                               : kTaskRowAudio);
  // The receiver gets this link only if a shared pointer owns it; otherwise the pointer is empty
  // and the item looks like a direct delivery.
  return DeliverPluginData(CORE_LOCATION("SendData"), destination, data, weak_from_this().lock());
}

int32_t DeliverPluginData(const rtc::Location& location,
                          const std::shared_ptr<PluginInterface>& destination,
                          const std::shared_ptr<PluginData>& data,
                          const std::shared_ptr<PluginLinkInfo>& link) {
  const std::shared_ptr<SerialTaskQueue>& queue = destination->GetTaskQueue();
  const int32_t row = IsVideoDataType(data->type) ? kTaskRowVideo : kTaskRowAudio;
  // Counted before the post because the worker may run the task before PostTask returns. Refused
  // items stay counted: with N accepted and one refused, N + 1 are recorded as queued.
  queue->monitor()->IncQueued(row);
  if (queue->thread_mode() == SerialTaskQueue::kThreadModeNoThread) {
    // As a queue with a thread would: once stopped (the plugin's UnInit), nothing reaches it.
    if (queue->IsStopped()) return kErrCoreStopped;
    rtcore::Clock* clock = rtcore::Clock::SystemClock();
    // The time covers DataProcess on the sender's own thread, so a slow plugin holds up its
    // sender. A start of 1000 and an end of 1250 record 250 microseconds.
    const int64_t start = clock->NowMicros();
    destination->DataProcess(data, link);
    queue->monitor()->IncExecuted(row);
    queue->monitor()->RecordInlineTask(clock->NowMicros() - start);
    return kCoreOk;
  }
  // Unlike a message task, this one holds the destination strongly, so a waiting item keeps the
  // plugin alive until the task is released.
  std::shared_ptr<CoreTask> task =
      CoreTask::create(location, "data", kTaskData, [destination, data, link, row] {
        RTC_DCHECK_RUN_ON(destination->GetTaskQueue());
        destination->DataProcess(data, link);
        // Executed is not the same as consumed: the item stays pending in the monitor until the
        // plugin reports it through IncConsumeState.
        destination->GetTaskQueue()->monitor()->IncExecuted(row);
      });
  return queue->PostTask(std::move(task));
}

}  // namespace avcore
