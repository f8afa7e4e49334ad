/*
 * Delivers a notifier's state to its callback at most once, and builds the callback that adds such
 * a report to a queue's monitor.
 */
#include "core/consume_notifier.h"

#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"

namespace avcore {

void ConsumeNotifier::Notify() {
  if (cancelled_ || fired_) return;
  // Set before the call, so a callback that led back here would not report twice.
  fired_ = true;
  if (callback_) callback_(state_);
}

ConsumeCallback MonitorConsumeCallback(const std::shared_ptr<SerialTaskQueue>& queue,
                                       int32_t data_type) {
  std::weak_ptr<SerialTaskQueue> weak_queue = queue;
  const int32_t kind = IsVideoDataType(data_type) ? kTaskRowVideo : kTaskRowAudio;
  return [weak_queue, kind](ConsumeState state) {
    if (std::shared_ptr<SerialTaskQueue> q = weak_queue.lock()) {
      q->monitor()->IncConsumeState(kind, state);
    }
  };
}

}  // namespace avcore
