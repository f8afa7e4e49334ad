/*
 * Holds the host's callbacks and user pointer under one mutex and forwards calls to them. Each
 * forwarding method copies the callback and the pointer in one locked step, unlocks, then checks
 * the copies and calls. Because the lock is free during the call, a callback may itself use this
 * object without deadlocking on the non-recursive mutex.
 */
#include "plugins/custom_detector.h"

#include "logging/log_printf.h"

namespace avcore {
namespace {
constexpr char kTag[] = "CustomDetector";
constexpr char kFile[] = "live_custom_filter.cpp";
constexpr int kResetLine = 88;
}  // namespace

int32_t CustomDetector::SetCallbacks(void* user, CreateFn create, ProcessFn process,
                                     DestroyFn destroy) {
  // Checked before anything is stored, so a refused call leaves the previous set whole. A null
  // user is accepted and leaves the slots idle.
  if (!create || !process || !destroy) return kErrMissingCallback;
  std::lock_guard<std::mutex> lock(lock_);
  user_ = user;
  create_ = create;
  process_ = process;
  destroy_ = destroy;
  return 0;
}

void CustomDetector::ResetUserDataPtr() {
  LogPrintf(rtc::kLogDebug, kTag, kFile, kResetLine, "ResetUserDataPtr");
  std::lock_guard<std::mutex> lock(lock_);
  user_ = nullptr;
}

void CustomDetector::OnCreate() {
  std::unique_lock<std::mutex> lock(lock_);
  CreateFn create = create_;
  void* user = user_;
  lock.unlock();
  if (create && user) create(user);
}

void CustomDetector::SetActiveCallback(ActiveFn active) {
  std::lock_guard<std::mutex> lock(lock_);
  active_ = active;
}

bool CustomDetector::CanProcess() {
  ActiveFn active;
  void* user;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!process_ || !user_) return false;
    // Copied together with the user pointer, so the call below never pairs one setting's callback
    // with a half-changed other.
    active = active_;
    user = user_;
  }
  return !active || active(user);
}

intptr_t CustomDetector::OnProcess(void* data, uint32_t width, uint32_t height, int32_t rotation,
                                   int32_t format, void* extra) {
  std::unique_lock<std::mutex> lock(lock_);
  ProcessFn process = process_;
  void* user = user_;
  lock.unlock();
  if (!process || !user) return 0;
  return process(data, width, height, rotation, format, extra, user);
}

void CustomDetector::OnDestroy() {
  std::unique_lock<std::mutex> lock(lock_);
  DestroyFn destroy = destroy_;
  void* user = user_;
  lock.unlock();
  if (destroy && user) destroy(user);
}

}  // namespace avcore
