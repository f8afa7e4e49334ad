/*
 * Appends each publish code or event type to a history under one mutex and wakes the waiters,
 * which test the whole history, so a result that came before the wait still counts.
 */
#include "netsdk/end_to_end/engine_host.h"

#include <algorithm>
#include <chrono>

#include "netsdk/common/net_event.h"

namespace qivnet {

void EngineHost::OnPublish(const PublishResult&, int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_codes_.push_back(code);
  }
  // Both kinds of wait share this variable, so every waiter must wake.
  cv_.notify_all();
}

void EngineHost::OnMediaEvents(NetEventBase* event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event->evt);
  }
  cv_.notify_all();
}

std::vector<int> EngineHost::PublishCodes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return publish_codes_;
}

// `count` starts at 1: 2 reads `publish_codes_[1]`. A time-out leaves `*code` untouched.
bool EngineHost::WaitForPublish(size_t count, int* code, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return publish_codes_.size() >= count; })) {
    return false;
  }
  *code = publish_codes_[count - 1];
  return true;
}

bool EngineHost::WaitForEvent(int32_t evt, int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing is consumed: waiting for a further event needs a higher `count`.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return std::count(events_.begin(), events_.end(), evt) >= count; });
}

}  // namespace qivnet
