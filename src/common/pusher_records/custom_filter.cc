/*
 * Stores the host's filter callbacks and runs them for the render plugin. Each method that calls
 * the host copies the callback and the user pointer under the lock, releases it and then calls, so
 * a callback may call back into the filter without deadlocking. The user pointer doubles as the
 * arming switch: while it is null no callback is started, though all of them stay stored.
 */
#include "common/pusher_records/custom_filter.h"

#include "logging/log_printf.h"

namespace avcore {
namespace {
constexpr char kTag[] = "CustomFilter";
constexpr char kFile[] = "live_custom_filter.cpp";
constexpr int kResetLine = 40;
}  // namespace

int32_t CustomFilter::SetCallbacks(void* user, CreateFn create, ProcessFn process,
                                   DestroyFn destroy) {
  // All or nothing: the check comes before any store, so a refused call leaves an earlier set of
  // callbacks working.
  if (!create || !process || !destroy) return kErrMissingCallback;
  std::lock_guard<std::mutex> lock(lock_);
  user_ = user;
  create_ = create;
  process_ = process;
  destroy_ = destroy;
  return 0;
}

void CustomFilter::ResetUserDataPtr() {
  LogPrintf(rtc::kLogDebug, kTag, kFile, kResetLine, "ResetUserDataPtr");
  std::lock_guard<std::mutex> lock(lock_);
  // This does not wait for a callback that has already copied the pointer, so the host's object
  // must outlive a call in progress.
  user_ = nullptr;
}

void CustomFilter::OnCreate(platform::EglContext* context) {
  CreateFn create;
  void* user;
  {
    std::lock_guard<std::mutex> lock(lock_);
    create = create_;
    user = user_;
  }
  if (create && user) create(user, context);
}

uint32_t CustomFilter::OnProcess(uint32_t texture, int32_t width, int32_t height, int64_t extra) {
  ProcessFn process;
  void* user;
  {
    std::lock_guard<std::mutex> lock(lock_);
    process = process_;
    user = user_;
  }
  if (!process || !user) return texture;
  return process(texture, static_cast<uint32_t>(width), static_cast<uint32_t>(height), extra, user);
}

void CustomFilter::SetActiveCallback(ActiveFn active) {
  std::lock_guard<std::mutex> lock(lock_);
  active_ = active;
}

bool CustomFilter::Processes() {
  ActiveFn active;
  void* user;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!process_ || !user_) return false;
    active = active_;
    user = user_;
  }
  // The active callback can only narrow the answer; a filter without one counts as looking as soon
  // as it is armed.
  return !active || active(user);
}

void CustomFilter::OnDestroy() {
  DestroyFn destroy;
  void* user;
  {
    std::lock_guard<std::mutex> lock(lock_);
    destroy = destroy_;
    user = user_;
  }
  if (destroy && user) destroy(user);
}

}  // namespace avcore
