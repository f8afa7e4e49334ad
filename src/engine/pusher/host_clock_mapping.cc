/*
 * Converts host stamps to local time by adding a stored offset, which ToLocal replaces when there
 * is none yet or the result strays too far from now.
 */
#include "engine/pusher/host_clock_mapping.h"

#include <utility>

namespace engine {

HostClockMapping::HostClockMapping(std::function<int64_t()> now_us) : now_us_(std::move(now_us)) {}

int64_t HostClockMapping::ToLocal(int64_t host_us) {
  const int64_t now = now_us_();
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t local = host_us + offset_us_;
  // A result exactly kJumpUs away still keeps the old offset.
  if (!anchored_ || local - now > kJumpUs || now - local > kJumpUs) {
    offset_us_ = now - host_us;
    anchored_ = true;
    return now;
  }
  return local;
}

void HostClockMapping::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  anchored_ = false;
}

}  // namespace engine
