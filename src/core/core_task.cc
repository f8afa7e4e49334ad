/*
 * Implements the two kinds of task: one that wraps a closure, and a flush marker that signals an
 * event. The event is shared, so a waiter's copy stays valid after the marker is destroyed.
 */
#include "core/core_task.h"

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/event.h"

namespace avcore {

std::shared_ptr<CoreTask> CoreTask::create(const rtc::Location& location, const std::string& name,
                                           int32_t type, std::function<void()> body) {
  // Without this check Run would call an empty std::function, which throws std::bad_function_call.
  if (!body) return nullptr;
  return std::make_shared<CoreTaskImpl>(location, name, type, std::move(body));
}

CoreTask::CoreTask(const rtc::Location& location, const std::string& name, int32_t type)
    : name_(name),
      location_(location.ToString()),
      created_(rtcore::Clock::SystemClock()->NowMillis()),
      type_(type) {}

CoreTask::~CoreTask() = default;

CoreTaskImpl::CoreTaskImpl(const rtc::Location& location, const std::string& name, int32_t type,
                           std::function<void()> body)
    : CoreTask(location, name, type), body_(std::move(body)) {}

bool CoreTaskImpl::Run() {
  // The body has no result to pass on, so Run returns true whenever the body returns.
  body_();
  return true;
}

FlushCoreTaskImpl::FlushCoreTaskImpl(const rtc::Location& location)
    : CoreTask(location, "flush_task", kTaskFlush),
      done_event_(std::make_shared<rtc::Event>(true, false)) {}

FlushCoreTaskImpl::~FlushCoreTaskImpl() {
  if (!done_) done_event_->Set();
}

bool FlushCoreTaskImpl::Run() {
  if (!done_) {
    // Tells the destructor that the event is already set.
    done_ = true;
    done_event_->Set();
  }
  return true;
}

}  // namespace avcore
